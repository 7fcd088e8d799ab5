/*
 * Reads temperature lines from a serial port and publishes each reading together with the
 * frequency adjustment of a hardware clock. NewDevice opens the port first and looks up the clock
 * second, and a device exists only when both succeed. Start then runs ReadLines on the calling
 * thread, which cuts the byte stream into lines and passes them to Handle, where
 * ParseTemperatureLine decides whether a line counts as a reading. The device owns the descriptor
 * from opening to destruction, while the stop signal is only borrowed and must outlive it.
 */
#include "clocksync/clients/vendors/ocptap/device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

namespace quorvane::vendors::ocptap {
namespace {

// termios takes rate constants, not plain numbers, so each rate is mapped by hand. A rate outside
// the table, such as 14400, yields nothing, and OpenSerialPort then refuses before it touches the
// port.
std::optional<speed_t> Speed(std::int64_t baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    default:
      return std::nullopt;
  }
}

// How long a read waits before it looks at the stop signal again.
constexpr int kPollMillis = 100;
// The pause after a failed read, so a broken port does not make the task spin.
constexpr auto kReadErrorPause = std::chrono::seconds(1);

}  // namespace

std::optional<adjusttime::PHCDevice> NoPhcLookup(const std::string&) { return std::nullopt; }

std::optional<std::int64_t> ParseTemperatureLine(std::string_view line) {
  std::string text;
  text.reserve(line.size());
  for (char c : line) {
    // Dropping the point keeps all digits without fixing a scale: "23.4" gives 234 and "23.45"
    // gives 2345, so the unit depends on how many decimals the sensor sends.
    if (c != '.') text.push_back(c);
  }
  // Only the full "\r\n" pair is cut. A line ending in a bare "\n" keeps it, and the end check
  // after from_chars then rejects the line.
  if (text.size() >= 2 && text.ends_with("\r\n")) text.resize(text.size() - 2);
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  // from_chars accepts '-' but not '+', so one plus is stripped by hand. The size comparison tells
  // whether that happened: without it "+-5" would pass as -5.
  if (s.empty() || s.starts_with('+') || (s.size() != text.size() && s.starts_with('-'))) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping early means trailing characters, and ec reports no digits or a value outside int64;
  // either way there is no reading.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int OpenSerialPort(const std::string& path, std::int64_t baud) {
  std::optional<speed_t> speed = Speed(baud);
  if (!speed) return -1;
  // O_NONBLOCK keeps the open from waiting for a carrier and makes an empty read return EAGAIN,
  // which ReadLines expects. O_NOCTTY keeps the port from becoming the process's controlling
  // terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    ::close(fd);
    return -1;
  }
  ::cfmakeraw(&tio);
  // The size bits must be cleared before CS8 is set, since CSIZE is a mask over several bits.
  // CLOCAL ignores the modem control lines, so a sensor wired without them still works.
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The initialisers depend on the member order in the class: the name is built from config_ after
// entry has been moved into it, and the logger from the finished name.
OcpTapDevice::OcpTapDevice(const StopSignal& done, config::ExternalDevice entry,
                           DeviceOptions options)
    : done_(done),
      config_(std::move(entry)),
      options_(std::move(options)),
      device_name_(fmt::format("{}/{}/{}", config_.vendor, config_.device, config_.interface)),
      logger_(logging::NewLogger("ExternalDevice/" + device_name_)) {}

OcpTapDevice::~OcpTapDevice() {
  // fd_ stays -1 until a port is opened, so a device whose open failed closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<OcpTapDevice> NewDevice(const StopSignal& done, const config::ExternalDevice& entry,
                                        DeviceOptions options) {
  // The constructor is private, so make_unique cannot reach it; this friend function calls new
  // directly.
  std::unique_ptr<OcpTapDevice> d(new OcpTapDevice(done, entry, std::move(options)));
  d->fd_ = OpenSerialPort(entry.device, entry.baud);
  if (d->fd_ < 0) {
    d->logger_.Error(
        fmt::format("Unable to open serial port {} at {} baud", entry.device, entry.baud));
    return nullptr;
  }
  // An empty lookup function counts as finding no clock.
  std::optional<adjusttime::PHCDevice> phc =
      d->options_.lookup ? d->options_.lookup(entry.interface) : std::nullopt;
  if (!phc) {
    // The destructor closes the port.
    d->logger_.Error(fmt::format("Unable to find PHC for interface {}", entry.interface));
    return nullptr;
  }
  d->phc_ = std::move(*phc);
  return d;
}

Result<std::unique_ptr<OcpTapDevice>> NewOcpTapDevice(const StopSignal& done, DeviceKind,
                                                      const config::ExternalDevice& entry,
                                                      DeviceOptions options) {
  std::unique_ptr<OcpTapDevice> d = NewDevice(done, entry, std::move(options));
  // NewDevice has already logged which step failed; the caller gets only the host.
  if (!d) return MakeError("Unable to add external device for host: {}", entry.host);
  return d;
}

void OcpTapDevice::Handle(std::string_view line) {
  std::optional<std::int64_t> temp = ParseTemperatureLine(line);
  // The frequency is read before the parse result is checked, so the reader runs for dropped lines
  // too.
  const std::int64_t freq = options_.frequency ? options_.frequency(phc_) : 0;
  if (!temp) return;
  logging::ExternalDeviceOcpTapTempSensorLogEntry e;
  e.DeviceName = device_name_;
  e.SerialPortPath = config_.device;
  e.Iface = config_.interface;
  e.Temperature = *temp;
  e.Frequency = freq;
  if (options_.publish) {
    options_.publish(e);
  } else {
    e.Log();
  }
}

void ReadLines(int fd, const StopSignal& done, const std::function<void(std::string_view)>& line) {
  std::string pending;
  bool overlong = false;  // the current line passed the bound: drop it up to its line feed
  char buf[512];
  while (!done.stopped()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kPollMillis);
    // A quiet port comes back here after each poll timeout, which bounds the wait for the stop
    // signal to about 100 ms.
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    ssize_t got = -1;
    // Only the read's own errno counts: after a hang-up without data (POLLHUP alone) errno is
    // whatever an earlier call left, and a stale EAGAIN would make this loop spin.
    int err = n < 0 ? errno : 0;
    if (n > 0 && (p.revents & POLLIN)) {
      got = ::read(fd, buf, sizeof(buf));
      if (got < 0) err = errno;
    }
    if (got < 0 && (err == EAGAIN || err == EINTR)) continue;
    // Zero bytes means end of file. Text already in pending survives the pause and is joined to
    // whatever arrives next.
    if (got <= 0) {
      // A hung-up or failing port: wait before trying again.
      done.SleepUntil(std::chrono::steady_clock::now() + kReadErrorPause);
      continue;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buf[i];
      if (!overlong) pending.push_back(c);
      if (c == '\n') {
        // The tail of an overlong line is skipped here, and its line feed starts a clean line.
        // With a bound of 4096, 4095 characters plus the line feed still pass; a 4096th character
        // before it drops the line.
        if (!overlong) line(pending);
        pending.clear();
        overlong = false;
      } else if (pending.size() >= kMaxLineBytes) {
        pending.clear();
        overlong = true;
      }
    }
  }
}

void OcpTapDevice::Start() {
  ReadLines(fd_, done_, [this](std::string_view l) { Handle(l); });
}

}  // namespace quorvane::vendors::ocptap
