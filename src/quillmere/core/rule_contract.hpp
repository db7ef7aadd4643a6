// The contract of every detection rule: its declarations (identity, IAM
// permissions, declared AWS calls, global or regional), the three operations
// it implements, and the proposal banners stamped on every remediation.
// Rules are stateless and shared by every thread of an organization scan.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/session.hpp"
#include "quillmere/core/plan_only.hpp"
#include "quillmere/model/manifest.hpp"
#include "quillmere/model/schemas.hpp"
#include "quillmere/util/timeutil.hpp"

namespace quillmere {

class CostEstimator;
class ExemptionChecker;

extern const char* const PROPOSAL_HEADER_BASH;
extern const char* const PROPOSAL_HEADER_TF;

using Thresholds = std::map<std::string, std::map<std::string, double>>;

// The degraded reads of one scan, shared by its rule runs (any thread).
class DegradedReadLog {
 public:
  void add(DegradedRead read);
  std::vector<DegradedRead> take();

 private:
  std::mutex mu_;
  std::vector<DegradedRead> reads_;
};

// What the scanner hands every rule run. Members the scanner always passes
// are typed; everything else the front end named travels in `extra`.
struct ScanParams {
  const CostEstimator* waste_pricing = nullptr;
  const ExemptionChecker* exemption_checker = nullptr;
  TimePoint scan_time = utc_now();
  std::optional<std::string> account_id;
  std::optional<Thresholds> thresholds;
  DegradedReadLog* degraded_reads = nullptr;  // the scanner's; none in a bare rule call
  nlohmann::json extra = nlohmann::json::object();  // lookback_days, discount_factor, ...

  bool has(const std::string& name) const;
  double get_number(const std::string& name, double fallback) const;
  long long get_int(const std::string& name, long long fallback) const;
  std::string get_string(const std::string& name, const std::string& fallback) const;
  bool get_bool(const std::string& name, bool fallback) const;
  // The rule's own override of a threshold, when the front end gave one.
  std::optional<double> threshold(const std::string& rule_id, const std::string& name) const;
};

// A tunable number of a rule and its default; --threshold RULE:NAME=V
// may set only the names a rule declares.
struct ThresholdSpec {
  std::string name;
  double default_value;
};

struct RuleDeclaration {
  std::string rule_id;        // "AWS-EC2-001"
  std::string resource_type;  // "ec2:instance"
  Category category;
  Cloud cloud = Cloud::AWS;
  std::vector<std::string> required_permissions{};
  std::vector<ApiCallDescriptor> api_calls{};
  bool is_global = false;
  std::vector<ThresholdSpec> thresholds{};
};

class BaseRule {
 public:
  explicit BaseRule(const RuleDeclaration& declaration) : decl_(declaration) {}
  virtual ~BaseRule() = default;
  BaseRule(const BaseRule&) = delete;
  BaseRule& operator=(const BaseRule&) = delete;

  const RuleDeclaration& declaration() const { return decl_; }
  const std::string& rule_id() const { return decl_.rule_id; }
  const std::string& resource_type() const { return decl_.resource_type; }
  Category category() const { return decl_.category; }
  Cloud cloud() const { return decl_.cloud; }
  const std::vector<std::string>& required_permissions() const { return decl_.required_permissions; }
  const std::vector<ApiCallDescriptor>& api_calls() const { return decl_.api_calls; }
  bool is_global() const { return decl_.is_global; }
  const std::vector<ThresholdSpec>& thresholds() const { return decl_.thresholds; }

  // The resources of one region turned into new findings.
  virtual std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                                    const ScanParams& params) const = 0;

  virtual Remediation generate_remediation(const Finding& finding) const = 0;

  virtual BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                               const std::string& region) const = 0;

  // The banners on the script and the snippet; idempotent. Taken by value:
  // a proposal built for the call is moved through, not copied.
  static Remediation stamp_proposal_headers(Remediation remediation);

 private:
  const RuleDeclaration& decl_;
};

}  // namespace quillmere
