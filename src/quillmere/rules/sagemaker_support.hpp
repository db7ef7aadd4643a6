// What the SageMaker rules share: a resource's tags (every page of
// ListTags), the lookback override in whole days, and how the idle endpoint
// and notebook rules read a resource's tags and finish its finding.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/session.hpp"
#include "quillmere/core/confidence.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/model/schemas.hpp"

namespace spdlog {
class logger;
}

namespace quillmere {

class RuleRun;

// The tags of the resource `arn`, over every page; a failure reaches the caller.
TagMap sagemaker_tags(aws::Client& sagemaker, const std::string& arn);

// A "lookback_days" threshold as the whole number of days it must be: a
// window shorter than a day, or a fraction of a day, cannot be asked of
// CloudWatch as these rules ask it (std::invalid_argument).
int whole_lookback_days(double lookback_days);

// The tags of the resource `name` (`arn`) in a run; none when they could not
// be read (recorded, and logged at DEBUG on `log` as "Failed to fetch tags
// for <kind> <name>") or when they exempt or park it.
std::optional<TagMap> sagemaker_tags_unless_skipped(const RuleRun& run, aws::Client& sagemaker,
                                                    const std::string& kind, const std::string& name,
                                                    const std::string& arn, spdlog::logger& log);

// Owned when the tags carry an owner key, whatever its value.
bool sagemaker_owned(const TagMap& tags);

// The finding of an idle resource: the expired-exemption flag added to
// `evidence`, the confidence of `signals`, the waste and its discounted
// amount, and the ownership of sagemaker_owned.
Finding sagemaker_idle_finding(const RuleRun& run, const std::string& name, const TagMap& tags,
                               const std::vector<ConfidenceSignal>& signals, OrderedJson evidence,
                               BlastRadiusLevel impact_scope, std::optional<double> monthly_waste);

}  // namespace quillmere
