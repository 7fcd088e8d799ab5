#include "clocksync/clients/ptp/server/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/numeric.h"
#include "common/ticker.h"

namespace quorvane::ptp {
namespace {

net::Endpoint V4Endpoint(const char* ip, uint16_t port) {
  net::Endpoint e;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  std::memcpy(&e.storage, &sin, sizeof sin);
  e.size = sizeof sin;
  return e;
}

// `e` with its port replaced.
net::Endpoint WithPort(net::Endpoint e, uint16_t port) {
  if (e.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&e.storage)->sin_port = htons(port);
  } else if (e.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&e.storage)->sin6_port = htons(port);
  }
  return e;
}

// A steady clock whose waits are absolute clock_nanosleep calls on CLOCK_MONOTONIC (the clock
// behind steady_clock), so a tick is due at start + k * period whatever the previous tick cost.
// A stop is seen at the next deadline at the latest: one tick.
class MonotonicSleepClock final : public Clock {
 public:
  Mono Now() const override { return std::chrono::steady_clock::now(); }
  Wall WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(Mono deadline, const StopSignal& stop) override {
    const auto ns = deadline.time_since_epoch().count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (!stop.stopped()) {
      const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      if (rc != EINTR) break;
    }
    return !stop.stopped();
  }

 private:
  // Conditions never wait on this clock; a slice-wise wait keeps the contract all the same.
  bool WaitOn(ClockCondition&, std::unique_lock<std::mutex>& lk, Mono deadline,
              std::stop_token stop, const std::function<bool()>& ready) override {
    while (!ready() && !stop.stop_requested() && Now() < deadline) {
      lk.unlock();
      timespec slice{0, 1'000'000};
      nanosleep(&slice, nullptr);
      lk.lock();
    }
    return ready();
  }
};

bool SameAnnounced(const logging::PTPAnnounced& a, const logging::PTPAnnounced& b) {
  return a.ClockClass == b.ClockClass && a.ClockAccuracy == b.ClockAccuracy &&
         a.OffsetScaledLogVariance == b.OffsetScaledLogVariance && a.TimeSource == b.TimeSource &&
         a.TimeTraceable == b.TimeTraceable && a.FrequencyTraceable == b.FrequencyTraceable &&
         a.PTPTimescale == b.PTPTimescale && a.CurrentUtcOffsetValid == b.CurrentUtcOffsetValid &&
         a.CurrentUtcOffset == b.CurrentUtcOffset;
}

HeaderField StockHeader(uint8_t type, uint8_t domain, const PortIDField& id, int8_t interval,
                        uint8_t control) {
  HeaderField h = NewHeader(type);
  h.DomainNumber = domain;
  h.SourcePortIdentity = id;
  h.FlagField = {0x00, UTC_OFF_VALID};
  h.Control = control;
  h.LogMessageInterval = interval;
  return h;
}

// `t` moved by the configured asymmetry; an absurd setting saturates instead of overflowing.
Time Shifted(Time t, int64_t ns) {
  const int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Time(std::chrono::nanoseconds(SaturatingAdd(at, ns)));
}

bool InRange(int interval) {
  return interval >= kMinLogMessageInterval && interval <= kMaxLogMessageInterval;
}

}  // namespace

