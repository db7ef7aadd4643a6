// `quillmere scan`: scans an account or organization for waste and writes
// the result in one or more of the renderer table's formats (one scan, one
// file per format), or plans a dry run. Everything that can be checked
// without AWS (options, the output paths) is checked before the first AWS
// call; every output is rendered before the first file is written.

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "aws/errors.hpp"
#include "quillmere/app/commands/command.hpp"
#include "quillmere/app/commands/option_groups.hpp"
#include "quillmere/app/console.hpp"
#include "quillmere/app/exit_status.hpp"
#include "quillmere/app/options.hpp"
#include "quillmere/app/output_file.hpp"
#include "quillmere/app/scan_profiles.hpp"
#include "quillmere/app/session_factory.hpp"
#include "quillmere/cli/progress.hpp"
#include "quillmere/core/call_price_table.hpp"
#include "quillmere/core/plan_only.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/output/llm_narrative.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/output/render.hpp"
#include "quillmere/pipeline/scan_pipeline.hpp"
#include "quillmere/store/scan_archive.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/strings.hpp"

namespace quillmere::app {

namespace {

// Failed single reads listed on the console; the rest are only counted there
// (every one is in the JSON output).
constexpr size_t kDegradedReadLines = 20;

// The scan's messages, and on a terminal a progress line of its rule runs.
class ConsoleScanEvents : public ScanEvents {
 public:
  // `global_rules`: how many of the scan's rules run once, not per region.
  explicit ConsoleScanEvents(size_t global_rules) : global_rules_(global_rules) {}

  void regions_not_enabled(const std::vector<std::string>& regions) override {
    app_console().print("[warning]Warning:[/warning] skipping " + std::to_string(regions.size()) +
                        " region(s) not enabled in this account: " + escape_markup(join(regions, ", ")));
  }
  void empty_regions_skipped(const std::vector<std::string>& regions) override {
    app_console().print("[muted]Skipping " + std::to_string(regions.size()) +
                        " region(s) where the tagging API sees no resources (untagged resources are invisible to "
                        "it, so this is a hint, not an inventory): " +
                        escape_markup(join(regions, ", ")) + "[/muted]");
  }
  void scan_starting(size_t rule_count, const std::vector<std::string>& regions) override {
    app_console().print("[heading]Scanning[/heading] " + std::to_string(rule_count) + " rule(s) in " +
                        std::to_string(regions.size()) + " region(s)...");
    const size_t global = std::min(global_rules_, rule_count);
    start_progress(static_cast<double>(global + (rule_count - global) * regions.size()));
  }
  void region_reached(const std::string& region) override {
    app_console().print("[muted]  scanning " + escape_markup(region) + "...[/muted]");
  }
  // Organization scans announce no total: their line counts runs and shows the time.
  void rule_run_finished(const std::string&, const std::string&) override {
    start_progress(std::nullopt);
    if (progress_) progress_->advance();
  }
  // Removes the progress line before the results are reported.
  void finish() {
    if (progress_) progress_->finish();
  }

 private:
  void start_progress(std::optional<double> total) {
    std::call_once(started_, [&] {
      if (ProgressDisplay::can_draw(app_console().stream())) {
        progress_ = std::make_unique<ProgressDisplay>(app_console(), "Scanning", total);
      }
    });
  }

