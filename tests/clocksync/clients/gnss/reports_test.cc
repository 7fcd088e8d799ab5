// Receiver reports built from the double's state, filled through wire records as a driver would.
#include "clocksync/clients/gnss/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/gnss_double.h"
#include "support/gnss_wire.h"
#include "support/temp_dir.h"

namespace quorvane::gnss {
namespace {

using namespace std::chrono_literals;
using test_support::GnssDouble;
namespace wire = test_support::gnss_wire;
using ::testing::ElementsAre;

// Sets just the fields that identify a signal; the ranges and tracking flags keep their defaults.
ubx::UbxRawxMeas Meas(ubx::GnssID gnss, uint8_t sv, uint8_t sig) {
  ubx::UbxRawxMeas m;
  m.GnssId = gnss;
  m.SvId = sv;
  m.SigId = sig;
  return m;
}

// Adds the quality, which decides whether an entry of the signal list counts: the cases below
// ignore 4 and count 5.
ubx::UbxNavSignal Sig(ubx::GnssID gnss, uint8_t sv, uint8_t sig, uint8_t quality) {
  ubx::UbxNavSignal s;
  s.GnssId = gnss;
  s.SvId = sv;
  s.SigId = sig;
  s.QualityInd = quality;
  return s;
}

// The part of a system entry that the band tests compare. The defaulted comparison lets whole
// lists be checked with one EXPECT_EQ.
struct SystemView {
  std::string system;
  std::vector<std::string> bands;
  int dual;
  bool operator==(const SystemView&) const = default;
};
// Keeps the order of the report, so the order of the systems is checked as well: GPS is expected
// ahead of Galileo even when the frame lists Galileo first.
std::vector<SystemView> Systems(const GNSSBandsReport& r) {
  std::vector<SystemView> out;
  for (const auto& s : r.Systems) out.push_back({s.System, s.Bands, s.DualSats});
  return out;
}

TEST(Reports, NothingWithoutAReceiver) {
  // The rest relies on no receiver being registered, so the test stops here if an earlier one left
  // its double behind. Single reports then come back as empty optionals, lists as empty lists.
  ASSERT_EQ(GnssClient(), nullptr);
  EXPECT_FALSE(GnssBandsReport(std::chrono::system_clock::now()));
  EXPECT_FALSE(GnssSatCounts());
  EXPECT_FALSE(GnssSatsByConstellation());
  EXPECT_TRUE(PPPReports("/nonexistent/gnss_position.json").empty());
  EXPECT_TRUE(SecurityReports().empty());
  EXPECT_TRUE(ReceiverIdentities().empty());
}

// Feeds one frame per case and compares the whole outcome. In these cases the verdict is "pass"
// once some system has a satellite seen on two bands, and "fail" otherwise.
TEST(BandsReport, BandsAndVerdictFromRawMeasurementsAndSignalList) {
  using ubx::GnssBeiDou;
  using ubx::GnssGalileo;
  using ubx::GnssGPS;
  struct Case {
    const char* name;
    ubx::Bytes frame;
    std::string source;
    std::vector<SystemView> want;
    std::string verdict;
  };
  // The dual count is of satellites, not signals. Galileo satellite 11 with signals 0 and 4 gives
  // bands 1 and 5 and a count of 1, whereas three GPS satellites on band 1 alone give 0. In the
  // signal list case, Galileo's second signal has quality 4, so its band 5 and the dual count both
  // drop out.
  const Case cases[] = {
      {"galileo on E1 and E5a",
       wire::RawxFrame({Meas(GnssGalileo, 11, 0), Meas(GnssGalileo, 11, 4)}),
       "rawx",
       {{"Galileo", {"1", "5"}, 1}},
       "pass"},
      {"gps L1 only",
       wire::RawxFrame({Meas(GnssGPS, 3, 0), Meas(GnssGPS, 7, 0), Meas(GnssGPS, 9, 0)}),
       "rawx",
       {{"GPS", {"1"}, 0}},
       "fail"},
      {"beidou from raw data: listed without bands",
       wire::RawxFrame({Meas(GnssBeiDou, 20, 0), Meas(GnssGPS, 3, 0), Meas(GnssGPS, 3, 3)}),
       "rawx",
       {{"GPS", {"1", "2"}, 1}, {"BeiDou", {}, 0}},
       "pass"},
      {"signal list: quality 4 ignored, 5 counted, beidou left out",
       wire::NavSigFrame({Sig(GnssGalileo, 11, 0, 5), Sig(GnssGalileo, 11, 4, 4),
                          Sig(GnssGPS, 3, 0, 7), Sig(GnssGPS, 3, 3, 6), Sig(GnssBeiDou, 20, 0, 7)}),
       "nav_sig",
       {{"GPS", {"1", "2"}, 1}, {"Galileo", {"1"}, 0}},
       "pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and double for each case, so no frame from an earlier case can feed the report.
    ManualClock clock;
    GnssDouble dbl(clock);
    ASSERT_TRUE(dbl.Emit(c.frame).ok());
    // Taken before the clock moves on. The report is asked for 10 s later and must still give the
    // arrival time of the frame, not the time of the call.
    const auto at = clock.WallNow();
    dbl.Advance(10s);
    std::optional<GNSSBandsReport> r = BandsReport(*dbl.device(), clock.WallNow());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Uri, "gnss0");
    EXPECT_EQ(r->Source, c.source);
    EXPECT_EQ(r->ObservedAt, at);
    EXPECT_EQ(Systems(*r), c.want);
    EXPECT_EQ(r->Verdict, c.verdict);
  }
}

// Walks the clock across the age limit to show which source is chosen: raw measurements while they
// are fresh, then the signal list, and no report when both are too old.
TEST(BandsReport, StaleRawDataFallsBackToTheSignalList) {
  ManualClock clock;
  GnssDouble dbl(clock);
  ASSERT_TRUE(dbl.Emit(wire::NavSigFrame({ubx::UbxNavSignal{}})).ok());  // GPS L1, quality 0
  ASSERT_TRUE(dbl.Emit(wire::RawxFrame({Meas(ubx::GnssGPS, 1, 0)})).ok());
  // One second below the limit, raw data still wins over a signal list of the same age.
  dbl.Advance(119s);
  EXPECT_EQ(BandsReport(*dbl.device(), clock.WallNow())->Source, "rawx");
  dbl.Advance(1s);
  // 120 s: the signal list of the same age is stale too.
  EXPECT_FALSE(BandsReport(*dbl.device(), clock.WallNow()));
  // Just the signal list is renewed; the raw measurements stay 120 s old, so the report has to
  // change its source.
  ASSERT_TRUE(dbl.Emit(wire::NavSigFrame({Sig(ubx::GnssGPS, 1, 0, 5)})).ok());
  std::optional<GNSSBandsReport> r = BandsReport(*dbl.device(), clock.WallNow());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Source, "nav_sig");

