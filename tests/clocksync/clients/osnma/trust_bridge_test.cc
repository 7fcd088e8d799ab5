/*
 * Drives the trust bridge against a scripted receiver, a loopback trust proxy and a manual clock,
 * and checks which frames go out, in what order and at what time. Rig ties these together: the
 * proxy supplies an anchor and a profile, the bridge turns them into receiver frames, and the
 * receiver answers from inside the write. Waits of the bridge end by an answer, a cancelled
 * context or a moved clock, so tests either script answers or let Driven move the clock while a
 * call runs. Set-up has to be done before Make, which copies the settings into the bridge's
 * constructor.
 */
#include "clocksync/clients/osnma/trust_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "clocksync/clients/gnss/ubx/conf.h"
#include "clocksync/clients/gnss/ubx/mga.h"
#include "clocksync/clients/osnma/controller.h"
#include "config/access.h"
#include "support/http_fakes.h"
#include "support/log_events.h"
#include "support/temp_dir.h"

namespace quorvane::osnma {
namespace {

using namespace std::chrono_literals;
namespace ubx = gnss::ubx;
namespace conf = gnss::ubx::conf;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kRoot(64, 'a');                        // 32 bytes
const std::string kPoint = "02" + std::string(64, 'b');  // 33 bytes
// 2 + 132 hex digits make 67 bytes: a prefix byte and a 66-byte coordinate, the size of a
// compressed P-521 point.
const std::string kPoint67 = "03" + std::string(132, 'c');

// Builds the proxy's anchor answer. An empty point leaves the member out altogether instead of
// sending an empty string, and keys is raw JSON text placed between two members, so it must end in
// a comma when it is not empty.
std::string AnchorJSON(int version = 7, std::string point = kPoint, std::string keys = "") {
  std::string point_member = point.empty() ? "" : R"("public_key_point":")" + point + R"(",)";
  return R"({"id":"ta","version":)" + std::to_string(version) + R"(,"merkle_root_data":")" + kRoot +
         R"(",)" + point_member + keys +
         R"("valid_from":"2025-01-01T00:00:00Z","valid_until":"2035-01-01T00:00:00Z"})";
}
std::string ProfileJSON(int version = 3, int accuracy = 2) {
  return R"({"id":"tt","version":)" + std::to_string(version) + R"(,"accuracy_seconds":)" +
         std::to_string(accuracy) +
         R"(,"valid_from":"2025-01-01T00:00:00Z","valid_until":"2035-01-01T00:00:00Z"})";
}
// Ready-made text for the keys argument of AnchorJSON, hence the trailing comma.
const std::string kPkid5 = R"("pkid":5,)";

// A compact name of a frame, for comparing what the receiver got: "VALSET key=value ...",
// "MGA-GAL merkle", "MGA-GAL pubkey type N", "MGA-INI-TIME_UTC", "POLL cc ii".
std::string Describe(ubx::ByteView frame) {
  auto f = ubx::ParseFrame(frame);
  if (!f.ok()) return "garbage";
  const auto& h = f->header;
  const auto p = f->payload;
  if (h.Class == ubx::UBX_CFG && h.ID == ubx::UBX_CFG_VALSET) {
    std::string out = "VALSET";
    // A set's payload begins with 4 bytes that are skipped here; after them come pairs of a 4-byte
    // key and a value whose width depends on the key.
    for (std::size_t i = 4; i + 4 <= p.size();) {
      // Keys are little-endian. The top byte is widened to unsigned before the shift, since
      // shifting an int by 24 could run into its sign bit.
      const uint32_t key = p[i] | p[i + 1] << 8 | p[i + 2] << 16 | uint32_t(p[i + 3]) << 24;
      i += 4;
      const uint32_t size = conf::KeySizeField(key);
      // The key carries a size code, not a byte count: codes up to 2 mean one byte, 3 means two, 4
      // means four and anything above means eight. A wrong width here would shift the reading of
      // all later pairs in the frame.
      const std::size_t n = size <= 2 ? 1 : size == 3 ? 2 : size == 4 ? 4 : 8;
      uint64_t v = 0;
      // The second condition ends the read at the payload's end, so a value cut short gives the
      // bytes that are there.
      for (std::size_t b = 0; b < n && i + b < p.size(); ++b) v |= uint64_t(p[i + b]) << (8 * b);
      i += n;
      out += fmt::format(" {:08X}={}", key, v);
    }
    return out;
  }
  if (h.Class == ubx::UBX_MGA && h.ID == ubx::UBX_MGA_GAL && !p.empty()) {
    if (p[0] == ubx::osnmaTypeMerkle) return "MGA-GAL merkle";
    // The key type sits in the upper four bits of the third payload byte: 1 for the P-256 key in
    // these tests, 3 for the P-521 one.
    return fmt::format("MGA-GAL pubkey type {}", p[2] >> 4);
  }
  if (h.Class == ubx::UBX_MGA && h.ID == ubx::UBX_MGA_INI_TIME) return "MGA-INI-TIME_UTC";
  // A frame without payload is a request for the report of that class and ID. A configuration
  // query has a payload and so ends up in the last line, as "FRAME 06 8B".
  if (p.empty()) return fmt::format("POLL {:02X} {:02X}", h.Class, h.ID);
  return fmt::format("FRAME {:02X} {:02X}", h.Class, h.ID);
}
// Writes a one-key set exactly as Describe does, so the two formats must change together.
std::string Valset(uint32_t key, int v) { return fmt::format("VALSET {:08X}={}", key, v); }

// The receiver end of the serial link: records every frame with the clock's time and answers it
// from inside the write, as a receiver whose reader is quick would. By default configuration sets
// get ACK-ACK and MGA messages an accepting MGA-ACK; polls get no answer.
class ScriptedReceiver : public gnss::FrameSink {
 public:
  struct Sent {
    Clock::Mono at;
    std::string what;
  };
  using Rule = std::function<void(gnss::UbloxGNSSDevice&, const ubx::FrameView&)>;

  explicit ScriptedReceiver(ManualClock& clock) : clock_(clock) {}

  // Records the frame first and then answers it before returning, so a sender must be ready for
  // the answer before it writes. Device and rule are copied under the lock and used after it is
  // released, because handling an answer may lead to another write, which would block on the same
  // mutex.
  Status Write(ubx::ByteView frame) override {
    gnss::UbloxGNSSDevice* dev;
    Rule rule;
    {
      std::lock_guard lk(mu_);
      sent_.push_back({clock_.Now(), Describe(frame)});
      dev = device_;
      rule = rule_;
    }
    auto f = ubx::ParseFrame(frame);
    // An empty rule means Default. With no device attached the frame is still recorded but gets no
    // answer.
    if (dev != nullptr && f.ok()) (rule ? rule : Rule(Default))(*dev, *f);
    return OkStatus();
  }