Server::Server(const config::ClockConfig& source, const PortIDField& port_id, ServerDeps deps)
    : config_(source),
      port_id_(port_id),
      domain_(source.domain),
      deps_(std::move(deps)),
      logger_(logging::NewLogger(fmt::format("PTP/Server/{}", source.domain))),
      malformed_log_([this] { return Now().time_since_epoch(); }),
      power_(PowerProfileFor(source.profile, source.c37238)) {
  if (!deps_.now) deps_.now = [] { return adjusttime::GetPreciseTime(); };
  if (deps_.multicast_event.size == 0) {
    deps_.multicast_event = V4Endpoint("224.0.1.129", 319);
  }
  if (deps_.multicast_general.size == 0) {
    deps_.multicast_general = V4Endpoint("224.0.1.129", 320);
  }
  if (deps_.peer_delay_event.size == 0) {
    deps_.peer_delay_event = V4Endpoint("224.0.0.107", 319);
  }
  if (deps_.peer_delay_general.size == 0) {
    deps_.peer_delay_general = V4Endpoint("224.0.0.107", 320);
  }

  announce_.logInterval = source.announce_interval;
  sync_.logInterval = source.sync_interval;
  followup_.logInterval = source.sync_interval;
  int delay = source.delayrequest_interval;
  if (delay > source.sync_interval + 5) {
    // A client may not be asked to poll more than 32 times slower than it is synchronised.
    logger_.Warn(
        "Overriding Delay Request log interval to stay compliant with IEEE1588-2008 section "
        "7.7.2.4");
    delay = source.sync_interval + 5;
    logger_.Warn("Set Delay Request log interval to : {}", delay);
  }
  delay_.logInterval = static_cast<int8_t>(delay);
  peer_delay_req_.logInterval = static_cast<int8_t>(delay);

  if (!source.interface.empty() && if_nametoindex(source.interface.c_str()) == 0) {
    logger_.Critical("Unable to set interface: {}", std::strerror(errno));
  }

  for (MessageSpecific* m : {&announce_, &sync_, &peer_delay_req_}) {
    if (!InRange(m->logInterval)) logger_.Critical("-7 <= interval <= 7 only");
    m->nthPacket = INTERVAL_N_PACKETS[IntervalIndex(m->logInterval)];
  }
  followup_.nthPacket = sync_.nthPacket;
  delay_.nthPacket = peer_delay_req_.nthPacket;

  if (source.serve_unicast && deps_.make_unicast_manager) {
    unicast_ = deps_.make_unicast_manager(source, *this);
  }

  stock_.sync.Hdr = StockHeader(SYNC, domain_, port_id_, sync_.logInterval, CTL_SYNC);
  stock_.followup.Hdr = StockHeader(FOLLOW_UP, domain_, port_id_, sync_.logInterval, CTL_FOLLOW_UP);
  stock_.delayResponse.Hdr =
      StockHeader(DELAY_RESP, domain_, port_id_, delay_.logInterval, CTL_DELAY_RESP);
  stock_.peerDelayReq.Hdr =
      StockHeader(PDELAY_REQ, domain_, port_id_, peer_delay_req_.logInterval, CTL_OTHER);
  AnnounceMessage& a = stock_.announce;
  a.Hdr = StockHeader(ANNOUNCE, domain_, port_id_, announce_.logInterval, CTL_OTHER);
  a.CurrentUtcOffset = 0;
  a.GrandmasterPriority1 = source.priority1;
  a.GrandmasterPriority2 = source.priority2;
  a.GrandmasterClockQuality = ClockQualityField{0xF8, 0xFE, 0xFFFF};
  a.GrandmasterIdentity = port_id_.ClockIdentity;
  a.StepsRemoved = 1;
  a.TimeSource = 0xA0;
  CopyFlagsLocked();

  logger_.Info("Server initialised in domain {}", domain_);
}

Server::~Server() { Stop(); }

void Server::Start(const StopSignal& done) {
  if (tick_thread_.joinable()) return;
  for (std::string_view line : C37238StartupLines(power_)) logger_.Info(line);
  tick_thread_ = std::jthread([this, &done] { TickLoop(done); });
}

void Server::Stop() {
  stop_.Stop();
  if (tick_thread_.joinable()) tick_thread_.join();
}

void Server::TickLoop(const StopSignal& done) {
  StopSignal either;
  std::stop_callback on_done(done.token(), [&either] { either.Stop(); });
  std::stop_callback on_stop(stop_.token(), [&either] { either.Stop(); });
  MonotonicSleepClock monotonic;
  Clock& clock = deps_.tick_clock != nullptr ? *deps_.tick_clock : monotonic;
  Ticker ticker(clock, kServerTickPeriod);
  Clock::Mono due = ticker.next();
  while (ticker.Wait(either)) {
    // Wait consumed the tick due at `due`; a next() more than one period on means ticks were
    // dropped, and a clock already past `due` + period means the one just taken was held.
    const Clock::Mono next = ticker.next();
    const auto skipped = (next - due) / kServerTickPeriod - 1;
    if (skipped > 0) {
      counters_.dropped_ticks.fetch_add(static_cast<uint64_t>(skipped), std::memory_order_relaxed);
    }
    // The tick run is the last one due (next - period), or one that many periods before it.
    const uint64_t behind = SkipTicks(skipped > 0 ? static_cast<uint64_t>(skipped) : 0);
    if (clock.Now() >= due + kServerTickPeriod) {
      counters_.held_ticks.fetch_add(1, std::memory_order_relaxed);
    }
    due = next;
    Tick(next - kServerTickPeriod * static_cast<int64_t>(1 + behind), clock);
  }
  logger_.Info("Server exiting: {}", port_id_.PortNumber);
}

Time Server::Now() const { return deps_.now(); }

