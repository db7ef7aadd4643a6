#include "quillmere/rules/orphaned/ecr_no_lifecycle_policy.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "aws/errors.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration ECRNoLifecyclePolicy::kDeclaration{
    .rule_id = "AWS-ECR-001",
    .resource_type = "ecr:repository",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-ECR-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                  ApiCallDescriptor("ecr", "describe_repositories", "fixed", 1,
                                    "Paginated; returns all ECR repositories in the region"),
                  ApiCallDescriptor("ecr", "list_tags_for_resource", "per_resource", 1,
                                    "1 call per repository for exemption/ownership check"),
                  ApiCallDescriptor("ecr", "get_lifecycle_policy", "per_resource", 1,
                                    "1 call per repository to check for lifecycle policy"),
                  ApiCallDescriptor("ecr", "describe_images", "per_resource_conditional", 1,
                                    "Paginated; 1+ calls per repository without a lifecycle policy to calculate image "
                                    "count and total size")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.ecr_no_lifecycle_policy"); }

constexpr double kEcrCostPerGb = 0.1;
constexpr const char* kImpactReason =
    "Adding a lifecycle policy prunes old images; active images referenced by running containers are not affected";
constexpr const char* kPolicy =
    R"({"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":)"
    R"({"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},)"
    R"("action":{"type":"expire"}}]})";

struct ImageTotals {
  long long count = 0;
  long long bytes = 0;
};

// Whether the repository has a lifecycle policy; LifecyclePolicyNotFound is
// "no", any other failure reaches the caller.
bool has_lifecycle_policy(aws::Client& ecr, const std::string& repository) {
  try {
    ecr.call("GetLifecyclePolicy", {{"repositoryName", repository}});
    return true;
  } catch (const aws::ServiceError& e) {
    if (e.code() == "LifecyclePolicyNotFoundException") return false;
    throw;
  }
}

// Every image of every page, tagged or not.
ImageTotals image_totals(aws::Client& ecr, const std::string& repository) {
  ImageTotals totals;
  ecr.paginate_each("DescribeImages", {{"repositoryName", repository}}, [&](const nlohmann::json& page) {
    for (const auto& image : list_member(page, "imageDetails")) {
      ++totals.count;
      const auto size = image.find("imageSizeInBytes");
      if (size != image.end() && size->is_number()) totals.bytes += size->get<long long>();
    }
    return true;
  });
  return totals;
}

OrderedJson created_at_text(const nlohmann::json& repo) {
  const auto it = repo.find("createdAt");
  if (it == repo.end() || it->is_null()) return nullptr;
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  if (text.empty()) return nullptr;
  if (const auto t = parse_timestamp(text)) return isoformat(*t);
  return text;
}

std::optional<Finding> evaluate_repo(const RuleRun& run, aws::Client& ecr, const nlohmann::json& repo) {
  const std::string name = optional_text(repo, "repositoryName", "unknown");
  const std::string arn = optional_text(repo, "repositoryArn", "unknown");
  const std::string uri = optional_text(repo, "repositoryUri");

  const auto tags = run.tags(name, "ListTagsForResource", [&] {
    try {
      const auto reply = ecr.call("ListTagsForResource", {{"resourceArn", arn}});
      return tags_from_aws(list_member(reply, "tags"), MissingTagField::AS_EMPTY);
    } catch (const std::exception&) {
      logger()->debug("Could not fetch tags for {}", name);
      throw;
    }
  });
  if (!tags || run.exempt(*tags)) return std::nullopt;

  const auto has_policy = run.attempt(name, "GetLifecyclePolicy", "skipped: lifecycle policy unknown",
                                      [&] { return has_lifecycle_policy(ecr, name); });
  if (!has_policy) {
    logger()->debug("Could not check lifecycle policy for {}", name);
    return std::nullopt;
  }
  if (*has_policy) return std::nullopt;

  // The missing policy is established; the images only size the waste, so
  // when they cannot be listed the repository is reported unpriced.
  const auto images = run.attempt(name, "DescribeImages", "unpriced: image storage unknown",
                                  [&] { return image_totals(ecr, name); });
  if (!images) logger()->debug("Could not describe images for {}", name);

  std::optional<double> size_gb, monthly_waste;
  if (images) {
    size_gb = static_cast<double>(images->bytes) / BYTES_PER_GB;
    const double waste = py_round(*size_gb * kEcrCostPerGb, 2);
    if (waste > 0) monthly_waste = waste;
  }

  const std::vector<ConfidenceSignal> signals = {
      {"no_lifecycle_policy", true, 0.5, 1.0},
      {"total_size_gb", size_gb ? nlohmann::json(*size_gb) : nlohmann::json(nullptr), 0.3,
       size_gb ? std::min(*size_gb / 5.0, 1.0) : 0.0},
      {"image_count", images ? nlohmann::json(images->count) : nlohmann::json(nullptr), 0.2,
       images ? std::min(static_cast<double>(images->count) / 50.0, 1.0) : 0.0},
  };

  OrderedJson evidence = OrderedJson::object();
  evidence["repository_name"] = name;
  evidence["repository_uri"] = uri;
  evidence["image_count"] = images ? OrderedJson(images->count) : OrderedJson(nullptr);
  evidence["total_size_gb"] = size_gb ? OrderedJson(py_round(*size_gb, 2)) : OrderedJson(nullptr);
  evidence["created_at"] = created_at_text(repo);
  evidence["has_lifecycle_policy"] = false;
  evidence["lookback_days"] = 0;
  evidence["impact_scope_reason"] = kImpactReason;
  evidence["cost_estimate_quality"] = images ? "approximate" : "unknown";

  return run.finding(Finding{.resource_id = name,
                             .confidence = run.confidence(signals),
                             .evidence = std::move(evidence),
                             .tags = *tags,
                             .impact_scope = BlastRadiusLevel::LOW,
                             .estimated_monthly_waste_usd = monthly_waste,
                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                             .ownership_signal = determine_ownership(*tags, owner_tag_keys())});
}

}  // namespace

