/*
 * Pins what the check of a hardware section reports: the log lines, their levels and order, and
 * the text that stops start-up. Load turns YAML into a Config, Check takes that Config with a
 * HostProbe, and the CheckResult hands back lines, stop, features and receivers for the
 * assertions. RunCheck turns a stop into a failed Status, and Init keeps the Status of its first
 * call for the rest of the process. Message texts are compared in full, so rewording a message
 * means editing its expectation here too.
 */
#include "clocksync/clients/vendors/hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "support/temp_dir.h"
#include "zell/yaml.h"

namespace quorvane::hardware {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// CheckLine and outside the unnamed one below. Without it a failed comparison of lines would not
// show level and text in this readable form. The level prints as its number.
void PrintTo(const CheckLine& l, std::ostream* os) {
  *os << "{" << static_cast<int>(l.level) << ", \"" << l.text << "\"}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Runs the steps from text to Config: parse, expand dotted keys, unpack. NormalizeDotted is what
// lets a fixture write hardware.halvecta.gnss_receivers on one line instead of nesting three
// mappings. The checks are EXPECT because ASSERT needs a function that returns void.
config::Config Load(std::string_view yaml) {
  Result<zell::ConfigNode> node = zell::ParseYaml(yaml);
  EXPECT_TRUE(node.ok()) << node.message();
  Result<config::Config> cfg = config::Unpack(zell::NormalizeDotted(*node), nullptr);
  EXPECT_TRUE(cfg.ok()) << cfg.message();
  return *cfg;
}

// A fixed answer of false keeps the legacy auto-detect from looking at the machine that runs the
// tests, so a fixture without a hardware section gives features=[none] everywhere.
HostProbe NotAComputeModule() {
  return HostProbe{[] { return false; }};
}

// Keeps the order of the lines and drops their levels; a test that cares about the level compares
// r.lines itself.
std::vector<std::string> Texts(const CheckResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) out.push_back(l.text);
  return out;
}

// First line expected whenever a fixture has no hardware section at all. A section that is
// present, even with nothing but strict in it, counts as manual and does not log this.
constexpr std::string_view kLegacy = "quorvane.hardware not set — using legacy CM4/CM5 auto-detect";

// The rejection table: each fixture, what it logs (in order) and what stops start-up.
TEST(BoardCheck, Table) {
  struct Case {
    std::string name;
    std::string yaml;
    // Compared as a whole and in order, so an additional, missing or swapped line fails the row.
    std::vector<CheckLine> lines;
    // Empty when start-up may go on. In the rows that stop, it has the same text as the last line
    // in lines.
    std::optional<std::string> stop;
  };
  const auto W = LineLevel::kWarn;
  const auto E = LineLevel::kError;
  const auto I = LineLevel::kInfo;
  // Has no clock_sync part, which is why its row also ends with the warning about 4 features and
  // no board protocol. The 4 are dipswitch, power_button and usbpd plus the chip of gnss0.
  const std::string kCorvexGnss =
      "hardware:\n  quick_config: quorvane_open_corvex_lite_pt\n  halvecta:\n"
      "    gnss_receivers:\n      - {name: gnss0, chip: ublox_max_f10s}\n";
  // Ends with a newline on purpose: the strict row appends a line indented by two spaces, which
  // then lands inside the hardware mapping next to baseboard.
  const std::string kNoUsbpd = "hardware:\n  baseboard: {battery_charger: true}\n";
  // Names gnss1 in card_config without declaring it. Used alone, the line is ignored with a
  // warning; with a gnss_receivers list for gnss0 appended, the same line stops start-up.
  const std::string kBoardEntry =
      "clock_sync:\n  primary_clocks:\n    - {protocol: quorvane_openhalvecta, card_config: "
      "['gnss1:signal:gps']}\n";
  // The rows show two kinds of stop. A rejection leaves a single error line. With strict: true a
  // warning stops start-up as well but keeps its warning level, and what was logged before it
  // remains: the last row has its info line, then ends at clockmatrix_8a3400e2 although usbpd and
  // ublox_lea_f9t_11b are missing too. Order matters also inside one receiver: gnss01 with chip
  // zx81 is reported for the chip, not the name. Suffixes take no leading zero and must fit int64,
  // and those two failures have different messages.
  Case cases[] = {
      {"no section",
       "",
       {{W, std::string(kLegacy)},
        {I, "Found halvecta composition: source=legacy-auto-detect features=[none]"}},
       std::nullopt},
      {"quick config with own receiver",
       kCorvexGnss,
       {{W, "receiver \"gnss0\" has no card_config lines; using chip defaults"},
        {I,
         "Found halvecta composition: source=quick_config=quorvane_open_corvex_lite_pt "
         "features=[dipswitch, power_button, ublox_max_f10s, usbpd]"},
        {W,
         "quorvane.hardware declares 4 features but no quorvane_* protocol enabled in "
         "clock_sync"}},
       std::nullopt},
      {"battery charger without usbpd",
       kNoUsbpd,
       {{W, "battery_charger requires usbpd — disabling"},
        {I, "Found halvecta composition: source=manual features=[none]"}},
       std::nullopt},
      {"battery charger without usbpd, strict",
       kNoUsbpd + "  strict: true\n",
       {{W, "battery_charger requires usbpd — disabling"}},
       "battery_charger requires usbpd — disabling"},
      {"unknown quick config",
       "hardware: {quick_config: x}\n",
       {{W,
         "unknown quick_config \"x\" — known: quorvane_openhalvecta, quorvane_openhalvecta_mini, "
         "quorvane_openhalvecta_mini_pt, quorvane_open_corvex_mini_pt_v3, "
         "quorvane_open_corvex_lite_pt, quorvane_open_halvecta_mini_v2_essential"},
        {I, "Found halvecta composition: source=quick_config=x features=[none]"}},
       std::nullopt},
      {"board without a feature set stays refused, strict",
       "hardware: {strict: true, quick_config: quorvane_openhalvecta_mini}\n",
       {{W,
         "unknown quick_config \"quorvane_openhalvecta_mini\" — known: quorvane_openhalvecta, "
         "quorvane_openhalvecta_mini, quorvane_openhalvecta_mini_pt, "
         "quorvane_open_corvex_mini_pt_v3, quorvane_open_corvex_lite_pt, "
         "quorvane_open_halvecta_mini_v2_essential"}},
       "unknown quick_config \"quorvane_openhalvecta_mini\" — known: quorvane_openhalvecta, "
       "quorvane_openhalvecta_mini, quorvane_openhalvecta_mini_pt, "
       "quorvane_open_corvex_mini_pt_v3, quorvane_open_corvex_lite_pt, "
       "quorvane_open_halvecta_mini_v2_essential"},
      {"receiver name gnss01",
       "hardware.halvecta.gnss_receivers: [{name: gnss01, chip: ublox_max_f10s}]\n",
       {{E, "invalid receiver name, must be gnss<N>, got \"gnss01\""}},
       "invalid receiver name, must be gnss<N>, got \"gnss01\""},
      {"receiver name GNSS0",
       "hardware.halvecta.gnss_receivers: [{name: GNSS0, chip: ublox_max_f10s}]\n",
       {{E, "invalid receiver name, must be gnss<N>, got \"GNSS0\""}},
       "invalid receiver name, must be gnss<N>, got \"GNSS0\""},
      {"receiver name gnss",
       "hardware.halvecta.gnss_receivers: [{name: gnss, chip: ublox_max_f10s}]\n",
       {{E, "invalid receiver name, must be gnss<N>, got \"gnss\""}},
       "invalid receiver name, must be gnss<N>, got \"gnss\""},
      {"unknown chip comes before the name",
       "hardware.halvecta.gnss_receivers: [{name: gnss01, chip: zx81}]\n",
       {{E, "unknown chip \"zx81\" on receiver \"gnss01\""}},
       "unknown chip \"zx81\" on receiver \"gnss01\""},
      {"duplicate receiver",
       "hardware.halvecta.gnss_receivers: [{name: gnss0, chip: ublox_max_f10s, device: /a}, "
       "{name: gnss0, chip: ublox_max_f10s, device: /b}]\n",
       {{E, "duplicate receiver \"gnss0\""}},
       "duplicate receiver \"gnss0\""},
      {"suffix beyond int64",
       "hardware.halvecta.gnss_receivers: [{name: gnss99999999999999999999, chip: "
       "ublox_max_f10s}]\n",
       {{E, "invalid receiver suffix \"gnss99999999999999999999\""}},
       "invalid receiver suffix \"gnss99999999999999999999\""},
      {"shared device",
       "hardware.halvecta.gnss_receivers: [{name: gnss0, chip: ublox_max_f10s, device: /dev/x}, "
       "{name: gnss1, chip: ublox_max_f10s, device: /dev/x}]\n",
       {{E, "receivers \"gnss0\" and \"gnss1\" share device \"/dev/x\""}},
       "receivers \"gnss0\" and \"gnss1\" share device \"/dev/x\""},
      {"every receiver monitor only",
       "hardware.halvecta.gnss_receivers: [{name: gnss0, chip: ublox_max_f10s, monitor_only: "
       "true}]\n",
       {{E, "at least one receiver must not be monitor_only"}},
       "at least one receiver must not be monitor_only"},
      {"clock entry device differs from gnss0",
       "hardware.halvecta.gnss_receivers: [{name: gnss0, chip: ublox_lea_f9t_11b, device: "
       "/dev/ttyS2}]\nclock_sync.primary_clocks: [{protocol: quorvane_openhalvecta, device: "
       "/dev/ttyS1}]\n",
       {{E, "clock entry device \"/dev/ttyS1\" != gnss_receivers gnss0 device \"/dev/ttyS2\""}},
       "clock entry device \"/dev/ttyS1\" != gnss_receivers gnss0 device \"/dev/ttyS2\""},
      {"a rejection drops the warnings collected before it",
       "hardware.halvecta.gnss_receivers: [{name: gnss0, chip: ublox_lea_f9t_11b, device: "
       "/dev/ttyS1, baud: 9600}]\nclock_sync.primary_clocks: [{protocol: quorvane_openhalvecta, "
       "device: /dev/ttyS1, baud: 115200}]\n",
       {{E, "clock entry baud \"115200\" != gnss_receivers gnss0 baud \"9600\""}},
       "clock entry baud \"115200\" != gnss_receivers gnss0 baud \"9600\""},
      {"undeclared receiver, no receivers: warning",
       kBoardEntry,
       {{W, std::string(kLegacy)},
        {W,
         "card_config line \"gnss1:signal:gps\" is for undeclared receiver \"gnss1\"; line "
         "ignored, declare hardware.halvecta.gnss_receivers to use it"},
        {I, "Found halvecta composition: source=legacy-auto-detect features=[none]"}},
       std::nullopt},
      {"undeclared receiver with receivers: stop",
       kBoardEntry + "hardware.halvecta.gnss_receivers: [{name: gnss0, chip: ublox_lea_f9t_11b}]\n",
       {{E, "card_config line \"gnss1:signal:gps\" is for undeclared receiver \"gnss1\""}},
       "card_config line \"gnss1:signal:gps\" is for undeclared receiver \"gnss1\""},
      {"bad receiver prefix, lenient",
       "clock_sync.primary_clocks: [{protocol: quorvane_openhalvecta, card_config: [gnss]}]\n",
       {{W, std::string(kLegacy)},
        {W,
         "card_config line \"gnss\" has no ':'; line ignored, declare "
         "hardware.halvecta.gnss_receivers to use it"},
        {I, "Found halvecta composition: source=legacy-auto-detect features=[none]"}},
       std::nullopt},
      {"features without a board protocol",
       "hardware.baseboard: {usbpd: true}\n",
       {{I, "Found halvecta composition: source=manual features=[usbpd]"},
        {W,
         "quorvane.hardware declares 1 features but no quorvane_* protocol enabled in clock_sync"}},
       std::nullopt},
      {"quick config against another protocol",
       "hardware.quick_config: quorvane_openhalvecta\nclock_sync.primary_clocks: [{protocol: "
       "quorvane_open_corvex_lite_pt}]\n",
       {{I,
         "Found halvecta composition: source=quick_config=quorvane_openhalvecta "
         "features=[clockmatrix_8a3400e2, ublox_lea_f9t_11b, usbpd]"},
        {W,
         "quick_config \"quorvane_openhalvecta\" != active protocol "
         "\"quorvane_open_corvex_lite_pt\""}},
       std::nullopt},
      {"two board protocols: the first is used",
       "hardware.quick_config: quorvane_openhalvecta\nclock_sync.primary_clocks: [{protocol: "
       "quorvane_openhalvecta}]\nclock_sync.secondary_clocks: [{protocol: "
       "quorvane_open_corvex_lite_pt}, {protocol: quorvane_openhalvecta}]\n",
       {{I,
         "Found halvecta composition: source=quick_config=quorvane_openhalvecta "
         "features=[clockmatrix_8a3400e2, ublox_lea_f9t_11b, usbpd]"},
        {W,
         "multiple quorvane_* protocols enabled: [quorvane_openhalvecta, "
         "quorvane_open_corvex_lite_pt] — cross-check uses first"}},
       std::nullopt},
      {"manual, strict: the first missing feature stops",
       "hardware: {strict: true}\nclock_sync.primary_clocks: [{protocol: quorvane_openhalvecta}]\n",
       {{I, "Found halvecta composition: source=manual features=[none]"},
        {W,
         "manual composition missing \"clockmatrix_8a3400e2\" expected by protocol "
         "\"quorvane_openhalvecta\""}},
       "manual composition missing \"clockmatrix_8a3400e2\" expected by protocol "
       "\"quorvane_openhalvecta\""},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure below, since the line numbers are the same for all rows.
    SCOPED_TRACE(c.name);
    CheckResult r = Check(Load(c.yaml), NotAComputeModule());
    // The texts are compared first, without levels, so that a difference in wording shows up as
    // plain strings; the next check repeats the comparison with the level included.
    EXPECT_EQ(Texts(r), [&] {
      std::vector<std::string> t;
      for (const auto& l : c.lines) t.push_back(l.text);
      return t;
    }());
    EXPECT_EQ(r.lines, c.lines);
    // Both sides are optional, so this also fails when a row that should pass is stopped, or the
    // other way round.
    EXPECT_EQ(r.stop, c.stop);
  }
}

// The table fixes an exact order, which does not suit the complaints about missing features here.
// They are compared as a set, while the lines around them keep fixed places: the info line first
// and the unused part last.
TEST(BoardCheck, ManualCompositionAgainstProtocolComparesAsSets) {
  // No flags and one board entry: three complaints about what the board needs; a declared part
  // the board does not use is a warning of its own group.
  CheckResult r = Check(Load("hardware.baseboard: {dipswitch: true}\n"
                             "clock_sync.primary_clocks: [{protocol: quorvane_openhalvecta}]\n"),
                        NotAComputeModule());
  // Without strict, a manual composition that lacks parts only warns. The same mismatch with
  // strict: true stops start-up in the last row of the table.
  ASSERT_FALSE(r.stop);
  // One info line, three missing features and one unused feature make 5. It is an ASSERT because
  // the code below indexes up to lines[4] and takes iterators up to begin() + 4.
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0].text, "Found halvecta composition: source=manual features=[dipswitch]");
  const std::vector<std::string> texts = Texts(r);
  // Takes elements 1 to 3, the three complaints between the info line and the final warning.
  std::vector<std::string> missing(texts.begin() + 1, texts.begin() + 4);
  EXPECT_THAT(missing, UnorderedElementsAreArray({
                           "manual composition missing \"usbpd\" expected by protocol "
                           "\"quorvane_openhalvecta\"",
                           "manual composition missing \"clockmatrix_8a3400e2\" expected by "
                           "protocol \"quorvane_openhalvecta\"",
                           "manual composition missing \"ublox_lea_f9t_11b\" expected by "
                           "protocol \"quorvane_openhalvecta\"",
                       }));
  // Whole lines are compared here, so the level is checked too: a part that the protocol does not
  // consume is a warning, not an error.
  EXPECT_EQ(r.lines[4], (CheckLine{LineLevel::kWarn,
                                   "manual composition declares \"dipswitch\" but protocol "
                                   "\"quorvane_openhalvecta\" does not consume it"}));
}

