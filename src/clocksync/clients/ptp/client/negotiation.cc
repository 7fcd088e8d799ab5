/*
 * Keeps unicast streams from masters alive by asking for them in signalling messages and renewing
 * each one before its grant runs out. Every subscription sits in a table under its address and
 * message type and has one timer. Expiry sends a request and arms the timer again from a backoff
 * table, while a grant or denial sets the backoff to zero and picks the next wait. Table, counters
 * and sources live in a shared State under one mutex, which also lets late timer callbacks notice
 * that the owner has gone. Listener and server hook are called with that mutex released.
 */
#include "clocksync/clients/ptp/client/negotiation.h"

#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>

#include "common/duration.h"

namespace quorvane::ptp {

using namespace std::chrono_literals;

// An IPv4 address mapped into IPv6 gives the same key as the plain one, so a grant is matched
// whichever socket family delivered it. Other families give an empty key, which
// RenewOrCreateLocked takes as a reason to do nothing.
std::string AddressKey(const net::Endpoint& address) {
  const net::Endpoint e = net::UnmapIPv4(address);
  if (e.family() == AF_INET) return e.Host();
  if (e.family() == AF_INET6) {
    // Appended rather than "[" + host + "]", which GCC 12 misreads as overlapping copies
    // (-Wrestrict) once it inlines them at -O2 and above.
    std::string key = "[";
    key += e.Host();
    key += ']';
    return key;
  }
  return {};
}

namespace {

// Requests and cancels share this header and differ only in the TLV encoded after it.
SignallingMessage SignallingHeader(uint8_t domain, const PortIDField& local,
                                   const PortIDField& target, uint16_t sequence) {
  SignallingMessage m;
  m.Hdr = NewHeader(SIGNALING);
  m.Hdr.DomainNumber = domain;
  m.Hdr.FlagField = {UNICAST, 0x3C};
  m.Hdr.SourcePortIdentity = local;
  m.Hdr.SequenceId = sequence;
  m.Hdr.Control = CTL_OTHER;
  m.Hdr.LogMessageInterval = LOG_INTERVAL_NONE;
  m.TargetPortIdentity = target;
  return m;
}

// Network byte order: bytes 0x01 0x02 give 258. There is no bounds check, so the caller must know
// that two bytes are there; the TLV loop makes sure of a whole head before reading.
uint16_t ReadU16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Takes an int so that a step up from the largest int8_t value is clamped instead of wrapping to a
// negative one.
int8_t ClampInterval(int v) {
  return static_cast<int8_t>(std::clamp(v, kMinLogMessageInterval, kMaxLogMessageInterval));
}

}  // namespace

// The result is Encode's, and SendRequest treats 0 as a failure and sends nothing.
size_t BuildRequestUnicast(std::span<uint8_t> out, uint8_t domain, const PortIDField& local,
                           const PortIDField& target, uint16_t sequence, uint8_t message_type,
                           int8_t interval, uint32_t duration_s) {
  RequestUnicastTransmissionTLV tlv;
  tlv.MessageType = UnicastTLVMessageType(message_type);
  tlv.LogMessageInterval = interval;
  tlv.Duration = duration_s;
  return Encode(out, SignallingHeader(domain, local, target, sequence), tlv);
}

size_t BuildCancelUnicast(std::span<uint8_t> out, uint8_t domain, const PortIDField& local,
                          const PortIDField& target, uint16_t sequence, uint8_t message_type) {
  CancelUnicastTransmissionTLV tlv;
  tlv.MessageType = UnicastTLVMessageType(message_type);
  return Encode(out, SignallingHeader(domain, local, target, sequence), tlv);
}

UnicastSubscriptions::UnicastSubscriptions(NegotiationConfig config, SignallingSender& sender,
                                           servo::offsets::TimerService& timers,
                                           logging::Logger logger, Statistics* statistics)
    : config_(std::move(config)),
      sender_(sender),
      timers_(timers),
      logger_(std::move(logger)),
      statistics_(statistics),
      state_(std::make_shared<State>()) {}

UnicastSubscriptions::~UnicastSubscriptions() {
  // Runs before the lock is taken because it takes the same lock itself. It still sends cancels
  // and stops timers, so the sender and the timer service must outlive this object.
  CancelAll();
  std::lock_guard lk(state_->mu);
  // From here a timer callback that still holds the state finds it closed and leaves.
  state_->closed = true;
}

void UnicastSubscriptions::CountIn() {
  if (statistics_ != nullptr) statistics_->IncrementSignallingMessageIn();
}

void UnicastSubscriptions::CountOut() {
  if (statistics_ != nullptr) statistics_->IncrementSignallingMessageOut();
}

int8_t UnicastSubscriptions::DesiredInterval(uint8_t type) const {
  switch (type) {
    case SYNC:
      return config_.desired_sync_interval;
    case DELAY_RESP:
      return config_.desired_delay_interval;
    case ANNOUNCE:
      return config_.desired_announce_interval;
    // Types that are not subscribed to by configuration fall back to 0, which is one message a
    // second.
    default:
      return 0;
  }
}

// ---- Subscriptions -----------------------------------------------------------------------------

void UnicastSubscriptions::Arm(const Key& key, Subscription& s, std::chrono::nanoseconds timeout) {
  // A new entry for every arming: an expiry of the previous one that is already on its way finds
  // its generation stale and does nothing.
  if (s.timer != 0) timers_.Cancel(s.timer);
  // The caller holds the state's mutex, which guards the counter. If generation 7 is replaced by
  // 8, a callback still carrying 7 no longer matches in OnTimer.
  s.generation = state_->next_generation++;
  // The callback holds the state weakly, so a pending timer does not keep it alive. It touches the
  // object itself only after seeing, under the lock, that the state is not closed, and the
  // destructor closes it under that same lock.
  std::weak_ptr<State> weak = state_;
  s.timer = timers_.Schedule(timeout, [this, weak, key, gen = s.generation] {
    if (auto state = weak.lock()) {
      std::lock_guard lk(state->mu);
      if (!state->closed) OnTimer(key, gen);
    }
  });
}

void UnicastSubscriptions::OnTimer(const Key& key, uint64_t generation) {
  auto it = state_->subscriptions.find(key);
  // The entry may have been cancelled or armed again while this callback waited for the lock,
  // which the caller already holds here.
  if (it == state_->subscriptions.end() || it->second.generation != generation) return;
  Subscription& s = it->second;
  SendRequest(s);
  // The step is raised before the lookup, so the wait after a first request is entry 1 of the
  // table, not entry 0. The cap keeps the index in range and repeats the last wait for as long as
  // no answer comes.
  s.backoff_iteration = std::min(s.backoff_iteration + 1, kMaxBackoffIteration);
  Arm(key, s, std::chrono::seconds(PROGRESSIVE_BACKOFF[s.backoff_iteration]));
}

void UnicastSubscriptions::SendRequest(Subscription& s) {
  std::array<uint8_t, kRequestMessageSize> buf{};
  // One number sequence serves all subscriptions, requests and cancels alike. A number is used up
  // even when encoding then fails.
  const uint16_t seq = state_->signalling.fetch_add(1);
  // The request carries the current interval, which denials may have slowed, not the desired one.
  const size_t n = BuildRequestUnicast(buf, config_.domain, config_.local_port_id, s.remote_port_id,
                                       seq, s.message_type, s.interval,
                                       static_cast<uint32_t>(UNICAST_SUBSCRIPTION_PERIOD.count()));
  if (n == 0) {
    logger_.Warn("Failed to encode outgoing signalling message");
    return;
  }
  sender_.SendGeneral({buf.data(), n}, s.remote_addr);
  ++state_->counters.requests_sent;
  CountOut();
}

// Leaves the entry in the table. The callers erase it afterwards, since the address and type are
// still needed here for the cancel.
void UnicastSubscriptions::Stop(Subscription& s) {
  if (s.timer != 0) timers_.Cancel(s.timer);
  s.timer = 0;
  s.generation = 0;
  std::array<uint8_t, kCancelMessageSize> buf{};
  // RequestAnnounceSubscriptions asks for Announce under the broadcast identity, and the cancel
  // addresses it the same way whatever the entry stores.
  const PortIDField target =
      s.message_type == ANNOUNCE ? BROADCAST_PORT_IDENTITY : s.remote_port_id;
  const uint16_t seq = state_->signalling.fetch_add(1);
  const size_t n =
      BuildCancelUnicast(buf, config_.domain, config_.local_port_id, target, seq, s.message_type);
  if (n == 0) {
    logger_.Warn("Failed to encode outgoing signalling message");
    return;
  }
  sender_.SendGeneral({buf.data(), n}, s.remote_addr);
  ++state_->counters.cancels_sent;
  CountOut();
}

// The caller holds the mutex and has checked that the state is open. For a new entry, a timeout of
// zero means the first request goes out as soon as the timer service runs it.
void UnicastSubscriptions::RenewOrCreateLocked(const net::Endpoint& address, uint8_t type,
                                               std::chrono::nanoseconds timeout,
                                               const PortIDField& remote_port_id) {
  Key key{AddressKey(address), type};
  if (key.address.empty()) return;
  // A negative timeout, such as a renewal time already passed, becomes an immediate request.
  timeout = std::max(timeout, std::chrono::nanoseconds(0));
  auto it = state_->subscriptions.find(key);
  if (it == state_->subscriptions.end()) {
    Subscription s;
    s.message_type = type;
    // Taken from the configuration only on creation. A renewal keeps the interval reached so far,
    // including any slowing after denials.
    s.desired_interval = s.interval = DesiredInterval(type);
    s.remote_addr = net::UnmapIPv4(address);
    if (s.remote_addr.family() == AF_INET) {
      // Signalling goes to the PTP general port, 320, whatever port the given address carried.
      reinterpret_cast<sockaddr_in*>(&s.remote_addr.storage)->sin_port = htons(320);
    } else {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&s.remote_addr.storage);
      a6->sin6_port = htons(320);
      // A link-local IPv6 address needs the interface to be reachable. An unknown interface name
      // gives index 0, which means no scope.
      if (!config_.interface.empty()) a6->sin6_scope_id = if_nametoindex(config_.interface.c_str());
    }
    s.remote_port_id = remote_port_id;
    // The key is moved into the map here, so from now on only the iterator's copy may be used.
    it = state_->subscriptions.emplace(std::move(key), s).first;
  }
  Subscription& s = it->second;
  // A renewal starts the backoff over, so a peer that had long been silent is asked at the short
  // intervals again.
  s.backoff_iteration = 0;
  s.grant_time = timeout;
  Arm(it->first, s, timeout);
}

