/*
 * Recognises receiver lines in card_config lists and collects the signal names they request.
 * GNSSSignalTokens runs each clock's lines through ParseReceiverPrefix, which relies on
 * IsGnssPrefix for numbered prefixes, and then splits the accepted "signal:" settings itself.
 * Nothing is kept between calls.
 */
#include "config/card_config.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/gofmt.h"
#include "common/trim.h"

namespace quorvane::config {
bool IsGnssPrefix(std::string_view prefix) {
  // ^gnss(0|[1-9][0-9]*)$
  if (prefix.substr(0, 4) != "gnss") return false;
  std::string_view n = prefix.substr(4);
  if (n.empty()) return false;
  if (n == "0") return true;
  if (n[0] < '1' || n[0] > '9') return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::optional<std::string>> ParseReceiverPrefix(std::string_view line) {
  // Only this test ignores case: "GNSS1:x" counts as a receiver line, then fails the
  // case-sensitive checks below and yields an error, not nullopt.
  if (ToLowerASCII(line.substr(0, 4)) != "gnss") return std::optional<std::string>();
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return MakeError("card_config line {} has no ':'", Quote(line));
  }
  std::string_view prefix = line.substr(0, colon);
  // Must precede IsGnssPrefix, which rejects a prefix without digits.
  if (prefix == "gnss") return std::optional<std::string>("gnss0");
  if (IsGnssPrefix(prefix)) return std::optional<std::string>(prefix);
  return MakeError("invalid receiver prefix {} in card_config line {}", Quote(prefix), Quote(line));
}

std::vector<std::string> GNSSSignalTokens(const Config& config) {
  static constexpr std::string_view kSignal = "signal:";
  std::vector<std::string> tokens;
  for (const auto* clocks :
       {&config.clock_sync.primary_clocks, &config.clock_sync.secondary_clocks}) {
    for (const ClockConfig& clock : *clocks) {
      for (std::string_view line : clock.card_config) {
        Result<std::optional<std::string>> prefix = ParseReceiverPrefix(line);
        // Malformed receiver lines are skipped like unrelated ones; their error is not reported
        // here.
        if (!prefix.ok() || !prefix->has_value()) continue;
        // An accepted prefix guarantees a colon, so find cannot return npos.
        std::string_view setting = line.substr(line.find(':') + 1);
        if (setting.substr(0, kSignal.size()) != kSignal) continue;
        setting.remove_prefix(kSignal.size());
        while (true) {
          size_t plus = setting.find('+');
          // With no '+' left, plus is npos and substr takes the remainder. "gnss1:signal:GPS+
          // galileo+gps" gives gps, galileo.
          std::string token = ToLowerASCII(TrimSpace(setting.substr(0, plus)));
          if (!token.empty() && std::find(tokens.begin(), tokens.end(), token) == tokens.end()) {
            tokens.push_back(std::move(token));
          }
          if (plus == std::string_view::npos) break;
          setting.remove_prefix(plus + 1);
        }
      }
    }
  }
  return tokens;
}

}  // namespace quorvane::config
