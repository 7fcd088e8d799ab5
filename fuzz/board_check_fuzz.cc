// libFuzzer target for the board-composition check over generated `hardware` sections and board
// clock entries. The check must never throw, a stop must be the last line it logs, and every stop
// must begin with one of the check's own message fragments.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clocksync/clients/vendors/hardware.h"

namespace {

// Turns the fuzzer's bytes into a configuration, runs the hardware check on it and traps if a
// reported stop breaks the rules for stops. Bytes deals the input out one byte at a time and
// yields zeros once it runs dry, so even an empty input gives a complete configuration. The tables
// mix plausible values with near misses, and the entry function draws from them in a fixed order,
// so the same input always builds the same configuration.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t Next() { return i_ < n_ ? d_[i_++] : 0; }
  bool Flag() { return Next() & 1; }
  template <size_t N>
  std::string Pick(const std::array<std::string_view, N>& from) {
    uint8_t b = Next();
    // One value in eight is raw text from the input.
    if (b % 8 == 7) {
      std::string s;
      // The length is drawn once, giving 0 to 11 characters of any value; past the end of the
      // input they are NUL.
      for (uint8_t len = Next() % 12; len > 0; --len) s.push_back(static_cast<char>(Next()));
      return s;
    }
    // With 7 entries, b = 9 picks entry 2. Bytes with b % 8 == 7 never get here, so a table whose
    // size is a multiple of 8 would have entries that can't be picked.
    return std::string(from[b % N]);
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

constexpr std::array<std::string_view, 7> kBoards = {"",
                                                     "quorvane_openhalvecta",
                                                     "quorvane_openhalvecta_mini",
                                                     "quorvane_open_corvex_mini_pt_v3",
                                                     "quorvane_open_corvex_lite_pt",
                                                     "quorvane_open_halvecta_mini_v2_essential",
                                                     "ntp"};
// Besides three regular names, these cover a leading zero, upper case, a missing number and a
// number too large for 64 bits.
constexpr std::array<std::string_view, 7> kNames = {
    "gnss0", "gnss1", "gnss2", "gnss01", "GNSS0", "gnss", "gnss99999999999999999999"};
constexpr std::array<std::string_view, 4> kChips = {"ublox_max_f10s", "ublox_lea_f9t_11b",
                                                    "iridium_stl", "zx81"};
constexpr std::array<std::string_view, 3> kDevices = {"", "/dev/ttyS1", "/dev/ttyS2"};
constexpr std::array<std::string_view, 7> kLines = {"gnss:signal:gps", "gnss0:x", "gnss1:y", "gnss",
                                                    "gnss01:z",        "ocp:1",   "GNSS2:w"};
// Stops are matched by prefix against this list, so a new or reworded stop message in the check
// needs its beginning here, or the target traps on it.
constexpr std::array<std::string_view, 14> kFragments = {
    "battery_charger requires usbpd",
    "unknown quick_config ",
    "unknown chip ",
    "invalid receiver name, must be gnss<N>, got ",
    "duplicate receiver ",
    "invalid receiver suffix ",
    "receivers ",
    "at least one receiver must not be monitor_only",
    "clock entry ",
    "card_config line ",
    "invalid receiver prefix ",
    "quorvane.hardware declares ",
    "manual composition missing ",
    "quick_config "};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  Bytes in(data, size);
  config::Config cfg;
  // When the flag is clear the section stays absent, which is a different case from a present but
  // empty one.
  if (in.Flag()) {
    auto& hw = cfg.hardware.emplace();
    hw.strict = in.Flag();
    hw.quick_config = in.Pick(kBoards);
    // Braced initialisers are evaluated left to right, so each field takes its byte in a defined
    // order and a saved input replays the same way.
    hw.baseboard = {in.Flag(), in.Flag(), in.Flag(), in.Flag()};
    hw.halvecta.clock_gen = {in.Flag(), in.Flag()};
    for (uint8_t n = in.Next() % 4; n > 0; --n) {
      // The baud expression groups as (byte % 3) * 9600, giving 0, 9600 or 19200; byte 5 gives
      // 19200.
      hw.halvecta.gnss_receivers.push_back(
          {in.Pick(kNames), in.Pick(kChips), in.Pick(kDevices), in.Next() % 3 * 9600, in.Flag()});
    }
  }
  for (uint8_t n = in.Next() % 4; n > 0; --n) {
    config::ClockConfig c;
    c.protocol = in.Pick(kBoards);
    c.device = in.Pick(kDevices);
    c.baud = in.Next() % 3 * 9600;
    for (uint8_t k = in.Next() % 4; k > 0; --k) c.card_config.push_back(in.Pick(kLines));
    (in.Flag() ? cfg.clock_sync.primary_clocks : cfg.clock_sync.secondary_clocks).push_back(c);
  }
  // Drawn once and captured by value, so the probe gives the same answer however often the check
  // asks.
  const bool cm = in.Flag();
  hardware::CheckResult r = hardware::Check(cfg, hardware::HostProbe{[cm] { return cm; }});
  if (r.stop) {
    // The empty test comes first because back() on an empty vector is undefined.
    if (r.lines.empty() || r.lines.back().text != *r.stop) __builtin_trap();
    bool known = false;
    for (std::string_view f : kFragments) known = known || r.stop->starts_with(f);
    if (!known) __builtin_trap();
  }
  return 0;
}
