/*
 * Tests a temperature reader on a serial port, with a pseudo-terminal or a pipe in place of the
 * hardware. Bytes written to the leader side reach the reader thread, which splits them into
 * lines, parses each one and hands valid readings to the publish callback. A StopSignal ends the
 * reader, and the tests join its thread before they look at the final results or close the
 * descriptor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "clocksync/clients/vendors/ocptap/device.h"
#include "support/log_events.h"

namespace quorvane::vendors::ocptap {
namespace {

using ::testing::Contains;

// A pseudo-terminal pair: the reader opens the follower side by its path.
class Pty {
 public:
  // If openpty fails, the path stays empty; the tests assert on that before using it.
  Pty() {
    char name[256] = {};
    if (::openpty(&leader_, &follower_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~Pty() {
    if (leader_ >= 0) ::close(leader_);
    if (follower_ >= 0) ::close(follower_);
  }
  const std::string& path() const { return path_; }
  void Write(std::string_view s) const {
    ASSERT_EQ(::write(leader_, s.data(), s.size()), ssize_t(s.size()));
  }

 private:
  int leader_ = -1, follower_ = -1;
  std::string path_;
};

// Vendor, host and interface are repeated in the messages and device names expected below, so
// change them together.
config::ExternalDevice Entry(std::string device, std::int64_t baud = 115200) {
  config::ExternalDevice e;
  e.vendor = "ocptap_temperature_sensor_v1";
  e.host = "tap1";
  e.device = std::move(device);
  e.baud = baud;
  e.interface = "eth7";
  return e;
}

TEST(OcpTap, RefusedOnThisPlatform) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  StopSignal done;
  struct Case {
    config::ExternalDevice entry;
    std::string line;
  } cases[] = {
      {Entry(pty.path()), "Unable to find PHC for interface eth7"},
      {Entry("/nonexistent/ttyX"), "Unable to open serial port /nonexistent/ttyX at 115200 baud"},
      {Entry(pty.path(), 12345), "Unable to open serial port " + pty.path() + " at 12345 baud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test_support::ClearLogEvents();
    auto d = NewOcpTapDevice(done, TEMP_SENSOR_V1, c.entry);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.message(), "Unable to add external device for host: tap1");
    const std::string source =
        "[ExternalDevice/ocptap_temperature_sensor_v1/" + c.entry.device + "/eth7]: ";
    EXPECT_THAT(test_support::TakeLogMessages(), Contains(source + c.line));
  }
}

// A line must end in \r\n. Dots are dropped rather than read as a decimal point, so 23.45 gives
// 2345 and 1.2.3 gives 123. One leading sign is allowed, at least one digit is needed, and a
// number too large for int64 gives no value.
TEST(OcpTap, LineParser) {
  struct Case {
    std::string_view line;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"23.45\r\n", 2345},
      {"-5\r\n", -5},
      {"1.2.3\r\n", 123},
      {"+7\r\n", 7},
      {"\r\n", {}},
      {"23.45\n", {}},
      {"99999999999999999999\r\n", {}},
      {"+-1\r\n", {}},
      {"1 \r\n", {}},
      {".\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTemperatureLine(c.line), c.value) << c.line;
}

TEST(OcpTap, ReaderPublishesReadingsAndStopsPromptly) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  StopSignal done;
  std::mutex mu;
  std::vector<logging::ExternalDeviceOcpTapTempSensorLogEntry> got;
  DeviceOptions o;
  o.lookup = [](const std::string& iface) -> std::optional<adjusttime::PHCDevice> {
    adjusttime::PHCDevice d;
    d.Interface_name = {iface};
    d.ClockID = 3;
    return d;
  };
  // The lookup sets ClockID to 3, so the published Frequency must be 30, which shows that the
  // device found by the lookup is the one passed on.
  o.frequency = [](const adjusttime::PHCDevice& d) -> std::int64_t { return d.ClockID * 10; };
  o.publish = [&](const logging::ExternalDeviceOcpTapTempSensorLogEntry& e) {
    std::lock_guard lk(mu);
    got.push_back(e);
  };
  auto dev = NewDevice(done, Entry(pty.path()), std::move(o));
  ASSERT_TRUE(dev);
  std::thread reader([&] { dev->Start(); });
  // Only the first and last pieces are valid readings. Between them are an empty line, a line
  // without \r and 5000 digits, which the reader must skip without losing the -5 that follows.
  pty.Write("23.45\r\n\r\n23.45\n" + std::string(5000, '1') + "\r\n-5\r\n");
  // Waits up to 500 times 10 ms, about 5 s. The lock is released before each sleep so that the
  // reader can publish.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (got.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto t0 = std::chrono::steady_clock::now();
  done.Stop();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Temperature, 2345);
  EXPECT_EQ(got[1].Temperature, -5);
  EXPECT_EQ(got[0].Frequency, 30);
  EXPECT_EQ(got[0].DeviceName, "ocptap_temperature_sensor_v1/" + pty.path() + "/eth7");
  EXPECT_EQ(got[0].SerialPortPath, pty.path());
  EXPECT_EQ(got[0].Iface, "eth7");
}

// A port that hangs up without data (POLLHUP alone) after some earlier call left EAGAIN in
// errno: the reader pauses instead of spinning on the stale value.
TEST(OcpTap, HangUpWithoutDataDoesNotSpin) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);  // a pipe without writer polls as POLLHUP only
  StopSignal done;
  std::int64_t cpu_ns = 0;
  std::thread reader([&] {
    // errno belongs to each thread, so the stale value has to be set inside the reader thread.
    errno = EAGAIN;
    ReadLines(fds[0], done, [](std::string_view) {});
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu_ns = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  done.Stop();
  reader.join();
  ::close(fds[0]);
  // A spinning reader would use close to the full 400 ms of CPU; one that pauses stays far below
  // 100 ms.
  EXPECT_LT(cpu_ns, 100'000'000) << "the reader spun for " << cpu_ns / 1'000'000 << " ms of CPU";
}

}  // namespace
}  // namespace quorvane::vendors::ocptap