std::vector<Finding> ECRNoLifecyclePolicy::scan(aws::Session& session, const std::string& region,
                                                const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ecr = run.client("ecr");

  std::vector<Finding> findings;
  ecr->paginate_each("DescribeRepositories", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& repo : list_member(page, "repositories")) {
      if (auto finding = evaluate_repo(run, *ecr, repo)) findings.push_back(std::move(*finding));
    }
    return true;
  });
  return findings;
}

Remediation ECRNoLifecyclePolicy::generate_remediation(const Finding& finding) const {
  std::optional<std::string> raw_name = "unknown";
  if (const auto entry = finding.evidence.find("repository_name"); entry != finding.evidence.end()) {
    if (entry->is_null()) {
      raw_name = std::nullopt;
    } else if (entry->is_string()) {
      raw_name = entry->get<std::string>();
    } else {
      throw std::invalid_argument("repository_name evidence is not text: " + entry->dump());
    }
  }
  const ShellValue repo(raw_name);
  const ShellValue region(finding.region);
  const std::string where = " --repository-name " + repo.quoted + " --region " + region.quoted;
  const std::string put = "aws ecr put-lifecycle-policy --repository-name " + repo.quoted +
                          " --lifecycle-policy-text \"$POLICY\" --region " + region.quoted;

  // Putting a policy replaces any the repository has, so the script goes on
  // only when the repository demonstrably has none, and checks again right
  // before putting. The images the policy expires are deleted for good:
  // the service's preview lists them before the operator confirms.
  const std::string script =
      BashProposal::about(rule_id(), "Add lifecycle policy to " + repo.safe)
          .text("POLICY='" + std::string(kPolicy) + "'\n"
                "ERROR_FILE=$(mktemp)\n"
                "trap 'rm -f \"$ERROR_FILE\"' EXIT\n"
                "\n"
                "require_no_policy() {\n"
                "  if aws ecr get-lifecycle-policy" + where + " >/dev/null 2>\"$ERROR_FILE\"; then\n"
                "    echo \"Repository " + repo.safe + " already has a lifecycle policy. Aborting.\"\n"
                "    exit 1\n"
                "  fi\n"
                "  if ! grep -q '(LifecyclePolicyNotFoundException)' \"$ERROR_FILE\"; then\n"
                "    echo \"ERROR: Could not check the lifecycle policy of " + repo.safe + ":\" >&2\n"
                "    cat \"$ERROR_FILE\" >&2\n"
                "    exit 1\n"
                "  fi\n"
                "}\n"
                "require_no_policy\n"
                "\n"
                "# Expired images are deleted for good: list the ones the policy would expire now.\n"
                "aws ecr start-lifecycle-policy-preview" + where + " --lifecycle-policy-text \"$POLICY\" >/dev/null\n"
                "aws ecr wait lifecycle-policy-preview-complete" + where + "\n"
                "echo \"Images the policy would expire (digest, pushed at):\"\n"
                "aws ecr get-lifecycle-policy-preview" + where +
                " --query 'previewResults[].[imageDigest,imagePushedAt]' --output text\n"
                "\n")
          .confirm("Add lifecycle policy to " + repo.safe)
          .text("\n"
                "require_no_policy\n")
          .act(put, {&repo, &region})
          .after_act("echo \"Lifecycle policy added to " + repo.safe + "\"", {&repo, &region})
          .str();

  const std::string terraform =
      quillmere_comment_line(rule_id(), repo.safe) +
      "# Add lifecycle policy to ECR repository:\n" +
      (repo.altered ? std::string(MANUAL_REVIEW_NOTE) + "\n" : std::string()) +
      commented_out("resource \"aws_ecr_lifecycle_policy\" \"" + terraform_name(repo.safe) + "\" {\n"
                    "  repository = \"" + repo.safe + "\"\n"
                    "  policy     = jsonencode({\n"
                    "    rules = [{\n"
                    "      rulePriority = 1\n"
                    "      description  = \"Expire untagged images after 14 days\"\n"
                    "      selection = {\n"
                    "        tagStatus   = \"untagged\"\n"
                    "        countType   = \"sinceImagePushed\"\n"
                    "        countUnit   = \"days\"\n"
                    "        countNumber = 14\n"
                    "      }\n"
                    "      action = { type = \"expire\" }\n"
                    "    }]\n"
                    "  })\n"
                    "}\n");

  const std::string openops =
      "name: " + yaml_scalar("add-lifecycle-" + repo.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"ECR repository " + repo.safe + " has no lifecycle policy\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      guarded_action_line("      ",
                          yaml_scalar("aws ecr put-lifecycle-policy" + where + " --lifecycle-policy-text '...'"),
                          {&repo, &region}) +
      "\n";

  return Remediation(false, true, script, terraform, openops,
                     {"Review which images are still in use before applying policy",
                      "Ensure CI/CD pipelines tag images appropriately"},
                     10,
                     {"Delete the lifecycle policy with aws ecr delete-lifecycle-policy to stop further expiry",
                      "Images already expired cannot be restored; push them again from their source"},
                     false,
                     "Expired images are deleted permanently \xe2\x80\x94 the policy expires untagged images pushed "
                     "more than 14 days ago");
}

BlastRadiusLevel ECRNoLifecyclePolicy::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                           const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(ECRNoLifecyclePolicy);

}  // namespace quillmere
