// Prints the delay requests a client port sends, as BuildDelayRequest writes them, in the table
// form golden_tshark_test.sh reads (name, UDP port, hex, field=value ...), so tshark checks them.
#include <fmt/format.h>

#include <array>

#include "clocksync/clients/ptp/client/exchange.h"

int main() {
  using namespace quorvane::ptp;
  // The identity and the origin time below appear again as literal text in the printed fields, so
  // a change to either needs the same change there.
  PortIDField me;
  me.ClockIdentity.Id = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03};
  me.PortNumber = 1;
  const Time origin = Time(std::chrono::seconds(1797502109)) + std::chrono::nanoseconds(615807034);
  struct Row {
    const char* name;
    bool peer;
    bool unicast;
    uint16_t seq;
  };
  // The rows cover both message kinds and both unicast settings of the ordinary one. Sequence
  // 65535 is the largest 16-bit value, so both of its bytes are 0xff on the wire.
  for (const Row& r : {Row{"client-delay-req-multicast", false, false, 65535},
                       Row{"client-delay-req-unicast", false, true, 7},
                       Row{"client-pdelay-req", true, false, 9}}) {
    std::array<uint8_t, 64> buf{};
    const size_t n = BuildDelayRequest(buf, r.peer, 0, me, r.seq, r.unicast, origin);
    // A length of 0 means nothing was built, so the exit status tells the caller to discard the
    // table, even if earlier rows were printed.
    if (n == 0) return 1;
    std::string hex;
    for (size_t i = 0; i < n; ++i) hex += fmt::format("{:02x}", buf[i]);
    fmt::print("{}\t319\t{}", r.name, hex);
    fmt::print("\tptp.v2.messagetype={}", r.peer ? "0x02" : "0x01");
    fmt::print("\tptp.v2.versionptp=2\tptp.v2.messagelength={}", n);
    fmt::print("\tptp.v2.clockidentity=0x001b21fffe010203\tptp.v2.sourceportid=1");
    fmt::print("\tptp.v2.sequenceid={}\tptp.v2.controlfield=1\tptp.v2.logmessageperiod=127", r.seq);
    fmt::print("\tptp.v2.flags.unicast={}", r.unicast ? 1 : 0);
    fmt::print("\tptp.v2.flags.timescale=1\tptp.v2.flags.utcreasonable=1");
    fmt::print("\tptp.v2.flags.timetraceable=1\tptp.v2.flags.frequencytraceable=1");
    // The timestamp's field name depends on the kind: pdrq for a peer request, sdr otherwise.
    fmt::print("\tptp.v2.{}.origintimestamp.seconds=1797502109", r.peer ? "pdrq" : "sdr");
    fmt::print("\tptp.v2.{}.origintimestamp.nanoseconds=615807034", r.peer ? "pdrq" : "sdr");
    fmt::print("\n");
  }
  return 0;
}
