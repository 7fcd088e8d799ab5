// Foreign-clock contexts: per PTP source, the table of the masters whose Announce messages it
// hears, the best master of each domain and the client ports that follow it.
//
// The controller hands every Announce of a source to its context (ParseAnnounceMessage). The
// context records or refreshes the announcing port with an expiry timer, reruns best-master
// selection for the domain, publishes a "bestmasterclock" annotation when a domain's best master
// is first found or changes, and tells the registered ports of that domain (DoBMCReset).
//
// Lock order: registry lock -> nothing (it is released before any context lock is taken); context
// lock -> port internals (PTPEntity calls) -> master-table merge lock -> HTTP snapshot lock. Never
// two context locks at once: the master table keeps each context's rows, built under that
// context's own lock, and merges them under its own lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/foreignclocks/bmc.h"
#include "clocksync/clients/ptp/foreignclocks/context_key.h"
#include "clocksync/clients/ptp/foreignclocks/power_profile.h"
#include "clocksync/servo/offsets/timers.h"
#include "interactive/http_server/snapshots/snapshots.h"
#include "logging/clock_events.h"

namespace quorvane::ptp {

class ForeignClocks;
struct ForeignClock;

// What a context needs of a client port. Implemented by the port; every call is made with the
// context's lock held, so an implementation must not call back into the same context.
class PTPEntity {
 public:
  virtual ~PTPEntity() = default;
  // The best master of the port's domain was first found or changed. `best_master` is valid for
  // the duration of the call only.
  virtual void DoBMCReset(const ForeignClock& best_master) = 0;
  // The port's configured unicast master table (address texts).
  virtual std::vector<std::string> GetUnicastMasterTableCandidates() = 0;
  // The domain lost its last foreign clock: ask the unicast masters for Announce messages again.
  virtual void ReRequestFromUnicastAnnounceMessages() = 0;
  // The unicast masters assigned to this port (none shared with another port of the context).
  virtual void SetUnicastMasterTable(std::vector<std::string> masters) = 0;
};

struct PTPEntityData {
  uint8_t domain = 0;
  PTPEntity* ptpEntity = nullptr;
  std::vector<std::string> foreignClocksAnnounce;  // the unicast masters assigned to the port
};

// One announcing port as a context knows it. The datagram and Announce that created the record
// stay; later Announces refresh only the comparison set, the power-profile data and the timer.
struct ForeignClock {
  PortIDField PortID{};
  Message message{};                  // the datagram that created the record, with its header
  AnnounceMessage announceMessage{};  // the decoded Announce that created the record
  BMCSet bmcSet{};                    // kept current
  PowerProfileData powerProfile{};    // of the latest Announce
  std::string iface;                  // the interface the datagram came in on

  // MODE_UNICAST when the stored Announce has the unicast flag, else MODE_HYBRID when `hybrid`
  // (the source's hybrid_e2e) is set, else MODE_MULTICAST.
  uint8_t DetermineMode(bool hybrid) const noexcept;

  // Bookkeeping of the owning context.
  servo::offsets::TimerService::Id timer = 0;
  // Moves on whenever the record gets a new timer (first Announce, or a refresh after its timer
  // fired); an expiry callback acts only on the generation it was made for.
  uint64_t generation = 0;
  uint64_t last_heard = 0;  // intake sequence of the latest Announce: the cap evicts the lowest
  std::chrono::nanoseconds heard_at{0};  // the registry's clock at the latest Announce
  int8_t log_interval = 0;               // of the latest Announce
};

// What the contexts of one registry share: the timer service, and the sinks for annotations and
// the unicast master table. Tests pass a manual timer service and capturing sinks.
struct ForeignClocksHooks {
  servo::offsets::TimerService* timers = nullptr;  // null: the process timer service
  // "bestmasterclock" annotations. Default: AnnotationLogEntry::Log.
  std::function<void(const logging::AnnotationLogEntry&)> annotate;
  // Whether the master table is kept at all (clock_sync.advanced.http.enable). Default: the
  // HTTP snapshot setting.
  std::function<bool()> umt_enabled;
  // Receives the merged master table after each selection. Default: http_server::SetHTTPUMT.
  std::function<void(std::vector<http_server::UnicastMaster>)> set_umt;
  // A monotonic reading: when each Announce was heard. Default: the steady clock.
  std::function<std::chrono::nanoseconds()> now = nullptr;
};

namespace foreignclocks_detail {
struct Shared;
}

class ForeignClocks : public std::enable_shared_from_this<ForeignClocks> {
 public:
  // At most this many foreign clocks per context. A new one beyond it pushes out the clock heard
  // longest ago among those that are neither a domain's best master nor heard within their own
  // Announce interval; when every clock is such, the new one is dropped (and counted) instead, so
  // a flood of made-up identities can neither push out the master being followed nor a master
  // that keeps announcing.
  static constexpr size_t kMaxForeignClocks = 64;

