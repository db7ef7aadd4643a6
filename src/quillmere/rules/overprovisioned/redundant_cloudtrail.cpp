#include "quillmere/rules/overprovisioned/redundant_cloudtrail.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere {

const RuleDeclaration RedundantCloudTrail::kDeclaration{
    .rule_id = "AWS-CT-001",
    .resource_type = "cloudtrail:trail",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-CT-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("cloudtrail", "describe_trails", "fixed", 2,
                                    "Trails of the scan region with shadow trails, then those homed elsewhere"),
                  ApiCallDescriptor("cloudtrail", "list_trails", "fixed", 1,
                                    "Paginated list of the account's trails in every region"),
                  ApiCallDescriptor("cloudtrail", "get_trail_status", "per_resource", 1,
                                    "Logging status per trail, in its home region"),
                  ApiCallDescriptor("cloudtrail", "list_tags", "per_resource_conditional", 1,
                                    "Tag fetch per redundant trail, in its home region")},
    .is_global = true,
};

namespace {

auto logger() { return get_logger("quillmere.rules.overprovisioned.redundant_cloudtrail"); }

constexpr double kCostPerExtraTrailMonthly = 2.0;
constexpr const char* kImpactReason =
    "Deleting a trail stops audit logging for its scope. Verify the retained trail provides equivalent coverage.";

struct Trail {
  std::string name;       // "unknown" when missing
  std::string sort_name;  // "" when missing
  std::string arn;
  std::string home_region;
  std::string bucket;
  bool multi_region = false;
  bool own = true;  // homed in the scanned account (ARN account field)
  bool logging = false;
};

// The account field of "arn:aws:cloudtrail:<region>:<account>:trail/<name>"; "" when there is none.
std::string arn_account(const std::string& arn) {
  std::size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    at = arn.find(':', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  const std::size_t end = arn.find(':', at);
  return end == std::string::npos ? "" : arn.substr(at, end - at);
}

Trail trail_of(const nlohmann::json& record, const std::string& scan_region, const std::string& account_id) {
  Trail t;
  t.name = optional_text(record, "Name", "unknown");
  t.sort_name = optional_text(record, "Name");
  t.arn = optional_text(record, "TrailARN");
  t.home_region = optional_text(record, "HomeRegion", scan_region);
  if (t.home_region.empty()) t.home_region = scan_region;
  t.bucket = optional_text(record, "S3BucketName", "unknown");
  const auto multi = record.find("IsMultiRegionTrail");
  t.multi_region = multi != record.end() && multi->is_boolean() && multi->get<bool>();
  const std::string owner = arn_account(t.arn);
  t.own = owner.empty() || owner == account_id;
  return t;
}

// The trail's tags from every page of ListTags.
TagMap trail_tags(aws::Client& cloudtrail, const std::string& arn) {
  nlohmann::json entries = nlohmann::json::array();
  cloudtrail.paginate_each("ListTags", {{"ResourceIdList", nlohmann::json::array({arn})}},
                           [&](const nlohmann::json& page) {
                             for (const auto& resource : list_member(page, "ResourceTagList")) {
                               if (optional_text(resource, "ResourceId") != arn) continue;
                               for (const auto& tag : list_member(resource, "TagsList")) {
                                 entries.push_back(tag);
                               }
                             }
                             return true;
                           });
  // CloudTrail tags may carry no value.
  return tags_from_aws(entries, MissingTagField::AS_EMPTY);
}

}  // namespace

std::vector<ConfidenceSignal> trail_redundancy_signals(long long total_trails, const std::string& reason) {
  return {
      {"trail_count", total_trails, 0.7, total_trails >= 3 ? 1.0 : 0.6},
      {"redundancy_type", reason, 0.3, 0.8},
  };
}

std::vector<Finding> RedundantCloudTrail::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto cloudtrail = run.client("cloudtrail");

  // Every trail once, keyed by ARN (name and home region without one).
  std::vector<nlohmann::json> listed;
  std::set<std::string> seen;
  const auto add = [&](const nlohmann::json& reply) {
    for (const auto& record : list_member(reply, "trailList")) {
      std::string key = optional_text(record, "TrailARN");
      if (key.empty()) key = "name:" + optional_text(record, "Name") + "@" + optional_text(record, "HomeRegion");
      if (seen.insert(key).second) listed.push_back(record);
    }
  };
  try {
    add(cloudtrail->call("DescribeTrails", {{"includeShadowTrails", true}}));
  } catch (const std::exception& e) {
    logger()->warn("CloudTrail describe_trails failed: {}", e.what());
    run.record_failed_read(run.account_id(), "DescribeTrails", e, "skipped: trails not evaluated");
    return {};
  }
  // Single-region trails homed in other regions are described only by ARN.
  std::string operation = "ListTrails";
  try {
    std::vector<std::string> elsewhere;
    cloudtrail->paginate_each("ListTrails", nlohmann::json::object(), [&](const nlohmann::json& page) {
      for (const auto& info : list_member(page, "Trails")) {
        const std::string arn = optional_text(info, "TrailARN");
        if (!arn.empty() && !seen.count(arn) &&
            std::find(elsewhere.begin(), elsewhere.end(), arn) == elsewhere.end()) {
          elsewhere.push_back(arn);
        }
      }
      return true;
    });
    if (!elsewhere.empty()) {
      operation = "DescribeTrails";
      add(cloudtrail->call("DescribeTrails", {{"trailNameList", elsewhere}, {"includeShadowTrails", true}}));
    }
  } catch (const std::exception& e) {
    run.record_failed_read(run.account_id(), operation, e, "trails homed in other regions not evaluated");
  }
  if (listed.size() < 2) return {};

