/*
 * Loads named connections from an INI file and completes them so that they can be looked up by
 * section name. AutoLoad picks the file and Read passes its text to ParseIni, replaces the
 * sections and calls Complete, which fills in hosts and adds the local connection. GlobalConfig
 * keeps one loaded copy for the process. Pointers from Section and Get lead into the stored
 * vectors, so a reload or an added key can invalidate them.
 */
#include "eapi/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/read_file.h"
#include "common/trim.h"

namespace quorvane::eapi {
namespace {

constexpr std::string_view kLocalSection = "connection:localhost";
// 1 MiB, the size limit handed to the file reader.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

}  // namespace

const std::string* IniSection::Get(std::string_view key) const {
  for (const auto& [k, v] : keys) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A repeated key keeps its first position and takes the last value, so Get finds at most one entry
// per name.
void IniSection::Set(std::string key, std::string value) {
  for (auto& [k, v] : keys) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys.emplace_back(std::move(key), std::move(value));
}

// A section name that appears twice adds to the first section instead of making another. The first
// malformed line ends the parse with its number, counted from 1 with blank and comment lines
// included.
Result<std::vector<IniSection>> ParseIni(std::string_view text) {
  std::vector<IniSection> out;
  IniSection* current = nullptr;
  // A push_back may move the vector's elements and leave older section pointers dangling. That is
  // harmless here because the result replaces current at once; do not keep another such pointer
  // across a call.
  auto section = [&out](std::string_view name) -> IniSection* {
    for (auto& s : out) {
      if (s.name == name) return &s;
    }
    out.push_back(IniSection{std::string(name), {}});
    return &out.back();
  };
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // Text after the first "]" is ignored, so "[connection:sw1] lab" opens "connection:sw1".
      std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return MakeError("line {}: unclosed section name", line_no);
      }
      std::string_view name = TrimSpace(line.substr(1, close - 1));
      if (name.empty()) return MakeError("line {}: empty section name", line_no);
      current = section(name);
      continue;
    }
    // The first of the two characters splits the line: "host = a:b" gives the key "host" and the
    // value "a:b". A key can therefore contain neither.
    std::size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return MakeError("line {}: key-value delimiter not found", line_no);
    }
    std::string_view key = TrimSpace(line.substr(0, delim));
    std::string_view value = TrimSpace(line.substr(delim + 1));
    if (key.empty()) return MakeError("line {}: empty key", line_no);
    // One matching pair of quotes is removed after trimming, which keeps blanks inside them. The
    // size check stops a lone quote from being taken for both ends, and escapes are not
    // interpreted.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (current == nullptr) current = section("DEFAULT");
    current->Set(std::string(key), std::string(value));
  }
  return out;
}

// The home directory comes from the password database, with $HOME used when there is no entry. For
// "/home/ops", "~/.eapi.conf" becomes "/home/ops/.eapi.conf"; a path without a leading "~" is
// returned unchanged.
Result<std::string> ExpandPath(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  std::string home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else if (const char* h = std::getenv("HOME"); h != nullptr) {
    home = h;
  }
  if (home.empty()) return Error{"No home dir found"};
  return home + path.substr(1);
}

const IniSection* EapiConfig::Section(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void EapiConfig::AutoLoad() {
  std::vector<std::string> candidates;
  const char* env = std::getenv("EAPI_CONF");
  std::string candidate = env != nullptr ? env : "";
  // An empty EAPI_CONF counts as unset, and a filename_ kept from an earlier load comes before the
  // default places. A named candidate is the sole one tried.
  if (candidate.empty()) candidate = filename_;
  if (!candidate.empty()) {
    candidates = {candidate};
  } else {
    candidates = {"~/.eapi.conf", "/mnt/flash/eapi.conf"};
  }
  for (const auto& c : candidates) {
    auto path = ExpandPath(c);
    if (!path.ok()) continue;
    // stat does not understand "~", hence the expansion first. The first path that exists ends the
    // search, and filename_ then holds its expanded form.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) continue;
    filename_ = *path;
    (void)Read(filename_);
    return;
  }
  sections_.clear();
  Complete();
}

Status EapiConfig::Read(const std::string& filename) {
  auto text = ReadRegularFile(filename, kMaxConfigBytes);
  if (!text.ok()) return MakeError("Cant read filename: {}, {}", filename, text.message());
  auto parsed = ParseIni(*text);
  if (!parsed.ok()) return MakeError("Cant read filename: {}, {}", filename, parsed.message());
  sections_ = std::move(*parsed);
  Complete();
  return OkStatus();
}

// An explicit host is never overwritten. The local check comes after the loop, so a
// "connection:localhost" from the file gets its host from its name and no transport is added to
// it.
void EapiConfig::Complete() {
  for (auto& s : sections_) {
    if (s.Get("host") != nullptr) continue;
    // "connection:sw1" gets the host "sw1"; a name without ":" gets none.
    std::size_t colon = s.name.find(':');
    if (colon == std::string::npos) continue;
    std::string rest = s.name.substr(colon + 1);
    // With two colons the middle field is taken: "connection:sw1:lab" leaves "sw1:lab" and then
    // "sw1". Without a second colon, find gives npos and substr returns the whole rest.
    s.Set("host", rest.substr(0, rest.find(':')));
  }
  if (Section(kLocalSection) == nullptr) {
    IniSection local{std::string(kLocalSection), {}};
    local.Set("transport", "socket");
    local.Set("host", "localhost");
    sections_.push_back(std::move(local));
  }
}

const EapiConfig& GlobalConfig() {
  // C++ runs the initialiser of a local static once, even when several threads arrive together. A
  // later change to EAPI_CONF has no effect on this copy.
  static const EapiConfig config = [] {
    EapiConfig c;
    c.AutoLoad();
    return c;
  }();
  return config;
}

}  // namespace quorvane::eapi
