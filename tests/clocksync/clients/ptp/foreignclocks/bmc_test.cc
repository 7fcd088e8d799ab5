/*
 * Checks how two candidate masters are ranked and how long a silent one is kept. Candidates with
 * different clock identities are compared field by field, with the identity as the last resort.
 * Candidates with the same identity are two paths to one clock, so steps removed decide, then the
 * sender and receiver ports. Expected values are signed: swapping the arguments negates the
 * result, and 0 means neither side wins.
 */
#include "clocksync/clients/ptp/foreignclocks/bmc.h"

#include <gtest/gtest.h>

#include "announce_builder.h"

namespace quorvane::ptp {
namespace {

using test::Port;

// The defaults make two sets differ in identity only, so a case spells out just the fields up to
// the one it tests. Sender and Receiver stay at their defaults and therefore tie until a test sets
// them.
BMCSet Set(uint8_t id, uint8_t p1 = 128, uint8_t cls = 248, uint8_t acc = 0xFE,
           uint16_t var = 0xFFFF, uint8_t p2 = 128, uint16_t steps = 0) {
  BMCSet s;
  s.ClockId = Port(id).ClockIdentity;
  s.Priority1 = p1;
  s.Priority2 = p2;
  s.Quality = {cls, acc, var};
  s.StepsRemoved = steps;
  return s;
}

TEST(BMCSet, FromAnnounceTakesTheAnnouncingClock) {
  auto a = test::MakeAnnounce({.source = Port(7),
                               .priority1 = 1,
                               .priority2 = 2,
                               .clock_class = 6,
                               .accuracy = 0x21,
                               .variance = 0x100,
                               .steps_removed = 3});
  // With source 7 and grandmaster 9 in one message, the check on ClockId shows which of the two
  // identities is taken.
  a.GrandmasterIdentity = Port(9).ClockIdentity;
  const BMCSet s = BMCSet::FromAnnounce(a);
  EXPECT_EQ(s.ClockId, Port(7).ClockIdentity);
  EXPECT_EQ(s.Priority1, 1);
  EXPECT_EQ(s.Priority2, 2);
  EXPECT_EQ(s.Quality, (ClockQualityField{6, 0x21, 0x100}));
  EXPECT_EQ(s.StepsRemoved, 3);
  EXPECT_EQ(s.LocalPriority, 0);
  EXPECT_EQ(s.Sender, PortIDField{});
  EXPECT_EQ(s.Receiver, PortIDField{});
}

// Lower values win, and a later field counts only when all earlier ones tie: priority1 127 beats
// 128 even though its class is 248 against 6. The same-clock rows show that priority and class are
// skipped when identities match, since priority1 200 at 0 steps beats priority1 1 at 2 steps.
TEST(BMCSetCmp, FirstDifferenceDecides) {
  struct Case {
    const char* name;
    BMCSet a, b;
    int want;
  } cases[] = {
      {"priority1 beats class", Set(1, 127, 248), Set(2, 128, 6), A_BETTER},
      {"class", Set(1, 128, 7), Set(2, 128, 6), B_BETTER},
      {"accuracy", Set(1, 128, 6, 0x20), Set(2, 128, 6, 0x21), A_BETTER},
      {"variance", Set(1, 128, 6, 0x20, 0x200), Set(2, 128, 6, 0x20, 0x100), B_BETTER},
      {"priority2", Set(1, 128, 6, 0x20, 0x100, 5), Set(2, 128, 6, 0x20, 0x100, 4), B_BETTER},
      {"identity breaks the tie", Set(1), Set(2), A_BETTER},
      {"identity, other side", Set(3), Set(2), B_BETTER},
      {"same clock, steps 0 vs 1", Set(1, 128, 248, 0xFE, 0xFFFF, 128, 0),
       Set(1, 1, 6, 0xFE, 0xFFFF, 128, 1), 0},
      {"same clock, steps 0 vs 2", Set(1, 200, 248, 0xFE, 0xFFFF, 128, 0),
       Set(1, 1, 6, 0xFE, 0xFFFF, 128, 2), A_BETTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BMCSetCmp(&c.a, &c.b), c.want);
    EXPECT_EQ(BMCSetCmp(&c.b, &c.a), -c.want);
  }
}

TEST(BMCSetCmp, AbsentSides) {
  const BMCSet s = Set(1);
  EXPECT_EQ(BMCSetCmp(nullptr, &s), B_BETTER);
  EXPECT_EQ(BMCSetCmp(&s, nullptr), A_BETTER);
  EXPECT_EQ(BMCSetCmp(&s, &s), 0);
  EXPECT_EQ(BMCSetCmp(nullptr, nullptr), 0);
}

// A gap of one step is not decisive by itself; here it gives 0 because Sender and Receiver are
// equal defaults. For 0xFFFF against 1, both wrapped comparisons would hold (1 > 0 and 0xFFFF >
// 2), so the expected A_BETTER also fixes that A's steps plus one are tested first.
TEST(BMCSetCmp2, StepsRemovedWrapIn16Bits) {
  struct Case {
    uint16_t a, b;
    int want;
  } cases[] = {
      {0, 1, 0},
      {1, 0, 0},
      {0, 2, A_BETTER},
      {2, 0, B_BETTER},
      {0xFFFF, 1, A_BETTER},  // 0xFFFF + 1 is 0 in 16 bits: B (1) > 0
      {1, 0xFFFF, A_BETTER},  // plain: B has far more steps
      {0xFFFF, 0, B_BETTER},
      {0xFFFE, 0xFFFF, B_BETTER},  // B + 1 wraps to 0, so A's 0xFFFE counts as two more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    BMCSet a = Set(1), b = Set(1);
    a.StepsRemoved = c.a;
    b.StepsRemoved = c.b;
    EXPECT_EQ(BMCSetCmp2(a, b), c.want);
  }
}

// The steps below build on each other: a and b keep what earlier assertions set, so reordering
// them changes what is compared.
TEST(BMCSetCmp2, Topology) {
  BMCSet a = Set(1), b = Set(1);
  // Equal steps: the lower sender wins, then the lower receiver port number.
  a.Sender = Port(1);
  b.Sender = Port(2);
  EXPECT_EQ(BMCSetCmp2(a, b), A_BETTER_TOPO);
  EXPECT_EQ(BMCSetCmp2(b, a), B_BETTER_TOPO);
  b.Sender = a.Sender;
  a.Receiver.PortNumber = 2;
  b.Receiver.PortNumber = 1;
  EXPECT_EQ(BMCSetCmp2(a, b), B_BETTER_TOPO);
  // One step apart: B's receiver against B's sender.
  b.StepsRemoved = 1;
  // B is now one step further away. Its receiver 0 is below its sender 5, which gives A a full
  // win; receiver 9 above sender 5 gives only a topology win, and equal ports give 0.
  b.Receiver = Port(0);
  b.Sender = Port(5);
  EXPECT_EQ(BMCSetCmp2(a, b), A_BETTER);
  b.Receiver = Port(9);
  EXPECT_EQ(BMCSetCmp2(a, b), A_BETTER_TOPO);
  b.Receiver = b.Sender;
  EXPECT_EQ(BMCSetCmp2(a, b), 0);
  // And the other way round: A's receiver against A's sender.
  EXPECT_EQ(BMCSetCmp2(b, a), 0);
  b.Receiver = Port(0);
  EXPECT_EQ(BMCSetCmp2(b, a), B_BETTER);
  b.Receiver = Port(9);
  EXPECT_EQ(BMCSetCmp2(b, a), B_BETTER_TOPO);
}

// 0x0100 sorts below 0x0001 because its low byte, 0x00, is compared first. The clock identity
// outranks the port number, so clock 2 with port 0 is still above clock 1 with port 0xFFFF.
TEST(ComparePortIdentity, PortNumberLowByteFirst) {
  EXPECT_LT(ComparePortIdentity(Port(1, 0x0100), Port(1, 0x0001)), 0);
  EXPECT_GT(ComparePortIdentity(Port(2, 0), Port(1, 0xFFFF)), 0);
  EXPECT_EQ(ComparePortIdentity(Port(1, 7), Port(1, 7)), 0);
}

// The timeout is three intervals of 2^n seconds, with n held to -7..7. So -3 gives 3/8 s = 375 ms,
// -128 is treated as -7 (3/128 s), and 127 as 7 (3 * 128 = 384 s).
TEST(ForeignClockTimeout, ClampedIntervals) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(ForeignClockTimeout(0), std::chrono::seconds(3));
  EXPECT_EQ(ForeignClockTimeout(1), std::chrono::seconds(6));
  EXPECT_EQ(ForeignClockTimeout(-3), std::chrono::milliseconds(375));
  EXPECT_EQ(ForeignClockTimeout(-7), nanoseconds(23'437'500));
  EXPECT_EQ(ForeignClockTimeout(-128), nanoseconds(23'437'500));
  EXPECT_EQ(ForeignClockTimeout(7), std::chrono::seconds(384));
  EXPECT_EQ(ForeignClockTimeout(127), std::chrono::seconds(384));
}

}  // namespace
}  // namespace quorvane::ptp