void Server::Count(void (Statistics::*inc)() noexcept) const {
  if (deps_.statistics) ((*deps_.statistics).*inc)();
}

void Server::SetTickCounter(uint64_t tick) {
  std::lock_guard lk(tick_mu_);
  tick_counter_.store(tick, std::memory_order_release);
}

uint64_t Server::SkipTicks(uint64_t n) {
  std::lock_guard lk(tick_mu_);
  if (n == 0 && grid_lag_ == 0) return 0;
  // The counter stays on the deadline grid, so the seconds wheel turns once a second whatever
  // the drops (counting only the ticks run stretched a second by every dropped tick, and every
  // stream with it). Of the ticks dropped, one that starts a second is run now, late, rather
  // than skipped (the latest, after a stall of seconds): its seconds slot would go unserved for
  // a whole cycle otherwise. The counter then catches up with the grid at the next tick.
  const uint64_t from = tick_counter_.load(std::memory_order_relaxed);
  const uint64_t to = from + n + grid_lag_;
  const uint64_t last_second = (to - 1) / kTimeslotsPerWheel * kTimeslotsPerWheel;
  const uint64_t run = last_second >= from ? last_second : to;
  grid_lag_ = to - run;
  tick_counter_.store(run, std::memory_order_release);
  return grid_lag_;
}

void Server::NoteTickSend() noexcept {
  if (tick_clock_ != nullptr) tick_lateness_.Record(tick_clock_->Now() - tick_due_);
}

void Server::Tick(Clock::Mono due, const Clock& clock) {
  std::lock_guard lk(tick_mu_);
  tick_clock_ = &clock;
  tick_due_ = due;
  RunTickLocked();
  tick_clock_ = nullptr;
}

void Server::Tick() {
  std::lock_guard lk(tick_mu_);
  RunTickLocked();
}

void Server::RunTickLocked() {
  counters_.ticks.fetch_add(1, std::memory_order_relaxed);
  const uint64_t tick = tick_counter_.load(std::memory_order_relaxed);
  if (tick < kServerWarmupTicks) {
    tick_counter_.store(tick + 1, std::memory_order_release);
    return;
  }
  bool multicast_sync = false;
  if (config_.serve_multicast) {
    if (tick % sync_.nthPacket == 0 && state() == BMC) {
      SendSyncMessage();
      multicast_sync = true;
    }
    if (tick % announce_.nthPacket == 0) SendAnnounceMessage();
    // The master-initiated Pdelay_Req belongs to a profile whose exact name the store never
    // lets through on this platform, so it has nothing to send here.
  }
  if (unicast_) {
    // The unicast Syncs held back in the tick before go first, in their order.
    for (const DeferredSync& d : deferred_syncs_) SendUnicastSyncNow(d.to, d.sequence);
    deferred_syncs_.clear();
    // A client in the multicast group hears our multicast Syncs too. Two Syncs back to back,
    // before either's Follow_Up, make a two-step client (ptp4l among them) drop both pairs: the
    // unicast Syncs due in a tick with a multicast Sync leave at the next tick, after the
    // multicast Sync's Follow_Up.
    defer_unicast_syncs_ = multicast_sync;
    unicast_->ProcessTick(tick, *this);
    defer_unicast_syncs_ = false;
    if (tick % kTimeslotsPerWheel == 0) UpdateSubscriberStats();
  }
  tick_counter_.store(tick + 1, std::memory_order_release);
}

void Server::SendSyncMessage() {
  SyncMessage m;
  {
    std::lock_guard lk(announce_mu_);
    m = stock_.sync;
  }
  m.Hdr.SequenceId = sync_.sequenceNumber;
  if (!onestep()) m.Hdr.FlagField[0] |= TWO_STEP;
  m.Timestamp = TimestampField::FromTime(Shifted(Now(), config_.asymmetry_compensation));
  const size_t n = Encode(tick_buffer_, m);
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn(
        "Unable to encode sync message packet"
        "buffer too small");
    return;
  }
  deps_.transport->SendEvent({tick_buffer_.data(), n}, deps_.multicast_event);
  NoteTickSend();
  ++sync_.sequenceNumber;
  Count(&Statistics::IncrementSyncMessageOut);
}

