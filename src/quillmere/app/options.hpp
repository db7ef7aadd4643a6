// Parsing of the scan command's option values.
#pragma once

#include <string>
#include <vector>

#include "quillmere/core/rule_contract.hpp"

namespace quillmere::app {

// "AWS-EC2-001:idle_days=30" -> thresholds["AWS-EC2-001"]["idle_days"] = 30.
// Throws std::invalid_argument with the expected form on a bad value.
void add_threshold(Thresholds& thresholds, const std::string& spec);

// "us-east-1, eu-west-1" -> {"us-east-1", "eu-west-1"}; empty items dropped.
std::vector<std::string> split_list(const std::string& text);

// Throws std::invalid_argument unless the text looks like an AWS region code.
void check_region(const std::string& region);

}  // namespace quillmere::app
