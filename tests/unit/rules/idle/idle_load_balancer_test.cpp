/*
 * Runs the idle load balancer rule against made-up regions and checks which load balancers it
 * reports, with what evidence, confidence and cost, and what remediation texts it writes. An
 * ElbRegion collects the data through add, tags and fail, and session() turns a copy of it into
 * scripted service replies, so the region must be complete before that call. The scan tests pass
 * the session and a fixed scan time to scan, then check the findings and often the recorded calls,
 * because reads that must not happen matter as well. The last tests call the price lookup and the
 * remediation generator directly, without a session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/idle/idle_load_balancer.hpp"
#include "quillmere/pricing/pricing_client.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "support/fake_session.hpp"

using namespace quillmere;
using quillmere::testing::FakeSession;
using quillmere::testing::RecordedCall;
using Json = nlohmann::json;

namespace {

// Dates in the tests are chosen relative to this instant: the 14-day window opens at
// 2026-01-08T10:30, a creation time of 2026-01-19T10:30 gives an age of 3.0 days, and
// 2025-10-14T10:30 gives 100.0.
const TimePoint kScan = make_utc(2026, 1, 22, 10, 30, 0);

// The type is compared exactly, and an empty or unknown one falls back to "app". The trailing id
// is constant, so two load balancers of the same kind need different names, or they would share
// one key in the region's maps.
std::string arn_for(const std::string& name, const std::string& type) {
  const std::string kind = type == "network" ? "net" : type == "gateway" ? "gwy" : "app";
  return "arn:aws:elasticloadbalancing:us-east-1:123456789012:loadbalancer/" + kind + "/" + name + "/50dc6c495c0c9188";
}

// The code is what the tests later find in the degraded-read records; the message, status and
// request id are filler.
aws::ServiceError service_error(const std::string& code, const std::string& op) {
  return aws::ServiceError(code, "fake " + code, op, 400, "req-1");
}

// A region of load balancers, their tags, target groups, target states and
// traffic; "fail" names the reads that answer with a service error
// ("tags:ARN", "groups:ARN", "health:TG-ARN", "traffic:DIMENSION").
struct ElbRegion {
  // Kept in insertion order, which is the listing order that the findings and the per-resource
  // reads are compared against.
  std::vector<Json> lbs;
  // Keyed by load balancer ARN, with values in the service's own list of Key and Value objects. An
  // ARN without an entry is answered with an empty tag list, not an error.
  std::map<std::string, Json> tags;
  // Maps a load balancer ARN to its target group ARNs; tests index into it to make the health read
  // of one chosen group fail.
  std::map<std::string, std::vector<std::string>> groups;
  // Keyed by target group ARN. The health handler looks groups up with at(), so a group listed in
  // groups needs an entry here too, even an empty one; add writes both.
  std::map<std::string, std::vector<std::string>> states;
  // Keyed by the CloudWatch dimension value, such as app/web/50dc6c495c0c9188, and not by the ARN,
  // because that is what the metric request carries.
  std::map<std::string, double> traffic;
  std::set<std::string> fail;

  // Target groups are given as their targets' states; "traffic" is the
  // largest hourly maximum (none: no datapoints).
  std::string add(const std::string& name, const std::string& type = "application",
                  const std::vector<std::vector<std::string>>& target_groups = {},
                  std::optional<double> max_traffic = std::nullopt, Json extra = Json::object()) {
    const std::string arn = arn_for(name, type);
    Json lb = {{"LoadBalancerArn", arn}, {"LoadBalancerName", name}, {"Type", type}};
    // An empty type stands for a description with no Type key at all, which is a different input
    // from a Type holding an empty string.
    if (type.empty()) lb.erase("Type");
    // Merged last, so extra can add fields such as CreatedTime and also replace the ones set
    // above.
    for (auto& [k, v] : extra.items()) lb[k] = v;
    lbs.push_back(lb);
    for (std::size_t i = 0; i < target_groups.size(); ++i) {
      const std::string tg = "arn:aws:elasticloadbalancing:us-east-1:123456789012:targetgroup/" + name + "-" +
                             std::to_string(i) + "/6d0ecf831eec9f09";
      groups[arn].push_back(tg);
      states[tg] = target_groups[i];
    }
    // Zero and no value are different worlds: 0.0 yields one datapoint with Maximum 0, while
    // nullopt leaves the datapoint list empty.
    if (max_traffic) traffic[lb_name_from_arn(arn)] = *max_traffic;
    return arn;
  }

  // Later set-up calls on the returned session replace the default answer for an operation, which
  // is how tests introduce paging, denials and malformed replies.
  std::shared_ptr<FakeSession> session() const {
    auto s = std::make_shared<FakeSession>();
    s->reply("sts", "*", "GetCallerIdentity", {{"Account", "123456789012"}});
    s->reply("elbv2", "*", "DescribeLoadBalancers", {{"LoadBalancers", Json(lbs)}});
    // The handlers hold copies of the region, so they stay valid after it is gone, and changes to
    // tags or fail made after this call do not reach a session already built.
    const ElbRegion world = *this;
    s->handler("elbv2", "*", "DescribeTags", [world](const Json& p) {
      Json out = Json::array();
      for (const auto& arn : p.at("ResourceArns")) {
        // One failing ARN fails the whole request, so tags asked for in a batch would be lost
        // together.
        if (world.fail.count("tags:" + arn.get<std::string>())) throw service_error("LoadBalancerNotFound", "DescribeTags");
        auto t = world.tags.find(arn.get<std::string>());
        out.push_back({{"ResourceArn", arn}, {"Tags", t == world.tags.end() ? Json::array() : t->second}});
      }
      return Json{{"TagDescriptions", out}};
    });
    s->handler("elbv2", "*", "DescribeTargetGroups", [world](const Json& p) {
      const std::string arn = p.at("LoadBalancerArn");
      if (world.fail.count("groups:" + arn)) throw service_error("AccessDenied", "DescribeTargetGroups");
      Json out = Json::array();
      // A load balancer without groups gets a successful, empty list. The rule must tell this
      // apart from the error above, since only the empty list proves that there is no target
      // group.
      if (auto g = world.groups.find(arn); g != world.groups.end()) {
        for (const auto& tg : g->second) out.push_back({{"TargetGroupArn", tg}, {"LoadBalancerArns", {arn}}});
      }
      return Json{{"TargetGroups", out}};
    });
    s->handler("elbv2", "*", "DescribeTargetHealth", [world](const Json& p) {
      const std::string tg = p.at("TargetGroupArn");
      if (world.fail.count("health:" + tg)) throw service_error("TargetGroupNotFound", "DescribeTargetHealth");
      Json out = Json::array();
      for (const auto& state : world.states.at(tg)) {
        out.push_back({{"Target", {{"Id", "i-0abc"}, {"Port", 80}}}, {"TargetHealth", {{"State", state}}}});
      }
      return Json{{"TargetHealthDescriptions", out}};
    });
    s->handler("cloudwatch", "*", "GetMetricStatistics", [world](const Json& p) {
      const std::string dim = p.at("Dimensions").at(0).at("Value");
      if (world.fail.count("traffic:" + dim)) throw service_error("Throttling", "GetMetricStatistics");
      Json points = Json::array();
      if (auto t = world.traffic.find(dim); t != world.traffic.end()) {
        // Average is half of Maximum, so the two statistics can never be confused unless the
        // traffic is zero; a maximum of 5.0 comes with an average of 2.5.
        points.push_back({{"Timestamp", "2026-01-20T10:00:00Z"}, {"Average", t->second / 2}, {"Maximum", t->second},
                          {"Unit", "Count"}});
      }
      return Json{{"Datapoints", points}};
    });
    return s;
  }
};

// Leaves pricing, exemption checker and degraded-read log at their defaults, so tests using it
// unchanged also cover scanning without them.
ScanParams params_at(TimePoint t) {
  ScanParams p;
  p.scan_time = t;
  return p;
}

std::vector<std::string> ids_of(const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.resource_id);
  return ids;
}

// Keeps call order and matches on the operation alone, whatever the service or region. The session
// goes on recording, so a second scan on it adds to what this returns.
std::vector<RecordedCall> calls_of(const FakeSession& s, const std::string& operation) {
  std::vector<RecordedCall> out;
  for (const auto& c : s.calls()) {
    if (c.operation == operation) out.push_back(c);
  }
  return out;
}

// The pointer refers into the vector passed in and is valid only while that vector lives
// unchanged. It is nullptr when the load balancer was not reported.
const Finding* finding_for(const std::vector<Finding>& findings, const std::string& arn) {
  for (const auto& f : findings) {
    if (f.resource_id == arn) return &f;
  }
  return nullptr;
}

}  // namespace

// Pins the rule's declared identity, permissions and API calls. The lists are compared in order,
// so reordering a declaration fails here as well.
TEST(IdleLoadBalancer, DeclaresItselfAndRegisters) {
  const IdleLoadBalancer rule;
  EXPECT_EQ(rule.rule_id(), "AWS-ELB-001");
  EXPECT_EQ(rule.resource_type(), "elbv2:loadbalancer");
  EXPECT_EQ(rule.category(), Category::IDLE);
  EXPECT_FALSE(rule.is_global());
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"elasticloadbalancing:DescribeLoadBalancers",
                                      "elasticloadbalancing:DescribeTargetGroups",
                                      "elasticloadbalancing:DescribeTargetHealth", "elasticloadbalancing:DescribeTags",
                                      "cloudwatch:GetMetricStatistics"}));
  std::vector<std::string> calls;
  // Flattens each declaration to one string, so that a mismatch prints as readable text, such as
  // elbv2.describe_tags/per_resource.
  for (const auto& c : rule.api_calls()) calls.push_back(c.service() + "." + c.operation() + "/" + c.call_pattern());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "sts.get_caller_identity/fixed", "elbv2.describe_load_balancers/fixed",
                       "elbv2.describe_tags/per_resource", "elbv2.describe_target_groups/per_resource",
                       "elbv2.describe_target_health/per_resource", "cloudwatch.get_metric_statistics/per_resource"}));
  EXPECT_EQ(rule.api_calls()[1].note(), "Paginated list of all load balancers");
  // Nothing in this test registers the rule, so finding it shows that registration has already
  // happened by the time tests run.
  EXPECT_NE(registry::find("AWS-ELB-001"), nullptr);
  // The resource is an empty object and the session has no scripted replies, so MEDIUM cannot
  // depend on details of the load balancer.
  FakeSession s;
  EXPECT_EQ(rule.assess_impact_scope(s, Json::object(), "us-east-1"), BlastRadiusLevel::MEDIUM);
}

// The idle test: no target group (whatever the traffic), or target groups
// with no healthy target and no traffic. A healthy target costs no metric read.
TEST(IdleLoadBalancer, ReportsLoadBalancersWithoutTargetsOrWithoutHealthyTargetsAndTraffic) {
  ElbRegion r;
  const auto bare_busy = r.add("bare-busy", "application", {}, 5.0);
  const auto bare_quiet = r.add("bare-quiet");
  // The one healthy target sits in the second group, behind a draining one, so stopping at the
  // first group or the first target would miss it.
  const auto healthy = r.add("healthy", "application", {{"unhealthy"}, {"draining", "healthy"}}, 0.0);
  // "Healthy" with a capital does not count as healthy: this load balancer still gets a metric
  // read, and it is the traffic of 3.0 that keeps it out of the findings.
  const auto sick_busy = r.add("sick-busy", "application", {{"unhealthy", "Healthy"}}, 3.0);
  const auto sick_zero = r.add("sick-zero", "application", {{"unhealthy"}, {"initial"}}, 0.0);
  // Two groups with no registered targets differ from having no group: they are idle only together
  // with absent traffic.
  const auto empty_groups = r.add("empty-groups", "application", {{}, {}});
  auto s = r.session();

  const auto findings = IdleLoadBalancer().scan(*s, "us-east-1", "t1", params_at(kScan));
  EXPECT_EQ(ids_of(findings), (std::vector<std::string>{bare_busy, bare_quiet, sick_zero, empty_groups}));

  struct Expect {
    std::string arn;
    int groups, healthy, total;
    bool no_requests;
    Confidence confidence;
  };
  // HIGH needs both signs, no target group and no traffic. bare_busy has traffic and the last two
  // have groups, so they stay at MEDIUM. For sick_zero the total of 2 is one target from each of
  // its two groups.
  for (const auto& e : std::vector<Expect>{{bare_busy, 0, 0, 0, false, Confidence::MEDIUM},
                                           {bare_quiet, 0, 0, 0, true, Confidence::HIGH},
                                           {sick_zero, 2, 0, 2, true, Confidence::MEDIUM},
                                           {empty_groups, 2, 0, 0, true, Confidence::MEDIUM}}) {
    // Adds the ARN to failure messages, since the checks below are the same for each row.
    SCOPED_TRACE(e.arn);
    const Finding* f = finding_for(findings, e.arn);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->evidence["target_group_count"], e.groups);
    EXPECT_EQ(f->evidence["healthy_target_count"], e.healthy);
    EXPECT_EQ(f->evidence["total_target_count"], e.total);
    EXPECT_EQ(f->evidence["no_requests_14d"], e.no_requests);
    EXPECT_EQ(f->confidence, e.confidence);
  }

  std::vector<std::string> measured;
  for (const auto& c : calls_of(*s, "GetMetricStatistics")) measured.push_back(c.params["Dimensions"][0]["Value"]);
  EXPECT_EQ(std::count(measured.begin(), measured.end(), lb_name_from_arn(healthy)), 0);
  EXPECT_EQ(measured.size(), 5u);  // every load balancer but the healthy one
  // One read per target group: two for healthy, one for sick-busy, two for sick-zero and two for
  // empty-groups. The bare load balancers add none.
  EXPECT_EQ(s->count("elbv2", "DescribeTargetHealth"), 2 + 1 + 2 + 2);
  EXPECT_EQ(finding_for(findings, sick_busy), nullptr);
}

// Checks that the type selects the metric: request counts for application load balancers, active
// flows for network and gateway ones. A missing type is treated as application.
TEST(IdleLoadBalancer, MeasuresEachKindInItsOwnNamespace) {
  ElbRegion r;
  r.add("web", "application");
  r.add("tcp", "network");
  r.add("appliance", "gateway");
  r.add("untyped", "");
  // Covers three fallbacks at once: the capitalised type is lowered to "network", the missing name
  // becomes an empty string, and an ARN without the usual marker is used whole as the dimension
  // value.
  r.lbs.push_back({{"LoadBalancerArn", "odd-arn-without-marker"}, {"Type", "Network"}});
  auto s = r.session();
  const auto findings = IdleLoadBalancer().scan(*s, "us-east-1", "t", params_at(kScan));
  ASSERT_EQ(findings.size(), 5u);

  std::vector<std::string> reads;
  for (const auto& c : calls_of(*s, "GetMetricStatistics")) {
    EXPECT_EQ(c.region, "us-east-1");
    EXPECT_EQ(c.params["Period"], 3600);
    EXPECT_EQ(c.params["Statistics"], Json({"Average", "Maximum"}));
    // The window is the 14 days that end at the scan time. At 3600 seconds a period it spans 336
    // hourly points.
    EXPECT_EQ(c.params["StartTime"], "2026-01-08T10:30:00+00:00");
    EXPECT_EQ(c.params["EndTime"], "2026-01-22T10:30:00+00:00");
    EXPECT_EQ(c.params["Dimensions"][0]["Name"], "LoadBalancer");
    reads.push_back(c.params["Namespace"].get<std::string>() + " " + c.params["MetricName"].get<std::string>() + " " +
                    c.params["Dimensions"][0]["Value"].get<std::string>());
  }
  // The reads follow the listing order, one per load balancer, because none of the five has a
  // target group whose health could settle the matter first.
  EXPECT_EQ(reads, (std::vector<std::string>{
                       "AWS/ApplicationELB RequestCount app/web/50dc6c495c0c9188",
                       "AWS/NetworkELB ActiveFlowCount net/tcp/50dc6c495c0c9188",
                       "AWS/GatewayELB ActiveFlowCount gwy/appliance/50dc6c495c0c9188",
                       "AWS/ApplicationELB RequestCount app/untyped/50dc6c495c0c9188",
                       "AWS/NetworkELB ActiveFlowCount odd-arn-without-marker",
                   }));
  EXPECT_EQ(findings[3].evidence["lb_type"], "application");
  EXPECT_EQ(findings[4].evidence["lb_type"], "network");
  EXPECT_EQ(findings[4].evidence["lb_name"], "");
  // Hourly price x 730 from the shipped snapshot (us-east-1 list prices).
  EXPECT_DOUBLE_EQ(*findings[0].estimated_monthly_waste_usd, 16.425);
  // 0.0125 x 730 = 9.125 for the gateway, against 0.0225 x 730 = 16.425 for the application one.
  // No estimator is set here, so the monthly figure does not depend on having one.
  EXPECT_DOUBLE_EQ(*findings[2].estimated_monthly_waste_usd, 9.125);
}

// Checks one finding field by field, including the order of the evidence keys, with pricing
// supplied and the scan region differing from the region in the ARN.
TEST(IdleLoadBalancer, BuildsTheFindingAndItsEvidence) {
  ElbRegion r;
  const auto arn = r.add("orders-api", "application", {}, std::nullopt,
                         {{"CreatedTime", "2025-10-14T10:30:00.000000+00:00"}, {"State", {{"Code", "active"}}}});
  r.tags[arn] = Json::array({{{"Key", "Team"}, {"Value", "payments"}}, {{"Key", "Name"}, {"Value", "orders"}}});
  auto s = r.session();
  PricingClient prices;
  // The 0.25 shows up below as a factor of 0.75 on the adjusted figure: 0.0252 x 730 = 18.396 a
  // month, and 18.396 x 0.75 = 13.797.
  CostEstimator estimator(prices, 0.25);
  auto p = params_at(kScan);
  // Passed as a plain pointer, so the estimator has to stay alive until the scan returns.
  p.waste_pricing = &estimator;
  p.account_id = "999999999999";  // ignored: the account comes from STS

  const auto findings = IdleLoadBalancer().scan(*s, "eu-west-1", "tenant-a", p);
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.resource_id, arn);
  EXPECT_EQ(f.resource_type, "elbv2:loadbalancer");
  EXPECT_EQ(f.rule_id, "AWS-ELB-001");
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.tags.at("Name"), "orders");
  EXPECT_EQ(f.scanned_at, "2026-01-22T10:30:00+00:00");
  // Stays empty although the age is known and a monthly figure exists; the rule does not derive a
  // total from them.
  EXPECT_FALSE(f.cumulative_waste_usd);
  EXPECT_DOUBLE_EQ(*f.estimated_monthly_waste_usd, 0.0252 * 730);  // eu-west-1 ALB
  EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, py_round(0.0252 * 730 * 0.75, 4));
  // An age of 100 days over a 14-day lookback gives 100 / 14 = 7.143 after rounding, and a ratio
  // this far above 1 counts as sufficient coverage. With no datapoints at all, no_requests_14d is
  // true.
  const OrderedJson expected = {{"lb_name", "orders-api"},
                                {"lb_type", "application"},
                                {"target_group_count", 0},
                                {"healthy_target_count", 0},
                                {"total_target_count", 0},
                                {"no_requests_14d", true},
                                {"age_days", 100.0},
                                {"age_coverage_ratio", 7.143},
                                {"age_coverage_sufficient", true},
                                {"lookback_days", 14},
                                {"impact_scope_reason", "Load balancer may have DNS records or client integrations"},
                                {"cost_estimate_quality", "approximate"}};
  // Comparing the dumped text also checks key order, which an unordered JSON comparison would let
  // pass.
  EXPECT_EQ(f.evidence.dump(), expected.dump());
  // The ARN names us-east-1, yet the clients must be made for the region being scanned.
  for (const auto& [service, region] : s->clients_made()) EXPECT_EQ(region, "eu-west-1") << service;
}

// A load balancer younger than the lookback has not been watched for the full window, so its
// quietness proves less and its confidence is capped at MEDIUM.
TEST(IdleLoadBalancer, YoungLoadBalancersAreNeverHighConfidence) {
  ElbRegion r;
  const auto young_idle = r.add("young-idle", "application", {}, std::nullopt, {{"CreatedTime", "2026-01-19T10:30:00Z"}});
  const auto young_busy = r.add("young-busy", "application", {}, 9.0, {{"CreatedTime", "2026-01-19T10:30:00Z"}});
  // Without a CreatedTime the age is taken as the full 14 days, which gives a ratio of 1.0 and
  // leaves HIGH standing.
  const auto undated = r.add("undated");
  auto s = r.session();
  const auto findings = IdleLoadBalancer().scan(*s, "us-east-1", "t", params_at(kScan));
  ASSERT_EQ(findings.size(), 3u);

  for (const auto* f : {finding_for(findings, young_idle), finding_for(findings, young_busy)}) {
    EXPECT_EQ(f->confidence, Confidence::MEDIUM);  // HIGH lowered; MEDIUM kept
    EXPECT_EQ(f->evidence["age_days"], 3.0);
    // 3 days of a 14-day window: 3 / 14 = 0.214 after rounding.
    EXPECT_EQ(f->evidence["age_coverage_ratio"], 0.214);
    EXPECT_EQ(f->evidence["age_coverage_sufficient"], false);
    // The reason must be the last key, so it is appended after the regular evidence instead of
    // shifting it.
    EXPECT_EQ((--f->evidence.end()).key(), "confidence_downgrade_reason");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the wording free.
    EXPECT_EQ(f->evidence["confidence_downgrade_reason"].get<std::string>().rfind("Resource is only 3.0 day(s) old", 0),
              0u);
  }
  const Finding* old = finding_for(findings, undated);
  EXPECT_EQ(old->confidence, Confidence::HIGH);
  EXPECT_EQ(old->evidence["age_days"], 14.0);
  EXPECT_EQ(old->evidence["age_coverage_ratio"], 1.0);
  EXPECT_FALSE(old->evidence.contains("confidence_downgrade_reason"));
}

// Covers what tags can do to a finding: suppress it, leave it alone, or make the load balancer
// impossible to judge because they cannot be read.
TEST(IdleLoadBalancer, HonoursExemptionsParkingAndUnreadableTags) {
  ElbRegion r;
  const auto exempt = r.add("exempt");
  const auto parked = r.add("parked");
  const auto expired = r.add("expired");
  const auto blank_owner = r.add("blank-owner");
  const auto unreadable = r.add("unreadable");
  // The date lies after the scan time, so the exemption still holds. The expired one below ended
  // 21 days before the scan.
  r.tags[exempt] = Json::array({{{"Key", "quillmere:exempt"}, {"Value", "2026-06-01"}}});
  // The value is padded and capitalised, and still parks the load balancer.
  r.tags[parked] = Json::array({{{"Key", "Do-Not-Delete"}, {"Value", " True "}}});
  r.tags[expired] = Json::array({{{"Key", "quillmere:exempt"}, {"Value", "2026-01-01"}}});
  // Ownership tags that are blank or only spaces name nobody, so the finding has to come out as
  // UNOWNED despite the keys being present.
  r.tags[blank_owner] = Json::array({{{"Key", "Owner"}, {"Value", "  "}}, {{"Key", "team"}, {"Value", ""}}});
  // This exemption is valid, but the read that would reveal it fails, which is the case where
  // reporting would be wrong.
  r.tags[unreadable] = Json::array({{{"Key", "quillmere:exempt"}, {"Value", "2027-01-01"}}});
  r.fail.insert("tags:" + unreadable);
  auto s = r.session();
  ExemptionChecker checker;
  auto p = params_at(kScan);
  p.exemption_checker = &checker;

  LogCapture logs;
  DegradedReadLog degraded;
  p.degraded_reads = &degraded;
  const auto findings = IdleLoadBalancer().scan(*s, "us-east-1", "t", p);
  // The unreadable one may well be exempt: it is skipped, and the skip recorded.
  EXPECT_EQ(ids_of(findings), (std::vector<std::string>{expired, blank_owner}));
  // A lapsed exemption leaves an ordinary finding, with no extra evidence key to mark it.
  EXPECT_FALSE(findings[0].evidence.contains("exempt_expired"));
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_TRUE(logs.contains("Failed to fetch tags for " + unreadable));
  const auto reads = degraded.take();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].resource_id, unreadable);
  EXPECT_EQ(reads[0].operation, "DescribeTags");
  // Exempt, parked and unreadable load balancers must be dropped before their target groups are
  // read. The calls are gathered before the second scan below, which reads the groups of the first
  // two and records them on the same session.
  std::set<std::string> described;
  for (const auto& c : calls_of(*s, "DescribeTargetGroups")) described.insert(c.params["LoadBalancerArn"]);
  EXPECT_EQ(described, (std::set<std::string>{expired, blank_owner}));

  // Without a checker nothing is exempt or parked.
  EXPECT_EQ(IdleLoadBalancer().scan(*s, "us-east-1", "t", params_at(kScan)).size(), 4u);
}

// A read that failed is not idleness: the load balancer is skipped unless
// the evidence that did not fail makes it idle on its own.
TEST(IdleLoadBalancer, FailedReadsAreNotEvidenceOfIdleness) {
  ElbRegion r;
  const auto groups_denied = r.add("groups-denied");
  // The failing group is the one holding the healthy target, so trusting the readable group alone
  // would wrongly report this load balancer as idle.
  const auto health_unknown = r.add("health-unknown", "network", {{"unhealthy"}, {"healthy"}});
  // Here the first group already shows a healthy target, which settles the case whatever the
  // failed second read would have said.
  const auto health_healthy = r.add("health-healthy", "network", {{"healthy"}, {"unhealthy"}});
  const auto traffic_unknown = r.add("traffic-unknown", "application", {{"unhealthy"}});
  const auto bare_traffic_unknown = r.add("bare-traffic-unknown");
  // The failures have to be entered before session() copies the region. Health failures are keyed
  // by target group ARN and traffic failures by dimension value.
  r.fail.insert("groups:" + groups_denied);
  r.fail.insert("health:" + r.groups[health_unknown][1]);
  r.fail.insert("health:" + r.groups[health_healthy][1]);
  r.fail.insert("traffic:" + lb_name_from_arn(traffic_unknown));
  r.fail.insert("traffic:" + lb_name_from_arn(bare_traffic_unknown));
  auto s = r.session();

  LogCapture logs;
  DegradedReadLog degraded;
  ScanParams p = params_at(kScan);
  p.degraded_reads = &degraded;
  const auto findings = IdleLoadBalancer().scan(*s, "us-east-1", "t", p);
  // ASSERT, since findings[0] is used further down and must exist.
  ASSERT_EQ(ids_of(findings), (std::vector<std::string>{bare_traffic_unknown}));
  // Each failed read is recorded, also where another group's healthy
  // target made it moot.
  std::map<std::string, std::string> recorded;
  // A failed health read is recorded under the load balancer's ARN, not under that of the target
  // group it asked about.
  for (const auto& read : degraded.take()) recorded[read.resource_id] = read.operation + ": " + read.error_code;
  EXPECT_EQ(recorded, (std::map<std::string, std::string>{
                          {groups_denied, "DescribeTargetGroups: AccessDenied"},
                          {health_unknown, "DescribeTargetHealth: TargetGroupNotFound"},
                          {health_healthy, "DescribeTargetHealth: TargetGroupNotFound"},
                          {traffic_unknown, "GetMetricStatistics: Throttling"},
                          {bare_traffic_unknown, "GetMetricStatistics: Throttling"}}));
  // No target group is idle on its own; the unknown traffic adds nothing.
  EXPECT_TRUE(findings[0].evidence["no_requests_14d"].is_null());
  // The same load balancer with a readable, empty metric would be HIGH, as bare-quiet is in the
  // first scan test.
  EXPECT_EQ(findings[0].confidence, Confidence::MEDIUM);

  EXPECT_TRUE(logs.contains("Failed to describe target groups for " + groups_denied));
  EXPECT_TRUE(logs.contains("Skipping " + health_unknown + ": target health could not be read for " +
                            r.groups[health_unknown][1] + " (TargetGroupNotFound)"));
  EXPECT_TRUE(logs.contains("Skipping " + traffic_unknown + ": its AWS/ApplicationELB/RequestCount could not be read"));
  std::set<std::string> measured;
  for (const auto& c : calls_of(*s, "GetMetricStatistics")) measured.insert(c.params["Dimensions"][0]["Value"]);
  // Load balancers whose groups or health already led to a skip, or to a healthy target, must not
  // cost a metric read.
  EXPECT_EQ(measured, (std::set<std::string>{lb_name_from_arn(traffic_unknown), lb_name_from_arn(bare_traffic_unknown)}));
}

// Covers paging of both listings and the one-ARN-per-request tag reads, which keep a single bad
// ARN from taking the tags of its neighbours with it.
TEST(IdleLoadBalancer, FollowsEveryPageAndReadsTagsPerLoadBalancer) {
  ElbRegion r;
  std::vector<std::string> arns;
  // None of them has groups or traffic, so each is idle by itself and only a failed tag read can
  // remove one from the findings.
  for (int i = 0; i < 45; ++i) arns.push_back(r.add("lb-" + std::to_string(i)));
  for (const auto& arn : arns) r.tags[arn] = Json::array({{{"Key", "Owner"}, {"Value", "ops"}}});
  r.fail.insert("tags:" + arns[25]);  // deleted since the listing: only its own tags are lost
  auto s = r.session();
  // Two listing pages: the first 30, then the rest.
  const std::vector<Json> all = r.lbs;
  // Replaces the single-page listing from session(). The first page carries a NextMarker and the
  // second has none, which ends the paging; a scan that stopped early would report at most 30.
  s->pages("elbv2", "*", "DescribeLoadBalancers",
           {{{"LoadBalancers", Json(std::vector<Json>(all.begin(), all.begin() + 30))}, {"NextMarker", "m1"}},
            {{"LoadBalancers", Json(std::vector<Json>(all.begin() + 30, all.end()))}}});

  LogCapture logs;
  const auto findings = IdleLoadBalancer().scan(*s, "us-east-1", "t", params_at(kScan));
  std::vector<std::string> readable = arns;
  readable.erase(readable.begin() + 25);
  EXPECT_EQ(ids_of(findings), readable);
  // One DescribeTags per load balancer, for its ARN alone, in listing order.
  std::vector<Json> asked;
  for (const auto& c : calls_of(*s, "DescribeTags")) asked.push_back(c.params["ResourceArns"]);
  std::vector<Json> expected;
  for (const auto& arn : arns) expected.push_back(Json::array({arn}));
  EXPECT_EQ(asked, expected);
  for (const auto& f : findings) EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  // Exactly one debug message is expected from this logger: the 44 successful tag reads stay
  // silent.
  const auto debug = logs.at(spdlog::level::debug, "quillmere.rules.idle.idle_load_balancer");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message.rfind("Failed to fetch tags for " + arns[25], 0), 0u);

  // Denied tag reads skip every load balancer, each recorded; the scan goes on.
  r.fail.clear();
  auto denied = r.session();
  denied->error("elbv2", "*", "DescribeTags", "AccessDenied");
  DegradedReadLog degraded;
  auto p = params_at(kScan);
  p.degraded_reads = &degraded;
  EXPECT_TRUE(IdleLoadBalancer().scan(*denied, "us-east-1", "t", p).empty());
  // The scan asks 45 times even though the first answer is already a denial; it neither gives up
  // nor assumes that the next one will fail too.
  EXPECT_EQ(denied->count("elbv2", "DescribeTags"), 45);
  EXPECT_EQ(degraded.take().size(), 45u);

  // Only the description of the asked ARN counts; a reply without it gives no tags.
  ElbRegion other;
  const auto lone = other.add("lone");
  auto mismatched = other.session();
  // One description belongs to another ARN and one has no ARN. Neither Owner tag may be taken
  // over, yet the load balancer is still reported, because the read succeeded and simply showed no
  // tags.
  mismatched->reply("elbv2", "*", "DescribeTags",
                    {{"TagDescriptions",
                      Json::array({{{"ResourceArn", "arn:other"}, {"Tags", Json::array({{{"Key", "Owner"}, {"Value", "x"}}})}},
                                   {{"Tags", Json::array({{{"Key", "Owner"}, {"Value", "y"}}})}}})}});
  const auto lone_findings = IdleLoadBalancer().scan(*mismatched, "us-east-1", "t", params_at(kScan));
  ASSERT_EQ(ids_of(lone_findings), std::vector<std::string>{lone});
  EXPECT_TRUE(lone_findings[0].tags.empty());

  // Target groups of one load balancer over several pages.
  ElbRegion one;
  one.add("paged");
  auto paged = one.session();
  paged->pages("elbv2", "*", "DescribeTargetGroups",
               {{{"TargetGroups", Json::array({{{"TargetGroupArn", "tg-1"}}})}, {"NextMarker", "m"}},
                {{"TargetGroups", Json::array({{{"TargetGroupArn", "tg-2"}}})}}});
  // The default health handler knows only groups created through add and would throw for tg-1 and
  // tg-2, so it has to be replaced along with the listing.
  paged->handler("elbv2", "*", "DescribeTargetHealth", [](const Json& p) {
    const std::string state = p.at("TargetGroupArn") == "tg-2" ? "healthy" : "unhealthy";
    return Json{{"TargetHealthDescriptions", Json::array({{{"TargetHealth", {{"State", state}}}}})}};
  });
  EXPECT_TRUE(IdleLoadBalancer().scan(*paged, "us-east-1", "t", params_at(kScan)).empty());  // healthy on page 2
  EXPECT_EQ(paged->count("elbv2", "DescribeTargetHealth"), 2);
}

// Separates input that stops the scan from input that costs only one load balancer: a listing
// entry without an ARN throws, while a bad per-resource reply is skipped and recorded.
TEST(IdleLoadBalancer, EmptyRegionAndMalformedReplies) {
  ElbRegion empty;
  auto s = empty.session();
  EXPECT_TRUE(IdleLoadBalancer().scan(*s, "us-east-1", "t", params_at(kScan)).empty());
  // The account is looked up once even when there is nothing to report on.
  EXPECT_EQ(s->count("sts", "GetCallerIdentity"), 1);
  EXPECT_EQ(s->count("elbv2", "DescribeTags"), 0);

  ElbRegion no_arn;
  no_arn.lbs.push_back({{"LoadBalancerName", "x"}});
  EXPECT_ANY_THROW(IdleLoadBalancer().scan(*no_arn.session(), "us-east-1", "t", params_at(kScan)));

  // A malformed tag reply or an unreachable target-group listing skips that
  // load balancer, recorded with its cause.
  DegradedReadLog degraded;
  auto p = params_at(kScan);
  p.degraded_reads = &degraded;
  ElbRegion bad_tag;
  const auto arn = bad_tag.add("bad-tag");
  // The tag has a Key but no Value. The request itself succeeds, so there is no service code to
  // record and the entry carries the plain "Error".
  bad_tag.tags[arn] = Json::array({{{"Key", "Owner"}}});
  EXPECT_TRUE(IdleLoadBalancer().scan(*bad_tag.session(), "us-east-1", "t", p).empty());

  ElbRegion down;
  down.add("down");
  auto d = down.session();
  // The explicit return type is needed: a lambda that only throws would be deduced as returning
  // void and would not fit a handler that yields Json.
  d->handler("elbv2", "*", "DescribeTargetGroups", [](const Json&) -> Json { throw aws::TransportError("reset"); });
  EXPECT_TRUE(IdleLoadBalancer().scan(*d, "us-east-1", "t", p).empty());
  std::vector<std::string> causes;
  for (const auto& read : degraded.take()) causes.push_back(read.operation + ": " + read.error_code);
  EXPECT_EQ(causes, (std::vector<std::string>{"DescribeTags: Error", "DescribeTargetGroups: TransportError"}));
}

// Checks the order of price sources: the snapshot first, then built-in prices, with a message
// naming the fallback whenever one is used.
TEST(IdleLoadBalancer, HourlyPriceFallsBackToBuiltInPrices) {
  const SnapshotLoader snapshot(
      Json::parse(R"({"prices": {"elb": {"variants": true, "prices": {"eu-west-1": {"alb": 0.0252, "nlb": 0.0}}}}})"));
  struct Case {
    std::string type;
    double price;
    bool warns;
  };
  // A price of 0.0 in the snapshot is a real answer and must not be taken for a missing one, so
  // network stays at 0.0 without a warning. Gateway has no entry for eu-west-1 and falls back to
  // 0.0125.
  for (const auto& c : std::vector<Case>{{"network", 0.0, false},
                                         {"application", 0.0252, false},
                                         {"Application", 0.0252, false},  // unknown types ask for "alb"
                                         {"gateway", 0.0125, true}}) {
    SCOPED_TRACE(c.type);
    // A fresh capture per case, so that a message from one row cannot satisfy or spoil the check
    // of the next.
    LogCapture logs;
    EXPECT_EQ(lb_hourly_price(c.type, "eu-west-1", snapshot), c.price);
    EXPECT_EQ(logs.contains("Using hardcoded fallback price $0.0125/hr for gateway LB in eu-west-1"), c.warns);
    EXPECT_TRUE(logs.at(spdlog::level::debug).empty());
  }

  const SnapshotLoader broken(Json::parse(R"({"prices": "not an object"})"));
  // Run twice to show that the load failure is reported again on the second lookup and the
  // fallback price stays the same.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogCapture logs;
    EXPECT_EQ(lb_hourly_price("Weird", "ap-south-1", broken), 0.0225);
    EXPECT_TRUE(logs.contains("Failed to load pricing snapshot for ELB lookup"));
    EXPECT_TRUE(logs.contains("Using hardcoded fallback price $0.0225/hr for Weird LB in ap-south-1"));
  }
}

// Compares the generated texts in full, so any change in wording, quoting or line order shows up.
// The delete command must come after the prompt that exits unless YES is typed.
TEST(IdleLoadBalancer, RemediationDeletesOnlyAfterConfirmation) {
  const IdleLoadBalancer rule;
  const std::string arn = arn_for("web-lb-1", "application");
  Finding f{.region = "us-east-1", .resource_id = arn, .evidence = {{"lb_name", "web-lb-1"}},
            .estimated_monthly_waste_usd = 16.425};
  const auto r = rule.generate_remediation(f);
  // The dash is spelled as UTF-8 bytes. The space after \x94 matters, because a hex escape takes
  // in every hex digit that follows and would otherwise swallow the A of AWS.
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n"
            "# Quillmere Remediation \xe2\x80\x94 AWS-ELB-001\n"
            "# Resource: " + arn + "\n"
            "# Est. Monthly Waste: $16.425\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "LB_ARN='" + arn + "'\n"
            "REGION='us-east-1'\n"
            "\n"
            "# Approval gate\n"
            "echo \"About to DELETE load balancer $LB_ARN\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws elbv2 delete-load-balancer --load-balancer-arn \"$LB_ARN\" --region \"$REGION\"\n"
            "echo \"Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // The resource address turns the hyphens of web-lb-1 into underscores and prefixes idle_, while
  // the comment line keeps the name as it is.
  EXPECT_EQ(*r.terraform(),
            "# Quillmere Remediation \xe2\x80\x94 AWS-ELB-001\n"
            "# Resource: web-lb-1\n"
            "\n"
            "removed {\n"
            "  from = aws_lb.idle_web_lb_1\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(*r.openops(),
            "name: remediate-web-lb-1\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Idle load balancer web-lb-1 in us-east-1\n"
            "        Monthly waste: $16.425\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws elbv2 delete-load-balancer --load-balancer-arn '" + arn + "' --region 'us-east-1'\n");
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 20);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"No DNS records point to this load balancer",
                                                         "No active connections remain"}));
  EXPECT_EQ(r.rollback_steps().size(), 1u);
  EXPECT_EQ(r.risk_summary(), "None \xe2\x80\x94 load balancer has no active targets");
  // Generating twice must give equal results, so no clock reading or random id may enter the plan;
  // the deletion time is left to date when the script runs.
  EXPECT_EQ(r, rule.generate_remediation(f));

  // Waste texts, and the defaults for a finding without a name.
  for (const auto& [waste, text] : std::vector<std::pair<std::optional<double>, std::string>>{
           {20.0, "$20.0"}, {0.0, "$N/A"}, {std::nullopt, "$N/A"}, {0.00001, "$1e-05"}}) {
    // No evidence is set, so there is no name to use. The amounts follow Python's float style:
    // 20.0 keeps its decimal and 0.00001 becomes 1e-05, while zero and a missing amount both read
    // $N/A.
    Finding w{.region = "eu-west-1", .resource_id = arn, .estimated_monthly_waste_usd = waste};
    const auto rw = rule.generate_remediation(w);
    EXPECT_NE(rw.cli_script()->find("# Est. Monthly Waste: " + text + "\n"), std::string::npos) << text;
    EXPECT_NE(rw.openops()->find("        Monthly waste: " + text + "\n"), std::string::npos) << text;
    EXPECT_NE(rw.terraform()->find("# Resource: \n"), std::string::npos);
    // The address needs a non-empty identifier, hence "unknown", while the resource line above
    // stays blank and the workflow is named after plain "lb".
    EXPECT_NE(rw.terraform()->find("  from = aws_lb.idle_unknown\n"), std::string::npos);
    EXPECT_EQ(rw.openops()->rfind("name: remediate-lb\n", 0), 0u);
    // The two spaces are what remains around the empty name.
    EXPECT_NE(rw.openops()->find("Idle load balancer  in eu-west-1\n"), std::string::npos);
  }
}

// An identifier changed by filtering or cutting may name a different resource. The texts still
// show it, but the commands that would act on it are commented out.
TEST(IdleLoadBalancer, RemediationNeverAimsAtAnAlteredIdentifier) {
  const IdleLoadBalancer rule;
  // The quote, semicolons, dollar sign and backticks are dropped and spaces are kept, so the tail
  // 1";rm -rf $HOME;`id` turns into 1rm -rf HOMEid.
  const std::string hostile_arn = "arn:aws:elasticloadbalancing:us-east-1:1:loadbalancer/app/x/1\";rm -rf $HOME;`id`";
  Finding f{.region = "us-east-1", .resource_id = hostile_arn,
            .evidence = {{"lb_name", "a.b/c: d'$(reboot)"}}, .estimated_monthly_waste_usd = 1.5};
  const auto r = rule.generate_remediation(f);
  for (const auto* text : {&*r.cli_script(), &*r.terraform(), &*r.openops()}) {
    EXPECT_EQ(text->find(";rm"), std::string::npos);
    EXPECT_EQ(text->find('`'), std::string::npos);
    EXPECT_EQ(text->find("$HOME"), std::string::npos);
    // The first "$(" in a text must be the script's own date call. In texts with neither, both
    // searches return npos and compare equal.
    EXPECT_EQ(text->find("$("), text->find("$(date")) << *text;
  }
  const std::string safe_arn = "arn:aws:elasticloadbalancing:us-east-1:1:loadbalancer/app/x/1rm -rf HOMEid";
  const std::string& script = *r.cli_script();
  EXPECT_NE(script.find("LB_ARN='" + safe_arn + "'\n"), std::string::npos);
  EXPECT_NE(script.find("# MANUAL REVIEW"), std::string::npos);
  // The leading newline ties the match to the start of a line, which tells a commented command
  // from an active one.
  EXPECT_NE(script.find("\n# aws elbv2 delete-load-balancer --load-balancer-arn \"$LB_ARN\""), std::string::npos);
  EXPECT_EQ(script.find("\naws elbv2"), std::string::npos);
  // The success message is disabled with the command, or the script would announce a deletion that
  // never took place.
  EXPECT_NE(script.find("\n# echo \"Deleted load balancer"), std::string::npos);
  EXPECT_NE(r.openops()->find("      # action: aws elbv2 delete-load-balancer"), std::string::npos);
  // The six spaces must be followed directly by action: to match, so the commented form checked
  // above does not trip this.
  EXPECT_EQ(r.openops()->find("      action:"), std::string::npos);
  // The name only labels the texts; ": " in it is quoted for YAML, and the
  // Terraform address keeps to [A-Za-z0-9_].
  EXPECT_EQ(r.openops()->rfind("name: \"remediate-a.b/c: dreboot\"\n", 0), 0u);
  // Each character outside the allowed set becomes one underscore, so the colon and the space in
  // a.b/c: dreboot give two in a row.
  EXPECT_NE(r.terraform()->find("  from = aws_lb.idle_a_b_c__dreboot\n"), std::string::npos);

  // An altered region alone guards the command too.
  Finding bad_region{.region = "us-east-1;x", .resource_id = arn_for("ok", "application")};
  const auto br = rule.generate_remediation(bad_region);
  EXPECT_NE(br.cli_script()->find("REGION='us-east-1x'\n"), std::string::npos);
  EXPECT_EQ(br.cli_script()->find("\naws elbv2"), std::string::npos);
  EXPECT_NE(br.cli_script()->find("# MANUAL REVIEW"), std::string::npos);

  // A value cut at 256 characters is altered as well.
  Finding long_id{.region = "us-east-1", .resource_id = std::string(300, 'a')};
  const auto lr = rule.generate_remediation(long_id);
  EXPECT_NE(lr.cli_script()->find("LB_ARN='" + std::string(256, 'a') + "'\n"), std::string::npos);
  EXPECT_EQ(lr.cli_script()->find(std::string(257, 'a')), std::string::npos);
  EXPECT_NE(lr.cli_script()->find("# MANUAL REVIEW"), std::string::npos);
}
