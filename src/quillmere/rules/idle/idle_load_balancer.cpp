/*
 * Flags load balancers that have no target groups, or that have no healthy target and no traffic
 * for 14 days, and writes the scripts to delete them. For each one the scan reads tags, target
 * groups, target health and then traffic, and leaves as soon as an answer shows use or an
 * exemption. Failed reads are recorded and don't count as signs of idleness; lost traffic data is
 * tolerated only where target groups are absent. Survivors are graded, priced from a snapshot or a
 * fallback table, and later turned into remediation text from the finding alone.
 */
#include "quillmere/rules/idle/idle_load_balancer.hpp"

#include <map>

#include "quillmere/core/signal_grading.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/cloudwatch.hpp"
#include "quillmere/providers/aws/identity.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/confidence.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

// After the account look-up, the calls are listed in the order in which the scan makes them.
const RuleDeclaration IdleLoadBalancer::kDeclaration{
    .rule_id = "AWS-ELB-001",
    .resource_type = "elbv2:loadbalancer",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-ELB-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("elbv2", "describe_load_balancers", "fixed", 1,
                                    "Paginated list of all load balancers"),
                  ApiCallDescriptor("elbv2", "describe_tags", "per_resource", 1, "Fetch tags per load balancer"),
                  ApiCallDescriptor("elbv2", "describe_target_groups", "per_resource", 1,
                                    "Check if load balancer has target groups"),
                  ApiCallDescriptor("elbv2", "describe_target_health", "per_resource", 1,
                                    "Check healthy target count per target group"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "Request/flow count metric per load balancer")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_load_balancer"); }

// Sets both the traffic window and the age check. The evidence key no_requests_14d spells the
// number out, so it must follow a change here.
constexpr int kLookbackDays = 14;
// Used for a type that the table below does not know.
constexpr double kDefaultHourlyPrice = 0.0225;
constexpr const char* kImpactReason = "Load balancer may have DNS records or client integrations";

// Keys are lower case, and the scan lowers the type before it looks here. The map is built on the
// first call, so it does not depend on the order in which static objects are initialised.
const std::map<std::string, double>& fallback_hourly_prices() {
  static const std::map<std::string, double> prices = {
      {"application", 0.0225}, {"network", 0.0225}, {"gateway", 0.0125}};
  return prices;
}

// Translates the API's type names into the variant names used in the price snapshot. A type added
// here needs a fallback price too, or it gets the default one.
const std::map<std::string, std::string>& snapshot_variants() {
  static const std::map<std::string, std::string> variants = {
      {"application", "alb"}, {"network", "nlb"}, {"gateway", "gateway"}};
  return variants;
}

// One loader for the life of the process; it loads its file on first use
// and retries on the next look-up when that fails.
const SnapshotLoader& elb_snapshot() {
  static const SnapshotLoader loader;
  return loader;
}

// Holds pointers to string literals, which last for the whole program, so it can be returned by
// value without owning anything. The trailing underscore is there because namespace is a keyword.
struct TrafficMetric {
  const char* namespace_;
  const char* name;
};

// Each ELBv2 kind publishes in its own namespace; gateway load balancers
// publish nothing under AWS/NetworkELB.
TrafficMetric traffic_metric(const std::string& lb_type) {
  if (lb_type == "application") return {"AWS/ApplicationELB", "RequestCount"};
  if (lb_type == "gateway") return {"AWS/GatewayELB", "ActiveFlowCount"};
  // A type that is neither application nor gateway is measured like a network load balancer.
  return {"AWS/NetworkELB", "ActiveFlowCount"};
}

// The load balancer's tags, from DescribeTags for its ARN alone. Errors
// and malformed tag entries throw: unknown tags are not "no tags".
TagMap extract_tags_from_elbv2(aws::Client& elbv2, const std::string& lb_arn) {
  nlohmann::json reply;
  try {
    reply = elbv2.call("DescribeTags", {{"ResourceArns", nlohmann::json::array({lb_arn})}});
  } catch (const std::exception& e) {
    logger()->debug("Failed to fetch tags for {}: {}", lb_arn, e.what());
    throw;
  }
  for (const auto& description : list_member(reply, "TagDescriptions")) {
    const auto arn = description.find("ResourceArn");
    // Entries for another ARN, or with none, are passed over; the first match supplies the tags.
    if (arn == description.end() || !arn->is_string() || arn->get<std::string>() != lb_arn) continue;
    return tags_from_aws(list_member(description, "Tags"));
  }
  // A reply that was read but holds no entry for this ARN counts as untagged, unlike a failed
  // call, which throws.
  return {};
}

// An absent or null time gives none, which the age check then receives as an unknown age. A value
// that is present but unreadable throws, so bad data is not mistaken for a missing date.
std::optional<TimePoint> created_time_of(const nlohmann::json& lb) {
  const auto created = lb.find("CreatedTime");
  if (created == lb.end() || created->is_null()) return std::nullopt;
  if (!created->is_string()) throw std::runtime_error("CreatedTime is not a time: " + created->dump());
  auto t = parse_timestamp(created->get<std::string>());
  if (!t) throw std::runtime_error("CreatedTime is not an ISO 8601 time: '" + created->get<std::string>() + "'");
  return t;
}

}  // namespace

