#include "aws/ini.hpp"

#include <fstream>
#include <sstream>

#include "aws/text.hpp"

namespace aws {

IniFile parse_ini(std::string_view text) {
  IniFile file;
  IniSection* section = nullptr;
  std::string parent;  // key whose nested block we are in
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const std::string line = text::trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']' && !indented) {
      section = &file[text::trim(std::string_view(line).substr(1, line.size() - 2))];
      parent.clear();
      continue;
    }
    if (!section) continue;  // keys before any section mean nothing
    const auto eq = line.find_first_of("=:");
    if (eq == std::string::npos) continue;
    std::string key = text::to_lower(text::trim(std::string_view(line).substr(0, eq)));
    std::string value = text::trim(std::string_view(line).substr(eq + 1));
    if (indented && !parent.empty()) {
      (*section)[parent + "." + key] = value;
      continue;
    }
    (*section)[key] = value;
    parent = value.empty() ? key : std::string();
  }
  return file;
}

std::optional<IniFile> load_ini_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_ini(ss.str());
}

}  // namespace aws

namespace aws {

const IniSection* SharedConfig::config_section(const std::string& name) const {
  auto it = config.find("profile " + name);
  if (it == config.end() && name == "default") it = config.find("default");
  return it == config.end() ? nullptr : &it->second;
}

const IniSection* SharedConfig::credentials_section(const std::string& name) const {
  auto it = credentials.find(name);
  return it == credentials.end() ? nullptr : &it->second;
}

bool SharedConfig::has_profile(const std::string& name) const {
  return config_section(name) != nullptr || credentials_section(name) != nullptr;
}

IniSection SharedConfig::profile(const std::string& name) const {
  IniSection merged;
  if (const auto* c = config_section(name)) merged = *c;
  if (const auto* c = credentials_section(name)) {
    for (const auto& [k, v] : *c) merged[k] = v;
  }
  return merged;
}

std::optional<std::string> SharedConfig::get(const std::string& name, const std::string& key) const {
  if (const auto* c = credentials_section(name)) {
    if (auto it = c->find(key); it != c->end()) return it->second;
  }
  if (const auto* c = config_section(name)) {
    if (auto it = c->find(key); it != c->end()) return it->second;
  }
  return std::nullopt;
}

std::string expand_home(const std::string& path,
                        const std::function<std::optional<std::string>(const std::string&)>& env) {
  if (path == "~" || text::starts_with(path, "~/")) {
    auto home = env("HOME");
    if (home && !home->empty()) return *home + path.substr(1);
  }
  return path;
}

SharedConfig load_shared_config(const std::function<std::optional<std::string>(const std::string&)>& env) {
  SharedConfig sc;
  auto path_of = [&](const char* var, const char* fallback) {
    auto v = env(var);
    return expand_home(v && !v->empty() ? *v : std::string(fallback), env);
  };
  if (auto f = load_ini_file(path_of("AWS_CONFIG_FILE", "~/.aws/config"))) sc.config = std::move(*f);
  if (auto f = load_ini_file(path_of("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials")))
    sc.credentials = std::move(*f);
  return sc;
}

}  // namespace aws
