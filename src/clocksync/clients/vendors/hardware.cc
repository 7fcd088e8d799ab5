/*
 * Works out which board features and GNSS receivers the configuration describes and checks them
 * against the clock entries. Checker runs its steps in a fixed order, because later ones read the
 * features and receivers that earlier ones stored in out_, and a step that returns false ends the
 * run with a stop reason. Check hands back the collected lines without logging them, and RunCheck
 * logs them and turns a stop reason into an error. Init does this once per process and gives later
 * callers the same status.
 */
#include "clocksync/clients/vendors/hardware.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "clocksync/servo/adjusttime/probes.h"
#include "config/card_config.h"
#include "logging/logger.h"

namespace quorvane::hardware {
namespace {

using FeatureSet = std::set<std::string>;

// These names serve both as valid chip values of a receiver and as features in the variant table.
// A receiver chip used in that table must also be listed here, or declared receivers would not
// replace it in Resolve.
constexpr std::string_view kReceiverChips[] = {
    "ublox_max_f10s",    "ublox_neo_f10t",        "ublox_lea_f9t_10b",
    "ublox_lea_f9t_11b", "qinetiq_q40_micro_pnt", "iridium_stl",
};

// Looked up both by quick_config and by clock protocol, so the two share one set of names. The
// table is allocated once and not freed, which keeps it usable during static destruction.
const std::map<std::string, FeatureSet, std::less<>>& VariantFeatures() {
  static const auto* table = new std::map<std::string, FeatureSet, std::less<>>{
      {"quorvane_openhalvecta", {"usbpd", "clockmatrix_8a3400e2", "ublox_lea_f9t_11b"}},
      {"quorvane_open_corvex_mini_pt_v3",
       {"dipswitch", "usbpd", "battery_charger", "power_button", "clockmatrix_8a3400e2",
        "ublox_lea_f9t_11b"}},
      {"quorvane_open_corvex_lite_pt", {"dipswitch", "usbpd", "power_button", "ublox_neo_f10t"}},
      {"quorvane_open_halvecta_mini_v2_essential", {"dipswitch", "usbpd", "ublox_max_f10s"}},
  };
  return *table;
}

constexpr std::string_view kIgnoredSuffix =
    "; line ignored, declare hardware.halvecta.gnss_receivers to use it";

// ‹x›: the value in double quotes, with no escaping.
std::string Q(std::string_view s) { return fmt::format("\"{}\"", s); }

std::string Join(const auto& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// A stop ends the check: every step returns false once `stop` is set.
class Checker {
 public:
  // Keeps pointers into cfg, which must outlive the checker. Primary clocks are visited first, so
  // front() is a primary entry whenever one has a board protocol.
  Checker(const config::Config& cfg, const HostProbe& probe) : cfg_(cfg), probe_(probe) {
    for (const auto* clocks : {&cfg.clock_sync.primary_clocks, &cfg.clock_sync.secondary_clocks}) {
      for (const config::ClockConfig& c : *clocks) {
        if (VariantFeatures().contains(c.protocol)) board_entries_.push_back(&c);
      }
    }
  }

  CheckResult Run() {
    const auto& hw = cfg_.hardware;
    // Copied before the first step because Complain reads it. Without a hardware section, none of
    // the steps below can stop the run.
    if (hw) out_.strict = hw->strict;
    if (!Resolve()) return std::move(out_);
    if (!ResolveReceivers()) return std::move(out_);
    std::vector<std::string> warnings;
    // A step's warnings wait in a local list and are logged if it passes; when it rejects, the
    // result carries its error without them.
    if (!CheckClockEntryFields(warnings)) return std::move(out_);
    for (auto& w : warnings) Log(LineLevel::kWarn, std::move(w));
    warnings.clear();
    if (!CheckReceiverCardConfig(warnings)) return std::move(out_);
    for (auto& w : warnings) Log(LineLevel::kWarn, std::move(w));
    Log(LineLevel::kInfo, Summary());
    // Comes after the summary so that the composition is reported even if a strict mismatch stops
    // here. Its verdict is left in out_.stop, not returned.
    if (hw) VerifyAgainstProtocols();
    return std::move(out_);
  }

 private:
  void Log(LineLevel level, std::string text) { out_.lines.push_back({level, std::move(text)}); }

  // For problems the program can run with: returns true to carry on, unless strict mode turns the
  // same text into the stop reason. The line stays a warning in both cases.
  bool Complain(std::string msg) {
    Log(LineLevel::kWarn, msg);
    if (out_.strict) {
      out_.stop = std::move(msg);
      return false;
    }
    return true;
  }

  // For contradictions that have no usable reading; this stops the run whatever strict says.
  bool Reject(std::string msg) {
    Log(LineLevel::kError, msg);
    out_.stop = std::move(msg);
    return false;
  }

  // With no board entry this gives a static default one, so callers can read its fields without a
  // null check.
  const config::ClockConfig* BoardClockEntry() const {
    static const config::ClockConfig kEmpty{};
    return board_entries_.empty() ? &kEmpty : board_entries_.front();
  }

  // Needs a hardware section. Unknown chips are passed over here because ResolveReceivers rejects
  // them later, naming the receiver.
  void AddReceiverChips(FeatureSet& set) const {
    for (const auto& r : cfg_.hardware->halvecta.gnss_receivers) {
      if (IsReceiverChip(r.chip)) set.insert(r.chip);
    }
  }

  bool Resolve() {
    const auto& hw = cfg_.hardware;
    if (!hw) {
      Log(LineLevel::kWarn, "quorvane.hardware not set — using legacy CM4/CM5 auto-detect");
      // The probe may be an empty function, so it is tested before the call; without it, or off a
      // compute module, the feature set stays empty.
      if (probe_.is_compute_module && probe_.is_compute_module()) {
        out_.features = {"dipswitch", "usbpd", "battery_charger", "power_button"};
      }
      return true;
    }
    if (hw->quick_config.empty()) return ResolveManual();
    auto it = VariantFeatures().find(hw->quick_config);
    if (it != VariantFeatures().end()) {
      out_.features = it->second;
      // Declared receivers replace the variant's own chip and leave its other features alone. For
      // example, quorvane_openhalvecta with one ublox_neo_f10t receiver ends up with usbpd,
      // clockmatrix_8a3400e2 and ublox_neo_f10t.
      if (!hw->halvecta.gnss_receivers.empty()) {
        std::erase_if(out_.features, [](const std::string& f) { return IsReceiverChip(f); });
        AddReceiverChips(out_.features);
      }
      return true;
    }
    std::vector<std::string> known(KnownVariants().begin(), KnownVariants().end());
    // Outside strict mode the run goes on with an empty feature set.
    return Complain(
        fmt::format("unknown quick_config {} — known: {}", Q(hw->quick_config), Join(known)));
  }

  bool ResolveManual() {
    const auto& hw = *cfg_.hardware;
    FeatureSet& set = out_.features;
    if (hw.baseboard.dipswitch) set.insert("dipswitch");
    if (hw.baseboard.usbpd) set.insert("usbpd");
    if (hw.baseboard.power_button) set.insert("power_button");
    if (hw.halvecta.clock_gen.clockmatrix_8a3400e2) set.insert("clockmatrix_8a3400e2");
    if (hw.halvecta.clock_gen.clockmatrix_8a3400e1) set.insert("clockmatrix_8a3400e1");
    // The charger counts only together with usbpd. Without it, strict mode stops, and otherwise
    // the feature is left out.
    if (hw.baseboard.battery_charger) {
      if (hw.baseboard.usbpd) {
        set.insert("battery_charger");
      } else if (!Complain("battery_charger requires usbpd — disabling")) {
        return false;
      }
    }
    AddReceiverChips(set);
    return true;
  }

  // Validates the declared receivers, fills in missing values and sorts them. out_.receivers is
  // set at the very end, so a rejected list leaves it empty.
  bool ResolveReceivers() {
    if (!cfg_.hardware || cfg_.hardware->halvecta.gnss_receivers.empty()) return true;
    std::vector<Receiver> list;
    std::vector<std::pair<std::string, std::string>> devices;  // device, receiver name
    for (const auto& r : cfg_.hardware->halvecta.gnss_receivers) {
      if (!IsReceiverChip(r.chip)) {
        return Reject(fmt::format("unknown chip {} on receiver {}", Q(r.chip), Q(r.name)));
      }
      if (!config::IsGnssPrefix(r.name)) {
        return Reject(fmt::format("invalid receiver name, must be gnss<N>, got {}", Q(r.name)));
      }
      if (std::any_of(list.begin(), list.end(),
                      [&](const Receiver& x) { return x.Name == r.name; })) {
        return Reject(fmt::format("duplicate receiver {}", Q(r.name)));
      }
      std::int64_t priority = 0;
      // Skips the four letters of "gnss", so gnss12 gets priority 12.
      std::string_view digits = std::string_view(r.name).substr(4);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), priority);
      // Both tests are needed: ec catches a number too large for 64 bits, and end catches
      // characters left over after the digits.
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return Reject(fmt::format("invalid receiver suffix {}", Q(r.name)));
      }
      Receiver rec{r.name, priority, r.chip, r.device, r.baud, r.monitor_only};
      // Only receiver number 0 inherits the clock entry's device, since a second one inheriting it
      // would share that device. Baud has no such conflict and is inherited by any receiver that
      // leaves it at 0. This happens before the sharing test so that an inherited device is
      // compared too.
      if (rec.Device.empty() && priority == 0) rec.Device = BoardClockEntry()->device;
      if (rec.Baud == 0) rec.Baud = BoardClockEntry()->baud;
      if (!rec.Device.empty()) {
        for (const auto& [dev, name] : devices) {
          if (dev == rec.Device) {
            return Reject(
                fmt::format("receivers {} and {} share device {}", Q(name), Q(r.name), Q(dev)));
          }
        }
        devices.emplace_back(rec.Device, rec.Name);
      }
      list.push_back(std::move(rec));
    }
    // The list has at least one element here, because an empty declaration returned at the top;
    // all_of would be true for an empty list.
    if (std::all_of(list.begin(), list.end(), [](const Receiver& x) { return x.MonitorOnly; })) {
      return Reject("at least one receiver must not be monitor_only");
    }
    // Sorts by number and not by text, so gnss2 comes before gnss10.
    std::sort(list.begin(), list.end(),
              [](const Receiver& a, const Receiver& b) { return a.Priority < b.Priority; });
    out_.receivers = std::move(list);
    return true;
  }

