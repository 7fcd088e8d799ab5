// The process-wide configuration state: the live record, the start-up copy and the framework's
// handles. The start-up path sets them once; everything else reads.
#pragma once

#include <memory>
#include <mutex>

#include "config/config.h"

namespace quorvane::zell {
struct Zell;
class Client;
}  // namespace quorvane::zell

namespace quorvane::config {

// The live record and the start-up copy. SetAppConfig sets both, under the configuration lock;
// GetAppConfig hands out the live record without locking (it is written before any reader
// starts).
void SetAppConfig(const Config& config);
Config& GetAppConfig();
const Config& GetStartupConfig();

// The framework's agent handle and the publishing client, stored under the configuration lock.
void SetZell(zell::Zell* zell);
zell::Zell* GetZell();
void SetZellClient(std::shared_ptr<zell::Client> client);
std::shared_ptr<zell::Client> GetZellClient();

// Guards the setters above and the peer-identity store.
std::mutex& ConfigLock();

}  // namespace quorvane::config
