/*
 * Generates the load of n clients through one client port and sorts the replies out of that port's
 * traffic. StartSimulator checks the port's path, installs the simulator as the port's tap and
 * calls Begin, which sets up the unicast subscriptions and starts the thread. That thread calls
 * Step, which works out from the elapsed time how many requests are due and sends the difference.
 * Incoming messages reach Intercept, where true means the simulator has consumed the message and
 * false leaves it to the port. The threads meet in relaxed atomics, which Stats reads, and
 * StopSimulator removes the tap before stopping the simulator.
 */
#include "clocksync/clients/ptp/simulator/simulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;

// Bits of a client's entry in client_flags_. They are set as events arrive and not cleared
// afterwards, so they record that something happened at least once.
constexpr uint8_t kSyncGranted = 1;
constexpr uint8_t kDelayRespGranted = 2;
constexpr uint8_t kAnswered = 4;

// The second flag byte of every simulated request.
constexpr uint8_t kSimFlags1 = 0x3C;

Clock& ClockOf(const SimulatorEnv& env) {
  // One real clock serves all simulators that bring none. A clock given in env is held by
  // reference and must outlive the simulator.
  static RealClock real;
  return env.clock != nullptr ? *env.clock : real;
}

// Requests due after `elapsed`: elapsed x n x 2^-interval per second, in 128 bits so a long run
// with many clients at a fast rate cannot overflow.
uint64_t Due(std::chrono::nanoseconds elapsed, int n, int8_t interval) {
  // A time at or before the start gives 0; a negative count would turn into a huge value in the
  // unsigned product. Example: 10 ms, 1000 clients and interval -3 give 10^10 x 8 / 10^9 = 80
  // requests, and interval 1 gives 10^10 / (2 x 10^9) = 5. Fractions are dropped and show up in a
  // later call, because elapsed counts from the start.
  if (elapsed.count() <= 0) return 0;
  unsigned __int128 x = static_cast<unsigned __int128>(elapsed.count()) * static_cast<unsigned>(n);
  unsigned __int128 per = 1'000'000'000;
  if (interval < 0) {
    x <<= -interval;
  } else {
    per <<= interval;
  }
  return static_cast<uint64_t>(x / per);
}

}  // namespace

PortIDField GetPortIDForSimID(uint32_t k, uint16_t port_number) {
  PortIDField p;
  // Client 0 gives v = 1000 = 0x3E8, so the last four bytes are E8 03 00 00. SimIDForPortID
  // reverses this, and the two must change together.
  const uint32_t v = BASE_CLOCK_ID_OFFSET + k;
  p.ClockIdentity.Id = {0xFF,
                        0x01,
                        0x69,
                        0xFE,
                        static_cast<uint8_t>(v),
                        static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  p.PortNumber = port_number;
  return p;
}

// Knows nothing of how many clients are running: the result can be n or more, and callers that
// index by it must check the range.
std::optional<uint32_t> SimIDForPortID(const PortIDField& id, uint16_t port_number) {
  const auto& b = id.ClockIdentity.Id;
  if (b[0] != 0xFF || b[1] != 0x01 || b[2] != 0x69 || b[3] != 0xFE) return std::nullopt;
  if (id.PortNumber != port_number) return std::nullopt;
  const uint32_t v =
      uint32_t{b[4]} | uint32_t{b[5]} << 8 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 24;
  // Below the offset the subtraction would wrap round to a huge client number.
  if (v < BASE_CLOCK_ID_OFFSET) return std::nullopt;
  return v - BASE_CLOCK_ID_OFFSET;
}

// The simulated clients' REQUESTs and CANCELs leave through the port's general socket.
class Simulator::Sender final : public SignallingSender {
 public:
  Sender(ClientPort& port, std::atomic<int64_t>& out) : port_(port), out_(out) {}
  void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept override {
    port_.transport().Send(false, bytes, to);
    out_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  ClientPort& port_;
  std::atomic<int64_t>& out_;
};

// n must be at least 1 and the interval within the tables' range before this runs, since the
// period divides by n and both tables are indexed by the interval. StartSimulator checks both.
// With 1000 clients and a table rate of 1 per second, tick_period_ is 10^9 / 1000 / 1 ns = 1 ms.
// env_ must stay declared before clock_, which is taken from it.
Simulator::Simulator(ClientPort& port, int n, int8_t sync_interval, const PortPath& path,
                     SimulatorEnv env)
    : port_(port),
      n_(n),
      sync_interval_(sync_interval),
      mode_(path.mode),
      path_(path),
      env_(env),
      clock_(ClockOf(env_)),
      logger_(logging::NewLogger(fmt::format("PTP/Simulator/{}", port.config().domain))),
      port_number_(port.local_port_id().PortNumber),
      domain_(port.config().domain),
      tick_period_(std::chrono::nanoseconds(
          static_cast<int64_t>(1e9 / n / INTERVAL_PPS[IntervalIndex(sync_interval)]))),
      sync_duration_(INTERVAL_DURATION[IntervalIndex(sync_interval)]),
      sender_(std::make_unique<Sender>(port, signalling_out_)),
      client_flags_(std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(n))),
      last_sent_ns_(std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(n))) {
  // A last-sent time of 0 means no request yet, and Intercept then records no turnaround.
  for (int k = 0; k < n; ++k) {
    client_flags_[k].store(0, std::memory_order_relaxed);
    last_sent_ns_[k].store(0, std::memory_order_relaxed);
  }
}

