/*
 * Decides by per-key counting which events are published. Everything passes until NewUriRegister
 * installs a register. The event path reads g_register without a lock, while g_make_mu serialises
 * making and resetting it.
 */
#include "logging/pruning.h"

#include <mutex>

#include "config/access.h"

namespace quorvane::logging {
namespace {

std::mutex g_make_mu;
bool g_made = false;
std::atomic<UriRegister*> g_register{nullptr};

}  // namespace

bool UriRegister::ShouldLog(std::string_view key) {
  Uri* uri = nullptr;
  {
    std::shared_lock lk(mu_);
    auto it = uris_.find(key);
    if (it != uris_.end()) uri = it->second.get();
  }
  if (uri == nullptr) {
    // Another thread may have added the key between the two locks, so try_emplace looks again and
    // keeps an existing entry.
    std::unique_lock lk(mu_);
    auto [it, inserted] = uris_.try_emplace(std::string(key));
    if (inserted) it->second = std::make_unique<Uri>();
    uri = it->second.get();
  }
  // fetch_add hands every caller a distinct count, so no per-entry lock is needed.
  const std::uint64_t n = uri->counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // With factor 3, counts 1 and 2 give false and 3 gives true, so a key's first event is held
  // back.
  return n % log_factor_ == 0;
}

void NewUriRegister() {
  std::lock_guard lk(g_make_mu);
  if (g_made) return;
  // Set before the factor test, so a factor below 2 also settles the choice.
  g_made = true;
  const auto& pruning = config::GetAppConfig().clock_sync.advanced.logging.pruning;
  if (pruning.factor < 2) return;
  g_register.store(new UriRegister(pruning.factor, pruning.log_monitor_only_sources),
                   std::memory_order_release);
}

UriRegister* GetUriRegister() { return g_register.load(std::memory_order_acquire); }

bool ShouldLog(std::string_view key) {
  UriRegister* reg = GetUriRegister();
  return reg == nullptr || reg->ShouldLog(key);
}

void ResetUriRegisterForTest() {
  std::lock_guard lk(g_make_mu);
  delete g_register.exchange(nullptr, std::memory_order_acq_rel);
  g_made = false;
}

}  // namespace quorvane::logging
