// The quillmere command: scans an AWS account (or an organization) for
// waste, plans a dry run, and checks the local AWS set-up.
//
// Exit status: 0 complete scan; 1 the command failed (no credentials, AWS
// refused the scan, an output could not be written); 2 usage error;
// 3 partial scan (some rules or accounts failed; the results were written).

#include <CLI/CLI.hpp>

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <iostream>

#include "quillmere/app/commands.hpp"
#include "quillmere/app/options.hpp"
#include "quillmere/output/explanation.hpp"
#include "quillmere/util/log.hpp"

namespace {

void add_aws_options(CLI::App& cmd, quillmere::app::AwsOptions& aws) {
  cmd.add_option("--profile", aws.profile, "AWS named profile from the shared config and credentials files");
  cmd.add_option("--region", aws.region, "AWS region for the session (default: AWS_REGION, the profile, us-east-1)");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmere::app;
  CLI::App app{"Quillmere: a read-only cost-waste scanner for AWS accounts.\n"
               "It reads your resources, prices their waste and proposes remediations; it never changes them."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "quillmere 0.1.0");
  bool verbose = false;
  bool debug = false;
  app.add_flag("-v,--verbose", verbose, "Log progress details (INFO) on standard error");
  app.add_flag("--debug", debug, "Log everything (DEBUG) on standard error");
  app.footer(
      "Exit status: 0 complete scan, 1 failure, 2 usage error, 3 partial scan (some rules or accounts failed;\n"
      "results were still written).");

  ScanCommandOptions scan;
  auto* scan_cmd = app.add_subcommand("scan", "Scan an AWS account or organization for cost waste");
  add_aws_options(*scan_cmd, scan.aws);
  scan_cmd->add_option("--regions", scan.regions, "Comma-separated regions to scan (default: every enabled region)")
      ->delimiter(',');
  scan_cmd->add_option("--rules", scan.rules, "Comma-separated rule ids to run (overrides the scan profile)")
      ->delimiter(',');
  scan_cmd->add_option("--scan-profile", scan.scan_profile, SCAN_PROFILE_HELP)
      ->check(CLI::IsMember({"quick", "deep", "audit"}))
      ->capture_default_str();
  scan_cmd->add_flag("--dry-run", scan.dry_run,
                     "Print the plan of every AWS call the scan would make, as JSON, without calling AWS");
  scan_cmd->add_flag("--estimate-cost", scan.estimate_cost, "With --dry-run: add the cost of the billed calls");
  scan_cmd->add_flag("--skip-empty-regions", scan.skip_empty_regions,
                     "Skip regions where the Resource Groups Tagging API sees no resources. Untagged resources are "
                     "invisible to that API, so this is a hint, not an inventory; regions whose check fails are kept");
  scan_cmd->add_option("--lookback-days", scan.lookback_days, "Days of history the rules and the CUR query read")
      ->check(CLI::Range(1, 3650));
  scan_cmd->add_option("--threshold", scan.thresholds,
                       "Per-rule override RULE_ID:NAME=VALUE, e.g. AWS-EC2-001:idle_days=30 (repeatable)");
  scan_cmd->add_option("--tenant-id", scan.tenant_id, "Tenant id recorded in every finding")->capture_default_str();
  scan_cmd->add_option("--discount-factor", scan.discount_factor,
                       "Negotiated discount off list prices, 0 to 1 (0.15: you pay 85 %)")
      ->check(CLI::Range(0.0, 1.0));
  scan_cmd->add_option("--exempt-tag-key", scan.exempt_tag_key, "Tag key whose ISO date exempts a resource until then")
      ->capture_default_str();
  scan_cmd->add_flag("--org", scan.org, "Scan every active account of the AWS Organization through an assumed role");
  scan_cmd->add_option("--org-role-name", scan.org_role_name, "Role assumed in each member account")
      ->capture_default_str();
  scan_cmd->add_option("--org-external-id", scan.org_external_id, "External id for the role assumption");
  scan_cmd->add_option("--org-exclude", scan.org_exclude, "Comma-separated account ids to leave out")->delimiter(',');
  scan_cmd->add_option("--org-workers", scan.org_workers, "Accounts scanned in parallel")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  scan_cmd->add_option("--cur-database", scan.cur_database, "Athena database of the Cost and Usage Report");
  scan_cmd->add_option("--cur-table", scan.cur_table, "Athena table of the Cost and Usage Report");
  scan_cmd->add_option("--cur-output-location", scan.cur_output_location,
                       "S3 location for Athena query results (s3://bucket/prefix/)");
  scan_cmd->add_option("--format", scan.format, "Output format: json, ndjson, csv or html")
      ->transform(CLI::IsMember({"json", "ndjson", "csv", "html"}, CLI::ignore_case))
      ->capture_default_str();
  scan_cmd->add_option("-o,--output", scan.output, "Write the rendering to this file (default: standard output)");

  DoctorOptions doctor;
  auto* doctor_cmd = app.add_subcommand("doctor", "Check credentials, identity, region and enabled regions");
  add_aws_options(*doctor_cmd, doctor.aws);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : EXIT_USAGE;
  }

  // "us-east-1, eu-west-1" reads like "us-east-1,eu-west-1".
  for (auto* list : {&scan.regions, &scan.rules, &scan.org_exclude}) {
    std::vector<std::string> cleaned;
    for (const auto& item : *list) {
      for (auto& part : split_list(item)) cleaned.push_back(std::move(part));
    }
    *list = std::move(cleaned);
  }

  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  sink->set_pattern("%^%l%$ %n: %v");
  quillmere::route_aws_logs();
  quillmere::add_log_sink(sink);
  quillmere::set_log_level(debug ? spdlog::level::debug : verbose ? spdlog::level::info : spdlog::level::warn);

  quillmere::install_remediation_explanations();
  if (*scan_cmd) return run_scan(scan);
  if (*doctor_cmd) return run_doctor(doctor);
  return EXIT_USAGE;
}