  // Acknowledges anything of the configuration class, queries included, and accepts MGA messages
  // with Type 1; a refusal has Type 0. Polls fall through both tests, so a wait for a report runs
  // into its time limit under this rule.
  static void Default(gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
    if (f.header.Class == ubx::UBX_CFG) d.HandleAck(true, f.header.Class, f.header.ID);
    if (f.header.Class == ubx::UBX_MGA) {
      ubx::UBXMGAAckPayload ack;
      ack.Type = 1;
      ack.MsgId = f.header.ID;
      d.DeliverMGAAck(ack);
    }
  }
  // The first key of a configuration set, or 0.
  static uint32_t FirstKey(const ubx::FrameView& f) {
    const auto p = f.payload;
    // Eight bytes are the 4 skipped ones and one whole key; anything shorter has no first key to
    // read.
    if (f.header.Class != ubx::UBX_CFG || p.size() < 8) return 0;
    return p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24;
  }

  void Attach(gnss::UbloxGNSSDevice* d) {
    std::lock_guard lk(mu_);
    device_ = d;
  }
  void SetRule(Rule r) {
    std::lock_guard lk(mu_);
    rule_ = std::move(r);
  }
  // Returns a copy, so a test can walk through it while the bridge's threads go on sending.
  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& s : sent()) out.push_back(s.what);
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }

 private:
  ManualClock& clock_;
  std::mutex mu_;
  // Not owned. It is cleared through Attach(nullptr) before the device goes away.
  gnss::UbloxGNSSDevice* device_ = nullptr;
  Rule rule_;
  std::vector<Sent> sent_;
};

// A trust proxy on loopback with one scripted answer per path; records when each request came
// (on the test clock). Hung requests wait until the proxy goes away.
class FakeProxy {
 public:
  explicit FakeProxy(ManualClock& clock)
      : clock_(clock),
        srv_([this](const httplib::Request& q, httplib::Response& r) { Handle(q, r); }) {}
  // Lets hung handlers return before the members are destroyed; otherwise the server could not
  // finish its running requests.
  ~FakeProxy() { hang_.Release(); }

  void Anchor(int status, std::string body = "") { Set(kTrustAnchorPath, status, body); }
  void Profile(int status, std::string body = "") { Set(kTrustedTimePath, status, body); }
  void HangAll() { hang_all_ = true; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }
  std::vector<Clock::Mono> requests(const std::string& path) {
    std::lock_guard lk(mu_);
    return requests_[path];
  }
  int in_flight() const { return in_flight_; }

 private:
  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_[path] = {status, std::move(body)};
  }
  void Handle(const httplib::Request& q, httplib::Response& r) {
    // Counted before a request can hang, so a test can wait for in_flight() to reach 1 and know
    // that the bridge is inside its request.
    ++in_flight_;
    {
      std::lock_guard lk(mu_);
      requests_[q.path].push_back(clock_.Now());
    }
    // Waits without holding the mutex, so the test can still read the request list or change an
    // answer while a request hangs.
    if (hang_all_) hang_.Wait();
    std::lock_guard lk(mu_);
    auto it = answers_.find(q.path);
    // A path with no scripted answer gives 404.
    r.status = it == answers_.end() ? 404 : it->second.first;
    if (it != answers_.end()) r.set_content(it->second.second, "application/json");
    --in_flight_;
  }

  ManualClock& clock_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::vector<Clock::Mono>> requests_;
  std::atomic<bool> hang_all_{false};
  std::atomic<int> in_flight_{0};
  test_support::Hang hang_;
  // Declared last, so it starts after the members its handler uses exist and is shut down before
  // they go.
  test_support::TcpHttpServer srv_;
};

// Runs `f` on a thread of its own and moves the clock 100 ms at a time whenever anything waits
// on it, until `f` has returned. After each step it gives a woken waiter up to 5 ms to run before
// it looks again (a woken waiter counts as waiting until it has run): times measured under it
// are exact lower bounds, and a step or two above only on a badly overloaded machine.
template <typename F>
void Driven(ManualClock& clock, F f) {
  // Set by the worker as its last act. The worker is joined when this function returns, so results
  // that f wrote through references can be read by the caller without a lock.
  std::atomic<bool> done{false};
  std::jthread t([&] {
    f();
    done = true;
  });
  while (!done) {
    const int waiting = clock.waiters();
    // With nobody waiting on the clock, moving it would only lengthen the measured times, so the
    // loop sleeps briefly and looks again.
    if (waiting == 0) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    clock.Advance(100ms);
    const auto grace = std::chrono::steady_clock::now() + 5ms;
    // Ends early once fewer threads wait than before the step, meaning that one of them woke and
    // ran. If the step reached no one's deadline, the full 5 ms pass.
    while (!done && clock.waiters() >= waiting && std::chrono::steady_clock::now() < grace) {
      std::this_thread::sleep_for(20us);
    }
  }
}