  // A fresh arrival whose payload was not kept: a report with nothing in it.
  dbl.device()->StoreRawxTimestamp(clock.WallNow());
  // The arrival time alone selects the raw source, although the equally fresh signal list holds a
  // GPS signal of quality 5 that would count.
  r = BandsReport(*dbl.device(), clock.WallNow());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Source, "rawx");
  EXPECT_TRUE(r->Systems.empty());
  EXPECT_EQ(r->Verdict, "fail");
}

TEST(BandsReport, RecordsWhoseCountDoesNotFitAreRefusedAndChangeNothing) {
  ManualClock clock;
  GnssDouble dbl(clock);
  ubx::UbxRxmRawxPayload rawx;
  rawx.Meas = {Meas(ubx::GnssGPS, 1, 0)};
  ubx::UbxNavSigPayload sig;
  sig.Sigs = {Sig(ubx::GnssGPS, 1, 0, 7)};
  // Each payload holds one record, so a count of 0 claims too few and 2 or 255 claim too many.
  for (uint8_t count : {0, 2, 255}) {
    EXPECT_FALSE(
        dbl.Emit(wire::Frame(ubx::UBX_RXM, ubx::UBX_RXM_RAWX, wire::RawxPayload(rawx, count)))
            .ok());
    EXPECT_FALSE(
        dbl.Emit(wire::Frame(ubx::UBX_NAV, ubx::UBX_NAV_SIG, wire::NavSigPayload(sig, count)))
            .ok());
  }
  // Had a refused frame left a record or an arrival time behind, a report would appear here.
  EXPECT_FALSE(BandsReport(*dbl.device(), clock.WallNow()));
  // A frame with a broken checksum is dropped as well.
  ubx::Bytes f = wire::RawxFrame({Meas(ubx::GnssGPS, 1, 0)});
  // The last byte belongs to the checksum. Flipping its bits changes it whatever its value, while
  // the payload stays intact.
  f.back() ^= 0xFF;
  EXPECT_FALSE(dbl.Emit(f).ok());
  EXPECT_FALSE(BandsReport(*dbl.device(), clock.WallNow()));
}

