#include "quillmere/rules/rule_support.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/services/snapshot.hpp"

namespace quillmere {

Finding with_run_identity(const BaseRule& rule, const std::string& tenant_id, const std::string& account_id,
                          TimePoint scan_time, Finding finding) {
  finding.tenant_id = tenant_id;
  finding.account_id = account_id;
  finding.resource_type = rule.resource_type();
  finding.rule_id = rule.rule_id();
  finding.category = rule.category();
  finding.scanned_at = isoformat(scan_time);
  return finding;
}

bool exempt_or_parked(const ExemptionChecker* exemptions, const TagMap& tags, TimePoint scan_time) {
  if (!exemptions) return false;
  return exemptions->is_exempt(tags, scan_time) || exemptions->is_parked(tags);
}

void flag_expired_exemption(OrderedJson& evidence, const ExemptionChecker* exemptions, const TagMap& tags,
                            TimePoint scan_time) {
  if (exemptions && exemptions->is_expired_exemption(tags, scan_time)) evidence["exempt_expired"] = true;
}

std::optional<double> discounted_waste(const CostEstimator* pricing, std::optional<double> monthly_waste) {
  if (!pricing || !monthly_waste) return std::nullopt;
  return pricing->apply_discount(*monthly_waste);
}

std::optional<double> snapshot_price(const SnapshotLoader& snapshot, const std::string& key, const std::string& region,
                                     const std::optional<std::string>& variant, spdlog::logger& log,
                                     const char* what) {
  try {
    return snapshot.get_price(key, region, variant);
  } catch (const std::exception& e) {
    log.debug("Failed to load pricing snapshot for {} lookup: {}", what, e.what());
    return std::nullopt;
  }
}

std::string required_text(const nlohmann::json& record, const char* key, const char* what) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) {
    throw std::runtime_error(std::string(what) + " entry has no text \"" + key + "\": " + record.dump());
  }
  return it->get<std::string>();
}

}  // namespace quillmere