  size_t global_rules_;
  std::once_flag started_;
  std::unique_ptr<ProgressDisplay> progress_;
};

// The model-written narrative for outputs that show one, or none: then the
// output writes the fixed-logic narrative. A failure never fails the scan.
std::optional<ExecutiveNarrative> ai_narrative(const ScanEnvelope& e, const std::vector<const Renderer*>& renderers) {
  std::vector<std::string> names;
  bool any = false;
  for (const Renderer* r : renderers) {
    names.push_back(r->name);
    any = any || static_cast<bool>(r->render_with_narrative);
  }
  if (!any) {
    app_console().print("[warning]Warning:[/warning] --ai-narrative: the " + escape_markup(join(names, ", ")) +
                        " output shows no narrative; nothing was sent.");
    return std::nullopt;
  }
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  if (!key || !*key) {
    app_console().print(
        "[warning]Warning:[/warning] --ai-narrative needs ANTHROPIC_API_KEY, which is not set; using the "
        "fixed-logic narrative.");
    return std::nullopt;
  }
  std::string why;
  try {
    app_console().print("[muted]Writing the AI narrative...[/muted]");
    return generate_llm_narrative(e, key);
  } catch (const AINarrativeError& ex) {
    why = ex.what();
  } catch (const std::exception& ex) {
    why = std::string("AI narrative failed: ") + ex.what();
  }
  app_console().print("[warning]Warning:[/warning] " + escape_markup(why) + "; using the fixed-logic narrative.");
  return std::nullopt;
}

std::string totals_text(const ScanEnvelope& e) {
  return "[value]" + std::to_string(e.finding_count) + "[/value] finding(s), [value.money]" +
         money(e.total_monthly_waste_usd) + "[/value.money]/month (" + money(e.total_annual_waste_usd) + "/year)";
}

// The scanner logs each failed run on one line; what that line leaves out is
// the IAM hint of a denied rule, given here once per rule.
// The commitment rules' Cost Explorer calls are billed per request: say so
// before a scan (or its plan) that selects one of them.
void print_cost_explorer_caveat(const ResolvedRules& rules) {
  for (const auto& r : rules.rules) {
    const std::string id = r->rule_id();
    if (id == "AWS-SP-001" || id == "AWS-RI-001" || id == "AWS-SP-002") {
      app_console().print("[muted]Note: " + escape_markup(COST_EXPLORER_CAVEAT) + "[/muted]");
      return;
    }
  }
}

void print_permission_hints(const std::vector<RuleFailure>& failures) {
  std::set<std::string> shown;
  for (const auto& f : failures) {
    const auto nl = f.error.find('\n');
    if (nl == std::string::npos || !shown.insert(f.rule_id).second) continue;
    app_console().print("[warning]" + escape_markup(f.rule_id) + "[/warning]:" + escape_markup(f.error.substr(nl)));
  }
}

void print_degraded_reads(const std::vector<DegradedRead>& reads) {
  for (size_t i = 0; i < reads.size() && i < kDegradedReadLines; ++i) {
    const auto& r = reads[i];
    // Price look-ups belong to no one rule.
    const std::string who = r.rule_id.empty() ? "" : escape_markup(r.rule_id) + " in ";
    app_console().print("[warning]Read failed:[/warning] " + who + escape_markup(r.region) + ": " + escape_markup(r.operation) + " for " +
                        escape_markup(r.resource_id) + " (" + escape_markup(r.error_code) + "): " +
                        escape_markup(r.action));
  }
  if (reads.size() > kDegradedReadLines) {
    app_console().print("[muted]... and " + std::to_string(reads.size() - kDegradedReadLines) +
                        " more failed read(s), each listed under degraded_reads in the JSON output[/muted]");
  }
}

class ScanCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& program) override;
  int run() override;

 private:
  struct Output {
    const Renderer* renderer;
    OutputFile file;
  };

  int plan(const ResolvedRules& rules, const std::vector<std::string>& regions, const OutputFile& out) const;
  ScanRequest request(ResolvedRules rules, std::vector<std::string> regions, Thresholds thresholds) const;
  int report(const ScanRun& run, const std::vector<Output>& outs) const;

  AwsOptions aws_;
  RuleSelection selection_;
  OutputOptions outputs_;
  std::vector<std::string> regions_;
  const CLI::Option* regions_option_ = nullptr;
  bool dry_run_ = false;
  bool estimate_cost_ = false;
  bool skip_empty_regions_ = false;
  bool ai_narrative_ = false;
  std::optional<int> lookback_days_;
  std::vector<std::string> thresholds_;
  std::string tenant_id_ = "default";
  std::optional<double> discount_factor_;
  std::string exempt_tag_key_ = DEFAULT_EXEMPT_TAG_KEY;
  bool org_ = false;
  std::string org_role_name_ = "QuillmereReadOnly";
  std::optional<std::string> org_external_id_;
  std::vector<std::string> org_exclude_;
  int org_workers_ = 5;
  std::string cur_database_;
  std::string cur_table_;
  std::string cur_output_location_;
  bool native_recommendations_ = false;
  std::string s3_store_bucket_;
};