// Two frames arrive before the first read, so that read must return their combined result, and a
// second read must find the latches empty.
TEST(SecurityReports, LatchesFromSecSigAndClearedByTheRead) {
  ManualClock clock;
  GnssDouble dbl(clock);
  // SecurityReports takes no device and works from the registered clients, so without this call
  // the double would not be listed.
  dbl.RegisterAsClient({.Protocol = "ubx"});
  // Both detectors are enabled in every frame, which leaves the two states as the one thing that
  // varies.
  auto sec_sig = [](uint8_t jam, uint8_t spoof) {
    ubx::UBXSecSigPayload p;
    p.Version = 2;
    p.JamDetEnabled = true;
    p.JammingState = jam;
    p.SpfDetEnabled = true;
    p.SpoofDetState = spoof;
    return wire::Frame(ubx::UBX_SEC, ubx::UBX_SEC_SIG, wire::SecSigPayload(p));
  };
  ASSERT_TRUE(dbl.Emit(sec_sig(2, 1)).ok());  // jamming warned, no spoofing
  ASSERT_TRUE(dbl.Emit(sec_sig(1, 0)).ok());  // no jamming, spoofing unknown
  std::vector<SecurityReport> r = SecurityReports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Uri, "gnss0");
  EXPECT_EQ(r[0].Jamming, true);  // a latched yes wins over a latched no
  // The first frame said no spoofing; the unknown state in the second does not erase that answer.
  EXPECT_EQ(r[0].Spoofing, false);
  EXPECT_EQ(r[0].OSNMAFailed, std::nullopt);
  r = SecurityReports();
  ASSERT_EQ(r.size(), 1u);
  // These are optionals, so the expression asks whether any of them holds a value. A latched "no"
  // left behind would fail here just as a "yes" would.
  EXPECT_FALSE(r[0].Jamming || r[0].Spoofing || r[0].OSNMAFailed);
}

// Gives each test its own directory and a path to a position file that does not exist until
// WritePosition is called.
class PPPReportsTest : public ::testing::Test {
 protected:
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next report reads it.
  void WritePosition(const std::string& json) { std::ofstream(path_) << json; }
  // Must stay ahead of path_, which is initialised from it.
  test_support::TempDir dir_{"gnss"};
  std::string path_ = (dir_ / "gnss_position.json").string();
};

TEST_F(PPPReportsTest, SourceAppliedAndIdentity) {
  ManualClock clock;
  // Created and registered with "b" ahead of "a", so the order a, b expected below cannot come
  // from the order of registration.
  GnssDouble b(clock, ubx::MODULE_LEA_F9T, "b");
  GnssDouble a(clock, ubx::MODULE_LEA_F9T, "a");
  GnssDouble conflict(clock, ubx::MODULE_LEA_F9T, "c");
  b.RegisterAsClient({.DeviceID = "ID-B"});
  a.RegisterAsClient({.DeviceID = "ID-A"});
  conflict.RegisterAsClient({});
  // The second argument describes a disagreement about the identity. It is empty for "a" and "b";
  // "c" gets a text and is registered without a DeviceID.
  b.device()->SetUniqueID("ID-B", "");
  a.device()->SetUniqueID("ID-A", "");
  conflict.device()->SetUniqueID("ID-C", "SEC-UNIQID says ID-X");
  a.device()->SetPPPLastCheck(PPPCheck{clock.WallNow(), "ok", "2026-12-17", "final"});

  // No position file: surveyed in.
  std::vector<PPPReport> r = PPPReports(path_);
  // Three receivers are registered but two are reported: "c" is left out.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Uri, "a");
  EXPECT_EQ(r[1].Uri, "b");
  EXPECT_EQ(r[0].Source, "survey-in");
  ASSERT_TRUE(r[0].LastCheck);
  EXPECT_EQ(r[0].LastCheck->Outcome, "ok");
  EXPECT_FALSE(r[1].LastCheck);

  // A precise position applied to "a": "b" reports the source but not the result.
  WritePosition(R"({"Mode":2,"SurveyStartEpoch":0,"PPP":{"Device":"ID-A","Day":"2026-12-17",
      "Tier":"final","Solver":"x","Epoch":"2026-12-17T00:00:00Z","Arcs":3,"AccuracyMetres":0.02,
      "AntennaCatalogued":true,"Verdict":"good","AppliedAt":"2026-12-17T10:00:00Z",
      "HighPrecisionHonoured":true}})");
  // The file names ID-A, so the applied result belongs to "a" alone. Receiver "b" is marked as
  // having a fixed position and reports "config" as its source.
  b.device()->SetFixedPositionConfigured(true);
  r = PPPReports(path_);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Source, "ppp");
  ASSERT_TRUE(r[0].Applied);
  EXPECT_EQ(r[0].Applied->Verdict, "good");
  EXPECT_TRUE(r[0].Applied->HighPrecisionHonoured);
  // 2026-12-17 is day 20804 of the Unix epoch: 20804 * 86400 s plus 36000 s for 10:00 gives
  // 1797501600.
  EXPECT_EQ(r[0].Applied->AppliedAt, std::chrono::system_clock::time_point(1797501600s));
  EXPECT_EQ(r[1].Source, "config");
  EXPECT_FALSE(r[1].Applied);

  // An undecodable file counts as none.
  WritePosition(R"({"PPP":{"AppliedAt":"yesterday"}})");
  // The time cannot be parsed, so the whole file is dropped and "a" returns to "survey-in" instead
  // of keeping the earlier result.
  r = PPPReports(path_);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Source, "survey-in");

  // The conflicting receiver's band report carries no device identity.
  ASSERT_TRUE(conflict.Emit(wire::RawxFrame({Meas(ubx::GnssGPS, 1, 0)})).ok());
  EXPECT_EQ(BandsReport(*conflict.device(), clock.WallNow())->DeviceID, "");

  std::vector<std::string> ids;
  for (const auto& id : ReceiverIdentities()) ids.push_back(id.Uri);
  EXPECT_THAT(ids, ElementsAre("a", "b"));  // "c" has no DeviceID
}

