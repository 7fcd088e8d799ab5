/*
 * Answers NTP requests from a quality record describing the local clock, and keeps that record
 * current while the server runs. Two writers feed it: a thread that takes time source changes from
 * a mailbox, and a timer that re-arms itself to take reference readings. Each changes its own
 * fields and publishes a new copy through Core::Modify, so a published record is never altered
 * under a reader. RunServer starts both writers, Stop ends them, and the destructor joins the
 * thread before giving up the subscription.
 */
#include "clocksync/clients/ntp/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "clocksync/servo/offsets/offsets.h"

namespace quorvane::ntp {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// Leap indicator 0, version 4, mode 4 (server).
constexpr uint8_t kReplyFirstByte = (LEAP_NO_WARNING << 6) | (NTP_VERSION << 3) | MODE_SERVER;

// The first byte becomes the most significant, so the big-endian encoder puts the four bytes on
// the wire in array order.
uint32_t ReferenceIDValue(const std::array<uint8_t, 4>& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

// Converts to 16.16 seconds by magnitude, so the sign is dropped: -1.5 s and 1.5 s both give
// 0x00018000.
uint32_t DurationToNtpShort(int64_t ns) {
  // Magnitude without overflow, also for INT64_MIN.
  const uint64_t mag = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t sec = mag / kNanosPerSecond;
  const uint64_t rem = mag % kNanosPerSecond;
  // Rounds to the nearest 1/65536 s: 7629 ns becomes 0 and 7630 ns becomes 1.
  uint64_t frac = ((rem << 16) + kNanosPerSecond / 2) / kNanosPerSecond;
  // Rounding can fill the fraction: 999,999,999 ns gives 65536, which has to carry into a full
  // second.
  sec += frac >> 16;
  frac &= 0xFFFF;
  // Saturates from 65536 s up, because wrapping would report a huge error as a small one.
  if (sec > 0xFFFF) return 0xFFFFFFFFu;
  return static_cast<uint32_t>((sec << 16) | frac);
}

// The added 1 keeps log2 away from zero: an accuracy of 0 gives -29. Truncation goes toward zero,
// so below a second the result leans to the coarser power: 1000 ns is about -19.9 and becomes -19.
int32_t PrecisionOf(int64_t accuracy_ns) {
  const double mag = std::fabs(static_cast<double>(accuracy_ns));
  return static_cast<int32_t>(std::trunc(std::log2((mag + 1.0) / 1e9)));
}

std::optional<std::array<uint8_t, 4>> ReferenceIDForAddress(const std::string& address) {
  std::array<uint8_t, 4> id{};
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    std::memcpy(id.data(), &v4, 4);
    return id;
  }
  in6_addr v6{};
  // Anything that is not an address literal, such as a host name, ends here without an identifier;
  // nothing is resolved.
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(id.data(), &v6.s6_addr[12], 4);
    return id;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Other IPv6 addresses are shortened to the first four bytes of the MD5 digest of their 16
  // bytes. If the digest cannot be computed there is no identifier, and WithTimeSource then
  // reports stratum 16.
  if (EVP_Digest(v6.s6_addr, sizeof v6.s6_addr, digest, &len, EVP_md5(), nullptr) != 1 || len < 4) {
    return std::nullopt;
  }
  std::memcpy(id.data(), digest, 4);
  return id;
}

// Leaves timeSource and stratum alone, just as WithTimeSource leaves these fields alone, so the
// two updates can arrive in any order without undoing each other.
NTPServerQuality WithReference(NTPServerQuality q, const ReferenceReading& r) {
  // Before the first steering pass there is no reference time to give: 0, as RFC 5905 has it
  // for an unknown one, rather than the NTP form of 1970.
  q.referenceTimestamp = r.last_pass == Time{} ? 0 : TimeToNtpTime(r.last_pass);
  q.dispersion = DurationToNtpShort(r.accuracy_ns);
  q.precision = PrecisionOf(r.accuracy_ns);
  q.delay = DurationToNtpShort(r.granularity_ns);
  return q;
}

NTPServerQuality WithTimeSource(NTPServerQuality q, uint8_t time_source,
                                const std::optional<std::string>& upstream) {
  switch (time_source) {
    case servo::definitions::TS_ATOMIC_CLOCK:
      q.timeSource = {'P', 'P', 'S', 0};
      q.stratum = 1;
      break;
    case servo::definitions::TS_GNSS:
      q.timeSource = {'G', 'P', 'S', 0};
      q.stratum = 1;
      break;
    case servo::definitions::TS_PTP:
    case servo::definitions::TS_NTP: {
      // Without a known upstream the server cannot name its reference: it says it is
      // unsynchronised (stratum 16). Stratum 0 would be a kiss-o'-death, which clients drop.
      auto id = upstream ? ReferenceIDForAddress(*upstream) : std::nullopt;
      q.timeSource = id.value_or(std::array<uint8_t, 4>{});
      q.stratum = id ? 2 : 16;
      break;
    }
    default:
      q.timeSource = {};
      q.stratum = 16;
  }
  return q;
}

// There are three outcomes: an error for a request too short to decode, an empty optional for a
// decodable one that is not a version 4 client request, and otherwise the encoded reply.
Result<std::optional<std::array<uint8_t, kPacketSize>>> AnswerRequest(
    std::span<const uint8_t> request, Time arrival, const NTPServerQuality& quality,
    const std::function<Time()>& now) {
  auto req = DecodeMessage(request);
  if (!req.ok()) return req.error();
  if (req->Mode() != MODE_CLIENT || req->Version() != NTP_VERSION) {
    return std::optional<std::array<uint8_t, kPacketSize>>{};
  }
  NTPMessage reply;
  reply.LeapVersionMode = kReplyFirstByte;
  reply.Stratum = quality.stratum;
  reply.PollInterval = kServerPollInterval;
  // Keeps the low eight bits as two's complement: -20 becomes 0xEC and goes out as -20.
  reply.Precision = static_cast<int8_t>(static_cast<uint8_t>(quality.precision & 0xFF));
  reply.RootDelay = quality.delay;
  reply.RootDispersion = quality.dispersion;
  reply.ReferenceID = ReferenceIDValue(quality.timeSource);
  reply.ReferenceTime = quality.referenceTimestamp;
  // The client matches its reply by these bytes: echoed as they came.
  reply.OriginTime = req->TransmitTime;
  reply.ReceiveTime = TimeToNtpTime(arrival);
  // The clock is read after the other fields are filled, so the gap from ReceiveTime covers the
  // time spent here.
  reply.TransmitTime = TimeToNtpTime(now ? now() : adjusttime::GetPreciseTime());
  return std::optional{EncodeMessage(reply)};
}

// If another writer publishes first, the exchange fails, `current` is reloaded and `change` runs
// again on the newer record. `change` may therefore run several times and must depend on nothing
// but the record it is given.
void NTPServer::Core::Modify(const std::function<void(NTPServerQuality&)>& change) {
  auto current = quality.load();
  for (;;) {
    auto next = std::make_shared<NTPServerQuality>(*current);
    change(*next);
    std::shared_ptr<const NTPServerQuality> replacement = std::move(next);
    if (quality.compare_exchange_weak(current, replacement)) return;
  }
}

// Stop can run from the forward_stop_ initialiser when `done` has already stopped, so stop_, deps_
// and core_ must be initialised before it.
NTPServer::NTPServer(const StopSignal& done, std::string ifname, unsigned if_index, ServerDeps deps)
    : logger_(logging::NewLogger(fmt::format("{}/{}", "NTP/Server", ifname))),
      deps_(std::move(deps)),
      core_(std::make_shared<Core>()),
      if_index_(if_index),
      forward_stop_(done.token(), std::function<void()>([this] { Stop(); })) {
  // Modify dereferences the current record without a null check, so one has to exist before
  // RunServer starts the writers.
  core_->quality.store(std::make_shared<const NTPServerQuality>());
}

NTPServer::~NTPServer() {
  Stop();
  // The thread reads from mailbox_, so it must have ended before the subscription is dropped.
  if (quality_thread_.joinable()) quality_thread_.join();
  if (mailbox_ != nullptr) deps_.quality->Unsubscribe(deps_.subscription_name);
}

void NTPServer::UpdateTimeSource(uint8_t time_source, const std::optional<std::string>& upstream) {
  core_->Modify([&](NTPServerQuality& q) { q = WithTimeSource(q, time_source, upstream); });
}

// Does nothing after a stop, and a repeated call starts neither a second thread nor a second
// timer.
void NTPServer::RunServer() {
  if (stop_.stopped()) return;
  if (deps_.quality != nullptr && mailbox_ == nullptr) {
    mailbox_ = deps_.quality->Subscribe(deps_.subscription_name);
    quality_thread_ = std::jthread([this](std::stop_token st) { QualityLoop(st); });
  }
  if (!deps_.reference) return;
  servo::offsets::TimerService& timers =
      deps_.timers != nullptr ? *deps_.timers : servo::offsets::ProcessTimerService();
  // Held across Schedule so that a callback firing at once waits at its own lock until
  // core_->timer holds the identifier it has to reset.
  std::lock_guard lk(core_->mu);
  if (core_->stopped || core_->timer != 0) return;
  // The callback keeps the core alive and checks `stopped`, so a refresh that is already
  // running when the server stops cannot touch a freed record or re-arm itself.
  core_->timer =
      timers.Schedule(kReferencePeriod, [core = core_, reference = deps_.reference, &timers] {
        // The reading is taken outside the lock, so a slow one does not hold up Stop. An empty
        // reading leaves the record as it was, and the timer is still re-armed.
        if (auto reading = reference()) {
          core->Modify([&](NTPServerQuality& q) { q = WithReference(q, *reading); });
        }
        std::lock_guard lk(core->mu);
        if (!core->stopped) timers.Reset(core->timer, kReferencePeriod);
      });
}

// Can be called repeatedly, and does not join the quality thread. Cancel and the callback's Reset
// both run under the same mutex, so the callback either re-arms before the cancel or sees
// `stopped` and does not.
void NTPServer::Stop() {
  stop_.Stop();
  std::lock_guard lk(core_->mu);
  if (core_->stopped) return;
  core_->stopped = true;
  if (core_->timer != 0) {
    servo::offsets::TimerService& timers =
        deps_.timers != nullptr ? *deps_.timers : servo::offsets::ProcessTimerService();
    timers.Cancel(core_->timer);
  }
}

// The jthread's own token is ignored; the loop ends through stop_, which is also handed to Take so
// that a stop can end the wait.
void NTPServer::QualityLoop(std::stop_token) {
  while (!stop_.stopped()) {
    auto values = mailbox_->Take(stop_);
    if (!values) return;
    UpdateTimeSource(values->TimeSource, values->SourceIP);
  }
}

std::optional<std::array<uint8_t, kPacketSize>> NTPServer::Answer(std::span<const uint8_t> request,
                                                                  Time arrival) const {
  // A request that cannot be decoded is logged, while one of another mode or version is dropped
  // silently; the caller gets an empty result for both.
  auto reply = AnswerRequest(request, arrival, *Quality(), deps_.now);
  if (!reply.ok()) {
    logger_.Warn(fmt::format("Unable to decode incoming ntp message: {}", reply.message()));
    return std::nullopt;
  }
  return *reply;
}

// Builds the server but does not start it; the caller must call RunServer. A failed interface
// lookup is logged here under the server's logger name and also returned as the error.
Result<std::unique_ptr<NTPServer>> NewServer(const StopSignal& done,
                                             const sources::TimeSourceConfiguration& source,
                                             const sources::InterfaceLookup& lookup,
                                             ServerDeps deps) {
  const std::string& ifname = source.external_clock_config.interface;
  auto iface = lookup(ifname);
  if (!iface.ok()) {
    std::string text = fmt::format("unable to find interface {}: {}", ifname, iface.message());
    logging::NewLogger(fmt::format("{}/{}", "NTP/Server", ifname)).Error(text);
    return Error{text};
  }
  return std::make_unique<NTPServer>(done, ifname, iface->index, std::move(deps));
}

}  // namespace quorvane::ntp