  // Maps 0 to an empty string, which CompareField takes as not set.
  static std::string BaudString(std::int64_t baud) {
    return baud == 0 ? std::string() : std::to_string(baud);
  }

  // A value missing on either side is no conflict. With baud 9600 on the entry, 0 on gnss0 passes
  // silently, 9600 adds a warning about the repetition, and 38400 is rejected even outside strict
  // mode.
  bool CompareField(std::string_view field, const std::string& entry, const std::string& gnss0,
                    std::vector<std::string>& warnings) {
    if (entry.empty() || gnss0.empty()) return true;
    if (entry != gnss0) {
      return Reject(fmt::format("clock entry {} {} != gnss_receivers gnss0 {} {}", field, Q(entry),
                                field, Q(gnss0)));
    }
    warnings.push_back(fmt::format(
        "{} {} is set on both the clock entry and gnss_receivers gnss0; remove it from the clock "
        "entry",
        field, Q(entry)));
    return true;
  }

  bool CheckClockEntryFields(std::vector<std::string>& warnings) {
    if (!cfg_.hardware) return true;
    // Reads gnss0 as configured and not from out_.receivers, where an omitted device or baud has
    // already been copied from the first board entry and would be reported as set twice.
    const config::HardwareGnssReceiver* gnss0 = nullptr;
    for (const auto& r : cfg_.hardware->halvecta.gnss_receivers) {
      if (r.name == "gnss0") {
        gnss0 = &r;
        break;
      }
    }
    if (gnss0 == nullptr) return true;
    for (const config::ClockConfig* e : board_entries_) {
      if (!CompareField("device", e->device, gnss0->device, warnings)) return false;
      if (!CompareField("baud", BaudString(e->baud), BaudString(gnss0->baud), warnings)) {
        return false;
      }
    }
    return true;
  }

