#include "config/access.h"

namespace quorvane::config {
namespace {

// The process-wide state of the configuration package. The live record is handed out by
// reference; it is written once before any reader starts.
struct State {
  std::mutex lock;
  Config app;
  Config startup;
  zell::Zell* zell = nullptr;
  std::shared_ptr<zell::Client> client;
};

State& GetState() {
  static State* const state = new State();
  return *state;
}

}  // namespace

void SetAppConfig(const Config& config) {
  State& st = GetState();
  std::lock_guard<std::mutex> guard(st.lock);
  st.app = config;
  st.startup = config;
}

Config& GetAppConfig() { return GetState().app; }

const Config& GetStartupConfig() { return GetState().startup; }

void SetZell(zell::Zell* zell) {
  State& st = GetState();
  std::lock_guard<std::mutex> guard(st.lock);
  st.zell = zell;
}

zell::Zell* GetZell() {
  State& st = GetState();
  std::lock_guard<std::mutex> guard(st.lock);
  return st.zell;
}

void SetZellClient(std::shared_ptr<zell::Client> client) {
  State& st = GetState();
  std::lock_guard<std::mutex> guard(st.lock);
  st.client = std::move(client);
}

std::shared_ptr<zell::Client> GetZellClient() {
  State& st = GetState();
  std::lock_guard<std::mutex> guard(st.lock);
  return st.client;
}

std::mutex& ConfigLock() { return GetState().lock; }

}  // namespace quorvane::config
