// libFuzzer target for the Announce intake of the foreign-clock tables: the Announce decoder, the
// power-profile TLV walk after it, and the table update and selection it feeds. The first byte
// picks how many Announces the rest is cut into, so one input can also refresh and replace
// clocks. Built by scripts/fuzz.sh (clang only); the unit build replays the seeds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"
#include "clocksync/clients/ptp/foreignclocks/power_profile.h"

namespace {

using namespace quorvane;

struct Fixture {
  servo::offsets::ManualTimerService timers;
  ptp::ForeignClocksRegistry registry{
      {&timers, [](const logging::AnnotationLogEntry&) {}, [] { return true; }, [](auto) {}}};
  std::shared_ptr<ptp::ForeignClocks> ctx =
      registry.CreateForeignClocksContext({"", 0, std::nullopt});
};

void Feed(Fixture& f, std::span<const uint8_t> bytes) {
  const auto p = ptp::ReadPowerProfileTLVs(bytes);
  if (p.ATOIDisplayName.size() > 255) __builtin_trap();
  if (!p.ATOIPresent && !p.ATOIDisplayName.empty()) __builtin_trap();
  ptp::Message m;
  const size_t n = std::min(bytes.size(), m.data.data.size());
  for (size_t i = 0; i < n; ++i) m.data.data[i] = bytes[i];
  m.data.bytes_read = n;
  if (auto h = ptp::DecodeHeader(m.data.bytes())) m.header = *h;
  const bool ok = f.ctx->ParseAnnounceMessage("fuzz0", m);
  if (ok != (n >= ptp::AnnounceMessage::kEncodedSize)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture f;
  const size_t parts = 1 + data[0] % 4;
  std::span<const uint8_t> rest(data + 1, size - 1);
  const size_t step = rest.size() / parts;
  for (size_t i = 0; i < parts; ++i) {
    const size_t len = i + 1 == parts ? rest.size() - i * step : step;
    Feed(f, rest.subspan(i * step, len));
  }
  f.timers.AdvanceAndRun(std::chrono::seconds(400));  // every clock expires, whatever its interval
  if (f.ctx->size() != 0) __builtin_trap();
  return 0;
}
