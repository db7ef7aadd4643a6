// Writes actual costs from the Cost and Usage Report into findings.
//
// Every finding whose resource id the CUR holds gets four evidence keys
// (cur_blended_monthly, cur_amortized_monthly, cur_pricing_term,
// cur_usage_type). Only where a finding's waste is the resource's whole cost
// (categories idle and orphaned) is the waste replaced by the amortised CUR
// cost, with pricing basis "cur-amortized"; a rightsizing, modernisation or
// commitment finding wastes only part of what the resource costs, so it keeps
// its own estimate.
#pragma once

#include <vector>

#include "quillmere/model/schemas.hpp"
#include "quillmere/pricing/cur/cur_query.hpp"

namespace quillmere {

// Changes the findings in place and returns them. Both queries run before
// the first finding is changed, so an error leaves every finding as it was.
std::vector<Finding>& enrich_findings_with_cur(std::vector<Finding>& findings, AthenaClient& cur_query,
                                               int lookback_days = 30);

}  // namespace quillmere
