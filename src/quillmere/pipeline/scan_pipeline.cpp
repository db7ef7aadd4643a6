#include "quillmere/pipeline/scan_pipeline.hpp"

#include <algorithm>
#include <atomic>

#include "quillmere/core/priority.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/ingestion/compute_optimizer.hpp"
#include "quillmere/ingestion/cost_optimization_hub.hpp"
#include "quillmere/ingestion/dedup.hpp"
#include "quillmere/pricing/cur/cur_query.hpp"
#include "quillmere/pricing/cur/enricher.hpp"
#include "quillmere/pricing/pricing_client.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/providers/aws/org_scanner.hpp"
#include "quillmere/providers/aws/safe_session.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/strings.hpp"

namespace quillmere {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("quillmere.pipeline.scan_pipeline");
  return log;
}

void check_request(const ScanRequest& request) {
  if (!request.session) throw std::invalid_argument("a scan request needs a session");
  if (request.rules.empty()) throw ScanRequestError("no rules selected");
  // The pre-check sees one account's regions; member accounts differ.
  if (request.skip_empty_regions && request.org) {
    throw ScanRequestError("--skip-empty-regions checks one account's regions; it cannot be used with --org");
  }
  if (request.regions && request.regions->empty()) throw ScanRequestError("the region list is empty");
}

// Built and tried before the scan, so that a wrong name fails at once, not
// after the whole scan has run.
std::unique_ptr<AthenaClient> open_cur_table(aws::Session& session, const CurRequest& cur) {
  std::unique_ptr<AthenaClient> athena;
  try {
    athena = std::make_unique<AthenaClient>(session, cur.database, cur.table, cur.output_location,
                                            session.region_name().empty() ? "us-east-1" : session.region_name());
  } catch (const std::invalid_argument& e) {
    throw ScanRequestError(e.what());
  }
  if (!athena->validate_table()) {
    throw std::runtime_error("the Cost and Usage Report table " + cur.database + "." + cur.table +
                             " cannot be queried through Athena (the warning above says why); check "
                             "--cur-database, --cur-table and --cur-output-location");
  }
  return athena;
}

// The named regions the account has enabled, in the order given. A failed
// check keeps them all: the rules then say what is wrong.
std::vector<std::string> enabled_of(const AWSScanner& scanner, const std::vector<std::string>& wanted,
                                    ScanEvents& events) {
  std::vector<std::string> enabled;
  try {
    enabled = scanner.discover_regions();
  } catch (const std::exception& e) {
    logger()->warn("Could not list the account's enabled regions, scanning the regions as given: {}", e.what());
    return wanted;
  }
  std::vector<std::string> kept, dropped;
  for (const auto& r : wanted) {
    (std::find(enabled.begin(), enabled.end(), r) != enabled.end() ? kept : dropped).push_back(r);
  }
  if (!dropped.empty()) events.regions_not_enabled(dropped);
  if (kept.empty()) {
    throw ScanRequestError("none of the regions given is enabled in this account: " + join(dropped, ", ") +
                           " (enabled: " + (enabled.empty() ? std::string("none") : join(enabled, ", ")) + ")");
  }
  return kept;
}

// Where Compute Optimizer is read: the scanned regions, or, for an
// organization scan over every region, those the calling account has enabled.
std::vector<std::string> native_import_regions(const std::shared_ptr<aws::Session>& session,
                                               const std::vector<std::string>& scanned) {
  if (!scanned.empty()) return scanned;
  try {
    return AWSScanner(session, {}).discover_regions();
  } catch (const std::exception& e) {
    logger()->warn("Could not list the account's enabled regions for Compute Optimizer, reading us-east-1 only: {}",
                   e.what());
    return {"us-east-1"};
  }
}

// AWS's own recommendations merged with the rules' findings, one finding per
// resource. Each import read that ended early is recorded as degraded (the
// importers have logged it); refusals (not enrolled, access denied) were
// warned about by the importers and are not failures.
std::vector<Finding> with_native_recommendations(const std::shared_ptr<aws::Session>& session,
                                                 std::vector<Finding> own, const std::vector<std::string>& regions,
                                                 const std::string& tenant_id, std::vector<DegradedRead>& degraded) {
  std::vector<ingestion::ImportFailure> failures;
  std::vector<Finding> native = ComputeOptimizerClient(session).ingest(tenant_id, regions, &failures);
  std::vector<Finding> hub = CostOptimizationHubClient(session).ingest(
      tenant_id, CostOptimizationHubClient::DEFAULT_MAX_RESULTS, &failures);
  native.insert(native.end(), std::make_move_iterator(hub.begin()), std::make_move_iterator(hub.end()));
  for (const auto& f : failures) {
    degraded.push_back(DegradedRead{f.source, "", f.region, "recommendations",
                                    f.operation.empty() ? "client" : f.operation, f.error_code,
                                    f.operation.empty() ? "no recommendations imported for the region"
                                                        : "recommendations from the failed page on not imported"});
  }
  return deduplicate(std::move(own), std::move(native));
}

}  // namespace

ScanStatus ScanRun::status() const {
  const auto& e = envelope;
  const bool every_run_failed = rule_runs > 0 && static_cast<long long>(e.failed_rules.size()) >= rule_runs;
  const bool every_account_failed = e.account_summaries.empty() && !e.failed_accounts.empty();
  if (every_run_failed || every_account_failed) return ScanStatus::FAILED;
  return e.is_partial() ? ScanStatus::PARTIAL : ScanStatus::COMPLETE;
}

