// A large generated account (several hundred instances, load balancers and
// NAT gateways over three regions, listings that page, about one resource
// in ten exempt or parked) scanned twice: clean, as the reference, and
// under a throttling burst on several operations. Retries absorb part of
// the burst; every read that outlasts them must be recorded, and none may
// change a finding silently: no finding appears or changes its price
// (unless marked as an estimate), no exempt or parked resource is
// reported, and every finding that goes missing is accounted for by a
// recorded read or a failed rule run. Which reads failed is read from the
// fake endpoint's call log, not assumed.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/demo_account.hpp"
#include "support/process.hpp"

using quillmere::testing::DemoAccount;
using quillmere::testing::DemoPaths;
using quillmere::testing::read_file;
using quillmere::testing::run_process;
using quillmere::testing::ScratchDir;
using json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

std::string str(const json& j) { return j.get<std::string>(); }

const char* kRules = "AWS-EC2-001,AWS-ELB-001,AWS-NGW-001";
const char* kR1 = "us-east-1";
const char* kR2 = "eu-west-1";
const char* kR3 = "ap-southeast-2";
const char* kRegions = "us-east-1,eu-west-1,ap-southeast-2";
const char* kAccount = "111122223333";
// Two attempts per call: each lost read then costs one back-off (up to
// 1 s) instead of two (up to 3 s), which keeps the test short. How many
// attempts are made is the client's concern, tested with it.
constexpr int kAttempts = 2;

struct Resource {
  std::string id, kind, region, skip_tag;
  std::vector<std::string> parts;  // an instance's volumes, a load balancer's target groups
};

// The account, written by the benchmark's generator with a manifest of
// its resources.
struct GeneratedAccount {
  ScratchDir dir{"qm-large-account"};
  fs::path scenario = dir.path / "large.json";
  std::vector<Resource> resources;              // in the listings' order
  std::map<std::string, std::string> owner_of;  // volume or target group -> its resource
  std::set<std::string> exempt_or_parked;

  GeneratedAccount() {
    const DemoPaths paths = DemoPaths::from_build();
    const fs::path manifest = dir.path / "manifest.json";
    const auto gen = run_process({paths.python, paths.source_dir + "/bench/gen_large_scenario.py", scenario.string(),
                                  "--regions", kRegions, "--instances", "300", "--stopped-fraction", "0.4",
                                  "--load-balancers", "120", "--nat-gateways", "60", "--page-size", "15",
                                  "--manifest", manifest.string()},
                                 dir.path, 120);
    if (gen.status != 0) throw std::runtime_error("gen_large_scenario.py failed: " + gen.err);
    for (const auto& r : json::parse(read_file(manifest))) {
      Resource res{str(r["id"]), str(r["kind"]), str(r["region"]), r["skip_tag"].is_null() ? "" : str(r["skip_tag"]),
                   r["parts"].get<std::vector<std::string>>()};
      for (const auto& p : res.parts) owner_of[p] = res.id;
      if (!res.skip_tag.empty()) exempt_or_parked.insert(res.id);
      resources.push_back(std::move(res));
    }
  }
};

struct Scan {
  int status = -1;
  json result;
  std::string err;
  std::vector<json> calls;  // the endpoint's call log
};

Scan scan(const std::vector<std::string>& scenario_files) {
  const auto account = DemoAccount::from_scenarios(scenario_files);
  const auto out = account->dir() / "scan.json";
  const auto run = account->quillmere({"scan", "--rules", kRules, "--regions", kRegions, "--output", out.string()});
  Scan s{run.status, json(), run.err, account->server().calls()};
  if (fs::exists(out)) s.result = json::parse(read_file(out));
  return s;
}

// Load balancers go by their ARN in findings and records, and by the part
// after "loadbalancer/" in CloudWatch dimensions.
std::string canonical(const std::string& id) {
  static const std::string marker = "loadbalancer/";
  const auto at = id.find(marker);
  return at == std::string::npos ? id : id.substr(at + marker.size());
}

const std::map<std::string, std::string>& listing_rules() {
  static const std::map<std::string, std::string> rules = {{"DescribeInstances", "AWS-EC2-001"},
                                                           {"DescribeLoadBalancers", "AWS-ELB-001"},
                                                           {"DescribeNatGateways", "AWS-NGW-001"}};
  return rules;
}

