#include "quillmere/rules/idle/idle_ec2_instance.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

// Member names as views: a search then compares lengths, not strlen per node.
using namespace std::string_view_literals;

const RuleDeclaration IdleEC2Instance::kDeclaration{
    .rule_id = "AWS-EC2-001",
    .resource_type = "ec2:instance",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-EC2-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of stopped instances"),
                  ApiCallDescriptor("ec2", "describe_volumes", "per_resource", 1,
                                    "Fetch volume type/size per stopped instance")},
    .thresholds = {{"idle_days", 7}},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_ec2_instance"); }

constexpr double kDefaultVolGb = 20;
constexpr double kEbsGp2PerGb = 0.10;
constexpr const char* kImpactReason = "Stopped instance; EBS volumes persist independently";
// Built once, not per volume priced.
const std::string kVolumePriceKind = "ec2_volume";
const std::string kFallbackVolumeType = "gp2";

// The text member `key` by reference, `fallback` when absent: what
// json::value() reads, without copying the text. Anything else fails as
// value() fails on it.
const std::string& text_member(const nlohmann::json& record, const char* key, const std::string& fallback) {
  if (!record.is_object()) (void)record.value(key, fallback);
  const auto it = record.find(std::string_view(key));
  if (it == record.end()) return fallback;
  if (!it->is_string()) (void)it->get<std::string>();
  return it->get_ref<const std::string&>();
}

std::optional<TimePoint> stop_time_of(const nlohmann::json& instance) {
  static const std::string kNoReason;
  if (auto t = parse_ec2_stop_reason(text_member(instance, "StateTransitionReason", kNoReason))) return t;
  const auto launch = instance.find("LaunchTime"sv);
  if (launch == instance.end() || launch->is_null()) return std::nullopt;
  const std::string text = launch->is_string() ? launch->get<std::string>() : launch->dump();
  if (text.empty()) return std::nullopt;
  auto t = parse_timestamp(text);
  if (!t) throw std::runtime_error("LaunchTime is not an ISO 8601 time: '" + text + "'");
  return t;
}

}  // namespace

std::optional<TimePoint> parse_ec2_stop_reason(const std::string& reason) {
  // "(YYYY-MM-DD HH:MM:SS GMT)", read by hand: the text comes from the reply,
  // and std::regex recurses once per character of a long run of blanks.
  const auto number = [&](size_t& i, int width, int& out) {
    out = 0;
    for (int k = 0; k < width; ++k, ++i) {
      if (i >= reason.size() || reason[i] < '0' || reason[i] > '9') return false;
      out = out * 10 + (reason[i] - '0');
    }
    return true;
  };
  const auto mark = [&](size_t& i, char c) { return i < reason.size() && reason[i++] == c; };
  // White space as isspace() has it in the C locale, which the process keeps.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto blanks = [&](size_t& i) {
    const size_t from = i;
    while (i < reason.size() && blank(reason[i])) ++i;
    return i > from;
  };
  for (size_t open = reason.find('('); open != std::string::npos; open = reason.find('(', open + 1)) {
    size_t i = open + 1;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!number(i, 4, y) || !mark(i, '-') || !number(i, 2, mo) || !mark(i, '-') || !number(i, 2, d) ||
        !blanks(i) || !number(i, 2, h) || !mark(i, ':') || !number(i, 2, mi) || !mark(i, ':') ||
        !number(i, 2, sec) || !blanks(i) || reason.compare(i, 4, "GMT)") != 0) {
      continue;
    }
    try {
      return make_utc(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                      static_cast<unsigned>(mi), static_cast<unsigned>(sec));
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// A stopped instance as read and priced during the listing. Its finding is
// built after the listing: between two calls every line of the finding's
// construction ran with cold caches, in one loop afterwards it does not.
// Everything that reads the reply (and may throw on a malformed one) stays
// in the listing, at its place in the sequence of calls.
struct StoppedInstance {
  std::string instance_id;
  TagMap tags;
  std::string instance_type;
  std::optional<TimePoint> stopped_since;
  double days_stopped = 0;
  size_t attached_volumes = 0;
  bool untagged_owner = false;
  bool used_real_volumes = false;
  double total_volume_gb = 0;
  std::vector<std::string> volume_types;  // distinct, in first-seen order
  std::optional<double> monthly_waste, adjusted_waste, cumulative_waste;
};

Finding finding_of(const RuleRun& run, double idle_days, StoppedInstance&& s) {
  std::vector<ConfidenceSignal> signals;
  signals.reserve(2);
  signals.push_back({"days_stopped", s.days_stopped, 0.6, std::min(s.days_stopped / (idle_days * 2), 1.0)});
  if (s.untagged_owner) {
    signals.push_back({"untagged_owner", true, 0.4, 1.0});
  } else {
    signals.push_back({"has_owner", false, 0.4, 0.3});
  }

  OrderedJson evidence = evidence_object(12);
  evidence["instance_type"] = std::move(s.instance_type);
  evidence["state"] = "stopped";
  evidence["days_stopped"] = py_round(s.days_stopped, 1);
  evidence["stopped_since"] = s.stopped_since ? OrderedJson(isoformat(*s.stopped_since)) : OrderedJson(nullptr);
  evidence["attached_volumes"] = s.attached_volumes;
  if (s.used_real_volumes) {
    evidence["total_volume_gb"] = whole_or_real(s.total_volume_gb);
    evidence["volume_types"] = std::move(s.volume_types);
  } else {
    evidence["total_volume_gb"] = nullptr;
    evidence["volume_types"] = nullptr;
  }
  evidence["lookback_days"] = whole_or_real(idle_days * 2);
  evidence["idle_days_threshold"] = whole_or_real(idle_days);
  evidence["impact_scope_reason"] = kImpactReason;
  evidence["cost_estimate_quality"] = s.used_real_volumes ? "approximate" : "rough";
  run.flag_expired_exemption(evidence, s.tags);

  return run.finding(Finding{.resource_id = std::move(s.instance_id),
                             .confidence = run.confidence(signals),
                             .evidence = std::move(evidence),
                             .tags = std::move(s.tags),
                             .impact_scope = BlastRadiusLevel::LOW,
                             .estimated_monthly_waste_usd = s.monthly_waste,
                             .adjusted_monthly_waste_usd = s.adjusted_waste,
                             .cumulative_waste_usd = s.cumulative_waste,
                             .ownership_signal = s.untagged_owner ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED});
}

}  // namespace

