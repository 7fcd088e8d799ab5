// Unicast negotiation of a client port: the subscriptions that ask masters for Announce, Sync and
// Delay_Resp streams (REQUEST_UNICAST_TRANSMISSION), renew them before the grant runs out, back
// off while nobody answers and CANCEL them when the port lets go; and the walk over incoming
// Signalling messages that applies the masters' GRANTs and refusals.
//
// A reply only ever touches a subscription this table made itself: a GRANT or a refusal from an
// address (or for a message type) we never asked is counted and dropped, so a stranger cannot make
// the port send requests anywhere. Replies must also be addressed to the port's own identity.
//
// Threads: the subscriptions' timers run on the shared timer service; the port's thread hands in
// Signalling messages; the port's resets, the unicast-master-table task, the mesh and commands call
// the rest. One mutex guards the table, and requests and cancels are sent while holding it (a
// sendto, nothing that waits on another of our threads), so an interval change from any thread,
// a subscription's own timer included, sends at once without a hand-off that could deadlock.
// Lock order: the port's own locks -> this table's lock -> the timer service's lock. The timer
// callbacks hold only a weak reference to the table's state and check the subscription's
// generation, so a timer that fires after a stop, a restart or the table's end does nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptp/common/malformed_log.h"
#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/common/statistics.h"
#include "clocksync/servo/offsets/timers.h"
#include "common/net/address.h"
#include "common/result.h"
#include "logging/logger.h"

namespace quorvane::ptp {

// The duration every REQUEST asks for.
inline constexpr std::chrono::seconds UNICAST_SUBSCRIPTION_PERIOD{600};
// A grant is renewed this long before it runs out.
inline constexpr std::chrono::seconds UNICAST_SUBSCRIPTION_SAFETY_MARGIN{3};
// Seconds until the next REQUEST while unanswered, by back-off step (0 after each grant).
inline constexpr std::array<int, 10> PROGRESSIVE_BACKOFF = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55};
inline constexpr int kMaxBackoffIteration = 9;
// A refusal is followed by a slower request after this long.
inline constexpr std::chrono::seconds kRequestAfterDenial{2};

inline constexpr size_t kRequestMessageSize =
    SignallingMessage::kEncodedSize + RequestUnicastTransmissionTLV::kEncodedSize;  // 54
inline constexpr size_t kCancelMessageSize =
    SignallingMessage::kEncodedSize + CancelUnicastTransmissionTLV::kEncodedSize;  // 50

// The text that names a master's address in the subscription table, the grant look-up and the
// report: "10.77.0.1", "[fd00::1]" (no port, no zone; an IPv4-mapped IPv6 address reads as the
// IPv4 address). Empty for an endpoint that is neither IPv4 nor IPv6.
std::string AddressKey(const net::Endpoint& address);

// The REQUEST and CANCEL messages as the port sends them. Return the size written (54, 50), 0 when
// `out` is too small.
size_t BuildRequestUnicast(std::span<uint8_t> out, uint8_t domain, const PortIDField& local,
                           const PortIDField& target, uint16_t sequence, uint8_t message_type,
                           int8_t interval, uint32_t duration_s);
size_t BuildCancelUnicast(std::span<uint8_t> out, uint8_t domain, const PortIDField& local,
                          const PortIDField& target, uint16_t sequence, uint8_t message_type);

// Where the negotiation sends: the port's general socket (port 320 of `to`). Errors are the
// transport's to count; the back-off repeats a lost request.
class SignallingSender {
 public:
  virtual ~SignallingSender() = default;
  virtual void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept = 0;
};

struct NegotiationConfig {
  PortIDField local_port_id{};
  uint8_t domain = 0;
  // The intervals a new subscription asks for, by type.
  int8_t desired_sync_interval = 0;
  int8_t desired_delay_interval = 0;
  int8_t desired_announce_interval = 1;
  // The port's configured interface: the zone of IPv6 addresses we send to ("" for none).
  std::string interface;
};

// Replies and messages that changed nothing, for the port's commands and the tests.
struct NegotiationCounters {
  uint64_t grants = 0;            // GRANTs applied
  uint64_t denials = 0;           // refusals applied
  uint64_t unsolicited = 0;       // GRANTs and refusals for a subscription we do not hold
  uint64_t wrong_target = 0;      // replies addressed to another port identity
  uint64_t malformed = 0;         // undecodable messages and TLVs
  uint64_t handed_to_server = 0;  // messages given to the embedded server
  uint64_t requests_sent = 0;     // REQUESTs sent
  uint64_t cancels_sent = 0;      // CANCELs sent
};

