#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/remediation/script_text.hpp"

using namespace quillmere;

namespace {

std::string run(const std::string& cmd, int* status = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

}  // namespace

TEST(ShellValue, SanitisesQuotesAndNotesAlteration) {
  const ShellValue clean(std::string("vol-0abc"));
  EXPECT_EQ(clean.safe, "vol-0abc");
  EXPECT_EQ(clean.quoted, "'vol-0abc'");
  EXPECT_FALSE(clean.altered);

  const ShellValue dirty(std::string("vol-0abc;rm -rf /"));
  EXPECT_EQ(dirty.safe, "vol-0abcrm -rf /");
  EXPECT_EQ(dirty.quoted, "'vol-0abcrm -rf /'");
  EXPECT_TRUE(dirty.altered);

  const ShellValue absent(std::nullopt);
  EXPECT_EQ(absent.safe, "");
  EXPECT_EQ(absent.quoted, "''");
  EXPECT_FALSE(absent.altered);
}

TEST(GuardedCommand, AlteredIdentifiersCommentOutEveryLine) {
  const ShellValue clean(std::string("vol-1"));
  const ShellValue dirty(std::string("vol-1`id`"));
  const std::string cmd = "aws ec2 delete-volume --volume-id \"$VOLUME_ID\"";
  EXPECT_EQ(guarded_command(cmd, {&clean}), cmd);
  EXPECT_EQ(guarded_command(cmd, {&clean, &dirty}), std::string(MANUAL_REVIEW_NOTE) + "\n# " + cmd);

  // A command continued over lines must not leave its tail runnable.
  const std::string multi = "aws ec2 delete-volume \\\n  --volume-id \"$VOLUME_ID\"";
  const std::string guarded = guarded_command(multi, {&dirty});
  EXPECT_EQ(guarded, std::string(MANUAL_REVIEW_NOTE) + "\n# aws ec2 delete-volume \\\n#   --volume-id \"$VOLUME_ID\"");

  // Run through bash: the guarded text does nothing at all.
  int status = -1;
  const std::string out =
      run("/bin/bash -c " + shell_single_quote("aws() { echo RAN; }\n" + guarded + "\necho done"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "done\n");
}

TEST(GuardedActionLine, RunbookActionCommentedWhenAltered) {
  const ShellValue clean(std::string("nat-1"));
  const ShellValue dirty(std::string("nat-1\nrm"));
  EXPECT_EQ(guarded_action_line("      ", "aws ec2 x", {&clean}), "      action: aws ec2 x");
  EXPECT_EQ(guarded_action_line("      ", "aws ec2 x", {&dirty}),
            std::string("      ") + MANUAL_REVIEW_NOTE + "\n      # action: aws ec2 x");
  EXPECT_EQ(guarded_action_line("  ", "a\nb", {&dirty}),
            std::string("  ") + MANUAL_REVIEW_NOTE + "\n  # action: a\n  # b");
}

TEST(YamlScalar, PlainWhenSafeQuotedOtherwise) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"remediate-nat-0abc", "remediate-nat-0abc"},
      {"aws ec2 delete-nat-gateway --nat-gateway-id 'nat-1'", "aws ec2 delete-nat-gateway --nat-gateway-id 'nat-1'"},
      {"", "\"\""},
      {"a: b", "\"a: b\""},
      {"- x", "\"- x\""},
      {"x #y", "\"x #y\""},
      {"say \"hi\" \\", "say \"hi\" \\"},  // quotes inside a plain scalar are plain
      {"\"hi\" \\", "\"\\\"hi\\\" \\\\\""},
      {"true", "\"true\""},
      {"null", "\"null\""},
      {"FALSE", "\"FALSE\""},
      {"~", "\"~\""},
      {"falsey", "falsey"},
      {"Nope", "Nope"},
      {"123456789012", "\"123456789012\""},
      {"line\nnext: 1", "\"line\\nnext: 1\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"nel\xc2\x85" "ls\xe2\x80\xa8" "ps\xe2\x80\xa9", "\"nel\\Nls\\Lps\\P\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_scalar(c.text), c.want) << c.text;
}

TEST(YamlScalar, QuotedFormAlwaysQuotesAndEscapes) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"avg CPU 1\"x%", "\"avg CPU 1\\\"x%\""},
      {"a\\b\nc", "\"a\\\\b\\nc\""},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_quoted(c.text), c.want) << c.text;
}

// YAML itself must read every scalar back as exactly the text, on one line.
TEST(YamlScalar, ReadsBackAsTheSameTextInARealYamlParser) {
  const std::string py = QM_PYTHON;
  if (run(py + " -c 'import yaml' 2>/dev/null && echo ok") != "ok\n") GTEST_SKIP() << "PyYAML not available";

  const std::vector<std::string> texts = {
      "remediate-x", "a: b", "- x", "x #y", "say \"hi\" \\", "true", "no", "~", "0x1F", "1e3", ".5", "+1",
      "line\nnext: 1", "tab\there", "cr\rlf", "bell\x07", "del\x7f", "nel\xc2\x85" "x", "ls\xe2\x80\xa8" "x",
      "caf\xc3\xa9", " lead", "trail ", "@at", "`tick`", "%pct", "{a}", "[a]", "*star", "&amp", "!bang", "|pipe",
      ">gt", "'single'", "?q"};
  const auto dir = std::filesystem::temp_directory_path() / ("qm_yaml_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "doc.yaml";
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < texts.size(); ++i) out << "k" << i << ": " << yaml_scalar(texts[i]) << "\n";
  }
  const std::string got = run(py + " -c " +
                              shell_single_quote("import json,sys,yaml\n"
                                                 "d=yaml.safe_load(open(sys.argv[1],encoding='utf-8'))\n"
                                                 "print(json.dumps(d))") +
                              " " + file.string());
  std::filesystem::remove_all(dir);
  const auto doc = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << got;
  ASSERT_EQ(doc.size(), texts.size()) << got;  // no scalar broke out into keys of its own
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& v = doc["k" + std::to_string(i)];
    ASSERT_TRUE(v.is_string()) << texts[i] << " read as " << v.dump();
    EXPECT_EQ(v.get<std::string>(), texts[i]);
  }
}

TEST(TerraformName, OnlyIdentifierCharacters) {
  EXPECT_EQ(terraform_name("idle_nat-0abc"), "idle_nat_0abc");
  EXPECT_EQ(terraform_name("0abc"), "_0abc");
  EXPECT_EQ(terraform_name(""), "_");
  EXPECT_EQ(terraform_name("caf\xc3\xa9/x y"), "caf___x_y");
}
