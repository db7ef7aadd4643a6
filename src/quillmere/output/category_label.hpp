// The label a report shows for a category value it has no label for: the
// value with underscores turned into spaces, in title case ("cost_anomaly"
// becomes "Cost Anomaly", "ec2type" becomes "Ec2Type"). Each report keeps
// its own table of known labels; this is only their shared fallback.
#pragma once

#include <string>

namespace quillmere {

std::string fallback_category_label(const std::string& value);

}  // namespace quillmere
