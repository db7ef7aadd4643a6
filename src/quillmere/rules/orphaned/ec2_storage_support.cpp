#include "quillmere/rules/orphaned/ec2_storage_support.hpp"

#include <spdlog/spdlog.h>

#include "quillmere/rules/rule_support.hpp"
#include "quillmere/pricing/snapshot.hpp"

namespace quillmere {

double ebs_snapshot_price_per_gb(const std::string& region, const SnapshotLoader& loader, spdlog::logger& log) {
  if (const auto price = snapshot_price(loader, "ebs_snapshot", region, std::nullopt, log, "EBS snapshot")) {
    return *price;
  }
  log.warn("Using hardcoded fallback price ${:.3f}/GB for EBS snapshot in {}", EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK,
           region);
  return EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK;
}

}  // namespace quillmere