// (rule, resource) a per-resource read belongs to, from its parameters.
std::pair<std::string, std::string> owner_of_read(const json& call, const GeneratedAccount& account) {
  const std::string op = str(call["operation"]);
  const json& p = call["params"];
  auto owner = [&](const std::string& part) {
    const auto it = account.owner_of.find(part);
    return it == account.owner_of.end() ? "unknown part " + part : it->second;
  };
  if (op == "DescribeTags") return {"AWS-ELB-001", str(p["ResourceArns"][0])};
  if (op == "DescribeTargetGroups") return {"AWS-ELB-001", str(p["LoadBalancerArn"])};
  if (op == "DescribeTargetHealth") return {"AWS-ELB-001", owner(str(p["TargetGroupArn"]))};
  if (op == "DescribeVolumes") return {"AWS-EC2-001", owner(str(p["VolumeIds"][0]))};
  if (op == "DescribeRouteTables") return {"AWS-NGW-001", str(p["Filters"][0]["Values"][0])};
  if (op == "GetMetricStatistics") {
    const json& dim = p["Dimensions"][0];
    return {dim["Name"] == "NatGatewayId" ? "AWS-NGW-001" : "AWS-ELB-001", str(dim["Value"])};
  }
  return {"unexpected operation " + op, ""};
}

// A call the endpoint throttled that was not asked again at once: the
// client gave up on it (the scan makes one call at a time).
std::vector<json> lost_calls(const std::vector<json>& calls) {
  auto same_request = [](const json& a, const json& b) {
    return a["service"] == b["service"] && a["operation"] == b["operation"] && a["region"] == b["region"] &&
           a["params"] == b["params"];
  };
  std::vector<json> lost;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i]["outcome"] != "throttled") continue;
    if (i + 1 < calls.size() && same_request(calls[i], calls[i + 1])) continue;
    lost.push_back(calls[i]);
  }
  return lost;
}

size_t absorbed_throttles(const std::vector<json>& calls) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i]["outcome"] == "throttled" && calls[i + 1]["outcome"] == "ok" &&
        calls[i]["params"] == calls[i + 1]["params"] && calls[i]["operation"] == calls[i + 1]["operation"]) {
      ++n;
    }
  }
  return n;
}

using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;  // rule region op code res

std::map<std::pair<std::string, std::string>, json> findings_by_rule_and_resource(const json& result) {
  std::map<std::pair<std::string, std::string>, json> by;
  for (const auto& f : result["findings"]) {
    const bool fresh = by.emplace(std::pair{str(f["rule_id"]), str(f["resource_id"])}, f).second;
    EXPECT_TRUE(fresh) << "reported twice: " << f["rule_id"] << " " << f["resource_id"];
  }
  return by;
}

void expect_summary_matches(const Scan& s) {
  const json& r = s.result;
  EXPECT_EQ(r["finding_count"], r["findings"].size());
  double total = 0;
  for (const auto& f : r["findings"]) {
    const json& adjusted = f["adjusted_monthly_waste_usd"];
    const json& estimated = f["estimated_monthly_waste_usd"];
    total += adjusted.is_number() ? adjusted.get<double>() : estimated.is_number() ? estimated.get<double>() : 0.0;
  }
  EXPECT_NEAR(r["total_monthly_waste_usd"].get<double>(), total, 0.006);
  static const std::regex line(
      R"(Partial scan: (\d+) finding\(s\), \$([0-9,]+\.\d\d)/month .*; (\d+) rule run\(s\) failed, (\d+) account\(s\) failed, (\d+) read\(s\) degraded)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.err, m, line)) << s.err;
  EXPECT_EQ(std::stoul(m[1]), r["findings"].size());
  std::string money = m[2];
  money.erase(std::remove(money.begin(), money.end(), ','), money.end());
  EXPECT_NEAR(std::stod(money), r["total_monthly_waste_usd"].get<double>(), 0.001);
  EXPECT_EQ(std::stoul(m[3]), r["failed_rules"].size());
  EXPECT_EQ(std::stoul(m[4]), 0u);
  EXPECT_EQ(std::stoul(m[5]), r["degraded_reads"].size());
}

// "skipped", or "skipped" and why: the resource is not reported.
bool skipped(const json& record) { return str(record["action"]).rfind("skipped", 0) == 0; }

struct AttemptsOverride {
  AttemptsOverride() { setenv("AWS_MAX_ATTEMPTS", std::to_string(kAttempts).c_str(), 1); }
  ~AttemptsOverride() { unsetenv("AWS_MAX_ATTEMPTS"); }
};

}  // namespace

