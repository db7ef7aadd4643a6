// The commands of the quillmere front end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillmere/app/scan_profiles.hpp"

namespace quillmere::app {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_ = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_PARTIAL = 3;

struct AwsOptions {
  std::string profile;
  std::string region;
};

struct ScanCommandOptions {
  AwsOptions aws;
  std::vector<std::string> regions;
  std::vector<std::string> rules;
  std::string scan_profile = "deep";
  bool dry_run = false;
  bool estimate_cost = false;
  bool skip_empty_regions = false;
  std::optional<int> lookback_days;
  std::vector<std::string> thresholds;
  std::string tenant_id = "default";
  std::optional<double> discount_factor;
  std::string exempt_tag_key = "quillmere:exempt";
  bool org = false;
  std::string org_role_name = "QuillmereReadOnly";
  std::optional<std::string> org_external_id;
  std::vector<std::string> org_exclude;
  int org_workers = 5;
  std::string cur_database;
  std::string cur_table;
  std::string cur_output_location;
  std::string format = "json";
  std::string output;
};

struct DoctorOptions {
  AwsOptions aws;
};

int run_scan(const ScanCommandOptions& options);
int run_doctor(const DoctorOptions& options);

}  // namespace quillmere::app
