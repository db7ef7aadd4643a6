#include "quillmere/model/schemas.hpp"

#include <openssl/rand.h>

#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "aws/sigv4.hpp"
#include "quillmere/util/timeutil.hpp"

namespace quillmere {

namespace {

template <typename E, size_t N>
E parse_enum(const std::string& text, const std::pair<E, const char*> (&table)[N], const char* what) {
  for (const auto& [v, name] : table) {
    if (text == name) return v;
  }
  throw std::invalid_argument(std::string("unknown ") + what + ": '" + text + "'");
}

template <typename E, size_t N>
std::string name_of(E v, const std::pair<E, const char*> (&table)[N]) {
  for (const auto& [e, name] : table) {
    if (e == v) return name;
  }
  return "";
}

const std::pair<Category, const char*> kCategories[] = {
    {Category::ORPHANED, "orphaned"},
    {Category::IDLE, "idle"},
    {Category::OVERPROVISIONED, "overprovisioned"},
    {Category::COMMITMENT_MISMATCH, "commitment_mismatch"},
    {Category::SCHEDULE_BLINDNESS, "schedule_blindness"},
    {Category::MODERNIZATION, "modernization"},
};
const std::pair<Cloud, const char*> kClouds[] = {{Cloud::AWS, "aws"}};
const std::pair<Confidence, const char*> kConfidences[] = {
    {Confidence::HIGH, "HIGH"}, {Confidence::MEDIUM, "MEDIUM"}, {Confidence::LOW, "LOW"}};
const std::pair<BlastRadiusLevel, const char*> kBlast[] = {
    {BlastRadiusLevel::HIGH, "HIGH"}, {BlastRadiusLevel::MEDIUM, "MEDIUM"}, {BlastRadiusLevel::LOW, "LOW"}};
const std::pair<OwnershipSignal, const char*> kOwnership[] = {
    {OwnershipSignal::OWNED, "OWNED"}, {OwnershipSignal::UNOWNED, "UNOWNED"}, {OwnershipSignal::UNKNOWN, "UNKNOWN"}};

}  // namespace

std::string to_string(Category v) { return name_of(v, kCategories); }
std::string to_string(Cloud v) { return name_of(v, kClouds); }
std::string to_string(Confidence v) { return name_of(v, kConfidences); }
std::string to_string(BlastRadiusLevel v) { return name_of(v, kBlast); }
std::string to_string(OwnershipSignal v) { return name_of(v, kOwnership); }

Category parse_category(const std::string& t) { return parse_enum(t, kCategories, "category"); }
Cloud parse_cloud(const std::string& t) { return parse_enum(t, kClouds, "cloud"); }
Confidence parse_confidence(const std::string& t) { return parse_enum(t, kConfidences, "confidence"); }
BlastRadiusLevel parse_blast_radius(const std::string& t) { return parse_enum(t, kBlast, "impact scope"); }
OwnershipSignal parse_ownership(const std::string& t) { return parse_enum(t, kOwnership, "ownership signal"); }

const std::vector<Category>& all_categories() {
  static const std::vector<Category> all = {Category::ORPHANED,           Category::IDLE,
                                            Category::OVERPROVISIONED,    Category::COMMITMENT_MISMATCH,
                                            Category::SCHEDULE_BLINDNESS, Category::MODERNIZATION};
  return all;
}

Remediation::Remediation(bool safe_to_automate, bool requires_approval, std::optional<std::string> cli_script,
                         std::optional<std::string> terraform, std::optional<std::string> openops,
                         std::vector<std::string> preconditions, int estimated_effort_minutes,
                         std::vector<std::string> rollback_steps, bool reversible, std::string risk_summary)
    : safe_to_automate_(safe_to_automate),
      requires_approval_(requires_approval),
      cli_script_(std::move(cli_script)),
      terraform_(std::move(terraform)),
      openops_(std::move(openops)),
      preconditions_(std::move(preconditions)),
      estimated_effort_minutes_(estimated_effort_minutes),
      rollback_steps_(std::move(rollback_steps)),
      reversible_(reversible),
      risk_summary_(std::move(risk_summary)) {}

Remediation Remediation::with_cli_script(std::optional<std::string> s) const& {
  Remediation r = *this;
  r.cli_script_ = std::move(s);
  return r;
}

Remediation Remediation::with_cli_script(std::optional<std::string> s) && {
  cli_script_ = std::move(s);
  return std::move(*this);
}

Remediation Remediation::with_terraform(std::optional<std::string> s) const& {
  Remediation r = *this;
  r.terraform_ = std::move(s);
  return r;
}

Remediation Remediation::with_terraform(std::optional<std::string> s) && {
  terraform_ = std::move(s);
  return std::move(*this);
}

namespace {

OrderedJson text_or_null(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

}  // namespace

OrderedJson Remediation::to_dict() const {
  // One member more than written here: the scan file adds the explanation.
  DictBuilder d(11);
  d.add("safe_to_automate", safe_to_automate_);
  d.add("requires_approval", requires_approval_);
  d.add("cli_script", text_or_null(cli_script_));
  d.add("terraform", text_or_null(terraform_));
  d.add("openops", text_or_null(openops_));
  d.add("preconditions", preconditions_);
  d.add("estimated_effort_minutes", estimated_effort_minutes_);
  d.add("rollback_steps", rollback_steps_);
  d.add("reversible", reversible_);
  d.add("risk_summary", risk_summary_);
  return d.take();
}

namespace {

// Random bytes for ids, drawn from OpenSSL's generator 4 KiB at a time: a
// call per id cost more than building the rest of a finding.
void id_random_bytes(unsigned char* out, std::size_t n) {
  thread_local std::array<unsigned char, 4096> pool;
  thread_local std::size_t used = pool.size();
  if (pool.size() - used < n) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
      throw std::runtime_error("no random bytes for a finding id");
    used = 0;
  }
  std::memcpy(out, pool.data() + used, n);
  used += n;
}

}  // namespace

std::string new_uuid4() {
  unsigned char b[16];
  id_random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 8-4-4-4-12 lower-case hex digits, by hand: snprintf with sixteen
  // arguments cost more than the rest of a finding's construction.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0f];
  }
  return out;
}