  bool CheckReceiverCardConfig(std::vector<std::string>& warnings) {
    // With no receivers declared, a bad or foreign prefix costs a warning and the line; once
    // receivers are declared, the same line is an error.
    const bool lenient = !cfg_.hardware || cfg_.hardware->halvecta.gnss_receivers.empty();
    std::vector<std::string> declared;
    for (const Receiver& r : out_.receivers) declared.push_back(r.Name);
    // Without declared receivers, gnss0 stands as the one implied receiver, so lines addressed to
    // it are still accepted.
    if (declared.empty()) declared.push_back("gnss0");
    std::set<std::string> configured;
    bool bare = false, zero = false;
    for (const config::ClockConfig* e : board_entries_) {
      for (const std::string& line : e->card_config) {
        Result<std::optional<std::string>> prefix = config::ParseReceiverPrefix(line);
        if (!prefix.ok()) {
          if (!lenient) return Reject(prefix.message());
          warnings.push_back(prefix.message() + std::string(kIgnoredSuffix));
          continue;
        }
        // A line without a receiver prefix has nothing to check here.
        if (!prefix->has_value()) continue;
        const std::string& p = **prefix;
        if (std::find(declared.begin(), declared.end(), p) != declared.end()) {
          configured.insert(p);
          // Tested on the line itself because the warning below concerns the two spellings, not
          // the receiver they reach.
          if (line.starts_with("gnss:")) bare = true;
          if (line.starts_with("gnss0:")) zero = true;
          continue;
        }
        std::string text =
            fmt::format("card_config line {} is for undeclared receiver {}", Q(line), Q(p));
        if (!lenient) return Reject(std::move(text));
        warnings.push_back(text + std::string(kIgnoredSuffix));
      }
    }
    if (bare && zero) {
      warnings.push_back("card_config uses both gnss: and gnss0: lines; both apply to gnss0");
    }
    if (!lenient) {
      for (const Receiver& r : out_.receivers) {
        if (!configured.contains(r.Name)) {
          warnings.push_back(
              fmt::format("receiver {} has no card_config lines; using chip defaults", Q(r.Name)));
        }
      }
    }
    return true;
  }

