/*
 * Reports available NAT gateways that sent under 1 MiB in 14 days, each with a confidence, a
 * monthly cost and an impact scope. The scan narrows step by step: tags, then the bytes metric,
 * then connections, and only a gateway still standing is looked up in the route tables and priced.
 * An unreadable metric drops the gateway, while a failed route-table lookup keeps it and marks the
 * count unknown. Remediation works from the finding alone, and its script repeats the route-table
 * check when run. Scan and impact assessment share one lookup helper, so both tell HIGH from
 * MEDIUM by the same test.
 */
#include "quillmere/rules/idle/idle_nat_gateway.hpp"

#include <algorithm>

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

// Keep the api_calls in step with the scan. The two metrics are read by separate calls and so have
// separate entries. A gateway dropped by its tags or its byte total never reaches the later
// per_resource calls.
const RuleDeclaration IdleNATGateway::kDeclaration{
    .rule_id = "AWS-NGW-001",
    .resource_type = "ec2:nat-gateway",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-NGW-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_nat_gateways", "fixed", 1,
                                    "Paginated list of available NAT gateways"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "BytesOutToDestination metric per NAT gateway"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "ActiveConnectionCount metric per NAT gateway"),
                  ApiCallDescriptor("ec2", "describe_route_tables", "per_resource", 1,
                                    "Check if any route tables reference the NAT gateway")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_nat_gateway"); }

// USD per hour, the same for every region the snapshot cannot price.
constexpr double kNgwHourlyPriceFallback = 0.045;
// Both metric reads use this window. The evidence keys ending in _14d and the divisor 14.0 in the
// observation signal spell the number out, so they have to change along with it.
constexpr int kLookbackDays = 14;
// Exclusive upper bound for an idle gateway, and also the scale against which the bytes score
// falls from 1 towards 0.
constexpr long long kLowBytesThreshold = 1048576;  // 1 MiB
constexpr double kBytesPerMiB = 1048576.0;
constexpr const char* kNamespace = "AWS/NATGateway";

// One loader for the life of the process; it loads its file on first use
// and retries on the next look-up when that fails.
const SnapshotLoader& ngw_snapshot() {
  static const SnapshotLoader loader;
  return loader;
}

}  // namespace

// AWS does the matching through the filter; the code only adds up the page sizes. The result
// counts tables, not routes, so a table with two routes to the gateway counts once.
RouteTableReferences route_tables_reference_ngw(aws::Client& ec2, const std::string& ngw_id) {
  const nlohmann::json params = {
      {"Filters", nlohmann::json::array({{{"Name", "route.nat-gateway-id"}, {"Values", nlohmann::json::array({ngw_id})}}})}};
  long long count = 0;
  try {
    ec2.paginate_each("DescribeRouteTables", params, [&](const nlohmann::json& page) {
      const auto tables = page.find("RouteTables");
      if (tables != page.end() && tables->is_array()) count += static_cast<long long>(tables->size());
      return true;
    });
  } catch (const aws::ServiceError& e) {
    // A count gathered before the error is thrown away: if page one held 3 tables and page two
    // fails, the caller gets no count rather than 3.
    logger()->debug("Failed to check route tables for {}: {}", ngw_id, e.what());
    return {std::nullopt, e.code()};
  }
  // A count of 0 here is a confirmed "none", which callers must keep apart from the absent count
  // above.
  return {count, ""};
}

double ngw_hourly_price(const std::string& region, const SnapshotLoader& snapshot) {
  if (const auto price = snapshot_price(snapshot, "nat_gateway", region, std::nullopt, *logger(), "NAT Gateway")) {
    return *price;
  }
  // The scan asks for the price once per finding, so a region without a snapshot price logs this
  // for each idle gateway.
  logger()->warn("Using hardcoded fallback price ${:.4f}/hr for NAT Gateway in {}", kNgwHourlyPriceFallback, region);
  return kNgwHourlyPriceFallback;
}

