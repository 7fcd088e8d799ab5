// libFuzzer target for the receiver time mode in JSON (the saved receiver position): any bytes as
// a mode and as a whole record. A decoded record writes out and decodes back to the same text,
// and its key/value run holds whole items only.
// Built by scripts/fuzz.sh (clang only; not part of the default build).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clocksync/clients/gnss/ubx/conf.h"

namespace conf = quorvane::gnss::ubx::conf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = conf::TmodeModeUnmarshalJSON(text); m.ok()) {
    auto again = conf::TmodeModeUnmarshalJSON(conf::TmodeModeMarshalJSON(*m));
    // Names of the three modes come back as themselves; other values print as "unknown(N)".
    if (*m <= conf::TMODE_MODE_FIXED && (!again.ok() || *again != *m)) __builtin_trap();
  }
  if (auto c = conf::TmodeConfigFromJSON(text); c.ok()) {
    const std::string json = conf::TmodeConfigToJSON(*c);
    if (c->Tmode <= conf::TMODE_MODE_FIXED) {
      auto back = conf::TmodeConfigFromJSON(json);
      if (!back.ok() || conf::TmodeConfigToJSON(*back) != json) __builtin_trap();
    }
    const auto run = c->MakeSetCfgTmode();
    const std::size_t items = c->Tmode == conf::TMODE_MODE_FIXED ? 44 : 5;
    const std::size_t survey =
        (c->SurveyMinDuration != 0 ? 8 : 0) + (c->SurveyMinAccuracy != 0 ? 8 : 0);
    if (run.size() != items + survey) __builtin_trap();
  }
  return 0;
}