  std::string Summary() const {
    std::string source;
    if (!cfg_.hardware) {
      source = "legacy-auto-detect";
    } else if (!cfg_.hardware->quick_config.empty()) {
      source = "quick_config=" + cfg_.hardware->quick_config;
    } else {
      source = "manual";
    }
    // The feature set is ordered, so the same composition gives the same text however it was
    // declared.
    std::string list = out_.features.empty() ? std::string("none") : Join(out_.features);
    return fmt::format("Found halvecta composition: source={} features=[{}]", source, list);
  }

  // Compares the composition with the protocols in use. The list keeps the order of the board
  // entries and drops repeats, so two entries with one protocol do not count as several.
  void VerifyAgainstProtocols() {
    const auto& hw = *cfg_.hardware;
    std::vector<std::string> protocols;
    for (const config::ClockConfig* e : board_entries_) {
      if (std::find(protocols.begin(), protocols.end(), e->protocol) == protocols.end()) {
        protocols.push_back(e->protocol);
      }
    }
    const FeatureSet& got = out_.features;
    if (protocols.empty()) {
      if (!got.empty()) {
        Complain(fmt::format(
            "quorvane.hardware declares {} features but no quorvane_* protocol enabled in "
            "clock_sync",
            got.size()));
      }
      return;
    }
    if (protocols.size() > 1) {
      Log(LineLevel::kWarn, fmt::format("multiple quorvane_* protocols enabled: [{}] — cross-check "
                                        "uses first",
                                        Join(protocols)));
    }
    const std::string& protocol = protocols.front();
    if (hw.quick_config.empty()) {
      // The lookup cannot miss, because the constructor kept just those entries whose protocol is
      // in the table.
      const FeatureSet& board = VariantFeatures().find(protocol)->second;
      // A missing feature goes through Complain, so strict mode stops at the first one, while a
      // surplus feature below is a mere warning even then. For quorvane_open_corvex_lite_pt, a
      // manual set of dipswitch, usbpd, clockmatrix_8a3400e2 and ublox_neo_f10t lacks power_button
      // and has clockmatrix_8a3400e2 to spare.
      for (const std::string& f : board) {
        if (got.contains(f)) continue;
        if (!Complain(fmt::format("manual composition missing {} expected by protocol {}", Q(f),
                                  Q(protocol)))) {
          return;
        }
      }
      for (const std::string& f : got) {
        if (board.contains(f)) continue;
        Log(LineLevel::kWarn,
            fmt::format("manual composition declares {} but protocol {} does not consume it", Q(f),
                        Q(protocol)));
      }
    } else if (hw.quick_config != protocol) {
      Complain(
          fmt::format("quick_config {} != active protocol {}", Q(hw.quick_config), Q(protocol)));
    }
  }