  // Contexts are made by a registry (CreateForeignClocksContext).
  ForeignClocks(ContextKey key, std::shared_ptr<foreignclocks_detail::Shared> shared);
  ~ForeignClocks();
  ForeignClocks(const ForeignClocks&) = delete;
  ForeignClocks& operator=(const ForeignClocks&) = delete;

  const ContextKey& Key() const noexcept { return key_; }

  // Registers a client port for `domain` and assigns it the candidates of its unicast master
  // table that no port of this context has yet (SetUnicastMasterTable is called with them).
  void RegisterPTPEntity(PTPEntity* entity, uint8_t domain);
  // Forgets a port (its destructor calls this); no call reaches it after this returns.
  void UnregisterPTPEntity(PTPEntity* entity);

  // An Announce datagram received on `interface`. False when it is too short to decode (a
  // warning is logged and nothing changes).
  bool ParseAnnounceMessage(std::string_view interface, const Message& m);

  // Tells the registered ports of the best master's domain, in registration order.
  void DoBMCReset(const ForeignClock& best_master);

  // Views for commands and tests.
  std::optional<PortIDField> BestMaster(uint8_t domain) const;
  std::optional<ForeignClock> Find(const PortIDField& id) const;
  size_t size() const;
  // New clocks dropped because the table was full of clocks that could not make room.
  uint64_t dropped() const;
  // A copy of every foreign clock, in the context's visiting order, taken under the context lock.
  std::vector<ForeignClock> Clocks() const;
  // This context's rows of the unicast master table.
  std::vector<http_server::UnicastMaster> UnicastMasterRows() const;

 private:
  using ClockKey = std::array<uint8_t, 10>;  // PortIDField::Bytes: the fixed visiting order

  void TriggerBMCA(uint8_t domain);            // under mu_
  void TriggerUpdateLoggingTableIfRequired();  // under mu_
  std::vector<http_server::UnicastMaster> RowsLocked() const;
  void ArmExpiry(ForeignClock& fc, int8_t log_interval);  // under mu_
  void Expire(const ClockKey& key, uint64_t generation);
  // Drops the clock heard longest ago among those that may go (see kMaxForeignClocks); false
  // when none may go.
  bool EvictOldestLocked(std::chrono::nanoseconds now);
  void DoBMCResetLocked(const ForeignClock& best_master);

  const ContextKey key_;
  std::shared_ptr<foreignclocks_detail::Shared> shared_;
  mutable std::mutex mu_;  // the context lock
  std::map<ClockKey, ForeignClock> clocks_;
  std::map<uint8_t, PortIDField> bmcs_;  // domain -> current best master
  std::vector<PTPEntityData> ptpEntities_;
  uint64_t next_generation_ = 1;
  uint64_t intake_seq_ = 0;
  uint64_t dropped_ = 0;
};

// The process's contexts by key.
class ForeignClocksRegistry {
 public:
  explicit ForeignClocksRegistry(ForeignClocksHooks hooks = {});
  ~ForeignClocksRegistry();
  ForeignClocksRegistry(const ForeignClocksRegistry&) = delete;
  ForeignClocksRegistry& operator=(const ForeignClocksRegistry&) = delete;

  // Makes an empty context under `key`, replacing any context of that key.
  std::shared_ptr<ForeignClocks> CreateForeignClocksContext(const ContextKey& key);
  // The context of (interface, domain, address), else of (interface, domain, none), else of
  // ("", domain, none); null when there is none.
  std::shared_ptr<ForeignClocks> GetForeignClocksContext(
      std::string_view interface, uint8_t domain, const std::optional<IPAddress>& address) const;

  // The merged unicast master table as last published (all contexts).
  std::vector<http_server::UnicastMaster> UnicastMasterTable() const;
  // Every context, copied under the registry lock (read each under its own lock afterwards).
  std::vector<std::shared_ptr<ForeignClocks>> Contexts() const;

 private:
  std::shared_ptr<foreignclocks_detail::Shared> shared_;
  mutable std::shared_mutex mu_;  // guards contexts_; never held while a context lock is taken
  std::unordered_map<ContextKey, std::shared_ptr<ForeignClocks>> contexts_;
};

// The process-wide registry, on the process timer service.
ForeignClocksRegistry& GetForeignClocksRegistry();
std::shared_ptr<ForeignClocks> CreateForeignClocksContext(const ContextKey& key);
std::shared_ptr<ForeignClocks> GetForeignClocksContext(std::string_view interface, uint8_t domain,
                                                       const std::optional<IPAddress>& address);

}  // namespace quorvane::ptp