// Gives the part of the ARN that CloudWatch expects as the LoadBalancer dimension, not the short
// name: an ARN ending in "loadbalancer/app/web/50dc" gives "app/web/50dc".
std::string lb_name_from_arn(const std::string& arn) {
  static const std::string marker = "loadbalancer/";
  const auto at = arn.find(marker);
  // Without the marker the whole text comes back unchanged.
  return at == std::string::npos ? arn : arn.substr(at + marker.size());
}

// Tries the snapshot first and the built-in table second, so a number comes back even without a
// snapshot price. For "network" it looks up "nlb", then falls back to 0.0225; an unknown type is
// looked up as "alb" and falls back to the default. The fallback is logged because it takes no
// account of the region.
double lb_hourly_price(const std::string& lb_type, const std::string& region, const SnapshotLoader& snapshot) {
  const auto variant = snapshot_variants().find(lb_type);
  const std::string snapshot_variant = variant == snapshot_variants().end() ? "alb" : variant->second;
  if (const auto price = snapshot_price(snapshot, "elb", region, snapshot_variant, *logger(), "ELB")) return *price;
  const auto known = fallback_hourly_prices().find(lb_type);
  const double fallback = known == fallback_hourly_prices().end() ? kDefaultHourlyPrice : known->second;
  logger()->warn("Using hardcoded fallback price ${:.4f}/hr for {} LB in {}", fallback, lb_type, region);
  return fallback;
}

// Uses the shared loader, which spares the scan a fresh load for each load balancer; the other
// overload lets a caller supply its own.
double lb_hourly_price(const std::string& lb_type, const std::string& region) {
  return lb_hourly_price(lb_type, region, elb_snapshot());
}