// Waits (in real time, bounded) until `done` holds.
template <typename Pred>
bool Eventually(Pred done, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The limit is checked after the condition, so the condition is tried at least once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

bool Logged(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A bridge on a scripted receiver and a fake proxy, with a manual clock.
struct Rig {
  // The default time lies in 2026, inside the 2025 to 2035 validity of the scripted anchor and
  // profile.
  explicit Rig(Clock::Wall wall = Clock::Wall(std::chrono::seconds(1781000000)))  // 2026
      : clock(wall) {
    device = std::make_shared<gnss::UbloxGNSSDevice>("ubx0", clock, logging::NewLogger("GNSS"));
    // Links both directions: the device writes to the receiver, and the receiver answers to the
    // device.
    device->SetSerialPort(rx);
    rx->Attach(device.get());
    proxy.Anchor(200, AnchorJSON(7, kPoint, kPkid5));
    proxy.Profile(200, ProfileJSON());
    settings.enabled = true;
    settings.proxy_url = proxy.url();
  }
  ~Rig() {
    // The order matters. The context is stopped first so that background work gives up its waits,
    // then the bridge is destroyed while device and receiver still exist, and last the receiver
    // forgets the device.
    ctx.Stop();
    bridge.reset();
    rx->Attach(nullptr);
  }

  TrustBridge& Make() {
    // The settings are handed over here, so a change made to them after this call does not reach
    // the bridge.
    bridge = std::make_unique<TrustBridge>(settings, clock, logging::NewLogger("OSNMA/TB"),
                                           (dir.path() / "anchor.json").string());
    bridge->SetGNSSDevice(device);
    return *bridge;
  }
  // Runs one fetch and injection to its end with the clock moving, so waits for answers that never
  // come can run out.
  Status Pass() {
    Status st;
    Driven(clock, [&] { st = bridge->FetchAndInject(Context{&ctx}); });
    return st;
  }

  // Comes first because the proxy, the receiver and the device hold references to it; it is
  // therefore destroyed last.
  ManualClock clock;
  test_support::TempDir dir{"qv_osnma"};
  FakeProxy proxy{clock};
  std::shared_ptr<ScriptedReceiver> rx = std::make_shared<ScriptedReceiver>(clock);
  std::shared_ptr<gnss::UbloxGNSSDevice> device;
  BridgeSettings settings;
  StopSignal ctx;
  std::unique_ptr<TrustBridge> bridge;
};

// Starts the bridge with the clock moving. After an injection, the start's SEC-OSNMA poll and the
// background authentication check both wait for the one SEC-OSNMA report; whichever loses waits its
// 3 s out, so a start on a still clock can wait for ever.
Status DrivenStart(Rig& r) {
  Status st;
  Driven(r.clock, [&] { st = r.bridge->Start(r.ctx, r.device); });
  return st;
}

// Collects log messages until one contains `text` (bounded in real time): for lines logged by a
// background thread after the event the test waited for.
bool WaitLogged(std::string_view text) {
  // Taking messages removes them from the log, so they are gathered here across the rounds. Lines
  // seen by this wait are not there for a later TakeLogMessages.
  std::vector<std::string> seen;
  return Eventually([&] {
    for (auto& l : test_support::TakeLogMessages()) seen.push_back(std::move(l));
    return Logged(seen, text);
  });
}

class BridgeTest : public ::testing::Test {
 protected:
  // Runs before each test. Proxy variables in the environment could divert the requests meant for
  // the loopback server, and log lines left by an earlier test would satisfy or spoil this one's
  // checks.
  BridgeTest() {
    test_support::UnsetProxyEnvironment();
    config::GetAppConfig().clock_sync.advanced.logging.buffer_size = 1 << 16;
    test_support::ClearLogEvents();
  }
};

// The frames a pass sends ahead of the MGA-GAL messages, in exact order. Acknowledgement of MGA
// messages is switched on first so that the UTC time can already be confirmed. Both ONLY_AUTHDATA
// keys and USE_OSNMA appear twice, before and after TIMESYNC, and both rounds are expected.
const std::vector<std::string> kPrep = {
    Valset(conf::CFG_NAVSPG_ACKAIDING, 1),     "MGA-INI-TIME_UTC",
    Valset(conf::CFG_NAVSPG_ONLY_AUTHDATA, 1), Valset(conf::CFG_NAV2_NAVSPG_ONLY_AUTHDATA, 1),
    Valset(conf::CFG_GAL_USE_OSNMA, 1),        Valset(conf::CFG_GAL_OSNMA_TIMESYNC, 1),
    Valset(conf::CFG_NAVSPG_ONLY_AUTHDATA, 1), Valset(conf::CFG_NAV2_NAVSPG_ONLY_AUTHDATA, 1),
    Valset(conf::CFG_GAL_USE_OSNMA, 1),        Valset(conf::CFG_MSGOUT_UBX_RXM_SFRBX_UART1, 1),
};
std::vector<std::string> With(std::vector<std::string> v, std::vector<std::string> more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}
// Removes all frames equal to what, not just the first; a name that occurs twice in kPrep would
// vanish twice.
std::vector<std::string> Without(std::vector<std::string> v, const std::string& what) {
  std::erase(v, what);
  return v;
}
// The frames of a pass: the background check's polls, which may come in between, left out.
std::vector<std::string> PassFrames(ScriptedReceiver& rx) {
  std::vector<std::string> out;
  for (auto& n : rx.names()) {
    if (!n.starts_with("POLL")) out.push_back(n);
  }
  return out;
}

TEST_F(BridgeTest, FullPassSendsEverythingInOrderAndRecordsTheAnchor) {
  Rig r;
  r.Make();
  ASSERT_TRUE(r.Pass().ok());
  EXPECT_THAT(PassFrames(*r.rx),
              ElementsAreArray(With(kPrep, {"MGA-GAL merkle", "MGA-GAL pubkey type 1"})));
  ASSERT_TRUE(r.bridge->material().CurrentAnchor().has_value());
  EXPECT_EQ(r.bridge->material().CurrentAnchor()->Version, 7);
  EXPECT_TRUE(r.bridge->HasTrustedTime());
  EXPECT_TRUE(std::filesystem::exists(r.dir.path() / "anchor.json"));

  // The background check runs until the controller's context ends; then it gives up at once.
  r.ctx.Stop();
  (void)r.bridge->Stop();
  // Taken after the stop, because the lines about the deadline are written when the ended context
  // makes the background check give up.
  auto logs = test_support::TakeLogMessages();
  EXPECT_TRUE(Logged(logs, "OSNMA: authentication deadline reached"));
  EXPECT_TRUE(Logged(logs,
                     "OSNMA background verification: OSNMA authentication timeout: no "
                     "authenticated signals detected within deadline"));
}

// Makes the receiver refuse sets whose first key is this one and treat the rest as Default does. A
// key further back in a set would not be noticed.
void NakKey(Rig& r, uint32_t key) {
  r.rx->SetRule([key](gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
    if (ScriptedReceiver::FirstKey(f) == key) {
      d.HandleAck(false, f.header.Class, f.header.ID);
    } else {
      ScriptedReceiver::Default(d, f);
    }
  });
}

struct Scenario {
  // The defaults let a table row stop after the fields it needs: by default one pass is run, the
  // anchor is recorded, no gap is measured and the clock starts in 2026.
  Scenario(std::string name, std::function<void(Rig&)> setup, std::vector<std::string> frames,
           std::string error, std::vector<std::string> logged, bool anchor_recorded = true,
           std::function<void(Rig&)> then = nullptr, std::string gap_after = "",
           std::chrono::milliseconds gap = std::chrono::milliseconds(0),
           Clock::Wall wall = Clock::Wall(std::chrono::seconds(1781000000)))
      : name(std::move(name)),
        setup(std::move(setup)),
        frames(std::move(frames)),
        error(std::move(error)),
        logged(std::move(logged)),
        anchor_recorded(anchor_recorded),
        then(std::move(then)),
        gap_after(std::move(gap_after)),
        gap(gap),
        wall(wall) {}
  std::string name;
  std::function<void(Rig&)> setup;
  std::vector<std::string> frames;  // of the (last) pass, background polls left out
  std::string error;                // empty: the pass succeeds
  std::vector<std::string> logged;  // lines that must appear
  // Whether the bridge holds a current anchor at the end, which is false when the pass failed or
  // the proxy had none.
  bool anchor_recorded;
  // Set: a second pass runs after it, and the table's frames are that pass's.
  std::function<void(Rig&)> then;
  // Set: the frame after the one named here comes `gap` later (a wait that ran out).
  std::string gap_after;
  std::chrono::milliseconds gap;
  Clock::Wall wall;
};
// As a setup it leaves the rig alone. As the then step it still has an effect: it is not null, so
// a second pass runs with nothing changed.
const auto kNothing = [](Rig&) {};

// Each row prepares a fresh rig, runs one or two passes and compares the error, the frames, the
// recorded anchor and the log lines. The rows cover what stops a pass before anything is sent,
// what fails it halfway and what is merely logged while the rest goes on.
TEST_F(BridgeTest, InjectionScenarios) {
  const auto full = With(kPrep, {"MGA-GAL merkle", "MGA-GAL pubkey type 1"});
  const std::vector<Scenario> cases = {
      {"anchor 404 sends nothing",
       [](Rig& r) { r.proxy.Anchor(404); },
       {},
       "",
       {"No trust anchor available from proxy"},
       false},
      {"versions already current send nothing",
       [](Rig&) {},
       {},
       "",
       {"Trust anchor version 7 and trusted-time profile already current"},
       true,
       kNothing},
      {"only the profile newer: no MGA-GAL",
       kNothing,
       kPrep,
       "",
       {},
       true,
       [](Rig& r) { r.proxy.Profile(200, ProfileJSON(4)); }},
      {"accuracy out of range stops before anything is sent",
       [](Rig& r) { r.proxy.Profile(200, ProfileJSON(3, 70000)); },
       {},
       "trusted-time validation failed: accuracy_seconds must be in range [0, 65535], got 70000",
       {},
       false},
      {"ACK aiding refused: no MGA-GAL wait, the UTC wait still takes 3 s",
       [](Rig& r) {
         // Refuses the aiding key and acknowledges other sets. MGA frames get no answer under this
         // rule, so the wait after the UTC frame runs its full 3 s.
         r.rx->SetRule([](gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
           if (f.header.Class == ubx::UBX_CFG) {
             d.HandleAck(ScriptedReceiver::FirstKey(f) != conf::CFG_NAVSPG_ACKAIDING,
                         f.header.Class, f.header.ID);
           }
         });
       },
       full,
       "",
       {"OSNMA: could not enable MGA-ACK aiding: CFG-NAVSPG-ACKAIDING rejected (NAK) (will "
        "inject without ACK confirmation)",
        "OSNMA: MGA-INI-TIME_UTC ACK: MGA-ACK timeout for MGA-INI-TIME_UTC: context deadline "
        "exceeded (time may still have been accepted)"},
       true,
       nullptr,
       "MGA-INI-TIME_UTC",
       3000ms},
      {"no public key point: root only, the key wait runs into the deadline",
       [](Rig& r) { r.proxy.Anchor(200, AnchorJSON(7, "", kPkid5)); },
       With(kPrep, {"MGA-GAL merkle"}),
       "",
       {"Trust anchor missing compressed public key point or PKID, skipping key injection",
        "OSNMA: MGA-ACK timeout for Public Key: context deadline exceeded"},
       true,
       nullptr,
       "MGA-GAL merkle",
       5000ms},
      {"merkle root refused with infoCode 1",
       [](Rig& r) {
         r.rx->SetRule([](gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
           // Refuses the root alone; the public key still gets its accepting answer from Default,
           // so both MGA-GAL frames go out and the pass succeeds.
           if (f.header.Class == ubx::UBX_MGA && f.header.ID == ubx::UBX_MGA_GAL &&
               f.payload[0] == ubx::osnmaTypeMerkle) {
             ubx::UBXMGAAckPayload ack;
             ack.Type = 0;
             ack.InfoCode = 1;
             ack.MsgId = ubx::UBX_MGA_GAL;
             d.DeliverMGAAck(ack);
             return;
           }
           ScriptedReceiver::Default(d, f);
         });
       },
       full,
       "",
       {"OSNMA: MGA-ACK Merkle Root — rejected: infoCode=1 (receiver does not know the time (send "
        "UBX-MGA-INI-TIME_UTC first)) msgId=0x02"}},
      {"pkid 16: the root goes out, the pass fails, the next pass sends the root again",
       [](Rig& r) { r.proxy.Anchor(200, AnchorJSON(7, kPoint, R"("pkid":16,)")); },
       With(kPrep, {"MGA-GAL merkle"}),
       "injection failed: failed to build public key message: PKID must be 0-15 (4 bits), got 16",
       {},
       false,
       kNothing},
      {"system time in 1999: no UTC frame, the rest goes on",
       [](Rig&) {},
       Without(full, "MGA-INI-TIME_UTC"),
       "",
       {"OSNMA: could not inject MGA-INI-TIME_UTC: failed to build MGA-INI-TIME_UTC: time out of "
        "range"},
       true,
       nullptr,
       "",
       0ms,
       Clock::Wall(std::chrono::seconds(915000000))},
      {"system time in 2100",
       [](Rig& r) {
         // Material valid in 2100, so that only the receiver's time range is in the way.
         auto later = [](std::string j) {
           // Replaces all the years 2035. The new text does not contain the searched one, so the
           // loop ends.
           for (auto p = j.find("2035"); p != std::string::npos; p = j.find("2035")) {
             j.replace(p, 4, "2200");
           }
           return j;
         };
         r.proxy.Anchor(200, later(AnchorJSON(7, kPoint, kPkid5)));
         r.proxy.Profile(200, later(ProfileJSON()));
       },
       Without(full, "MGA-INI-TIME_UTC"),
       "",
       {"OSNMA: could not inject MGA-INI-TIME_UTC"},
       true,
       nullptr,
       "",
       0ms,
       Clock::Wall(std::chrono::seconds(4103000000))},
      {"67-byte point without pk_type is a P-521 key",
       [](Rig& r) { r.proxy.Anchor(200, AnchorJSON(7, kPoint67, kPkid5)); },
       With(kPrep, {"MGA-GAL merkle", "MGA-GAL pubkey type 3"}),
       "",
       {}},
      {"67-byte point with pk_type P-256 is sent as P-256",
       [](Rig& r) {
         // The stated type wins over the size of the point: the same 67 bytes without it would go
         // out as type 3.
         r.proxy.Anchor(200, AnchorJSON(7, kPoint67, kPkid5 + R"("pk_type":"ECDSA P-256",)"));
       },
       full,
       "",
       {}},
      {"signals without Galileo E1: OSNMA stays off, the rest goes on",
       [](Rig& r) { r.settings.signals = {"gps+gal"}; },
       {Valset(conf::CFG_NAVSPG_ACKAIDING, 1), "MGA-INI-TIME_UTC",
        Valset(conf::CFG_GAL_OSNMA_TIMESYNC, 1), Valset(conf::CFG_MSGOUT_UBX_RXM_SFRBX_UART1, 1),
        "MGA-GAL merkle", "MGA-GAL pubkey type 1"},
       "",
       {"OSNMA: could not enable CFG-GAL-USE_OSNMA: "}},
      {"signal galileo_e1 passes",
       [](Rig& r) { r.settings.signals = {"galileo_e1"}; },
       full,
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLogEvents();
    // A new rig for each row, so no anchor, frame or answer carries over.
    Rig r(c.wall);
    c.setup(r);
    r.Make();
    Status st = r.Pass();
    // The first pass only brings the bridge to a known state here. Its frames are cleared, and
    // status and frames are then those of the second pass.
    if (c.then) {
      c.then(r);
      r.rx->Clear();
      st = r.Pass();
    }
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error);
    EXPECT_THAT(PassFrames(*r.rx), ElementsAreArray(c.frames));
    EXPECT_EQ(r.bridge->material().CurrentAnchor().has_value(), c.anchor_recorded);
    const auto logs = test_support::TakeLogMessages();
    for (const auto& l : c.logged) EXPECT_TRUE(Logged(logs, l)) << l;
    // Measures how long the bridge waited after a frame, as the distance on the manual clock to
    // the next recorded one.
    if (!c.gap_after.empty()) {
      // The frame after the wait may be the background check's first poll, sent from its thread.
      auto next_sent = [&] {
        const auto sent = r.rx->sent();
        auto it =
            std::find_if(sent.begin(), sent.end(), [&](auto& s) { return s.what == c.gap_after; });
        return it != sent.end() && it + 1 != sent.end();
      };
      EXPECT_TRUE(Eventually(next_sent));
      // The list is read again because the one used in the wait was a copy local to it.
      const auto sent = r.rx->sent();
      auto it =
          std::find_if(sent.begin(), sent.end(), [&](auto& s) { return s.what == c.gap_after; });
      ASSERT_TRUE(it != sent.end() && it + 1 != sent.end());
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>((it + 1)->at - it->at);
      // The lower bound is exact, as the clock cannot jump past a wait's start. Above it the check
      // allows a second for steps of the driver: a wait of 3000 ms passes from 3000 up to, but not
      // including, 4000 ms.
      EXPECT_GE(gap, c.gap) << (it + 1)->what;
      EXPECT_LT(gap, c.gap + 1s) << (it + 1)->what;
    }
  }
}

// Answers every configuration set and MGA message as Default does, and every report poll with a
// report of its kind, so nothing the bridge does waits on the clock.
void AnswerEverything(gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
  ScriptedReceiver::Default(d, f);
  // Frames with a payload were dealt with by Default; the rest are polls, and the ones listed
  // below are answered with an empty report.
  if (!f.payload.empty()) return;
  const auto cls = f.header.Class, id = f.header.ID;
  if (cls == ubx::UBX_NAV && id == ubx::UBX_NAV_TIMETRUSTED) d.DeliverNavTimeTrusted({});
  if (cls == ubx::UBX_NAV && id == ubx::UBX_NAV_PVT) d.DeliverNavPvt({});
  if (cls == ubx::UBX_NAV && id == ubx::UBX_NAV_TIMEUTC) d.DeliverNavTimeUTC({});
  if (cls == ubx::UBX_SEC && id == ubx::UBX_SEC_SIG) d.DeliverSecSig({});
  if (cls == ubx::UBX_SEC && id == ubx::UBX_SEC_OSNMA) d.DeliverSecOsnma({});
  if (cls == ubx::UBX_SEC && id == ubx::UBX_SEC_SIGLOG) d.DeliverSecSiglog({});
}

// Runs `f` and reports whether it returned within `limit` of real time (it is joined either way).
template <typename F>
bool ReturnsWithin(F f, std::chrono::seconds limit = 5s) {
  // The worker is joined on leaving, so a result of false comes only after f has returned at last;
  // an f that never returns would hang the test here.
  std::atomic<bool> done{false};
  std::jthread t([&] {
    f();
    done = true;
  });
  return Eventually([&] { return done.load(); }, limit);
}

// Tests wait for this many threads on the clock to know that the bridge is idle. The number must
// change along with the loops that the bridge starts.
constexpr int kLoops = 8;  // every loop runs with the default settings and no trusted time yet

TEST_F(BridgeTest, StartSetsTheFlagOnlyAfterTheLoopsAndStopEndsAPollWaitAtOnce) {
  Rig r;
  std::atomic<int> flag_during_pass{-1};
  r.rx->SetRule([&](gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
    // Keeps the flag's value at the first frame, with -1 standing for not seen yet. It has to be
    // 0, because the flag is raised after the first pass and the start of the loops.
    if (flag_during_pass < 0) flag_during_pass = d.OSNMABridgeActive();
    AnswerEverything(d, f);
  });
  r.Make();
  ASSERT_TRUE(DrivenStart(r).ok());
  EXPECT_EQ(flag_during_pass, 0);
  EXPECT_TRUE(r.device->OSNMABridgeActive());
  EXPECT_TRUE(r.bridge->Running());

  // The receiver goes quiet; the next 1 s polls then sit in their 3 s waits.
  r.clock.AwaitWaiters(kLoops);
  r.rx->SetRule(
      [](gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) { ScriptedReceiver::Default(d, f); });
  // Taken while all loops are idle, so entries from this index on belong to the step of the clock
  // below.
  const auto before = r.rx->sent().size();
  r.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    const auto sent = r.rx->sent();
    for (auto i = before; i < sent.size(); ++i) {
      // The SEC-OSNMA poll, sent to a receiver that no longer answers it.
      if (sent[i].what == "POLL 27 0A") return true;
    }
    return false;
  }));
  r.clock.AwaitWaiters(kLoops);
  // The controller cancels its context, then stops the bridge: no clock movement needed.
  r.ctx.Stop();
  // The clock stands still, so the waits can end only through the stopped context. A bridge that
  // sat out its 3 s waits would never return from Stop here.
  EXPECT_TRUE(ReturnsWithin([&] { EXPECT_TRUE(r.bridge->Stop().ok()); }));
  EXPECT_FALSE(r.device->OSNMABridgeActive());
  EXPECT_FALSE(r.bridge->Running());
  EXPECT_TRUE(r.bridge->Stop().ok());  // twice
}