std::string default_scanned_at() { return isoformat(utc_now()); }

std::string Finding::finding_hash() const {
  return aws::sigv4::sha256_hex(account_id + "|" + region + "|" + resource_id + "|" + rule_id);
}

OrderedJson json_number(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

OrderedJson whole_or_real(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == std::floor(v) && std::fabs(v) < 9e15) return static_cast<long long>(v);
  return v;
}

DictBuilder::DictBuilder(std::size_t members) { dict_.get_ref<OrderedJson::object_t&>().reserve(members); }

DictBuilder& DictBuilder::add(std::string name, OrderedJson value) {
  auto& members = dict_.get_ref<OrderedJson::object_t&>();
  assert(members.find(name) == members.end());
  members.emplace_back(std::move(name), std::move(value));
  return *this;
}

OrderedJson Finding::to_dict() const {
  DictBuilder t(tags.size());  // a map's keys are distinct
  for (const auto& [k, v] : tags) t.add(k, v);
  // One member more than written here: the NDJSON record adds its type.
  DictBuilder d(25);
  d.add("finding_id", finding_id);
  d.add("tenant_id", tenant_id);
  d.add("cloud", to_string(cloud));
  d.add("account_id", account_id);
  d.add("region", region);
  d.add("resource_id", resource_id);
  d.add("resource_type", resource_type);
  d.add("rule_id", rule_id);
  d.add("category", to_string(category));
  d.add("confidence", to_string(confidence));
  d.add("estimated_monthly_waste_usd", json_number(estimated_monthly_waste_usd));
  d.add("adjusted_monthly_waste_usd", json_number(adjusted_monthly_waste_usd));
  d.add("cumulative_waste_usd", json_number(cumulative_waste_usd));
  d.add("ownership_signal", to_string(ownership_signal));
  d.add("pricing_basis", pricing_basis);
  d.add("impact_scope", to_string(impact_scope));
  d.add("priority_label", text_or_null(priority_label));
  d.add("priority_score", json_number(priority_score));
  d.add("drift_status", text_or_null(drift_status));
  d.add("finding_hash", finding_hash());
  d.add("scanned_at", scanned_at);
  d.add("evidence", evidence);
  d.add("tags", t.take());
  d.add("remediation", remediation ? remediation->to_dict() : OrderedJson(nullptr));
  return d.take();
}

double effective_monthly_waste(const Finding& f) {
  if (f.adjusted_monthly_waste_usd && std::isfinite(*f.adjusted_monthly_waste_usd)) return *f.adjusted_monthly_waste_usd;
  if (f.estimated_monthly_waste_usd && std::isfinite(*f.estimated_monthly_waste_usd)) return *f.estimated_monthly_waste_usd;
  return 0.0;
}

bool is_quick_win(const Finding& f) {
  if (f.confidence != Confidence::HIGH || f.impact_scope != BlastRadiusLevel::LOW) return false;
  if (effective_monthly_waste(f) < 5.0) return false;
  if (!f.remediation) return false;
  return f.remediation->estimated_effort_minutes() <= 30;
}

}  // namespace quillmere