// The receivers are listed as gnss1, gnss0 on purpose, so that the result shows the sort by
// suffix. Neither has a device or baud of its own, so both values can only come from the clock
// entry.
TEST(BoardCheck, ReceiversSortAndInheritFromTheBoardEntry) {
  CheckResult r =
      Check(Load("hardware.halvecta.gnss_receivers:\n"
                 "  - {name: gnss1, chip: ublox_neo_f10t}\n"
                 "  - {name: gnss0, chip: ublox_lea_f9t_11b}\n"
                 "clock_sync.primary_clocks:\n"
                 "  - {protocol: quorvane_openhalvecta, device: /dev/ttyS0, baud: 115200,\n"
                 "     card_config: ['gnss:signal:gps', 'gnss0:x', 'gnss1:y']}\n"),
            NotAComputeModule());
  ASSERT_FALSE(r.stop) << *r.stop;
  // The baud of the clock entry goes to both receivers, but its device only to gnss0. Handing
  // /dev/ttyS0 to gnss1 as well would make two receivers share one port, which the table shows as
  // a rejection; gnss1 keeps an empty device instead.
  EXPECT_THAT(r.receivers,
              ElementsAre(Receiver{"gnss0", 0, "ublox_lea_f9t_11b", "/dev/ttyS0", 115200, false},
                          Receiver{"gnss1", 1, "ublox_neo_f10t", "", 115200, false}));
  // A line starting with gnss: counts for gnss0, so 'gnss:signal:gps' and 'gnss0:x' both reach the
  // same receiver. That is accepted, with a warning placed ahead of the other lines.
  EXPECT_EQ(Texts(r).front(), "card_config uses both gnss: and gnss0: lines; both apply to gnss0");
}