TEST(LargeAccountThrottling, NothingMispricedNothingExemptReportedEveryLostReadRecorded) {
  const AttemptsOverride attempts;
  const GeneratedAccount account;

  // The reference: the same account without faults.
  const Scan clean = scan({account.scenario.string()});
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_TRUE(clean.result["degraded_reads"].empty()) << clean.result["degraded_reads"].dump();
  ASSERT_TRUE(clean.result["failed_rules"].empty()) << clean.result["failed_rules"].dump();
  const auto reference = findings_by_rule_and_resource(clean.result);

  // Resources the burst aims at, chosen from the reference so that each
  // fault hits a read that matters.
  auto reported = [&](const char* rule, const char* region, const auto& pred, size_t skip = 0) -> const json& {
    for (const auto& f : clean.result["findings"]) {
      if (f["rule_id"] == rule && f["region"] == region && pred(f) && skip-- == 0) return f;
    }
    throw std::runtime_error(std::string("the generated account has no such finding of ") + rule + " in " + region);
  };
  auto any = [](const json&) { return true; };
  auto with_target_groups = [](const json& f) { return f["evidence"]["target_group_count"].get<int>() > 0; };
  auto without_target_groups = [](const json& f) { return f["evidence"]["target_group_count"].get<int>() == 0; };
  // Preferably one without target groups: idle whatever its traffic, so
  // it would be reported if its unread tags were taken for none.
  auto first_skipped = [&](const char* tag) -> const Resource& {
    const Resource* found = nullptr;
    for (const auto& r : account.resources) {
      if (r.kind != "load_balancer" || r.skip_tag != tag) continue;
      if (r.parts.empty()) return r;
      if (!found) found = &r;
    }
    if (!found) throw std::runtime_error(std::string("the generated account has no load balancer tagged ") + tag);
    return *found;
  };
  auto parts_of = [&](const std::string& id) {
    for (const auto& r : account.resources) {
      if (r.id == id) return r.parts;
    }
    return std::vector<std::string>{};
  };
  const std::string exempt_lb = first_skipped("quillmere:exempt").id;
  const std::string parked_lb = first_skipped("quillmere:parked").id;
  const std::string lb_groups_lost = str(reported("AWS-ELB-001", kR2, any)["resource_id"]);
  const std::string lb_health_lost = str(reported("AWS-ELB-001", kR1, with_target_groups)["resource_id"]);
  const std::string lb_traffic_lost = str(reported("AWS-ELB-001", kR3, without_target_groups)["resource_id"]);
  const std::string ngw_traffic_lost = str(reported("AWS-NGW-001", kR1, any)["resource_id"]);
  const std::string ngw_routes_lost = str(reported("AWS-NGW-001", kR1, any, 1)["resource_id"]);
  const std::string instance_volumes_lost = str(reported("AWS-EC2-001", kR3, any)["resource_id"]);
  ASSERT_FALSE(parts_of(lb_health_lost).empty());
  ASSERT_FALSE(parts_of(instance_volumes_lost).empty());

  const struct {
    const char* what;
    std::string rule, resource, operation;
    bool still_reported;
    json fault;
  } targets[] = {
      {"an exempt load balancer whose tags cannot be read", "AWS-ELB-001", exempt_lb, "DescribeTags", false,
       {{"service", "elbv2"}, {"operation", "DescribeTags"}, {"match", {{"ResourceArns", {exempt_lb}}}}}},
      {"a parked load balancer whose tags cannot be read", "AWS-ELB-001", parked_lb, "DescribeTags", false,
       {{"service", "elbv2"}, {"operation", "DescribeTags"}, {"match", {{"ResourceArns", {parked_lb}}}}}},
      {"an idle load balancer whose target groups cannot be read", "AWS-ELB-001", lb_groups_lost,
       "DescribeTargetGroups", false,
       {{"service", "elbv2"}, {"operation", "DescribeTargetGroups"}, {"match", {{"LoadBalancerArn", lb_groups_lost}}}}},
      {"an idle load balancer with a target group whose health cannot be read", "AWS-ELB-001", lb_health_lost,
       "DescribeTargetHealth", false,
       {{"service", "elbv2"},
        {"operation", "DescribeTargetHealth"},
        {"match", {{"TargetGroupArn", parts_of(lb_health_lost).front()}}}}},
      {"a load balancer without target groups whose traffic cannot be read", "AWS-ELB-001", lb_traffic_lost,
       "GetMetricStatistics", true,
       {{"service", "cloudwatch"},
        {"match", {{"Dimensions", {{{"Name", "LoadBalancer"}, {"Value", canonical(lb_traffic_lost)}}}}}}}},
      {"an idle NAT gateway whose traffic cannot be read", "AWS-NGW-001", ngw_traffic_lost, "GetMetricStatistics",
       false,
       {{"service", "cloudwatch"}, {"match", {{"Dimensions", {{{"Name", "NatGatewayId"}, {"Value", ngw_traffic_lost}}}}}}}},
      {"an idle NAT gateway whose route tables cannot be read", "AWS-NGW-001", ngw_routes_lost, "DescribeRouteTables",
       true,
       {{"service", "ec2"},
        {"operation", "DescribeRouteTables"},
        {"match", {{"Filters", {{{"Name", "route.nat-gateway-id"}, {"Values", {ngw_routes_lost}}}}}}}}},
      {"a stopped instance whose volumes cannot be read", "AWS-EC2-001", instance_volumes_lost, "DescribeVolumes", true,
       {{"service", "ec2"}, {"operation", "DescribeVolumes"}, {"match", {{"VolumeIds", parts_of(instance_volumes_lost)}}}}},
  };

  json faults = json::array();
  for (const auto& t : targets) {
    json f = t.fault;
    f["throttle"] = kAttempts;  // every attempt of that one read
    faults.push_back(f);
  }
  const json burst = {
      // Second pages of listings: retried with the same token, or the rule fails.
      {{"service", "ec2"}, {"operation", "DescribeInstances"}, {"region", kR2},
       {"match", {{"NextToken", "fakeaws-page-1"}}}, {"throttle", kAttempts - 1}},
      {{"service", "elbv2"}, {"operation", "DescribeLoadBalancers"}, {"region", kR1},
       {"match", {{"Marker", "fakeaws-page-1"}}}, {"throttle", kAttempts - 1}},
      {{"service", "ec2"}, {"operation", "DescribeNatGateways"}, {"region", kR3},
       {"match", {{"NextToken", "fakeaws-page-1"}}}, {"throttle", kAttempts}},
      // The first calls of an operation in a region, whatever they read:
      // some reads are lost, the next one is retried to success.
      {{"service", "elbv2"}, {"operation", "DescribeTargetHealth"}, {"region", kR3}, {"throttle", 2 * kAttempts + 1}},
      {{"service", "cloudwatch"}, {"region", kR2}, {"throttle", kAttempts + 1}},
      {{"service", "ec2"}, {"operation", "DescribeVolumes"}, {"region", kR1}, {"throttle", kAttempts - 1}},
      {{"service", "pricing"}, {"throttle", kAttempts - 1}},
  };
  for (const auto& f : burst) faults.push_back(f);
  const fs::path faults_file = account.dir.path / "faults.json";
  std::ofstream(faults_file) << json{{"faults", faults}}.dump();

  const Scan s = scan({account.scenario.string(), faults_file.string()});
  ASSERT_EQ(s.status, 3) << s.err;
  ASSERT_TRUE(s.result.is_object()) << s.err;
  EXPECT_GT(absorbed_throttles(s.calls), 0u) << "no retry absorbed a throttled call";
  for (const auto& f : burst) {
    const bool fired = std::any_of(s.calls.begin(), s.calls.end(), [&](const json& c) {
      return c["outcome"] == "throttled" && c["service"] == f["service"] &&
             (!f.contains("operation") || c["operation"] == f["operation"]) &&
             (!f.contains("region") || c["region"] == f["region"]);
    });
    EXPECT_TRUE(fired) << "never throttled: " << f.dump();
  }
  expect_summary_matches(s);

  // Every lost read is recorded: a listing as a failed rule run, any other
  // read as a degraded read of its rule, region, operation and resource,
  // with the service's error code. Nothing else is recorded.
  std::set<std::pair<std::string, std::string>> lost_listings, failed_runs;
  std::set<Key> lost_reads, recorded_reads;
  for (const auto& call : lost_calls(s.calls)) {
    const std::string op = str(call["operation"]);
    if (const auto rule = listing_rules().find(op); rule != listing_rules().end()) {
      lost_listings.insert({rule->second, str(call["region"])});
      continue;
    }
    const auto [rule, resource] = owner_of_read(call, account);
    lost_reads.insert({rule, str(call["region"]), op, str(call["error"]), canonical(resource)});
  }
  for (const auto& f : s.result["failed_rules"]) {
    failed_runs.insert({str(f["rule_id"]), str(f["region"])});
    EXPECT_EQ(f["account_id"], kAccount);
  }
  for (const auto& r : s.result["degraded_reads"]) {
    recorded_reads.insert(
        {str(r["rule_id"]), str(r["region"]), str(r["operation"]), str(r["error_code"]), canonical(str(r["resource_id"]))});
    EXPECT_EQ(r["account_id"], kAccount) << r.dump();
    EXPECT_FALSE(r["action"].get<std::string>().empty()) << r.dump();
  }
  EXPECT_EQ(lost_listings, (std::set<std::pair<std::string, std::string>>{{"AWS-NGW-001", kR3}}));
  EXPECT_EQ(failed_runs, lost_listings);
  EXPECT_EQ(recorded_reads, lost_reads);
  EXPECT_GT(lost_reads.size(), std::size(targets)) << "the unaimed burst lost no read";

  // Each finding is one the clean scan reports, at the same price unless it
  // is marked as an estimate and its lost read recorded; nothing exempt or
  // parked is reported.
  auto record_for = [&](const std::string& rule, const std::string& resource) -> std::optional<json> {
    for (const auto& r : s.result["degraded_reads"]) {
      if (r["rule_id"] == rule && r["resource_id"] == resource) return r;
    }
    return std::nullopt;
  };
  for (const auto* scan_result : {&clean.result, &s.result}) {
    for (const auto& f : (*scan_result)["findings"]) {
      EXPECT_FALSE(account.exempt_or_parked.count(str(f["resource_id"]))) << "exempt or parked: " << f["resource_id"];
    }
  }
  const auto faulted = findings_by_rule_and_resource(s.result);
  for (const auto& [key, f] : faulted) {
    SCOPED_TRACE(key.first + " " + key.second);
    const auto ref = reference.find(key);
    ASSERT_NE(ref, reference.end()) << "not reported by the clean scan";
    const bool same_price = f["estimated_monthly_waste_usd"] == ref->second["estimated_monthly_waste_usd"] &&
                            f["adjusted_monthly_waste_usd"] == ref->second["adjusted_monthly_waste_usd"];
    if (!same_price) {
      EXPECT_EQ(f["evidence"]["cost_estimate_quality"], "rough") << f["estimated_monthly_waste_usd"] << " vs "
                                                                 << ref->second["estimated_monthly_waste_usd"];
      EXPECT_TRUE(record_for(key.first, key.second)) << "priced differently without a recorded read";
    }
  }
  // A finding the clean scan reports is either still reported, or its read
  // was recorded as skipped, or its rule run failed in that region.
  for (const auto& [key, f] : reference) {
    if (faulted.count(key)) continue;
    SCOPED_TRACE(key.first + " " + key.second);
    const auto record = record_for(key.first, key.second);
    const bool run_failed = failed_runs.count({key.first, str(f["region"])}) > 0;
    EXPECT_TRUE(run_failed || (record && skipped(*record))) << "lost silently";
  }
  // A skipped resource is not reported; one whose probe or price was worked
  // around still is.
  for (const auto& r : s.result["degraded_reads"]) {
    const bool present = faulted.count({str(r["rule_id"]), str(r["resource_id"])}) > 0;
    EXPECT_EQ(present, !skipped(r)) << r.dump();
  }

  // And each aimed fault hit its read.
  for (const auto& t : targets) {
    SCOPED_TRACE(t.what);
    const auto record = record_for(t.rule, t.resource);
    ASSERT_TRUE(record) << s.result["degraded_reads"].dump();
    EXPECT_EQ((*record)["operation"], t.operation);
    const auto f = faulted.find({t.rule, t.resource});
    ASSERT_EQ(f != faulted.end(), t.still_reported);
    if (t.resource == ngw_routes_lost) {
      EXPECT_EQ(f->second["evidence"]["failed_probes"], json::array({"DescribeRouteTables: RequestLimitExceeded"}));
      EXPECT_NE(f->second["impact_scope"], "LOW");
    }
    if (t.resource == instance_volumes_lost) {
      EXPECT_EQ(f->second["evidence"]["cost_estimate_quality"], "rough");
    }
  }
}
