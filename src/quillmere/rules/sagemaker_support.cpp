#include "quillmere/rules/sagemaker_support.hpp"

#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

TagMap sagemaker_tags(aws::Client& sagemaker, const std::string& arn) {
  TagMap tags;
  sagemaker.paginate_each("ListTags", {{"ResourceArn", arn}}, [&](const nlohmann::json& page) {
    for (const auto& [key, value] : tags_from_aws(list_member(page, "Tags"))) tags[key] = value;
    return true;
  });
  return tags;
}

int whole_lookback_days(double lookback_days) {
  // Ten years is far beyond any metric CloudWatch keeps.
  if (!std::isfinite(lookback_days) || lookback_days < 1 || lookback_days > 3650 ||
      lookback_days != std::floor(lookback_days)) {
    throw std::invalid_argument("lookback_days must be a whole number of days from 1 to 3650, not " +
                                py_float_str(lookback_days));
  }
  return static_cast<int>(lookback_days);
}

std::optional<TagMap> sagemaker_tags_unless_skipped(const RuleRun& run, aws::Client& sagemaker,
                                                    const std::string& kind, const std::string& name,
                                                    const std::string& arn, spdlog::logger& log) {
  const auto tags = run.tags(name, "ListTags", [&] { return sagemaker_tags(sagemaker, arn); });
  if (!tags) {
    log.debug("Failed to fetch tags for {} {}", kind, name);
    return std::nullopt;
  }
  if (run.exempt_or_parked(*tags)) return std::nullopt;
  return tags;
}

bool sagemaker_owned(const TagMap& tags) { return has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT); }

Finding sagemaker_idle_finding(const RuleRun& run, const std::string& name, const TagMap& tags,
                               const std::vector<ConfidenceSignal>& signals, OrderedJson evidence,
                               BlastRadiusLevel impact_scope, std::optional<double> monthly_waste) {
  run.flag_expired_exemption(evidence, tags);
  return run.finding(Finding{.resource_id = name,
                             .confidence = run.confidence(signals),
                             .evidence = std::move(evidence),
                             .tags = tags,
                             .impact_scope = impact_scope,
                             .estimated_monthly_waste_usd = monthly_waste,
                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                             .ownership_signal =
                                 sagemaker_owned(tags) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED});
}

}  // namespace quillmere