std::vector<Finding> IdleEC2Instance::scan(aws::Session& session, const std::string& region,
                                           const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const CostEstimator* pricing = run.pricing();
  const double idle_days = run.threshold("idle_days");
  auto ec2 = run.client("ec2");

  std::vector<StoppedInstance> stopped;
  const nlohmann::json filters = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"stopped"}}}}}};
  ec2->paginate_each("DescribeInstances", filters, [&](const nlohmann::json& page) {
    const nlohmann::json& reservations = list_member(page, "Reservations");
    stopped.reserve(stopped.size() + reservations.size());  // at least one instance each
    for (const auto& reservation : reservations) {
      for (const auto& instance : list_member(reservation, "Instances")) {
        StoppedInstance s;
        s.instance_id = instance.at("InstanceId"sv).get<std::string>();
        s.tags = tags_from_aws(list_member(instance, "Tags"));
        if (run.exempt_or_parked(s.tags)) continue;

        s.stopped_since = stop_time_of(instance);
        if (s.stopped_since) {
          s.days_stopped =
              std::chrono::duration<double>(run.scan_time() - *s.stopped_since).count() / SECONDS_PER_DAY;
        }
        if (s.days_stopped < idle_days) continue;
        s.untagged_owner = !has_owner_tag(s.tags, owner_tag_keys());

        // Waste: the EBS volumes that keep billing while the instance is
        // stopped. Without their sizes the price is the marked "rough"
        // estimate of 20 GB gp2 each, and the failed read is recorded.
        const nlohmann::json& bdms = list_member(instance, "BlockDeviceMappings");
        s.attached_volumes = bdms.size();
        // The ids go straight into the request, which is all they are for.
        nlohmann::json volumes_request = {{"VolumeIds", nlohmann::json::array()}};
        nlohmann::json& vol_ids = volumes_request.front();
        for (const auto& bdm : bdms) {
          const auto ebs = bdm.find("Ebs"sv);
          if (ebs == bdm.end()) continue;
          std::string id = ebs->value("VolumeId"sv, "");
          if (!id.empty()) vol_ids.push_back(std::move(id));
        }
        // The volumes are read in place in the reply, kept to the instance's end.
        static const nlohmann::json kNoVolumes = nlohmann::json::array();
        nlohmann::json reply;
        const nlohmann::json* volumes = &kNoVolumes;
        if (!vol_ids.empty()) {
          try {
            reply = ec2->call("DescribeVolumes", volumes_request);
            if (auto it = reply.find("Volumes"sv); it != reply.end()) volumes = &*it;
          } catch (const std::exception& e) {
            logger()->debug("describe_volumes failed for {}; using fallback", s.instance_id);
            run.record_failed_read(s.instance_id, "DescribeVolumes", e, "priced at the rough 20 GB gp2 per volume");
          }
        }
        const nlohmann::json& vol_details = *volumes;
        s.used_real_volumes = !vol_details.empty();
        if (pricing) {
          double total = 0.0;
          auto add = [&](const std::string& type, double gb) {
            const auto cost = pricing->estimate_monthly_waste(kVolumePriceKind, region, type, gb);
            if (cost && *cost != 0.0) total += *cost;
          };
          if (s.used_real_volumes) {
            for (const auto& v : vol_details) {
              const auto size = v.find("Size"sv);
              add(v.value("VolumeType"sv, "gp2"), size != v.end() ? size->get<double>() : kDefaultVolGb);
            }
          } else {
            for (size_t i = 0; i < vol_ids.size(); ++i) add(kFallbackVolumeType, kDefaultVolGb);
          }
          if (total > 0) {
            s.monthly_waste = py_round(total, 4);
            s.adjusted_waste = run.discounted(s.monthly_waste);
            s.cumulative_waste = run.cumulative_since(s.monthly_waste, s.stopped_since);
          }
        } else if (!bdms.empty()) {
          s.monthly_waste = py_round(static_cast<double>(bdms.size()) * kDefaultVolGb * kEbsGp2PerGb, 2);
        }

        s.instance_type = instance.value("InstanceType"sv, "unknown");
        if (s.used_real_volumes) {
          for (const auto& v : vol_details) {
            const auto size = v.find("Size"sv);
            if (size != v.end() && size->is_number()) s.total_volume_gb += size->get<double>();
            std::string t = v.value("VolumeType"sv, "unknown");
            if (std::find(s.volume_types.begin(), s.volume_types.end(), t) == s.volume_types.end()) {
              s.volume_types.push_back(std::move(t));
            }
          }
        }
        stopped.push_back(std::move(s));
      }
    }
    return true;
  });

  std::vector<Finding> findings;
  findings.reserve(stopped.size());
  for (auto& s : stopped) findings.push_back(finding_of(run, idle_days, std::move(s)));
  return findings;
}