TEST_F(BridgeTest, ASecondReceiverTakesTheFlagFromTheFirst) {
  Rig r;
  r.rx->SetRule(AnswerEverything);
  r.Make();
  ASSERT_TRUE(DrivenStart(r).ok());
  ASSERT_TRUE(r.device->OSNMABridgeActive());

  auto rx2 = std::make_shared<ScriptedReceiver>(r.clock);
  // A second device on the same clock with a receiver of its own, linked in both directions as the
  // rig does it.
  auto second =
      std::make_shared<gnss::UbloxGNSSDevice>("ubx1", r.clock, logging::NewLogger("GNSS"));
  second->SetSerialPort(rx2);
  rx2->Attach(second.get());
  rx2->SetRule(AnswerEverything);
  // Changing the device while the bridge runs must take the flag from the old one and raise it on
  // the new one, with no restart.
  r.bridge->SetGNSSDevice(second);
  EXPECT_FALSE(r.device->OSNMABridgeActive());
  EXPECT_TRUE(second->OSNMABridgeActive());
  // Reports and polls now belong to the second receiver.
  test_support::ClearLogEvents();
  // The bridge's queue holds four results, so five would bring the warning if the first device
  // still fed it.
  for (int i = 0; i < 5; ++i) r.device->DeliverMGAAck({});
  EXPECT_FALSE(Logged(test_support::TakeLogMessages(), "MGA-ACK channel full"));
  const auto before = rx2->sent().size();
  // The loops must be parked before the second passes; their next polls then have to reach the new
  // receiver.
  r.clock.AwaitWaiters(kLoops);
  r.clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return rx2->sent().size() > before; }));
  r.ctx.Stop();
  EXPECT_TRUE(r.bridge->Stop().ok());
  EXPECT_FALSE(second->OSNMABridgeActive());
  // The rig detaches its own receiver only, so this one is detached here.
  rx2->Attach(nullptr);
}

