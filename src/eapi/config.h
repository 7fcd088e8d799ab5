// The client's connection file: INI sections of key = value lines ("[connection:sw1]" with
// host, transport, username, ...). Loaded once, before the first connection; the agent itself
// passes every parameter to Connect and reads nothing from it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvane::eapi {

// Sections in file order; keys within a section in file order.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;

  const std::string* Get(std::string_view key) const;
  void Set(std::string key, std::string value);
};

// Parses INI text: "[name]" starts a section, "key = value" (or "key: value") lines fill it,
// blank lines and lines starting with ';' or '#' are skipped, a value may be quoted. Keys before
// the first section go to "DEFAULT".
Result<std::vector<IniSection>> ParseIni(std::string_view text);

class EapiConfig {
 public:
  // Finds and reads the file: $EAPI_CONF, else "~/.eapi.conf", then "/mnt/flash/eapi.conf".
  // When none exists the config holds only the default local connection.
  void AutoLoad();
  // Reads `filename`; on failure "Cant read filename: %s, %s" and the config is left as it was.
  Status Read(const std::string& filename);

  const std::string& filename() const { return filename_; }
  const std::vector<IniSection>& sections() const { return sections_; }
  const IniSection* Section(std::string_view name) const;

 private:
  // Gives every section without "host" the second ":" field of its name (none without ":") and
  // adds the local connection when it is missing.
  void Complete();

  std::string filename_;
  std::vector<IniSection> sections_;
};

// "~" and "~/x" against the user's home directory ("No home dir found" without one).
Result<std::string> ExpandPath(const std::string& path);

// The process-wide connection file, loaded on first use.
const EapiConfig& GlobalConfig();

}  // namespace quorvane::eapi