  const config::Config& cfg_;
  const HostProbe& probe_;
  std::vector<const config::ClockConfig*> board_entries_;
  CheckResult out_;
};

}  // namespace

const std::vector<std::string_view>& KnownVariants() {
  static const std::vector<std::string_view> kList = {
      "quorvane_openhalvecta",         "quorvane_openhalvecta_mini",
      "quorvane_openhalvecta_mini_pt", "quorvane_open_corvex_mini_pt_v3",
      "quorvane_open_corvex_lite_pt",  "quorvane_open_halvecta_mini_v2_essential",
  };
  return kList;
}

bool IsReceiverChip(std::string_view chip) {
  return std::find(std::begin(kReceiverChips), std::end(kReceiverChips), chip) !=
         std::end(kReceiverChips);
}

// The probe is wrapped in a function so that the host is examined only if Resolve finds no
// hardware section.
HostProbe SystemHostProbe() {
  return HostProbe{[] { return adjusttime::IsRPIComputeModule(); }};
}

// The lambda owns its copy of the path, so the probe can outlive the caller's string.
HostProbe CpuinfoHostProbe(std::string cpuinfo_path) {
  return HostProbe{
      [path = std::move(cpuinfo_path)] { return adjusttime::ProbeComputeModule(path).detected; }};
}

CheckResult Check(const config::Config& cfg, const HostProbe& probe) {
  return Checker(cfg, probe).Run();
}

Status RunCheck(const config::Config& cfg, const HostProbe& probe) {
  CheckResult result = Check(cfg, probe);
  const logging::Logger logger = logging::NewLogger("Hardware");
  // Lines are logged before the stop is returned, so the warnings that led up to it are seen as
  // well.
  for (const CheckLine& line : result.lines) {
    switch (line.level) {
      case LineLevel::kInfo:
        logger.Info(line.text);
        break;
      case LineLevel::kWarn:
        logger.Warn(line.text);
        break;
      case LineLevel::kError:
        logger.Error(line.text);
        break;
    }
  }
  if (result.stop) return MakeError("hardware config: {}", *result.stop);
  return OkStatus();
}

// The first call decides: a later call with another configuration gets the stored status and
// checks nothing. Threads that arrive during the first check wait in call_once until the result is
// set.
Status Init(const config::Config& cfg) {
  static std::once_flag once;
  static Status* result = nullptr;  // lives for the process
  std::call_once(once, [&] { result = new Status(RunCheck(cfg, SystemHostProbe())); });
  return *result;
}

}  // namespace quorvane::hardware