TEST_F(BridgeTest, StopDuringAStalledProxyRequestEndsItAtOnce) {
  Rig r;
  r.proxy.HangAll();
  r.Make();
  std::atomic<bool> started{false};
  // Start blocks inside the proxy request, so it gets a thread of its own. That thread is declared
  // after the rig and is joined before the rig is destroyed.
  std::jthread start([&] {
    (void)r.bridge->Start(r.ctx, r.device);
    started = true;
  });
  // Makes sure that the stop arrives during the request and not before it.
  ASSERT_TRUE(Eventually([&] { return r.proxy.in_flight() == 1; }));
  r.ctx.Stop();
  // The request is aborted, the status polls and the loops see the cancelled context.
  EXPECT_TRUE(Eventually([&] { return started.load(); }, 5s));
  EXPECT_TRUE(r.bridge->Stop().ok());
  // Without an anchor or a profile nothing may be injected. Other frames are allowed, as the start
  // also polls the receiver's status.
  EXPECT_THAT(r.rx->names(), Not(Contains(HasSubstr("MGA"))));
  EXPECT_TRUE(
      Logged(test_support::TakeLogMessages(), "Initial trust anchor fetch failed: fetch failed: "));
}

TEST_F(BridgeTest, StartUpRetryScheduleAndSuccess) {
  for (const bool succeed_third : {false, true}) {
    SCOPED_TRACE(succeed_third ? "succeeds at the third attempt" : "proxy always fails");
    test_support::ClearLogEvents();
    Rig r;
    r.rx->SetRule(AnswerEverything);
    r.proxy.Anchor(404);  // the first pass stops before it asks for the profile
    r.proxy.Profile(500, "down");
    r.Make();
    ASSERT_TRUE(r.bridge->Start(r.ctx, r.device).ok());
    // Since the first pass ends at the missing anchor, a request on the profile's path comes from
    // a retry, and their number is the number of attempts.
    auto attempts = [&] { return r.proxy.requests(kTrustedTimePath).size(); };
    // The pauses between attempts. From the third on, each is the sum of the two before it: 30 +
    // 60 = 90, 60 + 90 = 150, 90 + 150 = 240.
    const std::vector<std::chrono::seconds> waits = {30s, 60s, 90s, 150s, 240s};
    for (std::size_t i = 0; i < waits.size(); ++i) {
      SCOPED_TRACE(i);
      r.clock.AwaitWaiters(kLoops);
      // Stops 100 ms short of the retry. After the loops have settled the count must still be i,
      // and the last 100 ms then bring attempt i + 1; together the two steps fix the pause to
      // within 100 ms.
      r.clock.Advance(waits[i] - 100ms);
      r.clock.AwaitWaiters(kLoops);  // everyone idle again: the retry has not woken
      ASSERT_EQ(attempts(), i);
      // Changed while the retry is still asleep, so the third attempt is the first to find the
      // profile.
      if (succeed_third && i == 2) r.proxy.Profile(200, ProfileJSON());
      r.clock.Advance(100ms);
      ASSERT_TRUE(Eventually([&] { return attempts() == i + 1; }));
      if (succeed_third && i == 2) break;
    }
    if (succeed_third) {
      EXPECT_TRUE(WaitLogged(
          "Bootstrap trusted-time retry succeeded after 3 attempt(s); steady-state interval "
          "takes over"));
      EXPECT_TRUE(r.bridge->HasTrustedTime());
    } else {
      EXPECT_TRUE(WaitLogged(
          "Bootstrap trusted-time retry attempt 5 failed: fetch failed: unexpected status 500: "
          "down"));
    }
  }
}

