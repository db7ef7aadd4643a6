#include "quillmere/remediation/proposal.hpp"

namespace quillmere {

namespace {

bool any_altered(GuardedValues values) {
  for (const ShellValue* v : values) {
    if (v && v->altered) return true;
  }
  return false;
}

}  // namespace

BashProposal BashProposal::about(const std::string& rule_id, const std::string& subject) {
  std::string head;
  head.reserve(1024);  // room for the whole of a usual script
  head.append("#!/bin/bash\n").append(quillmere_comment_line(rule_id, subject)).append("set -euo pipefail\n\n");
  return BashProposal(std::move(head));
}

BashProposal BashProposal::with_banner(const std::string& rule_id, const std::string& resource,
                                       const std::string& waste) {
  return BashProposal("#!/bin/bash\n" + remediation_banner(rule_id, resource) + "# Est. Monthly Waste: $" + waste +
                      "\n#\nset -euo pipefail\n\n");
}

BashProposal& BashProposal::text(const std::string& lines) {
  text_ += lines;
  return *this;
}

BashProposal& BashProposal::require_state(const std::string& var, const std::string& query,
                                          const std::string& expected, const std::string& subject) {
  return text(var + "=$(" + query + ")\n"
              "if [ \"$" + var + "\" != \"" + expected + "\" ]; then\n"
              "  echo \"" + subject + " is $" + var + ", not " + expected + ". Aborting.\"\n"
              "  exit 1\n"
              "fi\n"
              "\n");
}

BashProposal& BashProposal::confirm(const std::string& prompt) { return text(typed_confirmation(prompt)); }

BashProposal& BashProposal::approval(const std::string& notice_lines) { return text(approval_gate(notice_lines)); }

BashProposal& BashProposal::act(const std::string& command, GuardedValues values) {
  text_.append(guarded_command(command, values)).append(1, '\n');
  return *this;
}

BashProposal& BashProposal::after_act(const std::string& line, GuardedValues values) {
  text_.append(guarded_line(line, values)).append(1, '\n');
  return *this;
}

std::string commented_out(const std::string& lines) {
  std::string out;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    const std::size_t stop = end == std::string::npos ? lines.size() : end + 1;
    out += "# " + lines.substr(start, stop - start);
    start = stop;
  }
  return out;
}

std::string guarded_removed_block(const std::string& address, BlockLayout layout, GuardedValues values) {
  const std::string block = terraform_removed_block(address, layout);
  if (!any_altered(values)) return block;
  return std::string(MANUAL_REVIEW_NOTE) + "\n" + commented_out(block);
}

}  // namespace quillmere