// The counterpart of the table rows where the two places disagree. Equal values, /dev/ttyS1 and
// 9600 in both, give one warning per setting and no stop; a different device or baud is a
// rejection.
TEST(BoardCheck, SameDeviceOnBothIsOnlyAWarning) {
  CheckResult r = Check(
      Load("hardware.halvecta.gnss_receivers: [{name: gnss0, chip: ublox_lea_f9t_11b, "
           "device: /dev/ttyS1, baud: 9600}]\nclock_sync.primary_clocks: [{protocol: "
           "quorvane_openhalvecta, device: /dev/ttyS1, baud: 9600, card_config: [gnss0:a]}]\n"),
      NotAComputeModule());
  EXPECT_FALSE(r.stop);
  const std::vector<std::string> texts = Texts(r);
  // Guards the begin() + 2 below. Lines after the first two are left out of the comparison, so
  // this test does not depend on how the feature check goes on.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(texts.begin(), texts.begin() + 2),
              ElementsAre("device \"/dev/ttyS1\" is set on both the clock entry and "
                          "gnss_receivers gnss0; remove it from the clock entry",
                          "baud \"9600\" is set on both the clock entry and gnss_receivers "
                          "gnss0; remove it from the clock entry"));
}

// Goes through the real cpuinfo probe with a file of its own, so the outcome does not depend on
// the host. The Config has no hardware section, which is the case where the probe decides the
// features.
TEST(BoardCheck, LegacyComputeModuleFromCpuinfo) {
  test_support::TempDir dir;
  const std::string path = dir.string() + "/cpuinfo";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the probe reads it; a named stream could still hold the text in its buffer.
  std::ofstream(path) << "Model\t: Raspberry Pi Compute Module 4 Rev 1.0\n";
  CheckResult r = Check(config::Config{}, CpuinfoHostProbe(path));
  // A compute module gets four features, where NotAComputeModule gives none for the same empty
  // Config.
  EXPECT_EQ(r.features,
            (std::set<std::string>{"battery_charger", "dipswitch", "power_button", "usbpd"}));
  // The info line is last because there are no clock entries to compare with. The features appear
  // in sorted order, as in the set above.
  EXPECT_EQ(r.lines.back().text,
            "Found halvecta composition: source=legacy-auto-detect "
            "features=[battery_charger, dipswitch, power_button, usbpd]");
  // A present section never asks the host.
  config::Config with_section;
  // An empty section is enough: emplace makes it present with default values, so legacy detection
  // is off. The probe below throws if it is called, which would fail the test instead of quietly
  // adding features.
  with_section.hardware.emplace();
  EXPECT_TRUE(Check(with_section, HostProbe{[]() -> bool { throw 1; }}).features.empty());
}