std::vector<Finding> IdleLoadBalancer::scan(aws::Session& session, const std::string& region,
                                            const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto elbv2 = run.client("elbv2");

  std::vector<Finding> findings;
  elbv2->paginate_each("DescribeLoadBalancers", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& lb : list_member(page, "LoadBalancers")) {
      const std::string lb_arn = lb.at("LoadBalancerArn").get<std::string>();
      const std::string lb_name = lb.value("LoadBalancerName", "");
      // Lower case is needed for the later comparisons and map look-ups, which match exactly.
      const std::string lb_type = lower_case(lb.value("Type", "application"));
      const std::optional<TimePoint> lb_created_time = created_time_of(lb);
      const auto read_tags =
          run.tags(lb_arn, "DescribeTags", [&] { return extract_tags_from_elbv2(*elbv2, lb_arn); });
      if (!read_tags || run.exempt_or_parked(*read_tags)) continue;
      const TagMap& tags = *read_tags;

      std::vector<nlohmann::json> target_groups;
      // A failure here must skip the load balancer: an empty or half-filled list would look like
      // missing target groups, which is enough for a finding. Groups gathered from earlier pages
      // are dropped with it.
      try {
        elbv2->paginate_each("DescribeTargetGroups", {{"LoadBalancerArn", lb_arn}}, [&](const nlohmann::json& tgs) {
          for (const auto& tg : list_member(tgs, "TargetGroups")) target_groups.push_back(tg);
          return true;
        });
      } catch (const std::exception& e) {
        logger()->debug("Failed to describe target groups for {}: {}", lb_arn, e.what());
        run.record_failed_read(lb_arn, "DescribeTargetGroups", e, "skipped");
        continue;
      }
      const bool no_target_groups = target_groups.empty();

      long long healthy_count = 0;
      long long total_targets = 0;
      std::string unread_groups;  // "arn (code)", comma-separated
      std::optional<aws::ServiceError> unread_error;
      for (const auto& tg : target_groups) {
        const std::string tg_arn = tg.at("TargetGroupArn").get<std::string>();
        nlohmann::json health;
        try {
          health = elbv2->call("DescribeTargetHealth", {{"TargetGroupArn", tg_arn}});
        } catch (const std::exception& e) {
          unread_groups += (unread_groups.empty() ? "" : ", ") + tg_arn + " (" + error_code_of(e) + ")";
          // The failure record takes one error code, so the first is kept, while unread_groups
          // names each failed group with its own code. Both are set in the same handler, so
          // unread_error holds a value whenever unread_groups is not empty.
          if (!unread_error) unread_error = aws::ServiceError(error_code_of(e), e.what(), "DescribeTargetHealth");
          continue;
        }
        for (const auto& entry : list_member(health, "TargetHealthDescriptions")) {
          // Counted before the state is looked at, so the total includes targets whose health
          // entry is missing or malformed.
          ++total_targets;
          const auto th = entry.find("TargetHealth");
          // Only the exact state "healthy" counts. A target that is "initial", "draining" or
          // "unused" adds to the total alone.
          if (th != entry.end() && th->is_object() && th->value("State", "") == "healthy") ++healthy_count;
        }
      }
      // Also true when there are no target groups or when the groups are empty, since nothing was
      // counted.
      const bool no_healthy = healthy_count == 0;
      if (!no_target_groups && !no_healthy) {
        // Busy whatever the unread groups hold; the failed read is still recorded.
        if (!unread_groups.empty()) {
          run.record_failed_read(lb_arn, "DescribeTargetHealth", unread_error->code(), unread_groups,
                                 "skipped: another target group has a healthy target");
        }
        continue;
      }
      // An unread group may hold the healthy target; that is not idleness.
      if (!unread_groups.empty()) {
        logger()->debug("Skipping {}: target health could not be read for {}", lb_arn, unread_groups);
        run.record_failed_read(lb_arn, "DescribeTargetHealth", unread_error->code(), unread_groups, "skipped");
        continue;
      }

      const TrafficMetric metric = traffic_metric(lb_type);
      // Unknown when the read failed: never counted as "no traffic". Without
      // target groups the load balancer is idle whatever the traffic says,
      // so a failed read then only leaves no_requests unknown.
      const auto traffic = run.metric(lb_arn, metric.namespace_, metric.name,
                                      {{"LoadBalancer", lb_name_from_arn(lb_arn)}}, {"Average", "Maximum"}, 3600,
                                      kLookbackDays, no_target_groups ? "reported without traffic data" : "skipped");
      // Three states: true for no traffic, false for some, and empty when the metric could not be
      // read.
      std::optional<bool> no_requests;
      if (traffic) {
        const auto maximum = max_of(*traffic, "Maximum");
        // A series that was read but has no maximum counts as no traffic. With hourly periods, a
        // single busy hour in the 14 days is enough to make this false.
        no_requests = !maximum || *maximum == 0.0;
      }
      // With target groups present, the missing healthy targets are not enough alone: traffic must
      // be known and zero. Without target groups neither unknown nor actual traffic stops the
      // finding.
      if (!no_target_groups) {
        if (!no_requests) {
          logger()->debug("Skipping {}: its {}/{} could not be read", lb_arn, metric.namespace_, metric.name);
          continue;
        }
        if (!*no_requests) continue;
      }

      // The healthy-target signal is true for each load balancer that gets this far. Weight times
      // score adds up to 0.4 + 0.3 + 0.3 = 1.0 without groups or traffic, 0.7 without groups when
      // traffic is unknown or present, and 0.6 with groups but no healthy target.
      const std::vector<ConfidenceSignal> signals = {
          {"no_targets", no_target_groups, 0.4, no_target_groups ? 1.0 : 0.0},
          {"no_healthy_targets", no_healthy, 0.3, no_healthy ? 1.0 : 0.0},
          {"no_requests", no_requests ? nlohmann::json(*no_requests) : nlohmann::json(nullptr), 0.3,
           no_requests.value_or(false) ? 1.0 : 0.0},
      };
      Confidence confidence = run.confidence(signals);
      const SignalQualityResult age = assess_resource_age(lb_created_time, run.scan_time(), kLookbackDays);
      // A load balancer too young to fill the window can't earn HIGH. Lower grades are left alone.
      if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

      // The look-up ends in a fallback price, so the estimate is a plain number here and needs no
      // unknown case.
      const double monthly_waste = monthly_from_hourly(lb_hourly_price(lb_type, region));
      const std::optional<double> adjusted_waste = run.discounted(monthly_waste);

      OrderedJson evidence = OrderedJson::object();
      evidence["lb_name"] = lb_name;
      evidence["lb_type"] = lb_type;
      evidence["target_group_count"] = target_groups.size();
      evidence["healthy_target_count"] = healthy_count;
      evidence["total_target_count"] = total_targets;
      // Null records that the traffic is unknown, while false records that there was some; both
      // occur only without target groups.
      evidence["no_requests_14d"] = no_requests ? OrderedJson(*no_requests) : OrderedJson(nullptr);
      evidence["age_days"] = py_round(age.observed, 1);
      evidence["age_coverage_ratio"] = py_round(age.coverage_ratio, 3);
      evidence["age_coverage_sufficient"] = age.is_sufficient;
      evidence["lookback_days"] = kLookbackDays;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";
      if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;

      findings.push_back(run.finding(Finding{.resource_id = lb_arn,
                                                   .confidence = confidence,
                                                   .evidence = std::move(evidence),
                                                   .tags = tags,
                                                   .impact_scope = BlastRadiusLevel::MEDIUM,
                                                   .estimated_monthly_waste_usd = monthly_waste,
                                                   .adjusted_monthly_waste_usd = adjusted_waste,
                                                   .ownership_signal = determine_ownership_non_blank(tags)}));
    }
    return true;
  });
  return findings;
}