double ngw_hourly_price(const std::string& region) { return ngw_hourly_price(region, ngw_snapshot()); }

std::vector<Finding> IdleNATGateway::scan(aws::Session& session, const std::string& region,
                                          const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  // DescribeNatGateways names this parameter "Filter", unlike the "Filters" of
  // DescribeRouteTables. The state filter keeps pending, failed and deleted gateways out of the
  // scan.
  const nlohmann::json listing = {
      {"Filter", nlohmann::json::array({{{"Name", "state"}, {"Values", nlohmann::json::array({"available"})}}})}};
  ec2->paginate_each("DescribeNatGateways", listing, [&](const nlohmann::json& page) {
    for (const auto& ngw : list_member(page, "NatGateways")) {
      const std::string ngw_id = required_text(ngw, "NatGatewayId", "DescribeNatGateways");
      const TagMap tags = tags_from_aws(list_member(ngw, "Tags"));
      // Checked before any metric is read, so exempt gateways cost no CloudWatch calls.
      if (run.exempt_or_parked(tags)) continue;

      const MetricDimensions dims = {{"NatGatewayId", ngw_id}};
      const auto daily =
          run.metric(ngw_id, kNamespace, "BytesOutToDestination", dims, {"Sum"}, SECONDS_PER_DAY, kLookbackDays);
      // A failed read is unknown traffic, not zero traffic.
      if (!daily) {
        logger()->debug("Skipping {}: its {}/BytesOutToDestination could not be read", ngw_id, kNamespace);
        continue;
      }
      // An empty answer leaves the sum at 0 and the gateway goes on as idle. That differs from the
      // failed read above, which drops it.
      double bytes_sum = 0.0;
      bool any_sum = false;
      bool unreadable = false;
      for (const auto& dp : *daily) {
        const auto sum = dp.find("Sum");
        // A datapoint without a Sum adds nothing, but one with a non-numeric Sum rejects the whole
        // gateway, because a partial total would understate its traffic.
        if (sum == dp.end()) continue;
        if (!sum->is_number()) {
          unreadable = true;
          break;
        }
        bytes_sum += sum->get<double>();
        any_sum = true;
      }
      if (unreadable) {
        logger()->debug("Skipping {}: a BytesOutToDestination datapoint has no numeric Sum", ngw_id);
        run.record_failed_read(ngw_id, "GetMetricStatistics", "MalformedResponse",
                               "a BytesOutToDestination datapoint has no numeric Sum", "skipped");
        continue;
      }
      // A total of 1048576 bytes is already too much to be idle; 1048575 goes on.
      if (bytes_sum >= static_cast<double>(kLowBytesThreshold)) continue;
      // No datapoint with a Sum: the integer 0, as the evidence shows it.
      const nlohmann::json total_bytes_out = any_sum ? nlohmann::json(bytes_sum) : nlohmann::json(0);

      // Hourly periods give up to 336 datapoints over 14 days, against one per day for the bytes.
      // Connections do not rule a gateway out here; they only weaken the confidence.
      const auto connections =
          run.metric(ngw_id, kNamespace, "ActiveConnectionCount", dims, {"Average", "Maximum"}, 3600, kLookbackDays);
      if (!connections) {
        logger()->debug("Skipping {}: its {}/ActiveConnectionCount could not be read", ngw_id, kNamespace);
        continue;
      }
      const std::optional<double> max_conn = max_of(*connections, "Maximum");
      // No maximum at all counts as no connections, just like a maximum of 0; the evidence still
      // tells them apart as null and 0.
      const bool no_connections = !max_conn || *max_conn == 0.0;

      // Falls linearly with traffic: 0 bytes scores 1.0 and 262144 bytes scores 0.75. The
      // threshold check above already keeps the result above 0, so the clamp matters only if that
      // check changes.
      const double bytes_score = std::max(0.0, 1.0 - bytes_sum / static_cast<double>(kLowBytesThreshold));
      // The weights add up to 1.0. With a 14-day window the observation signal scores 1.0 for
      // every gateway, so only bytes and connections tell findings apart.
      const std::vector<ConfidenceSignal> signals = {
          {"low_bytes_out", total_bytes_out, 0.4, bytes_score},
          {"no_active_connections", no_connections, 0.4, no_connections ? 1.0 : 0.0},
          {"observation_days", kLookbackDays, 0.2, std::min(1.0, kLookbackDays / 14.0)},
      };
      const Confidence confidence = run.confidence(signals);

      // An unread route table may route through the gateway: MEDIUM, and the
      // evidence says the count is unknown rather than zero.
      const RouteTableReferences routes = route_tables_reference_ngw(*ec2, ngw_id);
      const bool referenced = routes.count && *routes.count > 0;
      std::string scope_reason;
      // The unknown case must be tested first: it also leaves "referenced" false and would
      // otherwise be reported as "Not referenced in any route tables".
      if (!routes.count) {
        scope_reason = "Route table check failed (" + routes.error + "); route table references unknown";
        run.record_failed_read(ngw_id, "DescribeRouteTables", routes.error, scope_reason,
                               "probe unknown; impact scope kept at MEDIUM or above");
      } else if (referenced) {
        scope_reason = "Referenced by " + std::to_string(*routes.count) + " route table(s)";
      } else {
        scope_reason = "Not referenced in any route tables";
      }

      // Covers the hourly charge only, not data processing. The undiscounted and the discounted
      // figure are both kept in the finding.
      const double monthly_waste = monthly_from_hourly(ngw_hourly_price(region));
      const std::optional<double> adjusted_waste = run.discounted(monthly_waste);

      OrderedJson evidence = OrderedJson::object();
      evidence["ngw_id"] = ngw_id;
      evidence["subnet_id"] = optional_text(ngw, "SubnetId");
      evidence["vpc_id"] = optional_text(ngw, "VpcId");
      evidence["total_bytes_out_14d"] = total_bytes_out;
      // The unit is MiB despite the key. Rounding can show the limit itself: 1048000 bytes is
      // 0.9995 MiB and appears as 1.0, though it passed the check.
      evidence["total_mb_out_14d"] = py_round(bytes_sum / kBytesPerMiB, 2);
      evidence["max_active_connections"] = max_conn ? OrderedJson(*max_conn) : OrderedJson(nullptr);
      evidence["route_tables_referencing"] = routes.count ? OrderedJson(*routes.count) : OrderedJson(nullptr);
      evidence["lookback_days"] = kLookbackDays;
      evidence["impact_scope_reason"] = scope_reason;
      evidence["cost_estimate_quality"] = "approximate";
      if (!routes.count) evidence["failed_probes"] = {"DescribeRouteTables: " + routes.error};

      findings.push_back(run.finding(
          Finding{.resource_id = ngw_id,
                  .confidence = confidence,
                  .evidence = std::move(evidence),
                  .tags = tags,
                  .impact_scope = referenced ? BlastRadiusLevel::HIGH : BlastRadiusLevel::MEDIUM,
                  .estimated_monthly_waste_usd = monthly_waste,
                  .adjusted_monthly_waste_usd = adjusted_waste,
                  .ownership_signal = determine_ownership_non_blank(tags)}));
    }
    return true;
  });
  return findings;
}

