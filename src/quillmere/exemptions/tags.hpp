// Tags as the rules read them: AWS tag lists turned into a key -> value map,
// the owner-tag tests behind a finding's ownership signal, and the Unicode
// case folding and white-space stripping that tag tests need.
//
// Rules differ in which keys count as owner tags and in whether the key
// alone counts or its value must hold something; both are parameters here
// so that every rule's choice stays visible at its call site.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmere/model/schemas.hpp"

namespace quillmere {

using TagMap = std::map<std::string, std::string>;

enum class MissingTagField {
  REJECT,    // an entry without its key or value is a malformed reply: std::invalid_argument
  AS_EMPTY,  // a missing (or null) key or value reads as ""
};

// Accepts the forms AWS replies carry: [{"Key": k, "Value": v}, ...] (EC2,
// RDS, ELBv2, ...), [{"key": k, "value": v}, ...] (ECS, SageMaker lower-case
// forms), and a plain {"k": "v"} object (Lambda). Entries apply in list
// order, so a repeated key keeps its last value. Null or absent gives an
// empty map; any other shape, or a non-text key or value, throws
// std::invalid_argument.
TagMap tags_from_aws(const nlohmann::json& tag_list, MissingTagField missing = MissingTagField::REJECT);

enum class OwnerTagTest {
  KEY_PRESENT,      // the key alone counts, an empty value included
  NON_EMPTY_VALUE,  // the value must not be ""
  NON_BLANK_VALUE,  // the value must hold something besides white space
};

// "Owner", "owner", "Team", "team": exact, case-sensitive.
const std::vector<std::string>& owner_tag_keys();
// The four above plus "CreatedBy" and "created-by".
const std::vector<std::string>& owner_or_creator_tag_keys();

bool has_owner_tag(const TagMap& tags, const std::vector<std::string>& keys = owner_tag_keys(),
                   OwnerTagTest test = OwnerTagTest::KEY_PRESENT);

// OWNED when has_owner_tag holds, else UNOWNED; never UNKNOWN (an empty map,
// e.g. after a failed tag read, is UNOWNED).
OwnershipSignal determine_ownership(const TagMap& tags, const std::vector<std::string>& keys = owner_tag_keys(),
                                    OwnerTagTest test = OwnerTagTest::KEY_PRESENT);

// The stricter form several rules use: one of owner_or_creator_tag_keys()
// with a non-blank value.
OwnershipSignal determine_ownership_non_blank(const TagMap& tags);

// Text helpers on UTF-8. strip_whitespace removes leading and trailing
// Unicode white space (the characters Python's str.strip() removes);
// lower_case applies Unicode lower-casing per code point through the C.UTF-8
// locale's tables (U+0130 gets its full two-code-point mapping), with an
// ASCII, Latin-1, Greek and Cyrillic table when that locale is missing.
// Context-dependent mappings (final sigma) are not applied. Bytes that are
// not valid UTF-8 pass through unchanged.
std::string strip_whitespace(std::string_view text);
std::string lower_case(std::string_view text);

}  // namespace quillmere