Remediation IdleLoadBalancer::generate_remediation(const Finding& finding) const {
  const ShellValue lb_arn(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const ShellValue lb_name(optional_text(finding.evidence, "lb_name"));
  // A name that is empty after sanitising still needs a usable label: the Terraform name becomes
  // "idle_unknown" before terraform_name is applied, and the runbook is called "remediate-lb".
  const std::string tf_name = terraform_name("idle_" + (lb_name.safe.empty() ? "unknown" : lb_name.safe));
  const std::string run_name = lb_name.safe.empty() ? "lb" : lb_name.safe;

  // When sanitising altered the ARN or region, the delete is left commented
  // for review, and so is the line that would report it done.
  const std::string done = "echo \"Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"";
  // The ARN and region are assigned to shell variables at the top, and the prompt and the delete
  // command read them from there. The assignments therefore have to stay ahead of both.
  const std::string script =
      BashProposal::with_banner(rule_id(), lb_arn.safe, waste)
          .text("LB_ARN=" + lb_arn.quoted + "\n"
                "REGION=" + region.quoted + "\n"
                "\n")
          .approval("echo \"About to DELETE load balancer $LB_ARN\"\n")
          .text("\n")
          .act("aws elbv2 delete-load-balancer --load-balancer-arn \"$LB_ARN\" --region \"$REGION\"", {&lb_arn, &region})
          .after_act(done, {&lb_arn, &region})
          .str();

  // Guarded by the name alone, because the ARN and region do not appear in this block.
  const std::string terraform = remediation_banner(rule_id(), lb_name.safe) + "\n" +
                                guarded_removed_block("aws_lb." + tf_name, BlockLayout::SPACED, {&lb_name});

  // Carries the quoted values inline, since the runbook step runs apart from the script and has no
  // LB_ARN or REGION variable to read.
  const std::string delete_action =
      "aws elbv2 delete-load-balancer --load-balancer-arn " + lb_arn.quoted + " --region " + region.quoted;
  const std::string openops = slack_approval_runbook(
      "remediate-" + run_name,
      {"Idle load balancer " + lb_name.safe + " in " + region.safe, "Monthly waste: $" + waste},
      "resource-owner", guarded_action_line("      ", yaml_scalar(delete_action), {&lb_arn, &region}) + "\n");

  // The three hex escapes are the UTF-8 bytes of a dash. The space after them matters: a hex
  // escape takes in any hex digit that follows it directly.
  return Remediation(false, true, script, terraform, openops,
                     {"No DNS records point to this load balancer", "No active connections remain"}, 20,
                     {"Recreate load balancer with same listener and target group configuration"}, true,
                     "None \xe2\x80\x94 load balancer has no active targets");
}

// Fixed, and equal to the level the scan puts into its findings; neither the session nor the
// resource is consulted.
BlastRadiusLevel IdleLoadBalancer::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                       const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(IdleLoadBalancer);

}  // namespace quillmere