CLI::App* ScanCommand::add_to(CLI::App& program) {
  auto* cmd = program.add_subcommand("scan", "Scan an AWS account or organization for cost waste");
  cmd->footer(
      "Exit status: 0 complete scan; 1 failure (nothing scanned, every rule run failed, or an output could not be\n"
      "rendered or written: a file that cannot be written is left as it was); 2 usage error; 3 partial scan (some\n"
      "rules, accounts or reads failed; the results were still written, and the failures are listed in them and on\n"
      "standard error).");
  add_aws_options(*cmd, aws_);
  regions_option_ =
      cmd->add_option("--regions", regions_, "Comma-separated regions to scan (default: every enabled region)")
          ->delimiter(',');
  add_rule_selection(*cmd, selection_);
  cmd->add_flag("--dry-run", dry_run_,
                "Print the plan of every AWS call the scan would make, as JSON, without calling AWS");
  cmd->add_flag("--estimate-cost", estimate_cost_, "With --dry-run: add the cost of the billed calls");
  cmd->add_flag("--skip-empty-regions", skip_empty_regions_,
                "Skip regions where the Resource Groups Tagging API sees no resources. Untagged resources are "
                "invisible to that API, so this is a hint, not an inventory; regions whose check fails are kept");
  cmd->add_flag("--ai-narrative", ai_narrative_,
                "Have the Anthropic Messages API write the executive narrative (key from ANTHROPIC_API_KEY); only "
                "anonymised totals are sent, and the fixed-logic narrative is used when that fails");
  cmd->add_option("--lookback-days", lookback_days_, "Days of history the rules and the CUR query read")
      ->check(whole_number(1, 3650));
  cmd->add_option("--threshold", thresholds_,
                  "Per-rule override RULE_ID:NAME=VALUE, e.g. AWS-EC2-001:idle_days=30 (repeatable)");
  cmd->add_option("--tenant-id", tenant_id_, "Tenant id recorded in every finding")->capture_default_str();
  cmd->add_option("--discount-factor", discount_factor_,
                  "Negotiated discount off list prices, 0 to 1 (0.15: you pay 85 %)")
      ->check(CLI::Range(0.0, 1.0));
  cmd->add_option("--exempt-tag-key", exempt_tag_key_, "Tag key whose ISO date exempts a resource until then")
      ->capture_default_str();
  cmd->add_flag("--org", org_, "Scan every active account of the AWS Organization through an assumed role");
  cmd->add_option("--org-role-name", org_role_name_, "Role assumed in each member account")->capture_default_str();
  cmd->add_option("--org-external-id", org_external_id_, "External id for the role assumption");
  cmd->add_option("--org-exclude", org_exclude_, "Comma-separated account ids to leave out")->delimiter(',');
  cmd->add_option("--org-workers", org_workers_, "Accounts scanned in parallel")
      ->check(whole_number(1, 64))
      ->capture_default_str();
  cmd->add_option("--cur-database", cur_database_, "Athena database of the Cost and Usage Report");
  cmd->add_option("--cur-table", cur_table_, "Athena table of the Cost and Usage Report");
  cmd->add_option("--cur-output-location", cur_output_location_,
                  "S3 location for Athena query results (s3://bucket/prefix/)");
  cmd->add_flag("--native-recommendations", native_recommendations_,
                "Also import AWS Compute Optimizer and Cost Optimization Hub recommendations and merge them with "
                "Quillmere's findings, one finding per resource (on in the audit profile). An account not enrolled "
                "in a service gets a warning and the scan goes on without it");
  cmd->add_option("--s3-store-bucket", s3_store_bucket_,
                  "Also archive the scan in this S3 bucket, under scans/<tenant-id>/ (see `quillmere archive`)");
  add_output_options(*cmd, outputs_);
  return cmd;
}

