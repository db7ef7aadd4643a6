// The data model every subsystem shares: findings, remediation proposals
// and the enumerations they carry.
//
// Choices fixed here:
//  - finding_id is a random UUID (version 4) drawn at construction;
//  - finding_hash() is the SHA-256 (hex) of "account_id|region|resource_id|rule_id",
//    so the same resource flagged by the same rule hashes alike across scans;
//  - Cloud::AWS is "aws" and OwnershipSignal::UNOWNED is "UNOWNED";
//  - to_dict() writes enumerations as their value texts and an unpriced
//    amount as null; non-finite numbers are written as null.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class Category { ORPHANED, IDLE, OVERPROVISIONED, COMMITMENT_MISMATCH, SCHEDULE_BLINDNESS, MODERNIZATION };
enum class Cloud { AWS };
enum class Confidence { LOW, MEDIUM, HIGH };  // ordered: LOW < MEDIUM < HIGH
enum class BlastRadiusLevel { LOW, MEDIUM, HIGH };
enum class OwnershipSignal { OWNED, UNOWNED, UNKNOWN };

std::string to_string(Category v);
std::string to_string(Cloud v);
std::string to_string(Confidence v);
std::string to_string(BlastRadiusLevel v);
std::string to_string(OwnershipSignal v);

// Parsers take the value text ("idle", "HIGH"); they throw std::invalid_argument otherwise.
Category parse_category(const std::string& text);
Cloud parse_cloud(const std::string& text);
Confidence parse_confidence(const std::string& text);
BlastRadiusLevel parse_blast_radius(const std::string& text);
OwnershipSignal parse_ownership(const std::string& text);

// Every category in report order.
const std::vector<Category>& all_categories();

// Proposals for one finding; never changed once built.
class Remediation {
 public:
  Remediation(bool safe_to_automate, bool requires_approval, std::optional<std::string> cli_script,
              std::optional<std::string> terraform, std::optional<std::string> openops,
              std::vector<std::string> preconditions, int estimated_effort_minutes,
              std::vector<std::string> rollback_steps, bool reversible, std::string risk_summary);

  bool safe_to_automate() const { return safe_to_automate_; }
  bool requires_approval() const { return requires_approval_; }
  const std::optional<std::string>& cli_script() const { return cli_script_; }
  const std::optional<std::string>& terraform() const { return terraform_; }
  const std::optional<std::string>& openops() const { return openops_; }
  const std::vector<std::string>& preconditions() const { return preconditions_; }
  int estimated_effort_minutes() const { return estimated_effort_minutes_; }
  const std::vector<std::string>& rollback_steps() const { return rollback_steps_; }
  bool reversible() const { return reversible_; }
  const std::string& risk_summary() const { return risk_summary_; }

  // Copies with one field replaced (moved from, for an expiring proposal).
  Remediation with_cli_script(std::optional<std::string> s) const&;
  Remediation with_cli_script(std::optional<std::string> s) &&;
  Remediation with_terraform(std::optional<std::string> s) const&;
  Remediation with_terraform(std::optional<std::string> s) &&;

  OrderedJson to_dict() const;
  bool operator==(const Remediation&) const = default;

 private:
  bool safe_to_automate_;
  bool requires_approval_;
  std::optional<std::string> cli_script_{};
  std::optional<std::string> terraform_{};
  std::optional<std::string> openops_{};
  std::vector<std::string> preconditions_;
  int estimated_effort_minutes_;
  std::vector<std::string> rollback_steps_;
  bool reversible_;
  std::string risk_summary_;
};

std::string new_uuid4();
// isoformat() of the current UTC time.
std::string default_scanned_at();

// One waste item. Build it with designated initializers in field order;
// fields left out take the defaults below.
struct Finding {
  std::string finding_id = new_uuid4();
  std::string tenant_id{};
  Cloud cloud = Cloud::AWS;
  std::string account_id{};
  std::string region{};
  std::string resource_id{};
  std::string resource_type{};
  std::string rule_id{};
  Category category = Category::IDLE;
  Confidence confidence = Confidence::LOW;
  OrderedJson evidence = OrderedJson::object();
  std::map<std::string, std::string> tags{};
  BlastRadiusLevel impact_scope = BlastRadiusLevel::LOW;
  std::optional<double> estimated_monthly_waste_usd{};
  std::optional<double> adjusted_monthly_waste_usd{};
  std::optional<double> cumulative_waste_usd{};
  OwnershipSignal ownership_signal = OwnershipSignal::UNKNOWN;
  std::string pricing_basis = "actual";
  std::optional<std::string> priority_label{};
  std::optional<double> priority_score{};
  std::optional<std::string> drift_status{};
  std::string scanned_at = default_scanned_at();  // ISO 8601
  std::optional<Remediation> remediation{};

  std::string finding_hash() const;

  // Flat form: every field in the order of the CSV columns, then evidence,
  // tags and remediation. A new map of the caller's.
  OrderedJson to_dict() const;
};

// Quick win: HIGH confidence, LOW impact scope, at least $5 a month of
// adjusted (else estimated) waste and a remediation of at most 30 minutes.
bool is_quick_win(const Finding& f);

// The waste a report shows for a finding: adjusted when set, else estimated, else 0.
double effective_monthly_waste(const Finding& f);

// A finite number as JSON, else null.
OrderedJson json_number(std::optional<double> v);

// A number that defaults to a whole value (a day count, a threshold) as the
// integer it is, else as a real; non-finite values as null.
OrderedJson whole_or_real(double v);

// A dictionary form built member by member where the member names are fixed
// and distinct: room for all of them is made first and each is appended
// without operator[]'s search for the name. (Each growth of an ordered_json
// object copies every member deeply: its pair<const string, json> cannot be
// moved.)
class DictBuilder {
 public:
  explicit DictBuilder(std::size_t members);
  DictBuilder& add(std::string name, OrderedJson value);
  OrderedJson take() { return std::move(dict_); }

 private:
  OrderedJson dict_ = OrderedJson::object();
};

}  // namespace quillmere