void UnicastSubscriptions::RenewOrCreate(const net::Endpoint& address, uint8_t type,
                                         std::chrono::nanoseconds timeout,
                                         const PortIDField& remote_port_id) {
  std::lock_guard lk(state_->mu);
  if (state_->closed) return;
  RenewOrCreateLocked(address, type, timeout, remote_port_id);
}

void UnicastSubscriptions::CancelForType(std::initializer_list<uint8_t> types) {
  std::lock_guard lk(state_->mu);
  auto& subs = state_->subscriptions;
  for (auto it = subs.begin(); it != subs.end();) {
    if (std::find(types.begin(), types.end(), it->first.message_type) != types.end()) {
      // The cancel must go out before the erase, which destroys the entry holding its address. The
      // erase returns the next entry, so the loop goes on without stepping.
      Stop(it->second);
      it = subs.erase(it);
    } else {
      ++it;
    }
  }
}

void UnicastSubscriptions::CancelAll() {
  std::lock_guard lk(state_->mu);
  for (auto& [key, s] : state_->subscriptions) Stop(s);
  state_->subscriptions.clear();
}

Status UnicastSubscriptions::AddUnicastSource(std::string_view host) {
  std::string h(host);
  // Brackets are stripped for the resolver and put back for the key when the host contains a
  // colon. An IPv6 host therefore has one key, whether it was given with brackets or without.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string key = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  // Name lookup can block, so it is done before the lock is taken. A failure returns early and
  // leaves an earlier entry for the host untouched.
  auto resolved = net::Resolve(h, 320);
  if (!resolved.ok()) {
    logger_.Error("Unable to resolve unicast source {}: {}", key, resolved.message());
    return resolved.error();
  }
  std::lock_guard lk(state_->mu);
  // Adding a host again replaces its address instead of creating a second source.
  state_->unicast_sources[key] = *resolved;
  return OkStatus();
}