Remediation IdleEC2Instance::generate_remediation(const Finding& finding) const {
  const ShellValue instance(finding.resource_id);
  const ShellValue region(finding.region);
  const auto days = finding.evidence.find("days_stopped");
  const std::string days_text =
      days == finding.evidence.end() ? "?" : days->is_number_float() ? py_float_str(days->get<double>())
                                             : days->is_string()      ? days->get<std::string>()
                                                                      : days->dump();
  // The runbook's message is a double-quoted YAML scalar; the day count is
  // the only value in it that sanitising has not already made safe there.
  std::string days_yaml;
  for (const char c : days_text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      days_yaml += fmt::format("\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      continue;
    }
    if (c == '"' || c == '\\') days_yaml += '\\';
    days_yaml += c;
  }
  const std::string terminate =
      "aws ec2 terminate-instances --instance-ids " + instance.quoted + " --region " + region.quoted;

  std::string script =
      BashProposal::about(rule_id(), instance.safe)
          .require_state("STATE",
                         "aws ec2 describe-instances --instance-ids " + instance.quoted + " --region " +
                             region.quoted + " --query 'Reservations[0].Instances[0].State.Name' --output text",
                         "stopped", "Instance " + instance.safe)
          .confirm("Terminate instance " + instance.safe)
          .text("\n")
          .act(terminate, {&instance, &region})
          .after_act("echo \"Terminated " + instance.safe + "\"", {&instance, &region})
          .str();

  std::string terraform =
      quillmere_comment_line(rule_id(), instance.safe) +
      guarded_removed_block("aws_instance." + terraform_name("idle_" + instance.safe), BlockLayout::COMPACT,
                            {&instance});

  std::string openops =
      "name: " + yaml_scalar("remediate-" + instance.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Idle EC2 " + instance.safe + " stopped " + days_yaml + " days\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      guarded_action_line("      ", yaml_scalar(terminate), {&instance, &region}) + "\n";

  return Remediation(false, true, std::move(script), std::move(terraform), std::move(openops),
                     {"Instance is still in stopped state", "No attached volumes contain irreplaceable data"}, 30,
                     {"Create AMI from instance before termination", "Relaunch instance from AMI backup"}, true,
                     "Application downtime; create AMI before termination");
}

BlastRadiusLevel IdleEC2Instance::assess_impact_scope(aws::Session&, const nlohmann::json&, const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(IdleEC2Instance);

}  // namespace quillmere