void attach_remediations(const RuleSet& rules, std::vector<Finding>& findings) {
  for (auto& f : findings) {
    if (f.remediation) continue;
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r->rule_id() == f.rule_id; });
    if (rule == rules.end()) continue;
    try {
      f.remediation = BaseRule::stamp_proposal_headers((*rule)->generate_remediation(f));
    } catch (const std::exception& e) {
      logger()->warn("No remediation for {} ({}): {}", f.resource_id, f.rule_id, e.what());
    }
  }
}

ScanRun run_scan_pipeline(const ScanRequest& request, ScanEvents& events) {
  check_request(request);
  auto session = std::make_shared<SafeSession>(request.session);
  PricingClient pricing(session);
  CostEstimator estimator(pricing, request.discount_factor);
  ExemptionChecker exemptions(request.exempt_tag_key);
  const TimePoint scan_time = request.scan_time.value_or(utc_now());

  std::unique_ptr<AthenaClient> athena;
  if (request.cur) athena = open_cur_table(*session, *request.cur);

  ScanOptions options;
  options.scan_time = scan_time;
  options.thresholds = request.thresholds;
  if (request.lookback_days) options.extra["lookback_days"] = *request.lookback_days;
  if (request.discount_factor) options.extra["discount_factor"] = *request.discount_factor;

  ScanRun run;
  std::atomic<long long> rule_runs{0};
  std::vector<Finding> findings;
  std::vector<RuleFailure> failed_rules;
  std::vector<DegradedRead> degraded_reads;
  std::vector<AccountSummary> accounts;
  std::vector<FailedAccount> failed_accounts;
  std::vector<std::string> scanned_regions;

  if (request.org) {
    const ProgressCallback progress = [&](const std::string& rule_id, const std::string& region) {
      ++rule_runs;
      events.rule_run_finished(rule_id, region);
    };
    OrgScannerSettings settings;
    settings.waste_pricing = &estimator;
    settings.exemption_checker = &exemptions;
    settings.tenant_id = request.tenant_id;
    settings.exclude_accounts = request.org->exclude_accounts;
    settings.external_id = request.org->external_id;
    settings.max_workers = request.org->max_workers;
    MultiAccountScanner scanner(session, request.org->role_name, request.rules, settings);
    auto result = scanner.scan(request.regions, progress, options);
    findings = std::move(result.findings);
    failed_rules = std::move(result.failed_rules);
    degraded_reads = std::move(result.degraded_reads);
    for (const auto& a : result.account_results) {
      accounts.push_back(
          AccountSummary{a.account_id, a.account_name, a.finding_count, a.monthly_waste_usd, a.failed_rule_count});
    }
    failed_accounts = std::move(result.failed_accounts);
    if (request.regions) scanned_regions = *request.regions;
  } else {
    AWSScanner scanner(session, request.rules, ScannerSettings{&estimator, &exemptions, request.tenant_id});
    std::vector<std::string> regions =
        request.regions ? enabled_of(scanner, *request.regions, events) : scanner.discover_regions();
    if (request.skip_empty_regions) {
      std::vector<std::string> kept = scanner.regions_with_resources(regions);
      std::vector<std::string> skipped;
      for (const auto& r : regions) {
        if (std::find(kept.begin(), kept.end(), r) == kept.end()) skipped.push_back(r);
      }
      if (!skipped.empty()) events.empty_regions_skipped(skipped);
      regions = std::move(kept);
    }
    events.scan_starting(request.rules.size(), regions);
    // Single-account runs come one after another in this thread.
    std::string last_region;
    const ProgressCallback progress = [&](const std::string& rule_id, const std::string& region) {
      ++rule_runs;
      if (region != last_region) {
        last_region = region;
        events.region_reached(region);
      }
      events.rule_run_finished(rule_id, region);
    };
    auto result = scanner.scan_with_status(regions, progress, options);
    findings = std::move(result.findings);
    failed_rules = std::move(result.failed_rules);
    degraded_reads = std::move(result.degraded_reads);
    scanned_regions = std::move(regions);
  }

  // A price that fell back to the shipped table because Price List failed is
  // an estimate the findings do not show: record it with the other lost reads.
  for (const auto& f : pricing.failed_lookups()) {
    degraded_reads.push_back(DegradedRead{"", "", f.region, f.what, "GetProducts", f.error_code, f.action});
  }

  if (athena) enrich_findings_with_cur(findings, *athena, request.lookback_days.value_or(30));
  // Own findings get their proposals first, so that merged ones carry them;
  // scoring comes after the merge, so that native-only findings are scored too.
  attach_remediations(request.rules, findings);
  if (request.native_recommendations) {
    findings = with_native_recommendations(session, std::move(findings), native_import_regions(session, scanned_regions),
                                           request.tenant_id, degraded_reads);
  }
  PriorityEngine().score_batch(findings);

  run.envelope = ScanEnvelope::build(request.tenant_id, std::move(scanned_regions), request.scan_profile,
                                     isoformat(scan_time), std::move(findings), std::move(failed_rules),
                                     request.discount_factor, std::move(accounts));
  run.envelope.degraded_reads = std::move(degraded_reads);
  run.envelope.failed_accounts = std::move(failed_accounts);
  if (athena) {
    const auto& fs = run.envelope.findings;
    if (std::any_of(fs.begin(), fs.end(), [](const Finding& f) { return f.pricing_basis == "cur-amortized"; })) {
      run.envelope.pricing_basis = "cur-amortized";
    }
  }
  run.rule_runs = rule_runs.load();
  return run;
}

}  // namespace quillmere