void Server::SendAnnounceMessage() {
  AnnounceMessage m;
  LeapNotice leap;
  {
    std::lock_guard lk(announce_mu_);
    m = stock_.announce;
    leap = leap_;
  }
  m.Hdr.SequenceId = announce_.sequenceNumber;
  // A power profile appends its organisation extension and time offset TLVs to the multicast
  // Announce (never to the unicast one).
  size_t n;
  if (power_.append_tlvs) {
    const int64_t unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    n = EncodeC37238AnnounceMessage(tick_buffer_, m, power_, leap, unix_seconds);
  } else {
    n = Encode(tick_buffer_, m);
  }
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn(
        "Unable to encode announce message packet"
        "buffer too small");
    return;
  }
  deps_.transport->SendGeneral({tick_buffer_.data(), n}, deps_.multicast_general);
  NoteTickSend();
  ++announce_.sequenceNumber;
  Count(&Statistics::IncrementAnnounceMessageOut);
}

void Server::SendUnicastSyncMessage(const net::Endpoint& to, uint16_t sequence) noexcept {
  if (!defer_unicast_syncs_) {
    SendUnicastSyncNow(to, sequence);
    return;
  }
  // The vector keeps its storage between ticks: it grows only to the largest burst.
  try {
    deferred_syncs_.push_back({to, sequence});
  } catch (const std::bad_alloc&) {
    SendUnicastSyncNow(to, sequence);
  }
}

void Server::SendUnicastSyncNow(const net::Endpoint& to, uint16_t sequence) noexcept {
  SyncMessage m;
  {
    std::lock_guard lk(announce_mu_);
    m = stock_.sync;
  }
  m.Hdr.FlagField[0] |= UNICAST;
  if (!onestep()) m.Hdr.FlagField[0] |= TWO_STEP;
  m.Hdr.LogMessageInterval = LOG_INTERVAL_NONE;
  // Serving multicast as well, a client hears both streams from this one port identity: each
  // Sync takes the next number of the port's one counter (the tick's, under the tick lock), so
  // no two Syncs the client hears share a sequence id and each Follow_Up meets its own Sync.
  m.Hdr.SequenceId = config_.serve_multicast ? sync_.sequenceNumber++ : sequence;
  m.Timestamp = TimestampField::FromTime(Now());
  const size_t n = Encode(tick_buffer_, m);
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  deps_.transport->SendEvent({tick_buffer_.data(), n}, WithPort(to, 319));
  NoteTickSend();
  Count(&Statistics::IncrementSyncMessageOut);
}

void Server::SendUnicastAnnounceMessage(const net::Endpoint& to, uint16_t sequence) noexcept {
  AnnounceMessage m;
  {
    std::lock_guard lk(announce_mu_);
    m = stock_.announce;
  }
  m.Hdr.FlagField[0] |= UNICAST;
  // As for the Syncs: one counter when multicast Announces go out too.
  m.Hdr.SequenceId = config_.serve_multicast ? announce_.sequenceNumber++ : sequence;
  const size_t n = Encode(tick_buffer_, m);
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  deps_.transport->SendGeneral({tick_buffer_.data(), n}, to);
  NoteTickSend();
  Count(&Statistics::IncrementAnnounceMessageOut);
}

void Server::SendSPTPSyncMessage(const Message& request) {
  SyncMessage stock;
  {
    std::lock_guard lk(announce_mu_);
    stock = stock_.sync;
  }
  // The receive thread's own buffer: the tick may be encoding into its own at the same time.
  std::array<uint8_t, SyncMessage::kEncodedSize> buf{};
  const size_t n = EncodeSptpSync(buf, stock, request.header, request.data);
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn("Unable to encode SPTP sync message buffer too small");
    return;
  }
  deps_.transport->SendEvent({buf.data(), n}, EndpointWithPort(request.data.source, 319));
}

void Server::SendSPTPAnnounceMessage(const Message& returned) {
  const std::optional<SyncMessage> sync = Decode<SyncMessage>(returned.data.bytes());
  if (!sync) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AnnounceMessage a;
  {
    std::lock_guard lk(announce_mu_);
    a = stock_.announce;
  }
  a.Hdr.FlagField[0] |= UNICAST | PTP_PROFILE_SPECIFIC_1;
  a.Hdr.SequenceId = sync->Hdr.SequenceId;
  a.OriginTimestamp = TimestampField::FromTime(returned.data.ReceiveTime());
  a.GrandmasterClockQuality.ClockClass = kSptpAnnounceClockClass;
  // The receive thread's own buffer: the tick may be encoding into its own at the same time.
  std::array<uint8_t, AnnounceMessage::kEncodedSize> buf{};
  const size_t n = Encode(buf, a);
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn("Unable to encode SPTP announce message buffer too small");
    return;
  }
  // The returned copy carries the address the Sync went to: the client's.
  deps_.transport->SendGeneral({buf.data(), n}, EndpointWithPort(returned.data.source, 320));
}