// Joins the thread before the members it uses are destroyed. After an explicit Stop this does
// nothing.
Simulator::~Simulator() { Stop(); }

UnicastSubscriptions* Simulator::table(uint32_t k) const {
  return k < tables_.size() ? tables_[k].get() : nullptr;
}

void Simulator::Begin() {
  // Step measures from this moment, so it must be set before the thread starts.
  start_ = clock_.Now();
  if (mode_ == MODE_UNICAST && path_.master) {
    const config::ClockConfig& c = port_.config();
    servo::offsets::TimerService& timers = env_.timers ? *env_.timers : port_.timers();
    tables_.reserve(static_cast<size_t>(n_));
    for (int k = 0; k < n_; ++k) {
      NegotiationConfig nc;
      // A separate identity per client lets replies be routed back to the right table by their
      // target identity.
      nc.local_port_id = GetPortIDForSimID(static_cast<uint32_t>(k), port_number_);
      nc.domain = domain_;
      nc.desired_sync_interval = c.sync_interval;
      nc.desired_delay_interval = c.delayrequest_interval;
      nc.desired_announce_interval = c.announce_interval;
      nc.interface = c.interface;
      auto t = std::make_unique<UnicastSubscriptions>(nc, *sender_, timers, logger_);
      std::atomic<uint8_t>& flags = client_flags_[k];
      t->SetGrantListener([&flags](uint8_t type, int8_t) {
        if (type == SYNC) flags.fetch_or(kSyncGranted, std::memory_order_relaxed);
        if (type == DELAY_RESP) flags.fetch_or(kDelayRespGranted, std::memory_order_relaxed);
      });
      tables_.push_back(std::move(t));
    }
    // The first requests follow after a second, spread over the next one: thousands of clients
    // asking in the same instant would overrun the master's queue and all back off together.
    for (int k = 0; k < n_; ++k) {
      // With four clients the delays are 1 s, 1.25 s, 1.5 s and 1.75 s. The LL constant keeps the
      // product in 64 bits; at 100000 clients it reaches about 10^14.
      const auto spread = std::chrono::nanoseconds(1'000'000'000LL * k / n_);
      tables_[k]->RenewOrCreate(path_.unicast_general, SYNC, 1s + spread, *path_.master);
      tables_[k]->RenewOrCreate(path_.unicast_general, DELAY_RESP, 1s + spread, *path_.master);
    }
  }
  // Started last, when the tables are complete.
  if (env_.run_thread) thread_ = std::jthread([this] { Run(); });
}

void Simulator::Stop() {
  // The first caller does the work and later ones return at once. The flag is set before the
  // thread is woken, so a Step that begins after this sends nothing.
  if (stopped_.exchange(true)) return;
  stop_.Stop();
  // A thread cannot join itself, so the join is skipped if Stop runs on the sending thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // Each cancelled subscription sends its CANCEL; the tables stay (the port's thread may still be
  // handing one a reply) and drop whatever comes now.
  for (auto& t : tables_) t->CancelAll();
}

void Simulator::Run() {
  Clock::Mono next = Clock::After(clock_.Now(), env_.wake);
  while (clock_.WaitUntil(next, stop_)) {
    const Clock::Mono now = clock_.Now();
    Step(now);
    // Counted from the previous deadline rather than from now, so small delays do not add up. With
    // a 1 ms wake, a deadline of 10 ms served at 13.4 ms would give 11 ms, already past, and the
    // next wake becomes 14.4 ms.
    next = Clock::After(next, env_.wake);
    // Never a burst of wakes after a stall: the step above caught up already.
    if (next <= now) next = Clock::After(now, env_.wake);
  }
}

void Simulator::Step(Clock::Mono now) {
  if (stopped_.load(std::memory_order_acquire)) return;
  // due is a total since the start, not an increment, so late or uneven wakes lose no requests by
  // themselves.
  const uint64_t due = Due(now - start_, n_, sync_interval_);
  const uint64_t round = static_cast<uint64_t>(n_);
  // With 1000 clients, 5000 sent and 7500 due, 1500 are skipped and sent_ becomes 6500. The loop
  // then sends 1000 requests, starting at client 500, so each client still gets one.
  if (due > sent_ + round) {
    skipped_.fetch_add(due - round - sent_, std::memory_order_relaxed);
    sent_ = due - round;
  }
  while (sent_ < due) {
    SendDelayRequest(static_cast<uint32_t>(sent_ % round));
    ++sent_;
  }
  // Published for Stats because sent_ itself is not atomic. The figure includes skipped requests
  // and those that failed to encode.
  counter_.store(sent_, std::memory_order_relaxed);
}

void Simulator::SendDelayRequest(uint32_t k) {
  DelayRequestMessage r;
  r.Hdr = NewHeader(DELAY_REQ);
  r.Hdr.DomainNumber = domain_;
  r.Hdr.FlagField = {static_cast<uint8_t>(path_.delay_requests_unicast ? UNICAST : 0), kSimFlags1};
  r.Hdr.SourcePortIdentity = GetPortIDForSimID(k, port_number_);
  // Every request of one simulated client carries the same number.
  r.Hdr.SequenceId = static_cast<uint16_t>(k);
  r.Hdr.MessageLength = DelayRequestMessage::kEncodedSize;
  // One reading serves both the origin timestamp and the turnaround start. It is wall time because
  // Intercept subtracts it from the receive time.
  const Clock::Wall now = clock_.WallNow();
  r.Timestamp = TimestampField::FromTime(now);
  std::array<uint8_t, DelayRequestMessage::kEncodedSize> buf{};
  const size_t size = Encode(std::span<uint8_t>(buf), r);
  // A failed encode leaves the last-sent time and the sent count unchanged, though Step still
  // moves on to the next client.
  if (size == 0) {
    send_failures_.fetch_add(1, std::memory_order_relaxed);
    logger_.Warn("Unable to encode simulator delay request packet{}", ": buffer too small");
    return;
  }
  // Filed before the send: the answer may be back before the send returns.
  last_sent_ns_[k].store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
      std::memory_order_relaxed);
  port_.transport().Send(true, {buf.data(), size},
                         mode_ == MODE_MULTICAST ? path_.multicast_event : path_.unicast_event);
  delay_req_out_.fetch_add(1, std::memory_order_relaxed);
}