void UnicastSubscriptions::ClearUnicastSources() {
  std::lock_guard lk(state_->mu);
  // Running subscriptions are not touched. They end only through a cancel or the destructor.
  state_->unicast_sources.clear();
}

void UnicastSubscriptions::RequestAnnounceSubscriptions() {
  std::lock_guard lk(state_->mu);
  if (state_->closed) return;
  for (const auto& [host, addr] : state_->unicast_sources) {
    // The zero timeout asks promptly. A source that already has an Announce subscription is asked
    // again too, with its backoff cleared.
    RenewOrCreateLocked(addr, ANNOUNCE, 0ns, BROADCAST_PORT_IDENTITY);
  }
}

int UnicastSubscriptions::UpdateDesiredInterval(uint8_t type, int8_t interval) {
  std::lock_guard lk(state_->mu);
  if (state_->closed) return 0;
  int n = 0;
  for (auto& [key, s] : state_->subscriptions) {
    if (key.message_type != type) continue;
    // Overwrites any slower interval left by denials. The request goes out at once, while the
    // timer and backoff stay as they were.
    s.desired_interval = s.interval = interval;
    SendRequest(s);
    ++n;
  }
  return n;
}

void UnicastSubscriptions::SetDesiredDefaultInterval() {
  std::lock_guard lk(state_->mu);
  for (auto& [key, s] : state_->subscriptions) {
    // Nothing is sent here. The restored interval travels with the next request the timer
    // triggers.
    s.desired_interval = s.interval = DesiredInterval(key.message_type);
  }
}

