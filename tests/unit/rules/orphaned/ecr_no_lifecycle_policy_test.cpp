/*
 * Runs the ECR lifecycle-policy rule against a fake registry and checks its findings, the AWS
 * calls it makes and the remediation it proposes. The scan tests describe repositories as plain
 * records; registry_of turns them into canned replies, the rule scans that session at a fixed
 * time, and the test reads back both the findings and the recorded calls. For each repository the
 * rule asks for tags, then the policy, then the images, and a repository can drop out at either of
 * the first two steps. Paged or refused replies are registered on the session after registry_of
 * and before the scan. The last tests compare the generated texts, then run the shell script with
 * a fake aws command.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/pricing_client.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/orphaned/ecr_no_lifecycle_policy.hpp"
#include "quillmere/util/log.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::BashSandbox;
using quillmere::testing::FakeSession;
using quillmere::testing::resource_ids;

namespace {

// Sizes are divided by 2^30, not 10^9, so a test that wants exactly 1.0 in total_size_gb has to
// store this many bytes.
constexpr double kGiB = 1073741824.0;
// Every scan here gets this fixed time, which keeps scanned_at and the exemption dates independent
// of the day the tests run.
const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// One repository as the fake registry serves it. Defaults: untagged, no
// lifecycle policy, no images.
struct Repo {
  std::string name;
  json created = "2025-06-01T08:30:00Z";
  json tags = json::array();                          // "tags", or the error code as text
  json policy = "LifecyclePolicyNotFoundException";  // a reply, or the error code as text
  json images = json::array();                        // image sizes, or the error code as text
  // When false, the listing entry has no repositoryName, and the policy and image handlers answer
  // to the name "unknown" instead.
  bool has_name = true;
};

// The listing entry and the tag handler both build the ARN here. They have to agree, because the
// tag handler finds its repository by comparing this text with the resourceArn of the request.
std::string arn_of(const std::string& name) { return "arn:aws:ecr:eu-west-1:111122223333:repository/" + name; }

// A missing name or creation time is left out of the entry altogether rather than sent as null, so
// the rule meets an absent key. The ARN and URI are present even for a nameless repository.
json entry_of(const Repo& r) {
  json e = {{"repositoryArn", arn_of(r.name)},
            {"repositoryUri", "111122223333.dkr.ecr.eu-west-1.amazonaws.com/" + r.name}};
  if (r.has_name) e["repositoryName"] = r.name;
  if (!r.created.is_null()) e["createdAt"] = r.created;
  return e;
}

// Turns the text form of a Repo field into a failed call: the text becomes the error code, so
// .policy = "AccessDeniedException" makes GetLifecyclePolicy throw that code.
[[noreturn]] void fail_with(const json& code, const char* operation) {
  throw aws::ServiceError(code.get<std::string>(), "refused", operation, 400);
}

// Builds the session in two layers: fixed replies for the identity and the listing, and handlers
// that look up the repository named in the request. Findings are expected in the order of the
// argument, because the listing keeps it. A test may register another reply for the same operation
// afterwards, and the expected values then follow that later one.
std::shared_ptr<FakeSession> registry_of(std::vector<Repo> repos) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  json listed = json::array();
  for (const auto& r : repos) listed.push_back(entry_of(r));
  s->reply("ecr", "*", "DescribeRepositories", {{"repositories", listed}});
  // Makes a handler from a request key, a function giving a repository's identifier and a function
  // giving its answer. The first repository whose identifier equals the requested value answers. A
  // request that matches none throws RepositoryNotFoundException, so a rule asking under a wrong
  // name shows up as an error and not as an empty reply. The list is copied into the handler,
  // which therefore does not depend on the caller's vector.
  auto by = [repos](const char* key, auto id_of, auto answer) {
    return [repos, key, id_of, answer](const json& p) -> json {
      for (const auto& r : repos)
        if (id_of(r) == p.at(key)) return answer(r);
      throw aws::ServiceError("RepositoryNotFoundException", "gone", "", 400);
    };
  };
  const auto by_arn = [](const Repo& r) { return arn_of(r.name); };
  // The rule reports a nameless repository as "unknown" and asks under that name too, so the fake
  // has to match it there or the policy look-up would fail as not found.
  const auto by_name = [](const Repo& r) { return r.has_name ? r.name : std::string("unknown"); };
  s->handler("ecr", "*", "ListTagsForResource", by("resourceArn", by_arn, [](const Repo& r) -> json {
    if (r.tags.is_string()) fail_with(r.tags, "ListTagsForResource");
    return {{"tags", r.tags}};
  }));
  // With the default Repo the policy is an error code, so "no policy" reaches the rule as a thrown
  // LifecyclePolicyNotFoundException, not as an empty reply. A JSON object here is returned as the
  // policy.
  s->handler("ecr", "*", "GetLifecyclePolicy", by("repositoryName", by_name, [](const Repo& r) -> json {
    if (r.policy.is_string()) fail_with(r.policy, "GetLifecyclePolicy");
    return r.policy;
  }));
  s->handler("ecr", "*", "DescribeImages", by("repositoryName", by_name, [](const Repo& r) -> json {
    if (r.images.is_string()) fail_with(r.images, "DescribeImages");
    json details = json::array();
    for (const auto& size : r.images) {
      // Digests are numbered by position, sha256:0, sha256:1 and so on. A null size leaves
      // imageSizeInBytes out, which makes an image that is counted but has no known size.
      json d = {{"imageDigest", "sha256:" + std::to_string(details.size())}};
      if (!size.is_null()) d["imageSizeInBytes"] = size;
      details.push_back(d);
    }
    return {{"imageDetails", details}};
  }));
  return s;
}

// Fractions of a byte are cut off, so 0.049 * kGiB = 52613349.376 is stored as 52613349. The
// difference is too small to reach the rounded values the tests compare.
json sizes(std::initializer_list<double> bytes) {
  json out = json::array();
  for (const double b : bytes) out.push_back(static_cast<long long>(b));
  return out;
}

// Fixes the clock and nothing else. Tests add an estimator, an exemption checker or a
// degraded-read log where they need one; without an estimator the rule still gives an estimated
// amount, as the paging test below shows.
ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

}  // namespace

TEST(ECRNoLifecyclePolicy, DeclaresItselfAndRegisters) {
  const ECRNoLifecyclePolicy rule;
  EXPECT_EQ(rule.rule_id(), "AWS-ECR-001");
  EXPECT_EQ(rule.resource_type(), "ecr:repository");
  EXPECT_EQ(rule.category(), Category::ORPHANED);
  EXPECT_FALSE(rule.is_global());
  EXPECT_TRUE(rule.thresholds().empty());
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"ecr:DescribeRepositories", "ecr:GetLifecyclePolicy", "ecr:DescribeImages",
                                      "ecr:ListTagsForResource"}));
  const std::vector<std::pair<std::string, std::string>> calls = {{"get_caller_identity", "fixed"},
                                                                   {"describe_repositories", "fixed"},
                                                                   {"list_tags_for_resource", "per_resource"},
                                                                   {"get_lifecycle_policy", "per_resource"},
                                                                   {"describe_images", "per_resource_conditional"}};
  // Stops the test on a different length, since the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(rule.api_calls().size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(rule.api_calls()[i].service(), i == 0 ? "sts" : "ecr");
    EXPECT_EQ(rule.api_calls()[i].operation(), calls[i].first);
    EXPECT_EQ(rule.api_calls()[i].call_pattern(), calls[i].second);
  }
  EXPECT_NE(registry::find("AWS-ECR-001"), nullptr);
  // This session has no replies at all. The impact scope must come out as LOW without any request,
  // which the empty call list confirms.
  FakeSession s;
  EXPECT_EQ(rule.assess_impact_scope(s, json::object(), "any"), BlastRadiusLevel::LOW);
  EXPECT_TRUE(s.calls().empty());
}

// Three repositories cover the main paths: one with several images and a tag, one with a policy
// that must not be reported, and one with many small images. The first is created at 10:00+02:00
// and must appear as 08:00 UTC in the evidence.
TEST(ECRNoLifecyclePolicy, ReportsRepositoriesWithoutAPolicyPricedByStoredImages) {
  auto s = registry_of({
      Repo{.name = "team/api-server", .created = "2024-05-01T10:00:00+02:00",
           .tags = json::array({{{"Key", "team"}, {"Value", ""}}}), .images = sizes({kGiB, kGiB, 0.5 * kGiB})},
      Repo{.name = "governed", .policy = {{"lifecyclePolicyText", "{}"}}, .images = sizes({kGiB})},
      Repo{.name = "bulk", .images = json(std::vector<long long>(60, static_cast<long long>(0.1 * kGiB)))},
  });
  quillmere::testing::FixedPricing prices;
  // The second argument acts as a discount: the adjusted amount is the estimate times (1 - 0.5).
  // For the first finding 2.5 GB at 0.10 per GB gives 0.25, and the adjusted 0.125 is kept without
  // rounding to cents.
  CostEstimator estimator(prices, 0.5);
  auto p = at_scan_time();
  p.waste_pricing = &estimator;
  const auto findings = ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "tenant-a", p);
  ASSERT_EQ(resource_ids(findings), (std::vector<std::string>{"team/api-server", "bulk"}));
  // A repository with a policy costs no image listing.
  int listings = 0;
  for (const auto& c : s->calls()) {
    if (c.operation == "DescribeImages") {
      ++listings;
      EXPECT_NE(c.params["repositoryName"], "governed");
    }
  }
  EXPECT_EQ(listings, 2);

  const Finding& f = findings[0];
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.resource_type, "ecr:repository");
  EXPECT_EQ(f.scanned_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);  // an empty "team" value still counts
  EXPECT_EQ(f.confidence, Confidence::MEDIUM);           // 2.5 GB and 3 images
  EXPECT_EQ(*f.estimated_monthly_waste_usd, 0.25);
  EXPECT_EQ(*f.adjusted_monthly_waste_usd, 0.125);
  EXPECT_FALSE(f.remediation.has_value());
  // The evidence is compared as a whole object, so an extra or missing key fails as well as a
  // wrong value. The 2.5 GB are the two images of 1 GiB and the one of half a GiB.
  const OrderedJson expected = {
      {"repository_name", "team/api-server"},
      {"repository_uri", "111122223333.dkr.ecr.eu-west-1.amazonaws.com/team/api-server"},
      {"image_count", 3},
      {"total_size_gb", 2.5},
      {"created_at", "2024-05-01T08:00:00+00:00"},
      {"has_lifecycle_policy", false},
      {"lookback_days", 0},
      {"impact_scope_reason",
       "Adding a lifecycle policy prunes old images; active images referenced by running containers are not "
       "affected"},
      {"cost_estimate_quality", "approximate"}};
  EXPECT_EQ(f.evidence, expected);

  EXPECT_EQ(findings[1].confidence, Confidence::HIGH);  // 6 GB and 60 images
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(findings[1].evidence["image_count"], 60);
}

// Each row gives the images, the size shown in the evidence and the expected amount. The two rows
// around 0.05 GB show that the amount is worked out from the unrounded size: both display 0.05,
// but 0.049 * 0.10 = 0.0049 rounds to nothing while 0.051 * 0.10 = 0.0051 rounds to 0.01. The 1e9
// byte row is 0.9313 GB, shown as 0.93 and priced at 0.09.
TEST(ECRNoLifecyclePolicy, StorageWasteRoundsToCentsAndZeroIsNoAmount) {
  const std::vector<std::tuple<json, double, std::optional<double>>> cases = {
      {sizes({kGiB}), 1.0, 0.1},
      {sizes({1e9}), 0.93, 0.09},
      {sizes({0.049 * kGiB}), 0.05, std::nullopt},  // rounds to $0.00: reported without an amount
      {sizes({0.051 * kGiB}), 0.05, 0.01},
      {sizes({1.25 * kGiB}), 1.25, 0.12},            // 0.125 rounds half to even
      {json::array({nullptr, kGiB}), 1.0, 0.1},     // an image without a size adds nothing
      {json::array(), 0.0, std::nullopt},
  };
  quillmere::testing::FixedPricing prices;
  CostEstimator estimator(prices, 0.5);
  for (const auto& [images, gb, waste] : cases) {
    auto s = registry_of({Repo{.name = "r", .images = images}});
    auto p = at_scan_time();
    p.waste_pricing = &estimator;
    // at(0) throws when the scan reports nothing, so a missing finding fails the test instead of
    // reading past the end. The repository must be reported in every row, even with no images.
    const auto f = ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "t", p).at(0);
    EXPECT_EQ(f.evidence["total_size_gb"], gb) << images.dump();
    // The count includes images without a size: the row with a null and a 1 GiB image expects 2
    // images but 1.0 GB.
    EXPECT_EQ(f.evidence["image_count"], images.size()) << images.dump();
    EXPECT_EQ(f.estimated_monthly_waste_usd, waste) << images.dump();
    // The adjusted amount exists exactly when the estimated one does. A waste that rounds to zero
    // must leave both empty.
    EXPECT_EQ(f.adjusted_monthly_waste_usd.has_value(), waste.has_value()) << images.dump();
  }
}

// Seven repositories differ only in their tags, policy reply or images. The two refused ones hold
// a 1 GiB image, so they would be reported with an amount if the rule took a failed read for a
// missing policy or for missing tags.
TEST(ECRNoLifecyclePolicy, PolicyExemptionAndTagReads) {
  const json stale_images = sizes({kGiB});
  auto s = registry_of({
      Repo{.name = "policy-refused", .policy = "AccessDeniedException", .images = stale_images},
      Repo{.name = "tags-refused", .tags = "AccessDeniedException", .images = stale_images},
      Repo{.name = "exempt", .tags = json::array({{{"Key", "quillmere:exempt"}, {"Value", "2099-01-01"}}})},
      Repo{.name = "parked", .tags = json::array({{{"Key", "quillmere:parked"}, {"Value", "true"}}})},
      Repo{.name = "capital-team", .tags = json::array({{{"Key", "TEAM"}, {"Value", "x"}}})},
      Repo{.name = "plural-owner", .tags = json::array({{{"Key", "Owners"}, {"Value", "x"}}})},
      Repo{.name = "valueless-owner", .tags = json::array({{{"Key", "Owner"}}})},
  });
  // The exemption tag runs to 2099-01-01, long after the scan time, so with this checker "exempt"
  // is left out. The last scan of the test has no checker and expects five findings: the four
  // reported here plus "exempt", while the two refused repositories stay out.
  ExemptionChecker checker;
  DegradedReadLog degraded;
  LogCapture logs;
  auto p = at_scan_time();
  p.exemption_checker = &checker;
  p.degraded_reads = &degraded;
  const auto findings = ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "t", p);
  // Parking tags have no effect in this rule; unreadable tags or policies skip the repository.
  ASSERT_EQ(resource_ids(findings),
            (std::vector<std::string>{"parked", "capital-team", "plural-owner", "valueless-owner"}));
  // Listed in the order of the findings. "TEAM" and "Owners" do not count as owner tags, so the
  // keys are neither matched in any letter case nor by prefix. "Owner" counts although its entry
  // has no Value, and is kept as an empty string.
  const std::vector<OwnershipSignal> owned = {OwnershipSignal::UNOWNED, OwnershipSignal::UNOWNED,
                                              OwnershipSignal::UNOWNED, OwnershipSignal::OWNED};
  for (size_t i = 0; i < owned.size(); ++i) EXPECT_EQ(findings[i].ownership_signal, owned[i]) << findings[i].resource_id;
  EXPECT_EQ(findings[3].tags, (std::map<std::string, std::string>{{"Owner", ""}}));

  // Each skipped repository must leave one record with the operation that failed. Missing policies
  // are ordinary answers, so the four reported repositories add nothing here.
  std::vector<std::pair<std::string, std::string>> recorded;
  for (const auto& r : degraded.take()) recorded.emplace_back(r.resource_id, r.operation);
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::string>>{{"policy-refused", "GetLifecyclePolicy"},
                                                                         {"tags-refused", "ListTagsForResource"}}));
  EXPECT_TRUE(logs.contains("Could not check lifecycle policy for policy-refused"));
  EXPECT_TRUE(logs.contains("Could not fetch tags for tags-refused"));
  // Exempt and unreadable-tag repositories are not asked about their policy.
  std::vector<std::string> asked;
  for (const auto& c : s->calls())
    if (c.operation == "GetLifecyclePolicy") asked.push_back(c.params["repositoryName"]);
  EXPECT_EQ(asked, (std::vector<std::string>{"policy-refused", "parked", "capital-team", "plural-owner",
                                             "valueless-owner"}));
  // Without a checker the exemption tag has no effect.
  EXPECT_EQ(ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "t", at_scan_time()).size(), 5u);
}

TEST(ECRNoLifecyclePolicy, ImageListingFollowsPagesAndAFailureLeavesTheRepositoryUnpriced) {
  {
    auto s = registry_of({Repo{.name = "r"}});
    // Takes the place of the image handler, which would serve an empty list for this repository.
    // The first page has one image and a nextToken, the second has two images and no token, so the
    // total is 3 images and 3.0 GB, priced at 0.30. Stopping after the first page would give 1
    // image and 0.10.
    s->pages("ecr", "*", "DescribeImages",
             {{{"nextToken", "p2"}, {"imageDetails", json::array({{{"imageSizeInBytes", kGiB}}})}},
              {{"imageDetails", json::array({{{"imageSizeInBytes", kGiB}}, {{"imageSizeInBytes", kGiB}}})}}});
    const auto f = ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.evidence["image_count"], 3);
    EXPECT_EQ(f.evidence["total_size_gb"], 3.0);
    EXPECT_EQ(*f.estimated_monthly_waste_usd, 0.3);
  }
  {
    // The missing policy is known; the storage is not: reported without an amount, never at $0.
    auto s = registry_of({Repo{.name = "r", .images = "ThrottlingException"}});
    quillmere::testing::FixedPricing prices;
    CostEstimator estimator(prices, 0.5);
    // Collects the failed image read. The repository is still reported, so this record and the
    // null evidence are what tell a reader that its size is unknown and not zero.
    DegradedReadLog degraded;
    auto p = at_scan_time();
    p.waste_pricing = &estimator;
    p.degraded_reads = &degraded;
    const auto f = ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "t", p).at(0);
    EXPECT_TRUE(f.evidence["image_count"].is_null());
    EXPECT_TRUE(f.evidence["total_size_gb"].is_null());
    EXPECT_EQ(f.evidence["cost_estimate_quality"], "unknown");
    EXPECT_FALSE(f.estimated_monthly_waste_usd);
    EXPECT_FALSE(f.adjusted_monthly_waste_usd);
    // An unknown size gives the same confidence as the small repository of 2.5 GB and 3 images;
    // HIGH was expected for 6 GB and 60 images.
    EXPECT_EQ(f.confidence, Confidence::MEDIUM);
    const auto reads = degraded.take();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].operation, "DescribeImages");
    EXPECT_EQ(reads[0].error_code, "ThrottlingException");
  }
}

TEST(ECRNoLifecyclePolicy, RepositoryListingAndEntryDefaults) {
  {
    // A refused listing fails the run instead of passing for "no repositories".
    auto s = registry_of({Repo{.name = "r"}});
    // Overrides the listing reply of registry_of. Unlike a refused tag, policy or image read,
    // which concerns one repository, this error has to reach the caller of scan.
    s->error("ecr", "*", "DescribeRepositories", "AccessDeniedException");
    EXPECT_THROW(ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
  }
  {
    // Both repositories are also given to registry_of although the pages below replace its
    // listing: the tag, policy and image handlers answer for the repositories they were built
    // with, and would refuse a name they do not know.
    auto s = registry_of({Repo{.name = "first"}, Repo{.name = "second"}});
    s->pages("ecr", "*", "DescribeRepositories",
             {{{"nextToken", "n"}, {"repositories", json::array({entry_of(Repo{.name = "first"})})}},
              {{"repositories", json::array({entry_of(Repo{.name = "second"})})}}});
    EXPECT_EQ(resource_ids(ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "t", at_scan_time())),
              (std::vector<std::string>{"first", "second"}));
  }
  {
    // The two look-ups use different identifiers here: tags are found by the ARN, which still ends
    // in "nameless", while policy and images are asked for as "unknown". The missing creation time
    // becomes null in the evidence and does not stop the finding.
    auto s = registry_of({Repo{.name = "nameless", .created = nullptr, .has_name = false}});
    const auto f = ECRNoLifecyclePolicy().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.resource_id, "unknown");
    EXPECT_EQ(f.evidence["repository_name"], "unknown");
    EXPECT_TRUE(f.evidence["created_at"].is_null());
  }
}

// Compares the three generated texts character by character, so any change of wording, quoting or
// line order in the generator has to be repeated here.
TEST(ECRNoLifecyclePolicy, ProposalTextsLineByLine) {
  const ECRNoLifecyclePolicy rule;
  // The resource id and rule id are deliberately different from what the texts show: the
  // repository name has to come from the evidence and the rule id from the rule itself.
  Finding f{.region = "eu-west-1", .resource_id = "ignored", .rule_id = "AWS-OTHER-999",
            .evidence = {{"repository_name", "team/api-server"}}};
  const Remediation r = rule.generate_remediation(f);
  // The JSON has no single quote in it, which is what lets the script hold it between single
  // quotes in POLICY. The same text is used for the preview and for the final write.
  const std::string policy =
      R"({"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},"action":{"type":"expire"}}]})";
  // The script calls require_no_policy twice, first before the preview and again after the
  // confirmation, because put-lifecycle-policy would replace a policy added in the meantime. Only
  // the error LifecyclePolicyNotFoundException counts as having no policy; any other failure
  // prints the error and stops. The preview runs asynchronously on the service, hence the wait
  // before its result is read.
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n"
            "# Quillmere \xe2\x80\x94 AWS-ECR-001: Add lifecycle policy to team/api-server\n"
            "set -euo pipefail\n"
            "\n"
            "POLICY='" + policy + "'\n"
            "ERROR_FILE=$(mktemp)\n"
            "trap 'rm -f \"$ERROR_FILE\"' EXIT\n"
            "\n"
            "require_no_policy() {\n"
            "  if aws ecr get-lifecycle-policy --repository-name 'team/api-server' --region 'eu-west-1' >/dev/null "
            "2>\"$ERROR_FILE\"; then\n"
            "    echo \"Repository team/api-server already has a lifecycle policy. Aborting.\"\n"
            "    exit 1\n"
            "  fi\n"
            "  if ! grep -q '(LifecyclePolicyNotFoundException)' \"$ERROR_FILE\"; then\n"
            "    echo \"ERROR: Could not check the lifecycle policy of team/api-server:\" >&2\n"
            "    cat \"$ERROR_FILE\" >&2\n"
            "    exit 1\n"
            "  fi\n"
            "}\n"
            "require_no_policy\n"
            "\n"
            "# Expired images are deleted for good: list the ones the policy would expire now.\n"
            "aws ecr start-lifecycle-policy-preview --repository-name 'team/api-server' --region 'eu-west-1' "
            "--lifecycle-policy-text \"$POLICY\" >/dev/null\n"
            "aws ecr wait lifecycle-policy-preview-complete --repository-name 'team/api-server' --region 'eu-west-1'\n"
            "echo \"Images the policy would expire (digest, pushed at):\"\n"
            "aws ecr get-lifecycle-policy-preview --repository-name 'team/api-server' --region 'eu-west-1' --query "
            "'previewResults[].[imageDigest,imagePushedAt]' --output text\n"
            "\n"
            "read -p \"Add lifecycle policy to team/api-server? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "require_no_policy\n"
            "aws ecr put-lifecycle-policy --repository-name 'team/api-server' --lifecycle-policy-text \"$POLICY\" "
            "--region 'eu-west-1'\n"
            "echo \"Lifecycle policy added to team/api-server\"\n");
  // Every line is a comment, so the text changes nothing until someone copies it into their
  // configuration. The resource label turns "team/api-server" into "team_api_server", as a
  // Terraform label cannot hold a slash, while the repository attribute keeps the real name.
  EXPECT_EQ(*r.terraform(),
            "# Quillmere \xe2\x80\x94 AWS-ECR-001: team/api-server\n"
            "# Add lifecycle policy to ECR repository:\n"
            "# resource \"aws_ecr_lifecycle_policy\" \"team_api_server\" {\n"
            "#   repository = \"team/api-server\"\n"
            "#   policy     = jsonencode({\n"
            "#     rules = [{\n"
            "#       rulePriority = 1\n"
            "#       description  = \"Expire untagged images after 14 days\"\n"
            "#       selection = {\n"
            "#         tagStatus   = \"untagged\"\n"
            "#         countType   = \"sinceImagePushed\"\n"
            "#         countUnit   = \"days\"\n"
            "#         countNumber = 14\n"
            "#       }\n"
            "#       action = { type = \"expire\" }\n"
            "#     }]\n"
            "#   })\n"
            "# }\n");
  EXPECT_EQ(*r.openops(),
            "name: add-lifecycle-team/api-server\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"ECR repository team/api-server has no lifecycle policy\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws ecr put-lifecycle-policy --repository-name 'team/api-server' --region 'eu-west-1' "
            "--lifecycle-policy-text '...'\n");
  // Expired images are gone for good.
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_FALSE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 10);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"Review which images are still in use before applying policy",
                                                          "Ensure CI/CD pipelines tag images appropriately"}));
  // The second rollback step has to say that images cannot be restored, which agrees with
  // reversible() being false: the policy can be taken away again, but not the deletions it caused.
  EXPECT_EQ(r.rollback_steps().size(), 2u);
  EXPECT_NE(r.rollback_steps()[1].find("cannot be restored"), std::string::npos);
  EXPECT_NE(r.risk_summary().find("untagged images pushed more than 14 days ago"), std::string::npos);
  // A second call with the same finding must give an equal proposal, so nothing that varies
  // between calls, such as the current time, may enter the texts.
  EXPECT_EQ(r, rule.generate_remediation(f));
}

TEST(ECRNoLifecyclePolicy, ProposalNamesFromEvidence) {
  const ECRNoLifecyclePolicy rule;
  struct Case {
    const char* what;
    OrderedJson evidence;
    std::string region;
    std::string first_line;  // of the runbook
    std::string put_tail;
  };
  // A missing key and a null value are different cases: the first gives the name "unknown", the
  // second an empty name. An empty region is still passed as a quoted empty argument, so the
  // number of arguments does not change.
  const std::vector<Case> cases = {
      {"missing name is unknown", OrderedJson::object(), "eu-west-1", "name: add-lifecycle-unknown",
       "--repository-name 'unknown' --lifecycle-policy-text \"$POLICY\" --region 'eu-west-1'\n"},
      {"null name is empty", {{"repository_name", nullptr}}, "eu-west-1", "name: add-lifecycle-",
       "--repository-name '' --lifecycle-policy-text \"$POLICY\" --region 'eu-west-1'\n"},
      {"empty region", {{"repository_name", "svc.v2"}}, "", "name: add-lifecycle-svc.v2",
       "--repository-name 'svc.v2' --lifecycle-policy-text \"$POLICY\" --region ''\n"},
  };
  for (const auto& c : cases) {
    const Remediation r = rule.generate_remediation(Finding{.region = c.region, .evidence = c.evidence});
    // Takes the text up to the first line break, so the workflow name is compared in full. A
    // search for "name: add-lifecycle-" alone would also accept the other two rows.
    EXPECT_EQ(r.openops()->substr(0, r.openops()->find('\n')), c.first_line) << c.what;
    EXPECT_NE(r.cli_script()->find(c.put_tail), std::string::npos) << c.what << "\n" << *r.cli_script();
  }
  // A dot becomes an underscore in the Terraform label as well: "svc.v2" gives "svc_v2".
  EXPECT_NE(rule.generate_remediation(Finding{.evidence = {{"repository_name", "svc.v2"}}})
                .terraform()
                ->find("\"svc_v2\" {"),
            std::string::npos);
  // A name that is a number is rejected with an exception instead of being written out as "7".
  EXPECT_THROW(rule.generate_remediation(Finding{.evidence = {{"repository_name", 7}}}), std::invalid_argument);

  // Sanitising drops the quote, the semicolon and the hash, which leaves "app aws ecr
  // delete-repository --force ". That is no longer the name of the reported repository, so the
  // commands that write must come out commented and marked for manual review in all three texts.
  const Remediation h = rule.generate_remediation(
      Finding{.region = "eu-west-1", .evidence = {{"repository_name", "app'; aws ecr delete-repository --force #"}}});
  const std::string& script = *h.cli_script();
  EXPECT_EQ(script.find("app';"), std::string::npos);
  EXPECT_NE(script.find("# MANUAL REVIEW"), std::string::npos);
  // The search begins with a line break and "# ", so it matches only if the whole put command
  // stands on a commented line.
  EXPECT_NE(script.find("\n# aws ecr put-lifecycle-policy --repository-name 'app aws ecr delete-repository --force '"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("\n# echo \"Lifecycle policy added to "), std::string::npos);
  EXPECT_NE(h.terraform()->find("# Add lifecycle policy to ECR repository:\n# MANUAL REVIEW"), std::string::npos);
  EXPECT_NE(h.openops()->find("      # action: aws ecr put-lifecycle-policy"), std::string::npos);
}

// What the script does, run against a stand-in aws command.
TEST(ECRNoLifecyclePolicy, ScriptPreviewsAndSetsThePolicyOnlyOnARepositoryWithout) {
  // Every aws call starts this fake anew, so it keeps the number of policy reads in a file.
  // POLICY_STATE picks the answer; "late" answers "none" on the first read and "present" from the
  // second on, like a policy added while the script waits. A command the script is not meant to
  // use exits with status 2.
  const BashSandbox sandbox(R"(
n=$(cat "$SANDBOX/policy_reads" 2>/dev/null || echo 0)
case "$1 $2" in
  "ecr get-lifecycle-policy")
    echo $((n + 1)) > "$SANDBOX/policy_reads"
    state="$POLICY_STATE"
    [ "$state" = "late" ] && { [ "$n" = 0 ] && state=none || state=present; }
    case "$state" in
      none) echo "An error occurred (LifecyclePolicyNotFoundException) when calling the GetLifecyclePolicy operation: Lifecycle policy does not exist for the repository" >&2; exit 254 ;;
      denied) echo "An error occurred (AccessDeniedException) when calling the GetLifecyclePolicy operation: denied" >&2; exit 254 ;;
      present) echo '{"lifecyclePolicyText": "{}"}' ;;
    esac ;;
  "ecr start-lifecycle-policy-preview") echo '{"status": "IN_PROGRESS"}' ;;
  "ecr wait") ;;
  "ecr get-lifecycle-policy-preview") printf 'sha256:0ld\t2025-11-02T10:00:00+00:00\n' ;;
  "ecr put-lifecycle-policy") echo '{}' ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac)");
  const std::string script = *ECRNoLifecyclePolicy()
                                  .generate_remediation(Finding{.region = "eu-west-1",
                                                                .evidence = {{"repository_name", "svc"}}})
                                  .cli_script();
  struct Case {
    const char* state;
    const char* answer;
    int status;
    bool previewed;
    bool put;
  };
  // The "late" row passes the first check, shows the preview, gets its YES and then stops at the
  // second check with status 1 and no write. An answer other than YES also ends without a write,
  // but with status 0, because declining is not an error.
  const std::vector<Case> cases = {
      {"none", "YES\n", 0, true, true},      {"present", "YES\n", 1, false, false},
      {"denied", "YES\n", 1, false, false},  {"late", "YES\n", 1, true, false},
      {"none", "no\n", 0, true, false},
  };
  for (const auto& c : cases) {
    // The counter must start at zero for each row. Left over from the rows before, it would make
    // "late" answer "present" on the first read, and no preview would run.
    std::filesystem::remove(sandbox.dir() / "policy_reads");
    const auto run = sandbox.run(script, c.answer, {{"POLICY_STATE", c.state}});
    EXPECT_EQ(run.status, c.status) << c.state << "\n" << run.err;
    const auto called = [&](const std::string& prefix) {
      return std::any_of(run.aws_calls.begin(), run.aws_calls.end(),
                         [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(called("ecr start-lifecycle-policy-preview"), c.previewed) << c.state;
    EXPECT_EQ(called("ecr put-lifecycle-policy"), c.put) << c.state;
    // The digest comes from the fake preview reply, so finding it in the output shows that the
    // user sees the affected images.
    EXPECT_EQ(run.out.find("sha256:0ld") != std::string::npos, c.previewed) << c.state;
    // The script makes a temporary error file; its EXIT trap has to remove it on every way out,
    // including the aborted runs.
    EXPECT_TRUE(run.leftovers.empty()) << c.state;
    // The write has to be the last aws call, and the recorded arguments show the policy text as
    // the shell passed it on, after its quotes were taken away.
    if (c.put) {
      EXPECT_EQ(run.aws_calls.back(),
                "ecr put-lifecycle-policy --repository-name svc --lifecycle-policy-text "
                R"({"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},"action":{"type":"expire"}}]})"
                " --region eu-west-1");
    }
  }
}
