// Reducing values read from AWS to text that is safe inside a bash command
// line, and quoting it there.
//
// sanitize_shell_arg keeps only ASCII letters, digits, "-", "_", ".", ":",
// "/" and the blank, then cuts to 256 characters; nothing read from an
// account survives as a quote, "$", ";", backquote or line feed. Scripts
// still quote every interpolated value (shell_single_quote) so that a blank
// cannot split a word, and use sanitize_changed to notice an identifier that
// lost characters: such an identifier no longer names the same resource, so
// destructive commands on it are written commented out for manual review.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

inline constexpr std::size_t SANITIZED_MAX_LEN = 256;

// Absent or empty gives "". Pure.
std::string sanitize_shell_arg(std::string_view value);
std::string sanitize_shell_arg(const std::string& value);
std::string sanitize_shell_arg(const char* value);  // nullptr gives ""
std::string sanitize_shell_arg(const std::optional<std::string>& value);

// True when sanitize_shell_arg(raw) differs from raw: characters were
// dropped or the text was cut.
bool sanitize_changed(std::string_view raw);

// One bash word holding exactly `text`: 'text', with each ' written as '\''.
// The empty text gives ''.
std::string shell_single_quote(std::string_view text);

}  // namespace quillmere