TEST_F(BridgeTest, PollsCountOnlyFreshReportsAndLogThem) {
  Rig r;
  r.Make();
  const Context ctx{&r.ctx};
  // A report left over from before the poll does not answer it.
  r.device->DeliverSecSig({});
  // The report delivered above came before the poll and must be discarded. The receiver does not
  // answer this poll, so the call needs a moving clock to time out.
  Driven(r.clock, [&] { r.bridge->PollSecSig(ctx); });
  EXPECT_TRUE(
      Logged(test_support::TakeLogMessages(),
             "OSNMA status: SEC-SIG poll timed out — receiver may not support this message"));

  ubx::UBXSecOsnmaPayload report;
  report.WrongData = true;
  report.AuthSVs = 1;
  report.SVAuth = {{.AuthStatus = true, .SvId = 11}, {.AuthStatus = false, .SvId = 12}};
  // Refers to the local report and answers the SEC-OSNMA poll alone.
  r.rx->SetRule([&](gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
    if (f.header.Class == ubx::UBX_SEC && f.header.ID == ubx::UBX_SEC_OSNMA)
      d.DeliverSecOsnma(report);
  });
  std::optional<ubx::UBXSecOsnmaPayload> got;
  Driven(r.clock, [&] { got = r.bridge->PollSecOsnma(ctx); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->AuthSVs, 1);
  std::vector<std::string> osnma_lines;
  for (auto& l : test_support::TakeLogMessages()) {
    if (l.find("SEC-OSNMA") != std::string::npos) osnma_lines.push_back(l);
  }
  // One line for the warnings, which appears because wrongData is set, followed by one line for
  // each satellite in the order of the report.
  EXPECT_THAT(osnma_lines,
              ElementsAre(HasSubstr("SEC-OSNMA: warnings — noData=false wrongData=true "
                                    "wrongFlxMac=false wrongMaclt=false"),
                          HasSubstr("SEC-OSNMA: SV 11 authentication status: OK"),
                          HasSubstr("SEC-OSNMA: SV 12 authentication status: FAILED")));

  // Five MGA-ACKs with nobody waiting: four are kept, the fifth is dropped with a warning.
  for (int i = 0; i < 5; ++i) r.device->DeliverMGAAck({});
  auto logs = test_support::TakeLogMessages();
  // The bridge was made but not started, so nothing empties the queue of four, and exactly the
  // fifth result is dropped.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](auto& l) {
                            return l.find("MGA-ACK channel full, dropping result") !=
                                   std::string::npos;
                          }),
            1);
}

