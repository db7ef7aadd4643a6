// What the orphaned EC2 storage rules (volumes, snapshots, images) share:
// the snapshot storage price with its built-in fallback. Each rule module
// keeps its own price loader and logger and hands them in.
#pragma once

#include <string>

namespace spdlog {
class logger;
}

namespace quillmere {

class SnapshotLoader;

// USD per GB-month of EBS snapshot storage when the price snapshot has none.
inline constexpr double EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK = 0.05;

// The snapshot's "ebs_snapshot" price for the region (0 included), else the
// fallback with a WARNING on `log`; a look-up that threw is logged at DEBUG
// first. Never throws for a pricing problem.
double ebs_snapshot_price_per_gb(const std::string& region, const SnapshotLoader& loader, spdlog::logger& log);

}  // namespace quillmere