void Server::SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept {
  deps_.transport->SendGeneral(bytes, to);
}

// ---- Receiving ----------------------------------------------------------------------------

void Server::HandleMessage(const Message& m) {
  if (m.data.bytes_read < HeaderField::kEncodedSize) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool own = m.data.msg_queue == ERROR_QUEUE;
  switch (m.data.data[0] & 0x0F) {
    case SYNC:
      if (own) ReceiveSync(m);
      break;
    case DELAY_REQ:
      // A Delay_Req with the profile-specific bit asks for a one-off Sync: answered with
      // serve_sptp in any state and without a grant, else ignored.
      if (own) break;
      if (IsSptpDelayRequest(m.header)) {
        if (config_.serve_sptp) SendSPTPSyncMessage(m);
      } else {
        ReceiveDelayRequest(m, false);
      }
      break;
    case PDELAY_REQ:
      if (!own) ReceiveDelayRequest(m, true);
      break;
    case PDELAY_RESP:
      if (own) SendPeerDelayFollowUp(m);
      break;
    case SIGNALING:
      if (!own && unicast_) unicast_->HandleSignalling(m, *this);
      break;
    default:
      break;
  }
}

void Server::ReceiveSync(const Message& m) {
  if ((m.header.FlagField[0] & PTP_PROFILE_SPECIFIC_1) != 0) {
    // An SPTP Sync back: its transmit time goes to the client in the Announce that follows it.
    if (config_.serve_sptp) SendSPTPAnnounceMessage(m);
    return;
  }
  // The first own Sync back shows that the transport returns transmit times: from then on the
  // port is two-step. A Sync sent one-step needs no Follow_Up.
  if (onestep_.exchange(false, std::memory_order_acq_rel)) return;
  if ((m.header.FlagField[0] & TWO_STEP) == 0) return;
  SendFollowUpMessage(m);
}

void Server::SendFollowUpMessage(const Message& returned) {
  const std::optional<SyncMessage> sync = Decode<SyncMessage>(returned.data.bytes());
  if (!sync) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    malformed_log_.Warn(logger_, returned.data.source, "In sendFollowUpMessage - read failed");
    return;
  }
  FollowUpMessage f;
  {
    std::lock_guard lk(announce_mu_);
    f = stock_.followup;
  }
  f.Hdr.SequenceId = sync->Hdr.SequenceId;
  f.Timestamp = TimestampField::FromTime(
      Shifted(returned.data.ReceiveTime(), config_.asymmetry_compensation));
  net::Endpoint to = deps_.multicast_general;
  if ((sync->Hdr.FlagField[0] & UNICAST) != 0) {
    f.Hdr.FlagField[0] |= UNICAST;
    f.Hdr.LogMessageInterval = LOG_INTERVAL_NONE;
    // The returned copy carries the address the Sync went to.
    to = WithPort(returned.data.source, 320);
  }
  std::array<uint8_t, FollowUpMessage::kEncodedSize> buf{};
  const size_t n = Encode(buf, f);
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn(
        "Unable to encode follow-up message packet"
        "buffer too small");
    return;
  }
  deps_.transport->SendGeneral({buf.data(), n}, to);
  Count(&Statistics::IncrementFollowUpMessageOut);
}