// ---- Incoming Signalling
// -------------------------------------------------------------------------

void UnicastSubscriptions::ReceiveSignallingMessage(const MessageData& message) {
  // Loop-back copies of our own signalling arrive on the error queue and must not be parsed as
  // answers.
  if (message.msg_queue != NORMAL_QUEUE) return;
  CountIn();
  const std::span<const uint8_t> bytes = message.bytes();
  const auto msg = Decode<SignallingMessage>(bytes);
  if (!msg) {
    malformed_.Warn(logger_, message.source,
                    "Unable to decode incoming signalling message: {} bytes, need {}", bytes.size(),
                    SignallingMessage::kEncodedSize);
    // Locked only around the counter. The whole parse cannot hold the mutex, because ReceiveGrant
    // takes it and the hook runs from inside the loop.
    std::lock_guard lk(state_->mu);
    ++state_->counters.malformed;
    return;
  }
  // The TLVs end where the message says it ends, or where the datagram does if that is sooner.
  const size_t end = std::min<size_t>(msg->Hdr.MessageLength, bytes.size());
  const size_t start = SignallingMessage::kEncodedSize;
  // A tail shorter than a TLV head ends the loop, which also keeps both ReadU16 calls inside the
  // message.
  for (size_t offset = 0; start + offset + kTLVHeadSize <= end;) {
    const size_t at = start + offset;
    const uint16_t type = ReadU16(bytes, at);
    const uint16_t length = ReadU16(bytes, at + 2);
    const std::span<const uint8_t> tlv = bytes.subspan(at, end - at);
    switch (type) {
      case TLV_REQUEST_UNICAST_TRANSMISSION:
      case TLV_CANCEL_UNICAST_TRANSMISSION:
        // The hook gets the whole message, so parsing stops here and later TLVs are left to it.
        // Grants that came earlier in the message have already been handled. Without a hook the
        // TLV is skipped in silence.
        if (server_hook_) {
          server_hook_(message);
          std::lock_guard lk(state_->mu);
          ++state_->counters.handed_to_server;
          return;
        }
        break;
      case TLV_GRANT_UNICAST_TRANSMISSION:
        ReceiveGrant(tlv, message.source, *msg);
        break;
      case TLV_ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION: {
        const auto ack = Decode<AcknowledgeCancelUnicastTransmissionTLV>(tlv);
        if (!ack) {
          malformed_.Warn(logger_, message.source,
                          "Unable to decode incoming TLV in signalling message: {} bytes, need {}",
                          tlv.size(), AcknowledgeCancelUnicastTransmissionTLV::kEncodedSize);
          std::lock_guard lk(state_->mu);
          ++state_->counters.malformed;
          break;
        }
        // Only logged: the entry was erased when our cancel went out, so there is no state left to
        // change.
        logger_.Warn("Unicast subscription cancelled for type {}",
                     GetMessageTypeForTLV(TypeOfUnicastTLV(ack->MessageType)));
        break;
      }
      default:
        malformed_.Error(logger_, message.source,
                         "TLV type in signalling message is not supported: {}", type);
        break;
    }
    // A length of 8 moves on by 12, the four-byte head included. Adding the head means even a zero
    // length makes progress, and size_t keeps 65535 plus the head from wrapping.
    offset += size_t{length} + kTLVHeadSize;
  }
}