// RunCheck reports through a Status rather than a CheckResult. Callers see only the stop text,
// with "hardware config: " in front so that the message makes sense away from the log.
TEST(BoardCheck, RunCheckPrefixesTheStop) {
  Status st = RunCheck(Load("hardware.halvecta.gnss_receivers: [{name: gnss0, chip: "
                            "ublox_max_f10s, monitor_only: true}]\n"),
                       NotAComputeModule());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "hardware config: at least one receiver must not be monitor_only");
  // A Config without a hardware section logs the legacy warning but has no stop, so the Status is
  // ok. Warnings alone do not make RunCheck fail.
  EXPECT_TRUE(RunCheck(config::Config{}, NotAComputeModule()).ok());
}

}  // namespace
}  // namespace quorvane::hardware

namespace quorvane::hardware {
namespace {

// Relies on being the first caller of Init in this process, because the stored result cannot be
// reset from here. Another test that calls Init earlier would make the first check below see that
// test's result. Running this test again in one process still works, since the stored failure is
// the one it expects.
TEST(BoardCheck, InitRunsOncePerProcess) {
  config::Config bad;
  // The fields are name, chip, device, baud and monitor_only. Only the chip is wrong, so the
  // message can be predicted in full.
  bad.hardware.emplace().halvecta.gnss_receivers.push_back({"gnss0", "zx81", "", 0, false});
  // The failing Config has to go first. An empty one passes RunCheck above, so getting the failure
  // again for an empty Config shows that the result was kept and not worked out anew.
  Status first = Init(bad);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(), "hardware config: unknown chip \"zx81\" on receiver \"gnss0\"");
  // A later call, whatever it is given, returns the first result.
  EXPECT_EQ(Init(config::Config{}).message(), first.message());
}

}  // namespace
}  // namespace quorvane::hardware