bool Simulator::PassSync(const Message& m) {
  // Monotonic, so a step of the wall clock neither floods nor starves the port.
  const Clock::Mono now = clock_.Now();
  // The first Sync passes, then any that comes more than one interval after the last one passed.
  // The port thus sees about one client's share of Syncs, and just the withheld ones are counted.
  if (!passed_any_ || last_pass_ + sync_duration_ < now) {
    passed_any_ = true;
    last_pass_ = now;
    last_pass_seq_.store(m.header.SequenceId, std::memory_order_relaxed);
    return true;
  }
  sync_in_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool Simulator::Intercept(const Message& m) {
  const bool normal = m.data.msg_queue == NORMAL_QUEUE;
  switch (m.header.GetType()) {
    case SYNC:
      // Only the master's Syncs: anything else is the port's business.
      if (!normal || !path_.master || m.header.SourcePortIdentity != *path_.master) return false;
      // PassSync says whether the port gets the message and Intercept whether it is taken away,
      // hence the negation.
      return !PassSync(m);
    case FOLLOW_UP:
      if (!normal || !path_.master || m.header.SourcePortIdentity != *path_.master) return false;
      // The Follow_Up of the Sync that was let through must reach the port as well, or the port
      // would have half of a pair.
      if (m.header.SequenceId == last_pass_seq_.load(std::memory_order_relaxed)) return false;
      follow_up_in_.fetch_add(1, std::memory_order_relaxed);
      return true;
    case DELAY_RESP: {
      if (!normal) return false;
      const auto r = Decode<DelayResponseMessage>(m.data.bytes());
      if (!r) return false;
      const auto k = SimIDForPortID(r->RequestingPortIdentity, port_number_);
      // An identity of the right form but beyond the running clients goes to the port. The check
      // also guards the two arrays indexed below.
      if (!k || *k >= static_cast<uint32_t>(n_)) return false;
      delay_resp_in_.fetch_add(1, std::memory_order_relaxed);
      client_flags_[*k].fetch_or(kAnswered, std::memory_order_relaxed);
      if (const int64_t sent = last_sent_ns_[*k].load(std::memory_order_relaxed); sent != 0) {
        // Both times are wall time, so a clock step between them can make this negative; such
        // values land in step 0. 123456 ns gives step 12, and 25 ms would give 2500 and is held at
        // 1000, the last step.
        const int64_t took = m.data.ReceiveTime().time_since_epoch().count() - sent;
        const size_t step =
            took <= 0 ? 0
                      : std::min<size_t>(static_cast<size_t>(took / 10'000), kTurnaroundSteps - 1);
        turnaround_[step].fetch_add(1, std::memory_order_relaxed);
      }
      return true;
    }
    case DELAY_REQ: {
      const auto k = SimIDForPortID(m.header.SourcePortIdentity, port_number_);
      if (!k) return false;
      // Our own request back from the kernel with its transmit time (or looped back by the
      // multicast group): never the port's.
      if (!normal) delay_req_in_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    case SIGNALING: {
      if (!normal) return false;
      const auto s = Decode<SignallingMessage>(m.data.bytes());
      if (!s) return false;
      const auto k = SimIDForPortID(s->TargetPortIdentity, port_number_);
      if (!k) return false;
      signalling_in_.fetch_add(1, std::memory_order_relaxed);
      // A master's acknowledgement of a simulated CANCEL needs nothing from the client; the
      // table would log one line per stream, tens of thousands at a large simulator's stop.
      const std::span<const uint8_t> b = m.data.bytes();
      // The first TLV's type is two bytes, high byte first, right after the fixed part. The size
      // test comes first so that neither byte is read past the end.
      if (b.size() >= SignallingMessage::kEncodedSize + 2 &&
          ((b[SignallingMessage::kEncodedSize] << 8) | b[SignallingMessage::kEncodedSize + 1]) ==
              TLV_ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION) {
        return true;
      }
      // The table acts only on replies to subscriptions it made itself, from the address it
      // asked, and addressed to its own identity.
      if (UnicastSubscriptions* t = table(*k)) t->ReceiveSignallingMessage(m.data);
      return true;
    }
    default:
      return false;
  }
}

// The counters are loaded one after another while other threads go on counting, so the figures may
// differ by a few events.
SimulatorStats Simulator::Stats() const {
  SimulatorStats s;
  s.clients = n_;
  auto get = [](const std::atomic<int64_t>& a) { return a.load(std::memory_order_relaxed); };
  s.packets.Sync.In = get(sync_in_);
  s.packets.FollowUp.In = get(follow_up_in_);
  s.packets.DelayReq = {get(delay_req_in_), get(delay_req_out_)};
  s.packets.DelayResp.In = get(delay_resp_in_);
  s.packets.Signalling = {get(signalling_in_), get(signalling_out_)};
  s.ticks = counter_.load(std::memory_order_relaxed);
  s.skipped = skipped_.load(std::memory_order_relaxed);
  s.send_failures = send_failures_.load(std::memory_order_relaxed);
  for (const auto& t : tables_) {
    const NegotiationCounters c = t->counters();
    s.grants += c.grants;
    s.unsolicited += c.unsolicited + c.wrong_target;
  }
  std::array<uint64_t, kTurnaroundSteps> steps{};
  for (size_t i = 0; i < kTurnaroundSteps; ++i) {
    // The total and the percentiles use this one copy. Reading the live counters twice could give
    // a total that does not match the steps.
    steps[i] = turnaround_[i].load(std::memory_order_relaxed);
    s.turnarounds += steps[i];
  }
  if (s.turnarounds > 0) {
    const auto at = [&](double q) {
      // The rank counts from 1. With 200 turnarounds, 0.50 looks for the 100th, 0.99 for the 198th
      // and 1.0 for the 200th.
      const uint64_t want = static_cast<uint64_t>(q * static_cast<double>(s.turnarounds - 1)) + 1;
      uint64_t seen = 0;
      for (size_t i = 0; i < kTurnaroundSteps; ++i) {
        seen += steps[i];
        // Reports the lower edge of the step: step 12 covers 120 us up to 130 us and reads as 120
        // us.
        if (seen >= want) return std::chrono::microseconds(10 * static_cast<int64_t>(i));
      }
      return std::chrono::microseconds(0);
    };
    s.turnaround_p50 = at(0.50);
    s.turnaround_p99 = at(0.99);
    s.turnaround_max = at(1.0);
  }
  for (int k = 0; k < n_; ++k) {
    const uint8_t f = client_flags_[k].load(std::memory_order_relaxed);
    if ((f & (kSyncGranted | kDelayRespGranted)) == (kSyncGranted | kDelayRespGranted)) {
      ++s.clients_granted;
    }
    if (f & kAnswered) ++s.clients_answered;
  }
  return s;
}

void Simulator::ResetTurnarounds() {
  // Last-sent times stay, so a reply to a request sent before the reset counts in the new window.
  for (auto& t : turnaround_) t.store(0, std::memory_order_relaxed);
}

Result<std::shared_ptr<Simulator>> StartSimulator(ClientPort& port, int n, SimulatorEnv env) {
  if (n < 1) return Error{std::string(kSimBadCount)};
  if (n > kMaxSimulatedClients) return Error{std::string(kSimTooMany)};
  if (SimulatorOf(port)) return Error{std::string(kSimAlreadyRunning)};
  const PortPath path = port.path();
  // Tested before the range, which 127 would also fail, so that an unknown interval gets its own
  // text.
  if (path.actual_sync_interval == 127) return Error{std::string(kSimUnknownInterval)};
  // The bounds also keep the shifts in Due small and the constructor's table lookups in range.
  if (path.actual_sync_interval < kMinLogMessageInterval ||
      path.actual_sync_interval > kMaxLogMessageInterval) {
    return Error{std::string(kSimBadInterval)};
  }
  if (!path.master || path.mode == 0) return Error{std::string(kSimNoMaster)};
  auto sim = std::make_shared<Simulator>(port, n, path.actual_sync_interval, path, env);
  // Installed before anything is sent, so a second start racing this one is refused cleanly.
  if (!port.InstallTap(sim)) return Error{std::string(kSimAlreadyRunning)};
  // The tap is already in place, so replies to the first requests meet Intercept.
  sim->Begin();
  return sim;
}

std::string StopSimulator(ClientPort& port) {
  std::shared_ptr<PortTap> tap = port.RemoveTap();
  if (!tap) return std::string(kSimNotRunning);
  // The tap is off the port by now, so messages that come in later are handled by the port alone.
  tap->Stop();
  return std::string(kSimStopped);
}

std::shared_ptr<Simulator> SimulatorOf(const ClientPort& port) {
  // Null both when the port has no tap and when its tap is of another kind.
  return std::dynamic_pointer_cast<Simulator>(port.tap());
}

std::string GetSimulatorStats(const ClientPort& port) {
  // The shared pointer keeps the simulator alive while its figures are read, even if it is stopped
  // meanwhile.
  const std::shared_ptr<Simulator> sim = SimulatorOf(port);
  if (!sim) return "simulator not running";
  const SimulatorStats s = sim->Stats();
  return fmt::format("Simulated clients: {}\n\n", s.clients) +
         FormatPacketStats("IN", "OUT", s.packets);
}

}  // namespace quorvane::ptp
