#include "quillmere/output/coverage.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "quillmere/model/schemas.hpp"
#include "quillmere/output/category_label.hpp"

namespace quillmere {

namespace {

const std::map<std::string, std::string>& category_labels() {
  static const std::map<std::string, std::string> labels = {
      {"orphaned", "Orphaned Resources"},
      {"idle", "Idle Resources"},
      {"overprovisioned", "Overprovisioned Resources"},
      {"commitment_mismatch", "Commitment Mismatches"},
      {"schedule_blindness", "Schedule Optimization"},
      {"modernization", "Modernization Opportunities"},
  };
  return labels;
}

const std::map<std::string, std::string>& rule_descriptions() {
  static const std::map<std::string, std::string> descriptions = {
    {"AWS-EBS-001", "Detects EBS volumes not attached to any EC2 instance (orphaned storage costs)."},
    {"AWS-EIP-001", "Detects Elastic IPs not associated with any running resource (idle allocation charges)."},
    {"AWS-SG-001", "Detects security groups with no attached network interfaces (orphaned configuration)."},
    {"AWS-AMI-001", "Detects AMIs with no running instances using them (orphaned image storage costs)."},
    {"AWS-SNAP-001", "Detects EBS snapshots whose source volume no longer exists (orphaned backup costs)."},
    {"AWS-S3-001", "Detects empty S3 buckets with no lifecycle policy (orphaned bucket charges)."},
    {"AWS-ECR-001", "Detects ECR repositories without lifecycle policies, causing unbounded image storage costs."},
    {"AWS-EC2-001", "Detects EC2 instances stopped for more than 7 days (idle compute with EBS storage costs)."},
    {"AWS-ELB-001", "Detects load balancers with zero healthy targets and no recent traffic (idle networking costs)."},
    {"AWS-CWL-001", "Detects CloudWatch Log Groups with no recent log events in 30+ days (idle storage costs)."},
    {"AWS-NGW-001", "Detects NAT Gateways with negligible outbound traffic over 14 days (idle networking costs)."},
    {"AWS-EC2-002", "Detects EC2 instances with consistently low CPU utilization (overprovisioned compute)."},
    {"AWS-EBS-002", "Detects EBS volumes with low IOPS utilization on provisioned-IOPS types (overprovisioned storage)."},
    {"AWS-RDS-001", "Detects RDS instances with low CPU and connection counts (overprovisioned database)."},
    {"AWS-S3-002", "Detects large S3 buckets without lifecycle policies or Intelligent-Tiering (storage class optimization)."},
    {"AWS-RI-001", "Detects Reserved Instances with utilization below 80% (underutilized commitment)."},
    {"AWS-RI-002", "Detects active Reserved Instances approaching expiration within a configurable warning window."},
    {"AWS-SP-001", "Detects Savings Plans with utilization below 80% (underutilized commitment)."},
    {"AWS-SP-002", "Detects eligible spend not covered by Savings Plans (commitment coverage gap)."},
    {"AWS-EC2-003", "Detects EC2 instances idle outside business hours that could use start/stop schedules."},
    {"AWS-EC2-004", "Detects running EC2 instances on older-generation families and recommends current-gen equivalents."},
    {"AWS-S3-003", "Detects S3 buckets with stale incomplete multipart uploads consuming storage (orphaned upload fragments)."},
    {"AWS-S3-004", "Detects S3 buckets with versioning enabled but no lifecycle rule to expire noncurrent versions (unbounded version accumulation)."},
    {"AWS-S3-005", "Detects non-empty S3 buckets with zero access requests for 30+ days (idle storage costs)."},
    {"AWS-EBS-003", "Detects io1 EBS volumes that can be migrated to io2 for better durability at the same price."},
    {"AWS-CWL-002", "Detects active CloudWatch Log Groups with no retention policy (unbounded storage growth)."},
    {"AWS-RDS-002", "Detects RDS instances on older-generation classes (db.t2, db.m3/m4, db.r3/r4) with current-gen equivalents."},
    {"AWS-CT-001", "Detects accounts with multiple CloudTrail trails that may be redundant (extra management event charges)."},
    {"AWS-RDS-003", "Detects RDS instances on engine versions incurring AWS Extended Support fees (MySQL 5.7, PostgreSQL 11)."},
    {"AWS-EC2-005", "Detects x86 EC2 instances where a Graviton (ARM64) equivalent exists for 20-40% better price-performance."},
    {"AWS-LAMBDA-001", "Detects Lambda functions not invoked in 30+ days (idle compute, potential provisioned concurrency waste)."},
    {"AWS-LAMBDA-003", "Detects Lambda functions using x86_64 where ARM64/Graviton is available for ~20% cost savings."},
    {"AWS-SECRETS-001", "Detects Secrets Manager secrets not accessed in 90+ days (orphaned credential costs)."},
    {"AWS-DDB-001", "Detects DynamoDB tables with no read/write activity in 30+ days (idle data store costs)."},
    {"AWS-DDB-002", "Detects provisioned-mode DynamoDB tables without autoscaling (overprovisioned capacity waste)."},
    {"AWS-ECS-001", "Detects Fargate ECS services without application autoscaling (overprovisioned compute capacity)."},
    {"AWS-ECS-002", "Detects ECS task definitions using x86_64 where ARM64/Graviton is available for ~20% cost savings."},
    {"AWS-ELASTICACHE-001", "Detects on-demand ElastiCache clusters running 90+ days without reserved node coverage."},
    {"AWS-RS-001", "Detects Redshift clusters without pause/resume schedules running during off-hours (schedule-blind compute)."},
    {"AWS-RS-002", "Detects idle Redshift clusters with consistently low CPU and connection counts over 14 days."},
    {"AWS-SM-001", "Detects InService SageMaker notebook instances with sustained low CPU utilization over 7 days (idle ML compute)."},
    {"AWS-SM-002", "Detects InService SageMaker inference endpoints with zero invocations over 7 days (idle ML serving costs)."},
    {"AWS-SM-003", "Detects SageMaker Studio apps (Jupyter/KernelGateway) running longer than 24 hours (forgotten sessions)."},
    {"AWS-SM-004", "Detects recent SageMaker training jobs that ran without Managed Spot Training (~70% compute savings opportunity)."},
    {"AWS-BEDROCK-001", "Detects Bedrock Provisioned Throughput reservations with p95 utilisation below 80% over 14 days (under-utilised commitment)."},
    {"AWS-BEDROCK-002", "Detects Bedrock Provisioned Throughput locked to a superseded model version when a newer version is available in the region (advisory)."},
    {"AWS-BEDROCK-003", "Detects Bedrock custom/imported models with zero or minimal invocations over 30 days (orphaned hygiene with small storage tail)."},
    {"AWS-BEDROCK-004", "Detects Bedrock on-demand invocations concentrated in a narrow time window — candidate for Batch Inference at up to 50% savings (advisory)."},
    {"AWS-BEDROCK-005", "Detects heavy concentration of Bedrock spend on top-tier models (Opus, Nova Pro, Llama 70B, Mistral Large) as a consultant conversation starter (advisory, no $ estimate)."},
  };
  return descriptions;
}

constexpr int kUnknownCategoryPosition = 99;

// Report order (all_categories()), then any other value.
int category_position(const std::string& value) {
  const auto& order = all_categories();
  const auto it = std::find_if(order.begin(), order.end(), [&](Category c) { return to_string(c) == value; });
  return it == order.end() ? kUnknownCategoryPosition : static_cast<int>(it - order.begin());
}

}  // namespace

nlohmann::ordered_json CoverageRow::to_dict() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["rule_id"] = rule_id;
  d["category"] = category;
  d["category_label"] = category_label;
  d["resource_type"] = resource_type;
  d["description"] = description;
  return d;
}