void UnicastSubscriptions::ReceiveGrant(std::span<const uint8_t> tlv, const net::Endpoint& from,
                                        const SignallingMessage& msg) {
  const auto grant = Decode<GrantUnicastTransmissionTLV>(tlv);
  if (!grant) {
    malformed_.Warn(logger_, from,
                    "Unable to decode incoming TLV in signalling message: {} bytes, need {}",
                    tlv.size(), GrantUnicastTransmissionTLV::kEncodedSize);
    std::lock_guard lk(state_->mu);
    ++state_->counters.malformed;
    return;
  }
  const uint8_t type = TypeOfUnicastTLV(grant->MessageType);
  {
    std::lock_guard lk(state_->mu);
    // Checked before the lookup, so a grant meant for another port behind the same address cannot
    // touch our entry.
    if (msg.TargetPortIdentity != config_.local_port_id) {
      ++state_->counters.wrong_target;
      return;
    }
    auto it = state_->subscriptions.find(Key{AddressKey(from), type});
    if (state_->closed || it == state_->subscriptions.end()) {
      // Nobody here asked this address for this stream: acting on it would let any sender make
      // us request (and keep requesting) service from wherever it likes.
      ++state_->counters.unsolicited;
      return;
    }
    Subscription& s = it->second;
    // Any answer, even a denial, shows that the peer is alive, so the backoff starts over.
    s.backoff_iteration = 0;
    if (grant->Duration > 0) {
      const int64_t duration = grant->Duration;  // uint32 seconds: no overflow in int64
      const int64_t margin = UNICAST_SUBSCRIPTION_SAFETY_MARGIN.count();
      // Renewal comes one margin before the grant ends: with a margin of 10 s, a 300 s grant would
      // be renewed after 290 s. A grant no longer than the margin gives 0 and is renewed at once,
      // never a negative wait.
      s.grant_time = std::chrono::seconds(duration <= margin ? 0 : duration - margin);
      ++state_->counters.grants;
    } else {
      // Refused: ask one step slower, soon. Intervals stay within what the wire tables know.
      s.interval = ClampInterval(int{s.interval} + 1);
      s.grant_time = kRequestAfterDenial;
      ++state_->counters.denials;
    }
    // Replaces the backoff timer that OnTimer set after sending the request.
    Arm(it->first, s, s.grant_time);
  }
  // Outside the table's lock: the listener takes the port's locks, which come before ours.
  if (grant->Duration > 0) {
    // Passes on the interval the master granted, which may differ from the one requested.
    if (grant_listener_) grant_listener_(type, grant->LogMessageInterval);
  } else {
    logger_.Warn("Unicast grant offer rate for {} not agreed to at rate: {}",
                 GetMessageTypeForTLV(type), grant->LogMessageInterval);
  }
}

// ---- Read-outs
// -----------------------------------------------------------------------------------

std::string UnicastSubscriptions::GetSubscriptions() const {
  std::lock_guard lk(state_->mu);
  std::string out;
  int n = 0;
  for (const auto& [key, s] : state_->subscriptions) {
    ++n;
    out += "\r\n";
    out += fmt::format("Subscription {} :\r\n", n);
    // Message types are four bits wide, so the mask keeps the index within the sixteen possible
    // values. The number in the heading is only a position in the table and can change between
    // calls.
    out += fmt::format(" Type:\t\t\t{}\r\n", PTP_MESSAGE_TYPES[s.message_type & 0x0F]);
    out += fmt::format(" Grant time:\t\t{}\r\n", FormatDuration(s.grant_time));
    out += fmt::format(" Remote IP:\t\t{}\r\n", key.address);
    out += fmt::format(" Remote PortID:\t\t{}\r\n", s.remote_port_id.String());
    out += fmt::format(" Interval (desired):\t{}\r\n", s.interval);
    out += fmt::format(" Backoff iteration:\t{}\r\n\r\n", s.backoff_iteration);
  }
  return out;
}

std::vector<UnicastSubscriptions::SubscriptionView> UnicastSubscriptions::Subscriptions() const {
  std::lock_guard lk(state_->mu);
  std::vector<SubscriptionView> out;
  for (const auto& [key, s] : state_->subscriptions) {
    // Filled by position, so the order must follow the fields of SubscriptionView. The entries are
    // copies and stay valid after the lock is released.
    out.push_back({key.address, s.message_type, s.grant_time, s.desired_interval, s.interval,
                   s.backoff_iteration, s.remote_port_id});
  }
  return out;
}

size_t UnicastSubscriptions::size() const {
  std::lock_guard lk(state_->mu);
  return state_->subscriptions.size();
}

std::vector<std::string> UnicastSubscriptions::UnicastSources() const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> out;
  // These are the table's keys, so IPv6 hosts appear in brackets.
  for (const auto& [host, addr] : state_->unicast_sources) out.push_back(host);
  return out;
}

NegotiationCounters UnicastSubscriptions::counters() const {
  std::lock_guard lk(state_->mu);
  // Copied under the lock, so the counts belong to one moment.
  return state_->counters;
}

}  // namespace quorvane::ptp