TEST_F(BridgeTest, ConfigurationQuery) {
  Rig r;
  r.Make();
  const Context ctx{&r.ctx};
  // Refused: nothing logged.
  r.rx->SetRule([](gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
    d.HandleAck(false, f.header.Class, f.header.ID);
  });
  // Called without moving the clock: the refusal arrives during the write and ends the wait at
  // once.
  r.bridge->PollCfgGalUseOSNMA(ctx);
  auto logs = test_support::TakeLogMessages();
  EXPECT_FALSE(Logged(logs, "CFG-GAL-USE_OSNMA query failed"));
  ASSERT_EQ(r.rx->sent().size(), 1u);
  EXPECT_EQ(r.rx->sent()[0].what, "FRAME 06 8B");

  // Unanswered: the time-out line after 2 s.
  r.rx->SetRule([](gnss::UbloxGNSSDevice&, const ubx::FrameView&) {});
  const auto t0 = r.clock.Now();
  Driven(r.clock, [&] { r.bridge->PollCfgGalUseOSNMA(ctx); });
  // Nothing answers now, so the query lasts for its whole limit on the manual clock.
  EXPECT_GE(r.clock.Now() - t0, 2s);
  EXPECT_TRUE(Logged(test_support::TakeLogMessages(),
                     "OSNMA status: CFG-GAL-USE_OSNMA query failed: ACK timeout for CFG-VALGET "
                     "(CFG-GAL-USE_OSNMA)"));
}

TEST_F(BridgeTest, SetEnabled) {
  {
    SCOPED_TRACE("off while the receiver refuses to stop time synchronisation");
    Rig r;
    r.rx->SetRule(AnswerEverything);
    r.Make();
    ASSERT_TRUE(DrivenStart(r).ok());
    ASSERT_TRUE(r.device->OSNMABridgeActive());
    // Refuses the first key that switching off sends. The call must then fail and leave both the
    // enabled state and the device's flag as they were.
    NakKey(r, conf::CFG_GAL_OSNMA_TIMESYNC);
    Status st = r.bridge->SetEnabled(r.ctx, false);
    EXPECT_EQ(st.message(), "CFG-GAL-OSNMA_TIMESYNC disable rejected (NAK)");
    EXPECT_TRUE(r.bridge->IsEnabled());
    EXPECT_TRUE(r.device->OSNMABridgeActive());

    r.rx->SetRule(AnswerEverything);
    // Drops the frames of the start and of the refused attempt, so the list below is that of the
    // successful call.
    r.rx->Clear();
    EXPECT_TRUE(r.bridge->SetEnabled(r.ctx, false).ok());
    EXPECT_FALSE(r.bridge->IsEnabled());
    EXPECT_FALSE(r.device->OSNMABridgeActive());
    std::vector<std::string> cfg;
    for (auto& n : r.rx->names()) {
      if (n.starts_with("VALSET")) cfg.push_back(n);
    }
    // Switching off runs in this order: time synchronisation first, then OSNMA itself, then the
    // two restrictions to authenticated data.
    EXPECT_THAT(cfg, ElementsAre(Valset(conf::CFG_GAL_OSNMA_TIMESYNC, 0),
                                 Valset(conf::CFG_GAL_USE_OSNMA, 0),
                                 Valset(conf::CFG_NAVSPG_ONLY_AUTHDATA, 0),
                                 Valset(conf::CFG_NAV2_NAVSPG_ONLY_AUTHDATA, 0)));
    EXPECT_TRUE(r.bridge->SetEnabled(r.ctx, false).ok());  // already off: nothing sent
  }
  {
    SCOPED_TRACE("on without Galileo E1 in the signal list");
    Rig r;
    r.settings.enabled = false;
    r.settings.signals = {"gps+gal"};
    r.Make();
    Status st = r.bridge->SetEnabled(r.ctx, true);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(r.bridge->IsEnabled());
    // The signal list is checked before the receiver is touched, so a refusal sends nothing at
    // all.
    EXPECT_THAT(r.rx->names(), IsEmpty());
  }
}