void Server::ReceiveDelayRequest(const Message& m, bool peer) {
  const bool unicast = (m.header.FlagField[0] & UNICAST) != 0;
  bool answer;
  if (unicast && !config_.hybrid_e2e) {
    // A grant is a promise: whoever holds a live Delay_Resp grant is answered, whatever the
    // best-master state (a unicast-only port never hears its own Announce, so it is never best
    // master), and nobody else is. A grant found expired is removed here.
    answer = unicast_ && unicast_->AdmitDelayRequest(m.header.SourcePortIdentity, m.data.source);
  } else {
    answer = state() == BMC;
  }
  if (!answer) {
    counters_.unanswered.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  SendDelayResponse(m, peer);
  Count(&Statistics::IncrementDelayReqMessageIn);
}

void Server::SendDelayResponse(const Message& m, bool peer) {
  const std::optional<DelayRequestMessage> req = Decode<DelayRequestMessage>(m.data.bytes());
  if (!req) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    malformed_log_.Warn(logger_, m.data.source, "In sendDelayResponse - read failed");
    return;
  }
  DelayResponseMessage r;
  {
    std::lock_guard lk(announce_mu_);
    r = stock_.delayResponse;
  }
  // Admitted by ReceiveDelayRequest: the best master's, a grant holder's or hybrid.
  const bool unicast = (req->Hdr.FlagField[0] & UNICAST) != 0;
  if (unicast) {
    r.Hdr.FlagField[0] |= UNICAST;
    r.Hdr.LogMessageInterval = LOG_INTERVAL_NONE;
  }
  if (peer) {
    r.Hdr.MessageType = PDELAY_RESP;
    if (!onestep()) r.Hdr.FlagField[0] |= TWO_STEP;
  }
  r.Hdr.Correction = req->Hdr.Correction;
  r.Hdr.SequenceId = req->Hdr.SequenceId;
  r.Timestamp = TimestampField::FromTime(m.data.ReceiveTime());
  r.RequestingPortIdentity = req->Hdr.SourcePortIdentity;

  std::array<uint8_t, DelayResponseMessage::kEncodedSize> buf{};
  const size_t n = Encode(buf, r);
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn(
        "Unable to encode delay response message packet"
        "buffer too small");
    return;
  }
  const std::span<const uint8_t> bytes{buf.data(), n};
  if (unicast && peer) {
    // A Pdelay_Resp is an event message: its requester stamps it on arrival, which it does on
    // its event port only. Its follow-up goes to the general port.
    deps_.transport->SendEvent(bytes, WithPort(m.data.source, 319));
  } else if (unicast) {
    deps_.transport->SendGeneral(bytes, WithPort(m.data.source, 320));
  } else if (peer) {
    deps_.transport->SendEvent(bytes, deps_.peer_delay_event);
  } else {
    deps_.transport->SendGeneral(bytes, deps_.multicast_general);
  }
  response_lateness_.Record(Now() - m.data.ReceiveTime());
  Count(&Statistics::IncrementDelayRespMessageOut);
}

void Server::SendPeerDelayFollowUp(const Message& returned) {
  const std::optional<PDelayResponseMessage> resp =
      Decode<PDelayResponseMessage>(returned.data.bytes());
  if (!resp) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    malformed_log_.Warn(logger_, returned.data.source,
                        "In receivePeerDelayResponseMessage - read failed");
    return;
  }
  PDelayResponseFollowUpMessage f;
  f.Hdr = resp->Hdr;
  f.Hdr.MessageType = PDELAY_RESP_FOLLOW_UP;
  f.Timestamp = TimestampField::FromTime(returned.data.ReceiveTime());
  f.RequestingPortIdentity = resp->RequestingPortIdentity;
  std::array<uint8_t, PDelayResponseFollowUpMessage::kEncodedSize> buf{};
  const size_t n = Encode(buf, f);
  if (n == 0) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn(
        "Unable to encode peer delay response follow-up message packet"
        "buffer too small");
    return;
  }
  // A unicast Pdelay_Resp went to its requester, whose general port gets the follow-up; the
  // returned copy carries the address it went to.
  const net::Endpoint to = (resp->Hdr.FlagField[0] & UNICAST) != 0
                               ? WithPort(returned.data.source, 320)
                               : deps_.peer_delay_general;
  deps_.transport->SendGeneral({buf.data(), n}, to);
  Count(&Statistics::IncrementDelayRespMessageOut);
}

// ---- State and the announced dataset ------------------------------------------------------

void Server::DoBMCReset(const ForeignClock& best_master) { DoBMCReset(best_master.PortID); }

void Server::DoBMCReset(const PortIDField& best_master) {
  const bool bmc = best_master == port_id_;
  if (bmc) {
    logger_.Info("Setting server in domain {} to be BMC", domain_);
  } else {
    logger_.Info("Setting server in domain {} to be NOT_BMC", domain_);
  }
  state_.store(bmc ? BMC : NOT_BMC, std::memory_order_release);
  if (deps_.statistics) deps_.statistics->SetBMC(bmc);
}

void Server::InitialisePTPVelmesh(bool is_server) {
  state_.store(is_server ? BMC : NOT_BMC, std::memory_order_release);
  if (deps_.statistics) deps_.statistics->SetBMC(is_server);
}

std::vector<std::string> Server::GetUnicastMasterTableCandidates() {
  return config_.unicast_master_table;
}

