// The AWS accounts a report says a scan covers. The account summaries are
// the record of what was scanned, so they win, repeats and all; a
// single-account scan without summaries falls back to the distinct ids of
// its findings, in order of first occurrence. Empty ids are skipped.
#pragma once

#include <string>
#include <vector>

#include "quillmere/model/manifest.hpp"

namespace quillmere {

std::vector<std::string> scan_account_ids(const ScanEnvelope& envelope);

}  // namespace quillmere