int ScanCommand::run() {
  ResolvedRules rules;
  Thresholds thresholds;
  std::vector<std::string> regions;
  std::vector<OutputTarget> targets;
  try {
    regions = cleaned_list(regions_);
    require_items(regions_option_, regions, "us-east-1,eu-west-1");
    for (const auto& r : regions) check_region(r);
    if (!aws_.region.empty()) check_region(aws_.region);
    for (const auto& t : thresholds_) add_threshold(thresholds, t);
    check_thresholds(thresholds);
    rules = resolve_rules(selection_);
    const bool cur_any = !cur_database_.empty() || !cur_table_.empty() || !cur_output_location_.empty();
    if (cur_any && (cur_database_.empty() || cur_table_.empty())) {
      throw std::invalid_argument("--cur-database and --cur-table go together");
    }
    if (estimate_cost_ && !dry_run_) throw std::invalid_argument("--estimate-cost needs --dry-run");
    if (dry_run_ && !outputs_.output_dir.empty()) {
      throw std::invalid_argument("--dry-run writes one plan: use --output FILE instead of --output-dir");
    }
    targets = resolve_outputs(outputs_);
    // The archive key is built from the tenant id: check it before scanning.
    if (!s3_store_bucket_.empty()) validate_tenant_id(tenant_id_);
  } catch (const std::invalid_argument& e) {
    error_line(e.what());
    return EXIT_USAGE;
  }
  if (rules.rules.empty()) {
    error_line("no rules selected");
    return EXIT_USAGE;
  }

  // The output paths are tried before AWS is: nothing is scanned for a result that cannot be kept.
  std::vector<Output> outs;
  try {
    if (!outputs_.output_dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(outputs_.output_dir, ec);
      if (ec) throw std::runtime_error("cannot write " + outputs_.output_dir + ": " + ec.message());
    }
    for (const auto& t : targets) outs.push_back({t.renderer, OutputFile(t.path)});
  } catch (const std::exception& e) {
    error_line(e.what());
    return EXIT_FAILURE_;
  }
  print_cost_explorer_caveat(rules);
  if (dry_run_) return plan(rules, regions, outs.front().file);

  try {
    size_t global_rules = 0;
    for (const auto& r : rules.rules) global_rules += r->is_global() ? 1 : 0;
    ConsoleScanEvents events(global_rules);
    const ScanRun run = run_scan_pipeline(request(std::move(rules), std::move(regions), std::move(thresholds)), events);
    events.finish();
    return report(run, outs);
  } catch (const ScanRequestError& e) {
    error_line(e.what());
    return EXIT_USAGE;
  } catch (const aws::CredentialsError& e) {
    error_line(std::string(e.what()) + " (run `quillmere doctor` for help)");
  } catch (const std::exception& e) {
    error_line(e.what());
  }
  return EXIT_FAILURE_;
}

ScanRequest ScanCommand::request(ResolvedRules rules, std::vector<std::string> regions, Thresholds thresholds) const {
  ScanRequest r;
  r.session = make_aws_session(aws_);
  r.rules = std::move(rules.rules);
  r.native_recommendations = native_recommendations_ || profile_imports_native_recommendations(rules.profile);
  r.scan_profile = std::move(rules.profile);
  if (!regions.empty()) r.regions = std::move(regions);
  r.skip_empty_regions = skip_empty_regions_;
  r.lookback_days = lookback_days_;
  if (!thresholds.empty()) r.thresholds = std::move(thresholds);
  r.tenant_id = tenant_id_;
  r.discount_factor = discount_factor_;
  r.exempt_tag_key = exempt_tag_key_;
  if (org_) {
    r.org = OrgScanRequest{org_role_name_, org_external_id_, cleaned_list(org_exclude_), org_workers_};
  }
  if (!cur_database_.empty()) {
    r.cur = CurRequest{cur_database_, cur_table_,
                       cur_output_location_.empty() ? std::nullopt : std::optional<std::string>(cur_output_location_)};
  }
  return r;
}

int ScanCommand::plan(const ResolvedRules& rules, const std::vector<std::string>& given_regions,
                      const OutputFile& out) const {
  std::vector<const BaseRule*> raw;
  for (const auto& r : rules.rules) raw.push_back(r.get());
  // A dry run calls nothing, so it cannot discover the enabled regions a real scan would cover.
  std::vector<std::string> regions = given_regions;
  const bool defaulted = regions.empty();
  if (defaulted) regions.push_back(aws_.region.empty() ? default_region(aws_) : aws_.region);
  std::optional<CostModel> cost;
  if (estimate_cost_) cost = CALL_PRICE_TABLE();
  auto plan = DryRunPlanner(raw, regions, std::nullopt, rules.profile, cost).plan().to_dict();
  if (defaulted) {
    plan["regions_note"] = "Planned for " + regions.front() +
                           " only, the session's region; a scan without --regions covers every region enabled in "
                           "the account. Pass --regions (e.g. --regions us-east-1,eu-west-1) to plan more regions.";
  }
  try {
    out.commit(dump_plan_json(plan) + "\n");
  } catch (const std::exception& e) {
    error_line(e.what());
    return EXIT_FAILURE_;
  }
  std::string line = "[heading]Dry run:[/heading] " + std::to_string(raw.size()) + " rule(s) planned for " +
                     escape_markup(join(regions, ", "));
  if (defaulted) {
    line += " only, the session's region (a scan covers every enabled region); pass --regions, e.g. --regions " +
            escape_markup(regions.front()) + ",eu-west-1, to plan more";
  }
  app_console().print(line + ".");
  return EXIT_OK;
}

