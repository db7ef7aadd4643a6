// The shared AWS config and credentials files: INI sections of
// "key = value" lines. Keys are lower-cased (as the AWS CLI's parser does);
// section names keep their case. Indented lines under a key with an empty
// value form a nested block ("s3 =\n  addressing_style = path") and are kept
// as "parent.child".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace aws {

using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;

IniFile parse_ini(std::string_view text);

// nullopt when the file does not exist or cannot be read.
std::optional<IniFile> load_ini_file(const std::string& path);

}  // namespace aws

namespace aws {

// The two shared files of the AWS CLI and SDKs: the config file
// (AWS_CONFIG_FILE, default ~/.aws/config; sections "[default]" and
// "[profile NAME]") and the credentials file (AWS_SHARED_CREDENTIALS_FILE,
// default ~/.aws/credentials; sections "[NAME]").
struct SharedConfig {
  IniFile config;
  IniFile credentials;

  // The profile's section in each file, or nullptr.
  const IniSection* config_section(const std::string& profile) const;
  const IniSection* credentials_section(const std::string& profile) const;
  bool has_profile(const std::string& profile) const;
  // Both sections merged; the credentials file wins where both set a key.
  IniSection profile(const std::string& profile) const;
  std::optional<std::string> get(const std::string& profile, const std::string& key) const;
};

// "~" and "~/..." expand to HOME.
std::string expand_home(const std::string& path, const std::function<std::optional<std::string>(const std::string&)>& env);

SharedConfig load_shared_config(const std::function<std::optional<std::string>(const std::string&)>& env);

}  // namespace aws