TEST_F(BridgeTest, ControllerLifecycle) {
  // A reference into the process-wide configuration, which SetEnabled on the controller writes to.
  // The old value is put back at the end so that later tests do not see the change.
  auto& live = config::GetAppConfig().clock_sync.trust_bridge.osnma_enabled;
  const bool saved = live;
  Rig r;
  r.rx->SetRule(AnswerEverything);
  BridgeSettings s = r.settings;
  auto bridge = std::make_unique<TrustBridge>(s, r.clock, logging::NewLogger("OSNMA/TB"),
                                              (r.dir.path() / "anchor.json").string());
  // The controller takes over the bridge. The rig's own bridge is never made in this test, and its
  // destructor copes with the empty pointer.
  auto c = std::make_shared<Controller>(s, std::move(bridge), r.device,
                                        logging::NewLogger("OSNMA/TrustBridge"));
  SetCurrentController(c);
  ClearCurrentController(nullptr);  // not the stored one: unchanged
  EXPECT_EQ(CurrentController(), c);
  Status started;
  Driven(r.clock, [&] { started = c->Start(); });
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(c->SetEnabled(false).ok());
  EXPECT_FALSE(live);
  EXPECT_FALSE(c->settings().enabled);
  EXPECT_TRUE(c->Stop().ok());
  // A second stop succeeds too; the first has also removed the controller from the current slot.
  EXPECT_TRUE(c->Stop().ok());
  EXPECT_EQ(CurrentController(), nullptr);
  live = saved;

  // Built from the configuration: hooks registered, and without a receiver no start.
  config::Config cfg;
  cfg.clock_sync.trust_bridge.retry_attempts = -1;
  auto made = NewController(cfg, logging::NewLogger("OSNMA/TrustBridge"), r.clock);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->settings().proxy_url, kDefaultProxyURL);
  // A negative retry count in the configuration is replaced by 3.
  EXPECT_EQ((*made)->settings().retry_attempts, 3);
  EXPECT_TRUE(static_cast<bool>(gnss::OSNMACLIHandlers().first));
  // Starting fails without a device, yet the hooks registered on construction stay until Stop,
  // which must be called even after a failed start.
  EXPECT_EQ((*made)->Start().message(), "GNSS device not available");
  EXPECT_TRUE((*made)->Stop().ok());
  EXPECT_FALSE(static_cast<bool>(gnss::OSNMACLIHandlers().first));
}

TEST_F(BridgeTest, AuthenticationCheck) {
  {
    SCOPED_TRACE("authenticated from the first poll: success after the first tick's poll");
    Rig r;
    r.rx->SetRule([](gnss::UbloxGNSSDevice& d, const ubx::FrameView& f) {
      if (f.header.Class == ubx::UBX_SEC && f.header.ID == ubx::UBX_SEC_OSNMA) {
        ubx::UBXSecOsnmaPayload p;
        // Two authenticated satellites; the same number is read back through OsnmaAuthCount at the
        // end.
        p.AuthSVs = 2;
        d.DeliverSecOsnma(p);
      }
    });
    r.Make();
    const auto t0 = r.clock.Now();
    Status st;
    // The time limit counts from t0 on the manual clock, so 15 minutes cost no real time.
    Driven(r.clock,
           [&] { st = r.bridge->VerifyAuthentication(Context{&r.ctx}.WithTimeout(t0, 15min)); });
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_GE(r.clock.Now() - t0, 1s);
    EXPECT_LT(r.clock.Now() - t0, 2s);
    const auto names = r.rx->names();
    // Three polls go out in less than two seconds of clock time, although the first already
    // reports authenticated satellites.
    EXPECT_EQ(std::count(names.begin(), names.end(), "POLL 27 0A"), 3);
    EXPECT_EQ(r.bridge->OsnmaAuthCount(), 2);
  }
  {
    SCOPED_TRACE("nothing authenticated before the deadline");
    Rig r;
    r.Make();
    const auto t0 = r.clock.Now();
    // The default rule leaves the polls unanswered, so the check can end only at its 5 s limit.
    Status st;
    Driven(r.clock,
           [&] { st = r.bridge->VerifyAuthentication(Context{&r.ctx}.WithTimeout(t0, 5s)); });
    EXPECT_EQ(st.message(),
              "OSNMA authentication timeout: no authenticated signals detected within deadline");
    EXPECT_GE(r.clock.Now() - t0, 5s);
    EXPECT_TRUE(WaitLogged("OSNMA: authentication deadline reached"));
  }
}

// Idle with a receiver that answers at once, the bridge wakes only at its loops' periods: four
// 1 s polls (NAV-TIMETRUSTED, SEC-OSNMA, SEC-SIG, NAV-SIG) and SEC-SIGLOG every 30 s; a second
// of virtual time costs four frames, never a burst.
TEST_F(BridgeTest, IdleBridgeWakesOnlyAtItsPeriods) {
  Rig r;
  r.rx->SetRule(AnswerEverything);
  r.proxy.Anchor(404);                           // no injection, so no authentication check either
  r.settings.trusted_time_bootstrap_base = 0ns;  // and no start-up retry
  r.Make();
  ASSERT_TRUE(r.bridge->Start(r.ctx, r.device).ok());
  // One fewer than kLoops, because the start-up retry is switched off by its zero base.
  constexpr int kIdleLoops = 7;
  r.clock.AwaitWaiters(kIdleLoops);
  // Counted once the loops are idle, so the frames sent by the start are not charged to the first
  // second.
  const std::size_t base = r.rx->sent().size();
  for (int sec = 1; sec <= 60; ++sec) {
    r.clock.Advance(1s);
    // The comparisons add 1 once their time has come. After 30 s that is 4 * 30 + 1 = 121 frames
    // above the base, after 60 s it is 4 * 60 + 2 = 242.
    const std::size_t want = base + 4 * sec + (sec >= 30) + (sec >= 60);
    ASSERT_TRUE(Eventually([&] { return r.rx->sent().size() >= want; })) << sec;
    r.clock.AwaitWaiters(kIdleLoops);
    // The wait above ends as soon as enough frames are there. This check runs after all loops have
    // parked again, so a frame too many in the same second is caught as well.
    ASSERT_EQ(r.rx->sent().size(), want) << sec;
  }
  r.ctx.Stop();
  EXPECT_TRUE(r.bridge->Stop().ok());
}

}  // namespace
}  // namespace quorvane::osnma