int ScanCommand::report(const ScanRun& run, const std::vector<Output>& outs) const {
  const ScanEnvelope& e = run.envelope;
  print_permission_hints(e.failed_rules);
  print_degraded_reads(e.degraded_reads);
  const ScanStatus status = run.status();
  if (status == ScanStatus::FAILED) {
    const std::string what = !e.failed_accounts.empty() && e.account_summaries.empty()
                                 ? "no account could be scanned (" + std::to_string(e.failed_accounts.size()) +
                                       " failed)"
                                 : "every rule run failed (" + std::to_string(e.failed_rules.size()) + " of " +
                                       std::to_string(run.rule_runs) + ")";
    app_console().print("[error]Scan failed:[/error] " + what + "; nothing was written.");
    return EXIT_FAILURE_;
  }
  // Every output is rendered before any is written: a rendering failure writes nothing.
  std::optional<ExecutiveNarrative> narrative;
  if (ai_narrative_) {
    std::vector<const Renderer*> renderers;
    for (const auto& o : outs) renderers.push_back(o.renderer);
    narrative = ai_narrative(e, renderers);
  }
  std::vector<std::string> rendered;
  for (const auto& o : outs) {
    try {
      rendered.push_back(narrative && o.renderer->render_with_narrative
                             ? o.renderer->render_with_narrative(e, *narrative)
                             : o.renderer->render(e));
    } catch (const std::exception& ex) {
      error_line("cannot render the " + o.renderer->name + " output: " + ex.what() + "; nothing was written");
      return EXIT_FAILURE_;
    }
  }
  std::vector<std::string> written;
  bool failed = false;
  for (size_t i = 0; i < outs.size(); ++i) {
    try {
      outs[i].file.commit(rendered[i], outs[i].renderer->binary);
      if (!outs[i].file.is_stdout()) written.push_back(outs[i].file.path());
    } catch (const std::exception& ex) {
      error_line(ex.what());
      failed = true;
    }
  }
  if (failed) {
    if (!written.empty()) app_console().print("[muted]Written: " + escape_markup(join(written, ", ")) + "[/muted]");
    return EXIT_FAILURE_;
  }
  std::string where = written.empty() ? "" : ", written to " + escape_markup(join(written, ", "));
  if (!s3_store_bucket_.empty()) {
    try {
      S3ScanStore store(make_aws_session(aws_), s3_store_bucket_);
      where += ", archived as s3://" + escape_markup(s3_store_bucket_ + "/" + store.save(e.to_dict(), tenant_id_));
    } catch (const std::exception& ex) {
      error_line("the scan was written but not archived in s3://" + s3_store_bucket_ + ": " + ex.what());
      return EXIT_FAILURE_;
    }
  }
  if (status == ScanStatus::PARTIAL) {
    app_console().print("[warning]Partial scan:[/warning] " + totals_text(e) + where + "; " +
                        std::to_string(e.failed_rules.size()) + " rule run(s) failed, " +
                        std::to_string(e.failed_accounts.size()) + " account(s) failed, " +
                        std::to_string(e.degraded_reads.size()) +
                        " read(s) degraded, so the results are incomplete.");
    return EXIT_PARTIAL;
  }
  app_console().print("[heading]Scan complete:[/heading] " + totals_text(e) + where);
  return EXIT_OK;
}

const CommandRegistrar registrar(10, [] { return std::unique_ptr<Command>(new ScanCommand()); });

}  // namespace

}  // namespace quillmere::app