void Server::CopyFlagsLocked() {
  // An offset of 0 is no offset known: a client would take UTC for TAI.
  uint8_t& flags1 = stock_.announce.Hdr.FlagField[1];
  if (utc_offset_valid_wanted_ && stock_.announce.CurrentUtcOffset != 0) {
    flags1 |= UTC_OFF_VALID;
  } else {
    flags1 &= static_cast<uint8_t>(~UTC_OFF_VALID);
  }
  const auto flags = stock_.announce.Hdr.FlagField;
  stock_.sync.Hdr.FlagField = flags;
  stock_.followup.Hdr.FlagField = flags;
  stock_.delayResponse.Hdr.FlagField = flags;
}

Status Server::UpdateAnnounceMessage(const AnnounceMesageUpdate& u) {
  constexpr uint32_t kQualityBits = ANNOUNCE_CHANGE_FLAGFIELD | ANNOUNCE_CHANGE_CLOCK_CLASS |
                                    ANNOUNCE_CHANGE_CLOCK_ACCURACY | ANNOUNCE_CHANGE_CLOCK_OSLV |
                                    ANNOUNCE_CHANGE_TIME_SOURCE;
  std::lock_guard lk(announce_mu_);
  if (u.CLIOverride && !stop_automatic_updates_ && (u.ChangeMask & kQualityBits) != 0) {
    stop_automatic_updates_ = true;
    logger_.Warn("disabling automatic clock quality updates");
  }
  if (!stop_automatic_updates_ || u.CLIOverride) {
    AnnounceMessage& a = stock_.announce;
    uint8_t& flags1 = a.Hdr.FlagField[1];
    if ((u.ChangeMask & ANNOUNCE_CHANGE_FLAGFIELD) != 0) {
      a.Hdr.FlagField = {static_cast<uint8_t>(u.FlagField >> 8),
                         static_cast<uint8_t>(u.FlagField & 0xFF)};
      utc_offset_valid_wanted_ = (u.FlagField & UTC_OFF_VALID) != 0;
    }
    if ((u.ChangeMask & ANNOUNCE_CHANGE_CURRENT_UTC_OFFSET) != 0) {
      a.CurrentUtcOffset = u.CurrentUTCOffset;
    }
    if ((u.ChangeMask & ANNOUNCE_CHANGE_CLOCK_CLASS) != 0) {
      uint8_t cls = u.ClockQuality.ClockClass;
      if (cls == 6) flags1 |= TIME_TRACEABLE | FREQ_TRACEABLE;
      if (cls == 7) flags1 &= static_cast<uint8_t>(~(TIME_TRACEABLE | FREQ_TRACEABLE));
      // Classes 6 and 7 promise the PTP timescale; an ARB-timescale master announces 13 and 14.
      if ((cls == 6 || cls == 7) && (flags1 & PTP_TIMESCALE) == 0) cls += 7;
      a.GrandmasterClockQuality.ClockClass = cls;
    }
    if ((u.ChangeMask & ANNOUNCE_CHANGE_CLOCK_ACCURACY) != 0) {
      a.GrandmasterClockQuality.ClockAccuracy = u.ClockQuality.ClockAccuracy;
    }
    if ((u.ChangeMask & ANNOUNCE_CHANGE_CLOCK_OSLV) != 0) {
      a.GrandmasterClockQuality.OffsetScaledLogVariance = u.ClockQuality.OffsetScaledLogVariance;
    }
    if ((u.ChangeMask & ANNOUNCE_CHANGE_STEPS_REMOVED) != 0) a.StepsRemoved = u.StepsRemoved;
    if ((u.ChangeMask & ANNOUNCE_CHANGE_TIME_SOURCE) != 0) a.TimeSource = u.TimeSource;
    if ((u.ChangeMask & ANNOUNCE_CHANGE_TRACEABLE) != 0) {
      flags1 &= static_cast<uint8_t>(~(TIME_TRACEABLE | FREQ_TRACEABLE));
      if (u.TimeTraceable) flags1 |= TIME_TRACEABLE;
      if (u.FrequencyTraceable) flags1 |= FREQ_TRACEABLE;
    }
    if (u.Traceable) flags1 |= TIME_TRACEABLE | FREQ_TRACEABLE;
    CopyFlagsLocked();
  }
  NoteAnnouncedLocked();
  return OkStatus();
}