class UnicastSubscriptions {
 public:
  // The embedded server port's intake for Signalling with REQUEST or CANCEL TLVs. It must not
  // wait (a bounded hand-off that drops and counts).
  using ServerHook = std::function<void(const MessageData&)>;
  // Told of each granted interval (type 0, 9 or 11, the grant's logInterMessagePeriod) on the
  // thread that handles the Signalling message.
  using GrantListener = std::function<void(uint8_t type, int8_t interval)>;

  UnicastSubscriptions(NegotiationConfig config, SignallingSender& sender,
                       servo::offsets::TimerService& timers, logging::Logger logger,
                       Statistics* statistics = nullptr);
  // Stops every subscription (each sends its CANCEL).
  ~UnicastSubscriptions();
  UnicastSubscriptions(const UnicastSubscriptions&) = delete;
  UnicastSubscriptions& operator=(const UnicastSubscriptions&) = delete;

  // Set before the first Signalling message arrives.
  void SetServerHook(ServerHook hook) { server_hook_ = std::move(hook); }
  void SetGrantListener(GrantListener listener) { grant_listener_ = std::move(listener); }

  // An existing subscription for (address, type) restarts its timer with `timeout` and its
  // back-off from 0; otherwise a new one is made that sends its first REQUEST after `timeout`.
  // The address's port is replaced by 320.
  void RenewOrCreate(const net::Endpoint& address, uint8_t type, std::chrono::nanoseconds timeout,
                     const PortIDField& remote_port_id);
  // Stops and removes every subscription of these types; each sends its CANCEL.
  void CancelForType(std::initializer_list<uint8_t> types);
  // Stops and removes every subscription (the port's end).
  void CancelAll();

  // Adds a host asked for Announce; its key is the host text, bracketed when it has a ":". A host
  // that does not resolve is logged and left out.
  Status AddUnicastSource(std::string_view host);
  // Forgets every unicast source (a new unicast master table replaces the old one).
  void ClearUnicastSources();
  // Asks every unicast source for Announce at once (timeout 0, broadcast target).
  void RequestAnnounceSubscriptions();

  // Sets the interval that the subscriptions of `type` ask for and sends their REQUEST now, from
  // the calling thread. Returns how many subscriptions there were.
  int UpdateDesiredInterval(uint8_t type, int8_t interval);
  // Puts every subscription back on the configured interval of its type (no send).
  void SetDesiredDefaultInterval();

  // One Signalling message from the port's receive queue.
  void ReceiveSignallingMessage(const MessageData& message);

  // The subscription report of the operators' command; empty without subscriptions.
  std::string GetSubscriptions() const;

  // Read-outs.
  struct SubscriptionView {
    std::string address;  // AddressKey
    uint8_t message_type = 0;
    std::chrono::nanoseconds grant_time{};
    int8_t desired_interval = 0;
    int8_t interval = 0;
    int backoff_iteration = 0;
    PortIDField remote_port_id{};
  };
  std::vector<SubscriptionView> Subscriptions() const;
  size_t size() const;
  std::vector<std::string> UnicastSources() const;
  NegotiationCounters counters() const;
  uint16_t signalling_sequence() const { return state_->signalling.load(); }

 private:
  struct Key {
    std::string address;  // AddressKey of the master
    uint8_t message_type = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Subscription {
    uint8_t message_type = 0;
    std::chrono::nanoseconds grant_time{};
    servo::offsets::TimerService::Id timer = 0;
    uint64_t generation = 0;  // the armed timer's; any other fire is stale
    int backoff_iteration = 0;
    int8_t desired_interval = 0;
    int8_t interval = 0;
    net::Endpoint remote_addr;
    PortIDField remote_port_id{};
  };
  // What the timer callbacks reach through a weak reference.
  struct State {
    std::mutex mu;
    bool closed = false;
    std::map<Key, Subscription> subscriptions;
    std::map<std::string, net::Endpoint> unicast_sources;
    std::atomic<uint16_t> signalling{0};
    uint64_t next_generation = 1;
    NegotiationCounters counters;
  };

  // All under state_->mu.
  void Arm(const Key& key, Subscription& s, std::chrono::nanoseconds timeout);
  void OnTimer(const Key& key, uint64_t generation);
  void SendRequest(Subscription& s);
  void Stop(Subscription& s);
  void RenewOrCreateLocked(const net::Endpoint& address, uint8_t type,
                           std::chrono::nanoseconds timeout, const PortIDField& remote_port_id);
  int8_t DesiredInterval(uint8_t type) const;

  void ReceiveGrant(std::span<const uint8_t> tlv, const net::Endpoint& from,
                    const SignallingMessage& msg);
  void CountIn();
  void CountOut();

  const NegotiationConfig config_;
  SignallingSender& sender_;
  servo::offsets::TimerService& timers_;
  const logging::Logger logger_;
  MalformedLog malformed_;  // warnings about undecodable Signalling, held to a rate
  Statistics* const statistics_;
  ServerHook server_hook_;
  GrantListener grant_listener_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::ptp
