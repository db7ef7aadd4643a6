// Category labels as the reports show them. The category breakdowns of the
// HTML report and the executive narrative share one table of known labels;
// the coverage rows keep a table of their own (they call schedule_blindness
// "Schedule Optimization"). For a value without a label the fallback is the
// value with underscores turned into spaces, in title case ("cost_anomaly"
// becomes "Cost Anomaly", "ec2type" becomes "Ec2Type").
#pragma once

#include <string>

namespace quillmere {

std::string fallback_category_label(const std::string& value);

// The breakdowns' label of a category value ("idle" -> "Idle Resources",
// "schedule_blindness" -> "Schedule-Blind Resources"), or nullptr for a value
// the table does not know.
const std::string* known_report_category_label(const std::string& value);

// The breakdowns' label, else fallback_category_label(value).
std::string report_category_label(const std::string& value);

}  // namespace quillmere
