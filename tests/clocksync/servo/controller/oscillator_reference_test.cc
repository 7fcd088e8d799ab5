// The oscillator reference record: present only while its last report is at most 5 s old.
#include "clocksync/servo/controller/fixture.h"

namespace quorvane::servo::testing {
namespace {

using std::chrono::milliseconds;

TEST_F(ServoTest, OscillatorReferenceExpiresFiveSecondsAfterItsReport) {
  Controller& c = Make();
  auto ref = c.getOscillatorReference();
  EXPECT_FALSE(ref.present);  // nothing reports one on this platform

  c.ReportOscillatorReference("g1", true);
  truth_.Advance(milliseconds(4'900));
  ref = c.getOscillatorReference();
  EXPECT_TRUE(ref.present);
  EXPECT_EQ(ref.group, "g1");
  EXPECT_TRUE(ref.disciplining);
  truth_.Advance(milliseconds(100));  // exactly 5 s: still present
  EXPECT_TRUE(c.getOscillatorReference().present);
  truth_.Advance(milliseconds(100));  // 5.1 s
  ref = c.getOscillatorReference();
  EXPECT_FALSE(ref.present);
  EXPECT_EQ(ref.group, "");
  EXPECT_FALSE(ref.disciplining);

  // A fresh report brings it back; an empty group is absent however fresh.
  c.ReportOscillatorReference("g2", false);
  ref = c.getOscillatorReference();
  EXPECT_TRUE(ref.present);
  EXPECT_FALSE(ref.disciplining);
  c.ReportOscillatorReference("", true);
  EXPECT_FALSE(c.getOscillatorReference().present);
}

}  // namespace
}  // namespace quorvane::servo::testing