std::string coverage_category_label(const std::string& category_value) {
  const auto& labels = category_labels();
  const auto it = labels.find(category_value);
  return it != labels.end() ? it->second : fallback_category_label(category_value);
}

const std::string& coverage_rule_description(const std::string& rule_id) {
  static const std::string none;
  const auto& descriptions = rule_descriptions();
  const auto it = descriptions.find(rule_id);
  return it != descriptions.end() ? it->second : none;
}

std::vector<CoverageRow> build_coverage_rows(const std::vector<RuleClass>& classes) {
  std::vector<CoverageRow> rows;
  rows.reserve(classes.size());
  for (const auto& rc : classes) {
    const RuleDeclaration& d = *rc.declaration;
    const std::string category = to_string(d.category);
    rows.push_back(CoverageRow{d.rule_id, category, coverage_category_label(category), d.resource_type,
                               coverage_rule_description(d.rule_id)});
  }
  // Rule ids compare byte by byte, so "AWS-EC2-004" precedes "AWS-ECS-002".
  std::stable_sort(rows.begin(), rows.end(), [](const CoverageRow& a, const CoverageRow& b) {
    const int pa = category_position(a.category), pb = category_position(b.category);
    if (pa != pb) return pa < pb;
    return a.rule_id < b.rule_id;
  });
  return rows;
}

std::vector<CoverageRow> get_rule_coverage_data() {
  ensure_rules_registered();
  return build_coverage_rows(registry::get_all());
}

}  // namespace quillmere
