// A fresh directory under the system's temporary directory, removed with everything in it when
// the owner goes out of scope, so a test run leaves nothing behind in /tmp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::test_support {

class TempDir {
 public:
  // Creates <tmp>/<prefix>.XXXXXX (unique, mode 0700); aborts the test binary when it cannot,
  // as nothing after it could run.
  explicit TempDir(std::string_view prefix = "qv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT: reads as a path
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::test_support
