#include <gtest/gtest.h>

#include <stdexcept>

#include "quillmere/exemptions/tags.hpp"

using namespace quillmere;
using nlohmann::json;

TEST(TagsFromAws, ReadsEveryReplyForm) {
  struct Case {
    const char* name;
    json in;
    TagMap want;
  } cases[] = {
      {"EC2 form, later duplicate wins", json::parse(R"([{"Key":"a","Value":"1"},{"Key":"b","Value":""},
                                                         {"Key":"a","Value":"2"}])"),
       {{"a", "2"}, {"b", ""}}},
      {"lower-case form", json::parse(R"([{"key":"Owner","value":"me"}])"), {{"Owner", "me"}}},
      {"plain map", json::parse(R"({"team":"x","env":"prod"})"), {{"team", "x"}, {"env", "prod"}}},
      {"absent", json(), {}},
      {"empty list", json::array(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_from_aws(c.in), c.want) << c.name;
}

TEST(TagsFromAws, MalformedEntries) {
  const json missing_value = json::parse(R"([{"Key":"a"}])");
  const json missing_key = json::parse(R"([{"Value":"v"}])");
  EXPECT_THROW(tags_from_aws(missing_value), std::invalid_argument);
  EXPECT_THROW(tags_from_aws(missing_key), std::invalid_argument);
  EXPECT_THROW(tags_from_aws(json("text")), std::invalid_argument);
  EXPECT_THROW(tags_from_aws(json::parse(R"([{"Key":"a","Value":3}])")), std::invalid_argument);
  EXPECT_THROW(tags_from_aws(json::parse(R"(["a"])")), std::invalid_argument);

  EXPECT_EQ(tags_from_aws(missing_value, MissingTagField::AS_EMPTY), (TagMap{{"a", ""}}));
  EXPECT_EQ(tags_from_aws(missing_key, MissingTagField::AS_EMPTY), (TagMap{{"", "v"}}));
}

TEST(Ownership, KeySetsAndTests) {
  struct Case {
    const char* name;
    TagMap tags;
    OwnershipSignal presence;   // determine_ownership with the defaults
    OwnershipSignal non_blank;  // determine_ownership_non_blank
  } cases[] = {
      {"no tags", {}, OwnershipSignal::UNOWNED, OwnershipSignal::UNOWNED},
      {"empty owner value counts as present", {{"owner", ""}}, OwnershipSignal::OWNED, OwnershipSignal::UNOWNED},
      {"blank owner value", {{"Owner", " \t\xc2\xa0"}}, OwnershipSignal::OWNED, OwnershipSignal::UNOWNED},
      {"team with a value", {{"Team", "core"}}, OwnershipSignal::OWNED, OwnershipSignal::OWNED},
      {"letter case differs", {{"OWNER", "me"}}, OwnershipSignal::UNOWNED, OwnershipSignal::UNOWNED},
      {"longer key", {{"team-name", "x"}, {"owner ", "y"}}, OwnershipSignal::UNOWNED, OwnershipSignal::UNOWNED},
      {"creator keys only in the wider set", {{"created-by", "ci"}}, OwnershipSignal::UNOWNED,
       OwnershipSignal::OWNED},
      {"one blank, one filled", {{"Owner", "  "}, {"CreatedBy", "me"}}, OwnershipSignal::OWNED,
       OwnershipSignal::OWNED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(determine_ownership(c.tags), c.presence) << c.name;
    EXPECT_EQ(determine_ownership_non_blank(c.tags), c.non_blank) << c.name;
  }
}

TEST(Ownership, RulesChooseTheirOwnKeysAndTest) {
  const TagMap cost_centre{{"cost-centre", ""}};
  EXPECT_EQ(determine_ownership(cost_centre), OwnershipSignal::UNOWNED);
  EXPECT_EQ(determine_ownership(cost_centre, {"Owner", "owner", "Team", "team", "CostCentre", "cost-centre"}),
            OwnershipSignal::OWNED);

  const std::vector<std::string> cache_keys{"Owner", "owner", "team"};
  EXPECT_FALSE(has_owner_tag({{"Owner", ""}, {"Team", "x"}}, cache_keys, OwnerTagTest::NON_EMPTY_VALUE));
  EXPECT_TRUE(has_owner_tag({{"Owner", ""}, {"team", "x"}}, cache_keys, OwnerTagTest::NON_EMPTY_VALUE));
  EXPECT_TRUE(has_owner_tag({{"team", " "}}, cache_keys, OwnerTagTest::NON_EMPTY_VALUE));
  EXPECT_FALSE(has_owner_tag({{"team", " "}}, cache_keys, OwnerTagTest::NON_BLANK_VALUE));
}

TEST(TagText, StripAndLower) {
  EXPECT_EQ(strip_whitespace(" \t\n x y \r\v\f"), "x y");
  EXPECT_EQ(strip_whitespace("\xe2\x80\x83yes\xe2\x80\xa8\xc2\x85"), "yes");  // em space, line sep, NEL
  EXPECT_EQ(strip_whitespace("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");       // zero-width space is not white space
  EXPECT_EQ(strip_whitespace("   "), "");
  EXPECT_EQ(strip_whitespace(""), "");

  EXPECT_EQ(lower_case("BackUp-YES"), "backup-yes");
  EXPECT_EQ(lower_case("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");               // ÉTÉ -> été
  EXPECT_EQ(lower_case("\xce\xa3\xd0\x96"), "\xcf\x83\xd0\xb6");                  // Σ Ж -> σ ж
  EXPECT_EQ(lower_case("\xc4\xb0"), "i\xcc\x87");                                 // İ -> i + combining dot
  EXPECT_EQ(lower_case("\xe2\x84\xaa"), "k");                                     // KELVIN SIGN
  EXPECT_EQ(lower_case("A\xff" "B"), "a\xff" "b");                                // invalid byte passes through
  EXPECT_EQ(lower_case("@AZ[`az{ 09"), "@az[`az{ 09");                           // ASCII: only A-Z change
  EXPECT_EQ(lower_case(""), "");
}
