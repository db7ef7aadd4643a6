// Per-rule IAM permission registry.
//
// One table says which IAM actions each detection rule needs, plus the
// actions of every scan and of the optional features. The IAM policy
// generator, the scanner's access-denied hint and the dry-run planner all
// read it. Every rule action is a read; only the feature lists hold writes
// (scan archive objects, Athena query results) and sts:AssumeRole.
//
// Rule declarations are static objects built before main, so the tables are
// reached through accessors with function-local statics. Values never change
// after they are built; callers copy before combining.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmere {

using PermissionList = std::vector<std::string>;
using RulePermissionTable = std::vector<std::pair<std::string, PermissionList>>;

// Rule id -> IAM actions, one entry per detection rule, in table order.
const RulePermissionTable& RULE_PERMISSIONS();

// The rule's entry, or an empty list when the table has none.
PermissionList permissions_for(const std::string& rule_id);
// The rule's entry; throws std::out_of_range when the table has none.
const PermissionList& permissions_at(const std::string& rule_id);

inline constexpr const char* COST_EXPLORER_CAVEAT =
    "Cost Explorer API calls cost $0.01 per request. Quillmere commitment mismatch rules "
    "(AWS-SP-001, AWS-RI-001, AWS-SP-002) make 3-5 CE calls per scan. Estimated cost: "
    "$0.03-$0.05 per scan.";

// Needed by every scan: the account id and the enabled regions.
const PermissionList& COMMON_PERMISSIONS();
// Organization scans: list accounts, assume the member role.
const PermissionList& ORG_PERMISSIONS();
// AWS Price List look-ups.
const PermissionList& PRICING_PERMISSIONS();
// Cost and Usage Report queries through Athena, Glue and the S3 buckets behind them.
const PermissionList& CUR_PERMISSIONS();
// The per-tenant scan archive (its own statement, limited to the archive bucket).
const PermissionList& SCAN_ARCHIVE_PERMISSIONS();
// Cost Optimization Hub and Compute Optimizer imports.
const PermissionList& INGESTION_PERMISSIONS();
// The empty-region pre-check.
const PermissionList& TAGGING_PERMISSIONS();
// The Bedrock checks: the union of the AWS-BEDROCK-00x entries.
const PermissionList& BEDROCK_PERMISSIONS();

}  // namespace quillmere