TEST(ReceiverIdentities, ListenerRunsOnNewOrChangedIdentityOnly) {
  int calls = 0;
  // The listener refers to a local counter, so it has to be removed before this test returns.
  SetReceiverIdentityListener([&] { ++calls; });
  ManualClock clock;
  {
    // The inner scope ends the life of the double while the test goes on, so the checks after it
    // can show that its registration went with it.
    GnssDouble dbl(clock);
    dbl.RegisterAsClient({.Model = "LEA-F9T", .DeviceID = "X"});
    EXPECT_EQ(calls, 1);
    // Registering the same identity again is not a change, so the count stays at 1; the new
    // DeviceID after it raises the count to 2.
    dbl.RegisterAsClient({.Model = "LEA-F9T", .DeviceID = "X"});
    EXPECT_EQ(calls, 1);
    dbl.RegisterAsClient({.Model = "LEA-F9T", .DeviceID = "Y"});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(GnssClient(), dbl.device());
    dbl.device()->SetSatInView("GP-3", {"gnss0", "GPS", "GP"});
    dbl.device()->SetSatInView("GA-11", {"gnss0", "Galileo", "GA"});
    dbl.device()->SetSatInView("GA-12", {"gnss0", "Galileo", "GA"});
    // No constellation name: this satellite counts towards the four in view but gets no entry in
    // the map by constellation, whose counts add up to three.
    dbl.device()->SetSatInView("XX-1", {"gnss0", "", "XX"});
    // The number of satellites used comes from this value, not from the list in view.
    dbl.device()->SetNavPvtNumSV(2);
    EXPECT_EQ(GnssSatCounts()->in_view, 4);
    EXPECT_EQ(GnssSatCounts()->used, 2);
    EXPECT_EQ(*GnssSatsByConstellation(), (std::map<std::string, int>{{"GPS", 1}, {"Galileo", 2}}));
  }
  SetReceiverIdentityListener(nullptr);
  EXPECT_EQ(GnssClient(), nullptr);
  EXPECT_TRUE(ReceiverIdentities().empty());
}

// The root and PPP must be objects and members must have the right type. Missing parts are no
// error: without PPP the optional stays empty, and a PPP with just a Tier leaves Device as an
// empty string.
TEST(SavedPosition, Decoding) {
  EXPECT_FALSE(DecodeSavedPosition("[]").ok());
  EXPECT_FALSE(DecodeSavedPosition("{").ok());
  EXPECT_FALSE(DecodeSavedPosition(R"({"PPP":3})").ok());
  EXPECT_FALSE(DecodeSavedPosition(R"({"PPP":{"Verdict":1}})").ok());
  Result<SavedPosition> none = DecodeSavedPosition(R"({"SurveyStartEpoch":5})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->PPP);
  Result<SavedPosition> some = DecodeSavedPosition(R"({"PPP":{"Tier":"rapid"}})");
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->PPP);
  EXPECT_EQ(some->PPP->Tier, "rapid");
  EXPECT_EQ(some->PPP->Device, "");
}

}  // namespace
}  // namespace quorvane::gnss