// Builds a shell script, a Terraform block and an approval runbook from the finding's id, region
// and waste. The quoted form of a value goes where a shell parses it, the safe form into banners,
// names and messages. In the script, "set -e" also ends the run at the RT_COUNT assignment if the
// AWS call itself fails.
Remediation IdleNATGateway::generate_remediation(const Finding& finding) const {
  const ShellValue ngw(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);

  // When sanitising altered the id or region, the delete is left commented
  // for review, and so is the line that would report it done.
  const std::string done = "echo \"Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"";
  // Anything but a confirmed "0" (an error text, an empty answer, one count
  // per page) aborts before the delete.
  const std::string script =
      "#!/bin/bash\n" +
      remediation_banner(rule_id(), ngw.safe) +
      "# Est. Monthly Waste: $" + waste + "\n"
      "#\n"
      "set -euo pipefail\n"
      "\n"
      "NGW_ID=" + ngw.quoted + "\n"
      "REGION=" + region.quoted + "\n"
      "\n"
      "# Abort if any route tables still reference this NAT Gateway\n"
      "RT_COUNT=$(aws ec2 describe-route-tables \\\n"
      "  --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\\n"
      "  --region \"$REGION\" \\\n"
      "  --query 'length(RouteTables)' --output text)\n"
      "if [ \"$RT_COUNT\" != \"0\" ]; then\n"
      "  echo \"ERROR: $RT_COUNT route table(s) still reference $NGW_ID.\"\n"
      "  echo \"Remove those routes before deleting this NAT Gateway.\"\n"
      "  aws ec2 describe-route-tables \\\n"
      "    --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\\n"
      "    --region \"$REGION\" \\\n"
      "    --query 'RouteTables[].RouteTableId' --output text\n"
      "  exit 1\n"
      "fi\n"
      "\n" +
      approval_gate("echo \"About to DELETE NAT Gateway $NGW_ID in $REGION\"\n"
                    "echo \"WARNING: This will break outbound internet for private subnets using this NGW\"\n") +
      "\n" +
      guarded_command("aws ec2 delete-nat-gateway --nat-gateway-id \"$NGW_ID\" --region \"$REGION\"",
                      {&ngw, &region}) + "\n" +
      guarded_line(done, {&ngw, &region}) + "\n";

  // The resource address is made from the gateway id, so it matches a Terraform state only where
  // the resource bears that name.
  const std::string terraform =
      remediation_banner(rule_id(), ngw.safe) + "\n" +
      guarded_removed_block("aws_nat_gateway." + terraform_name("idle_" + ngw.safe), BlockLayout::SPACED, {&ngw});

  // Quoted twice on purpose: the id and region for the shell here, then the whole command as a
  // YAML scalar in the runbook.
  const std::string delete_action =
      "aws ec2 delete-nat-gateway --nat-gateway-id " + ngw.quoted + " --region " + region.quoted;
  const std::string openops = slack_approval_runbook(
      "remediate-" + ngw.safe,
      {"Idle NAT Gateway " + ngw.safe + " in " + region.safe, "Monthly waste: $" + waste,
       "WARNING: Removing may break private subnet internet access"},
      "network-team", guarded_action_line("      ", yaml_scalar(delete_action), {&ngw, &region}) + "\n");

  // A recreated gateway gets a new id, so existing routes do not find it; that is why the rollback
  // has a second step for the route tables.
  return Remediation(false, true, script, terraform, openops,
                     {"No route tables reference this NAT Gateway",
                      "Private subnets have alternative outbound path or no longer need internet"},
                     15, {"Recreate NAT Gateway in the same subnet", "Update route tables to point to new NAT Gateway"},
                     true, "Outbound connectivity loss for private subnets until recreated");
}

// Does a fresh lookup instead of reusing a scan result. A service error leaves the count absent
// and gives MEDIUM, with only the helper's debug line to show for it.
BlastRadiusLevel IdleNATGateway::assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                                     const std::string& region) const {
  const std::string ngw_id = resource.is_object() ? optional_text(resource, "NatGatewayId") : std::string();
  auto ec2 = session.client("ec2", region);
  const RouteTableReferences routes = route_tables_reference_ngw(*ec2, ngw_id);
  return routes.count && *routes.count > 0 ? BlastRadiusLevel::HIGH : BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(IdleNATGateway);

}  // namespace quillmere
