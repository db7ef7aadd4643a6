/*
 * Takes the ids from the account summaries as they come; only when these yield none does it walk
 * the findings, where a linear search drops repeats but keeps the order.
 */
#include "quillmere/output/scan_accounts.hpp"

#include <algorithm>

namespace quillmere {

std::vector<std::string> scan_account_ids(const ScanEnvelope& envelope) {
  std::vector<std::string> accounts;
  for (const auto& s : envelope.account_summaries) {
    if (!s.account_id.empty()) accounts.push_back(s.account_id);
  }
  if (!accounts.empty()) return accounts;
  for (const auto& f : envelope.findings) {
    if (!f.account_id.empty() && std::find(accounts.begin(), accounts.end(), f.account_id) == accounts.end()) {
      accounts.push_back(f.account_id);
    }
  }
  return accounts;
}

}  // namespace quillmere
