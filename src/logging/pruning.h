// The pruning register: thins keyed event kinds to one event in N per key. It exists only when
// clock_sync.advanced.logging.pruning.factor is 2 or more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane::logging {

class UriRegister {
 public:
  UriRegister(std::uint64_t log_factor, bool log_monitor_only)
      : log_factor_(log_factor), log_monitor_only_(log_monitor_only) {}
  UriRegister(const UriRegister&) = delete;
  UriRegister& operator=(const UriRegister&) = delete;

  // Counts one event of `key`; true for the N-th, 2N-th, ... event of that key.
  bool ShouldLog(std::string_view key);

  std::uint64_t log_factor() const { return log_factor_; }
  bool log_monitor_only() const { return log_monitor_only_; }

 private:
  struct Uri {
    std::atomic<std::uint64_t> counter{0};
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::uint64_t log_factor_;
  const bool log_monitor_only_;
  // Entries are never removed, so a counter found under the read lock stays valid after it.
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Uri>, Hash, std::equal_to<>> uris_;
};

// Makes the process-wide register from the config, once; nothing when the factor is below 2.
void NewUriRegister();

// The process-wide register, or null when pruning is off.
UriRegister* GetUriRegister();

// The pruning test of the keyed event kinds: always true when pruning is off.
bool ShouldLog(std::string_view key);

// Test support: drops the register so the next NewUriRegister reads the config again. Not safe
// while events are being logged.
void ResetUriRegisterForTest();

}  // namespace quorvane::logging