  std::map<std::string, std::shared_ptr<aws::Client>> home_clients;
  const auto home_client = [&](const std::string& home) {
    auto& client = home_clients[home];
    if (!client) client = session.client("cloudtrail", home);
    return client;
  };

  // Only a trail that logs provides coverage; one whose status is unknown is set aside.
  std::vector<Trail> trails;
  for (const auto& record : listed) {
    Trail t = trail_of(record, region, run.account_id());
    const auto logging = run.attempt(t.name, "GetTrailStatus", "skipped: logging status unknown", [&] {
      const auto reply = home_client(t.home_region)->call("GetTrailStatus", {{"Name", t.arn.empty() ? t.name : t.arn}});
      const auto it = reply.find("IsLogging");
      return it != reply.end() && it->is_boolean() && it->get<bool>();
    });
    if (!logging) continue;
    t.logging = *logging;
    trails.push_back(std::move(t));
  }

  std::vector<const Trail*> multi;
  std::vector<const Trail*> single;
  for (const auto& t : trails) {
    if (t.logging) (t.multi_region ? multi : single).push_back(&t);
  }
  // Kept: another account's trail first (this account cannot remove it),
  // then the first by name; a stable sort keeps equal names in listing order.
  std::stable_sort(multi.begin(), multi.end(), [](const Trail* a, const Trail* b) {
    if (a->own != b->own) return !a->own;
    return a->sort_name < b->sort_name;
  });
  std::vector<std::pair<const Trail*, const char*>> redundant;
  for (std::size_t i = 1; i < multi.size(); ++i) {
    if (multi[i]->own) redundant.emplace_back(multi[i], "duplicate_multi_region");
  }
  if (!multi.empty()) {
    for (const Trail* t : single) {
      if (t->own) redundant.emplace_back(t, "covered_by_multi_region");
    }
  }

  const long long total = static_cast<long long>(listed.size());
  std::vector<Finding> findings;
  for (const auto& [trail, reason] : redundant) {
    TagMap tags;
    if (!trail->arn.empty()) {
      const auto read = run.tags(trail->name, "ListTags", [&] { return trail_tags(*home_client(trail->home_region), trail->arn); });
      if (!read) continue;
      tags = *read;
    }
    if (run.exempt(tags)) continue;

    const auto signals = trail_redundancy_signals(total, reason);
    OrderedJson evidence = OrderedJson::object();
    evidence["trail_name"] = trail->name;
    evidence["trail_arn"] = trail->arn;
    evidence["is_multi_region"] = trail->multi_region;
    evidence["home_region"] = trail->home_region;
    evidence["s3_bucket"] = trail->bucket;
    evidence["total_trails_in_account"] = total;
    evidence["redundancy_reason"] = reason;
    evidence["retained_trail_arn"] = multi.front()->arn;
    evidence["lookback_days"] = 0;
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "approximate";

    findings.push_back(run.finding(Finding{.region = trail->home_region,
                                           .resource_id = trail->name,
                                           .confidence = run.confidence(signals),
                                           .evidence = std::move(evidence),
                                           .tags = tags,
                                           .impact_scope = BlastRadiusLevel::MEDIUM,
                                           .estimated_monthly_waste_usd = kCostPerExtraTrailMonthly,
                                           .ownership_signal = OwnershipSignal::UNKNOWN}));
  }
  return findings;
}

Remediation RedundantCloudTrail::generate_remediation(const Finding&) const {
  return Remediation(false, true, std::nullopt, std::nullopt, std::nullopt,
                     {"Verify trail is not required by a separate compliance mandate",
                      "Check if trail feeds a distinct SIEM or log analysis pipeline",
                      "Confirm the retained trail covers all required regions and management events"},
                     15, {"Recreate trail with same configuration (historical events remain in S3)"}, true,
                     "Deleting a trail stops audit logging for its scope. Verify the retained trail provides "
                     "equivalent coverage before removing duplicates.");
}

BlastRadiusLevel RedundantCloudTrail::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                          const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(RedundantCloudTrail);

}  // namespace quillmere
