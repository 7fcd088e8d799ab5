// libFuzzer target for the operator input of the PTP commands: the announce-update parameters
// (split at ':', numbers cut to their field widths) and the JSON texts of the peer-information
// commands (parse, store, write back with tabs, delete in text form). Built by scripts/fuzz.sh
// (clang only); the unit build replays the seeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptp/commands/commands.h"
#include "clocksync/clients/ptp/controller/peer_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  auto update = ptp::ParseAnnounceParameters(words);
  if (update.ok()) {
    if (!update->CLIOverride || update->ChangeMask > 0x7F) __builtin_trap();
  } else if (update.message().find(':') != std::string::npos) {
    __builtin_trap();  // only a parameter without ':' is refused
  }
  (void)ptp::ParseSignedDecimal(text);

  ptp::PeerInfo info(nullptr);
  info.NewIdentity("fuzz");
  const std::string added = info.AddPeerInfoJSONAssociation(text);
  (void)info.SetPeerInfoJSONData(text);
  (void)info.GetPeerInfoJSONData();
  (void)info.GetPeerInfoJSONAssociations();
  const bool stored = info.Get()->json_associations.size() == 1;
  if (stored != added.starts_with("added 0:")) __builtin_trap();
  (void)info.DeletePeerInfoJSONAssociation(0);
  if (!info.Get()->json_associations.empty()) __builtin_trap();
  return 0;
}