void Server::UpdateTAI(std::chrono::nanoseconds tai) {
  // Read before the lock: the record belongs to the host clocks.
  const std::optional<HostClockOffsets> clock =
      deps_.host_clock ? deps_.host_clock() : std::optional<HostClockOffsets>();
  std::lock_guard lk(announce_mu_);
  system_tai_ = tai;
  if (clock) {
    // The clock announces what it keeps: its static offset from the system clock is the UTC
    // offset it serves, and it keeps PTP's timescale only when it keeps TAI and that offset is
    // TAI's.
    phc_offset_ = clock->static_offset;
    AnnounceMessage& a = stock_.announce;
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(phc_offset_).count();
    a.CurrentUtcOffset = static_cast<int16_t>(static_cast<uint16_t>(seconds & 0xFFFF));
    const bool tai_strategy = clock->strategy == kHostClockOffsetStrategyTAI;
    if (tai_strategy && phc_offset_ == system_tai_) {
      a.Hdr.FlagField[1] |= PTP_TIMESCALE;
    } else {
      a.Hdr.FlagField[1] &= static_cast<uint8_t>(~PTP_TIMESCALE);
      if (tai_strategy) logger_.Error("PHC offset strategy is TAI, but PHC offset is not TAI");
    }
    CopyFlagsLocked();
  }
  NoteAnnouncedLocked();
}

void Server::UpdateLeapSecond(int8_t change, int32_t time_to_event, bool valid) {
  std::lock_guard lk(announce_mu_);
  leap_ = LeapNotice{change, time_to_event, valid};
}

void Server::NoteAnnouncedLocked() {
  const AnnounceMessage& a = stock_.announce;
  const uint8_t f = a.Hdr.FlagField[1];
  logging::PTPAnnounced now;
  now.ClockClass = a.GrandmasterClockQuality.ClockClass;
  now.ClockAccuracy = a.GrandmasterClockQuality.ClockAccuracy;
  now.OffsetScaledLogVariance = a.GrandmasterClockQuality.OffsetScaledLogVariance;
  now.TimeSource = a.TimeSource;
  now.TimeTraceable = (f & TIME_TRACEABLE) != 0;
  now.FrequencyTraceable = (f & FREQ_TRACEABLE) != 0;
  now.PTPTimescale = (f & PTP_TIMESCALE) != 0;
  now.CurrentUtcOffsetValid = (f & UTC_OFF_VALID) != 0;
  now.CurrentUtcOffset = a.CurrentUtcOffset;
  if (deps_.statistics) deps_.statistics->SetAnnounced(now);
  const std::optional<logging::PTPAnnounced> before = std::exchange(last_announced_, now);
  if (!config_.serve_unicast && !config_.serve_multicast) return;
  if (!before) {
    logger_.Info("Announce in domain {}: {}", domain_, now.String());
  } else if (!SameAnnounced(*before, now)) {
    logger_.Warn("Announce in domain {} changed: {} (was: {})", domain_, now.String(),
                 before->String());
  }
}

void Server::UpdateSubscriberStats() {
  if (!unicast_ || !deps_.statistics) return;
  const logging::PTPSubscriptions s = unicast_->Subscriptions();
  deps_.statistics->SetAnnounceSubscriptions(s.AnnounceSubscriptions);
  deps_.statistics->SetSyncSubscriptions(s.SyncSubscriptions);
  deps_.statistics->SetDelayReqSubscriptions(s.DelayRequestSubscriptions);
}

std::string Server::GetTimeslotInformation(bool major) const {
  if (unicast_) return unicast_->GetTimeslotInformation(major);
  return std::string(major ? "-- Major Timeslots --\n" : "-- Minor Timeslots --\n") +
         "unicast not enabled on this port\n";
}

// ---- Views --------------------------------------------------------------------------------

AnnounceMessage Server::StockAnnounce() const {
  std::lock_guard lk(announce_mu_);
  return stock_.announce;
}

StockMessages Server::Stock() const {
  std::lock_guard lk(announce_mu_);
  return stock_;
}

std::optional<logging::PTPAnnounced> Server::LastAnnounced() const {
  std::lock_guard lk(announce_mu_);
  return last_announced_;
}

ServerCounters Server::counters() const {
  ServerCounters c;
  c.ticks = counters_.ticks.load(std::memory_order_relaxed);
  c.held_ticks = counters_.held_ticks.load(std::memory_order_relaxed);
  c.dropped_ticks = counters_.dropped_ticks.load(std::memory_order_relaxed);
  c.encode_failures = counters_.encode_failures.load(std::memory_order_relaxed);
  c.malformed = counters_.malformed.load(std::memory_order_relaxed);
  c.malformed_unlogged = malformed_log_.suppressed();
  c.unanswered = counters_.unanswered.load(std::memory_order_relaxed);
  return c;
}

}  // namespace quorvane::ptp
