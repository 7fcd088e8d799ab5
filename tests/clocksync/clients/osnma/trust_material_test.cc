/*
 * Tests how TrustMaterial fetches, checks, compares and caches the OSNMA trust anchor and
 * trusted-time records. Fetch tests run against FakeProxy, a loopback HTTP server whose next
 * answer is set before each request and whose recorded request lines are checked afterwards. The
 * other tests start from the JSON fixtures, decode them, change one field and compare exact error
 * texts. Time comes from a manual clock in the fixture, so expiry results do not depend on the day
 * the tests run.
 */
#include "clocksync/clients/osnma/trust_material.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/read_file.h"
#include "support/http_fakes.h"
#include "support/temp_dir.h"

namespace quorvane::osnma {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test_support::TcpHttpServer;
using ::testing::HasSubstr;

const std::string kRoot(64, 'a');                        // 32 bytes
// The first byte must be 02 or 03 to pass as a compressed point. One prefix byte plus 32 bytes of
// hex makes 33.
const std::string kPoint = "02" + std::string(64, 'b');  // 33 bytes

// The extra text is placed after the last member, so a non-empty value has to begin with a comma.
// The created_at value carries a fraction and a +01:00 offset, which lets the tests see that both
// survive decoding and re-encoding.
std::string AnchorJSON(std::string extra = "") {
  return R"({"id":"ta-7","version":7,"merkle_root_data":")" + kRoot +
         R"(","public_key_data":"","public_key_point":")" + kPoint +
         R"(","pkid":5,"pk_type":"ECDSA P-256","valid_from":"2025-01-01T00:00:00Z",)"
         R"("valid_until":"2035-01-01T00:00:00Z","created_at":"2025-01-01T00:00:00.5+01:00",)"
         R"("updated_at":"2025-01-02T00:00:00Z")" +
         extra + "}";
}

constexpr const char* kProfileJSON =
    R"({"id":"tt-3","version":3,"accuracy_seconds":2,"valid_from":"2025-01-01T00:00:00Z",)"
    R"("valid_until":"2035-01-01T00:00:00Z","created_at":"2025-01-01T00:00:00Z",)"
    R"("updated_at":"2025-01-02T00:00:00Z"})";

// Dereferences the parse result without a check, so pass only valid RFC 3339 literals.
GoTime T(const char* text) { return *GoTime::ParseRFC3339(text); }

// A trust proxy on loopback: answers are scripted per path; every request line is recorded.
class FakeProxy {
 public:
  // The handler captures this, so the object must stay where it was built. Request threads can run
  // as soon as the server starts, which is why the members they use are declared, and so
  // constructed, before it.
  explicit FakeProxy(std::string cert = "", std::string key = "")
      : srv_([this](const httplib::Request& q, httplib::Response& r) { Handle(q, r); }, "127.0.0.1",
             std::move(cert), std::move(key)) {}

  // Status and body change under one lock, so a request never gets the new status with the old
  // body. The answer applies to whatever path is requested, until the next call replaces it.
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // There is no way back: from here on, requests are recorded but get no answer until the
  // destructor releases them.
  void HangRequests() { hang_requests_ = true; }
  // Returns a copy taken under the lock, so a test can read it while server threads go on
  // appending.
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }
  // The scheme only changes the text of the URL; it has to match whether the server was given a
  // certificate.
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(srv_.port());
  }
  bool ok() const { return srv_.ok(); }

  // The destructor body runs before any member is destroyed, so waiting handlers are let go before
  // the server is stopped. Otherwise stopping it could wait on a handler that never returns.
  ~FakeProxy() { hang_.Release(); }

 private:
  // Records the request first, then waits if told to, then answers with the status and body
  // current at that moment.
  void Handle(const httplib::Request& q, httplib::Response& r) {
    {
      std::lock_guard lk(mu_);
      targets_.push_back(q.method + " " + q.target);
    }
    // The wait happens with no lock held; holding it would block targets() and Answer() for as
    // long as a request hangs.
    if (hang_requests_) hang_.Wait();
    std::lock_guard lk(mu_);
    r.status = status_;
    r.set_content(body_, "application/json");
  }

  // Guards the status, body and targets. The hang flag is atomic instead because handlers read it
  // outside the lock.
  std::mutex mu_;
  int status_ = 404;
  std::string body_;
  std::vector<std::string> targets_;
  std::atomic<bool> hang_requests_{false};
  test_support::Hang hang_;
  TcpHttpServer srv_;  // last: stopped before the members its handler uses
};

class TrustMaterialTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so proxy variables inherited from the
  // environment cannot divert the loopback requests.
  static void SetUpTestSuite() { test_support::UnsetProxyEnvironment(); }

  // The URL argument overrides any proxy_url in the settings. Each object made here shares the
  // fixture's clock and cache path.
  TrustMaterial Make(std::string proxy_url, TrustSettings s = {}) {
    s.proxy_url = std::move(proxy_url);
    return TrustMaterial(s, clock_, logging::Logger("OSNMA/TrustBridge"), cache_path_);
  }

  // Midnight UTC on 2026-06-01, inside the 2025 to 2035 validity window of both JSON fixtures.
  // Expiry cases are chosen relative to this instant.
  ManualClock clock_{system_clock::time_point(sys_days(2026y / 6 / 1))};
  test_support::TempDir dir_{"qv_trust"};
  // Built from dir_, so it must be declared after it.
  std::string cache_path_ = (dir_ / "osnma_trust_anchor.json").string();
  StopSignal stop_;
};

TEST_F(TrustMaterialTest, FetchesBothRecordsFromTheProxy) {
  FakeProxy proxy;
  ASSERT_TRUE(proxy.ok());
  TrustMaterial tm = Make(proxy.url());
  proxy.Answer(200, AnchorJSON());
  auto a = tm.FetchLatestTrustAnchor(stop_);
  ASSERT_TRUE(a.ok()) << a.message();
  ASSERT_TRUE(a->has_value());
  // Two layers to unwrap: the outer one holds success or an error, the inner one a record or
  // nothing.
  const TrustAnchorData& anchor = **a;
  EXPECT_EQ(anchor.ID, "ta-7");
  EXPECT_EQ(anchor.Version, 7);
  EXPECT_EQ(anchor.PublicKeyPoint, kPoint);
  EXPECT_EQ(anchor.PKID, 5);
  EXPECT_EQ(anchor.PKType, "ECDSA P-256");
  // The offset is kept, not converted to UTC, where the same instant would read 2024-12-31
  // 23:00:00.5.
  EXPECT_EQ(anchor.CreatedAt.String(), "2025-01-01 00:00:00.5 +0100 +0100");
  EXPECT_TRUE(tm.ValidateTrustAnchor(anchor).ok());

  proxy.Answer(200, kProfileJSON);
  auto t = tm.FetchLatestTrustedTime(stop_);
  ASSERT_TRUE(t.ok()) << t.message();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->AccuracySeconds, 2);
  EXPECT_TRUE(tm.ValidateTrustedTime(**t).ok());

  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"GET /api/v1/osnma/trust-anchors/latest",
                                                       "GET /api/v1/osnma/trusted-time/latest"}));
}

TEST_F(TrustMaterialTest, ProxyAnswersOtherThanMaterial) {
  FakeProxy proxy;
  ASSERT_TRUE(proxy.ok());
  // A base URL ending in "/" is used as it is.
  TrustMaterial tm = Make(proxy.url() + "/");
  // A 404 is a successful fetch with no record, so callers must check has_value() as well as ok().
  // Other failures below come back as errors.
  proxy.Answer(404, "none");
  auto none = tm.FetchLatestTrustAnchor(stop_);
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_FALSE(none->has_value());
  auto no_time = tm.FetchLatestTrustedTime(stop_);
  ASSERT_TRUE(no_time.ok());
  EXPECT_FALSE(no_time->has_value());
  // The double slash comes from the base URL's own slash followed by the path's leading one.
  EXPECT_EQ(proxy.targets()[0], "GET //api/v1/osnma/trust-anchors/latest");

  proxy.Answer(500, "proxy broke");
  auto e = tm.FetchLatestTrustAnchor(stop_);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "unexpected status 500: proxy broke");

  proxy.Answer(200, R"({"id":"x","version":"7"})");
  e = tm.FetchLatestTrustAnchor(stop_);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(),
            "failed to decode response: json: cannot unmarshal string into Go struct field "
            "TrustAnchorData.version of type int");
  // An empty body with status 200 is a decoding error, unlike the 404 above.
  proxy.Answer(200, "");
  EXPECT_EQ(tm.FetchLatestTrustedTime(stop_).message(), "failed to decode response: EOF");
}

TEST_F(TrustMaterialTest, RequestsEndOnStopAndAtTheirTimeLimit) {
  FakeProxy proxy;
  ASSERT_TRUE(proxy.ok());
  proxy.HangRequests();
  TrustMaterial tm = Make(proxy.url());
  // The fetch below blocks this thread, so the stop has to come from another one. The 200 ms delay
  // gives the request time to reach the hanging proxy. The jthread joins when the test ends,
  // before the proxy is destroyed.
  std::jthread stopper([this] {
    std::this_thread::sleep_for(200ms);
    stop_.Stop();
  });
  auto start = steady_clock::now();
  auto r = tm.FetchLatestTrustAnchor(stop_);
  EXPECT_FALSE(r.ok());
  // A loose bound that tolerates slow machines. The proxy would not answer before its destructor,
  // so returning in time means the request was cut short.
  EXPECT_LT(steady_clock::now() - start, 5s);

  TrustSettings quick;
  quick.http_timeout = 300ms;
  TrustMaterial limited = Make(proxy.url(), quick);
  // A signal that is not stopped, so only the 300 ms limit can end the next fetch; stop_ has been
  // used up by the thread above.
  StopSignal never;
  start = steady_clock::now();
  auto t = limited.FetchLatestTrustedTime(never);
  EXPECT_FALSE(t.ok());
  EXPECT_LT(steady_clock::now() - start, 5s);

  // Nothing is expected to listen on port 1, so this covers a failed connection.
  TrustMaterial nowhere = Make("http://127.0.0.1:1");
  EXPECT_FALSE(nowhere.FetchLatestTrustAnchor(never).ok());
}

TEST_F(TrustMaterialTest, HttpsProxyCertificateIsVerified) {
  test_support::TestCA ca;
  ASSERT_TRUE(ca.ok());
  FakeProxy trusted(ca.server_cert(), ca.server_key());
  FakeProxy untrusted(ca.untrusted_cert(), ca.untrusted_key());
  ASSERT_TRUE(trusted.ok() && untrusted.ok());
  trusted.Answer(200, AnchorJSON());
  // Both servers give the same valid answer, leaving the certificate as the only difference
  // between the two fetches.
  untrusted.Answer(200, AnchorJSON());
  TrustSettings s;
  s.ca_file = ca.ca_file();
  auto good = Make(trusted.url("https"), s).FetchLatestTrustAnchor(stop_);
  ASSERT_TRUE(good.ok()) << good.message();
  EXPECT_TRUE(good->has_value());
  auto bad = Make(untrusted.url("https"), s).FetchLatestTrustAnchor(stop_);
  EXPECT_FALSE(bad.ok());
  // No request line was recorded, so the connection was refused during the TLS handshake, before
  // any request was sent.
  EXPECT_TRUE(untrusted.targets().empty());
}

// Expiry is compared as an instant: 2026-06-01T00:30+01:00 is 23:30 UTC the day before, half an
// hour before the clock, so it has expired. A zero end time counts as expired, not as unlimited,
// and a future start date is accepted.
TEST_F(TrustMaterialTest, AnchorValidation) {
  TrustMaterial tm = Make("http://127.0.0.1:1");
  auto base = *DecodeTrustAnchor(AnchorJSON());
  struct Case {
    const char* name;
    std::function<void(TrustAnchorData&)> change;
    const char* error;  // empty: passes
  };
  // Lengths are counted in decoded bytes, two hex digits each: 62 digits give 31 bytes, and "04"
  // plus 128 digits gives 65. The accepted sizes are one prefix byte plus both coordinates (65 or
  // 133) or one coordinate (33 or 67). Empty key and point fields pass.
  const Case cases[] = {
      {"fixture", [](TrustAnchorData&) {}, ""},
      {"upper-case hex", [](TrustAnchorData& a) { a.MerkleRootData = std::string(64, 'F'); }, ""},
      {"odd root", [](TrustAnchorData& a) { a.MerkleRootData = std::string(63, 'a'); },
       "invalid merkle_root_data hex: encoding/hex: odd length hex string"},
      {"bad root char", [](TrustAnchorData& a) { a.MerkleRootData = "ag" + std::string(62, 'a'); },
       "invalid merkle_root_data hex: encoding/hex: invalid byte: U+0067 'g'"},
      {"short root", [](TrustAnchorData& a) { a.MerkleRootData = std::string(62, 'a'); },
       "merkle_root_data must be 32 bytes, got 31"},
      {"key 64", [](TrustAnchorData& a) { a.PublicKeyData = std::string(128, '0'); },
       "public_key_data must be 65 or 133 bytes (uncompressed ECDSA), got 64"},
      {"key 65", [](TrustAnchorData& a) { a.PublicKeyData = "04" + std::string(128, '0'); }, ""},
      {"key 133", [](TrustAnchorData& a) { a.PublicKeyData = "04" + std::string(264, '0'); }, ""},
      {"key bad hex", [](TrustAnchorData& a) { a.PublicKeyData = "0x"; },
       "invalid public_key_data hex: encoding/hex: invalid byte: U+0078 'x'"},
      {"point 04", [](TrustAnchorData& a) { a.PublicKeyPoint = "04" + std::string(64, 'b'); },
       "compressed public_key_point must start with 0x02 or 0x03, got 0x04"},
      {"point 34", [](TrustAnchorData& a) { a.PublicKeyPoint = "02" + std::string(66, 'b'); },
       "public_key_point must be 33 or 67 bytes (compressed ECDSA), got 34"},
      {"point 67", [](TrustAnchorData& a) { a.PublicKeyPoint = "03" + std::string(132, 'B'); }, ""},
      {"point odd", [](TrustAnchorData& a) { a.PublicKeyPoint = "021"; },
       "invalid public_key_point hex: encoding/hex: odd length hex string"},
      {"no point", [](TrustAnchorData& a) { a.PublicKeyPoint.clear(); }, ""},
      {"pkid 16", [](TrustAnchorData& a) { a.PKID = 16; }, ""},
      {"expired", [](TrustAnchorData& a) { a.ValidUntil = T("2024-01-01T00:00:00Z"); },
       "trust anchor expired at 2024-01-01 00:00:00 +0000 UTC"},
      {"expired, offset", [](TrustAnchorData& a) { a.ValidUntil = T("2026-06-01T00:30:00+01:00"); },
       "trust anchor expired at 2026-06-01 00:30:00 +0100 +0100"},
      {"no end", [](TrustAnchorData& a) { a.ValidUntil = GoTime(); },
       "trust anchor expired at 0001-01-01 00:00:00 +0000 UTC"},
      {"not yet valid", [](TrustAnchorData& a) { a.ValidFrom = T("2027-01-01T00:00:00Z"); }, ""},
      // The end of validity itself still counts as valid.
      {"ends now", [](TrustAnchorData& a) { a.ValidUntil = T("2026-06-01T00:00:00Z"); }, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so one change cannot leak into the next.
    TrustAnchorData a = base;
    c.change(a);
    Status s = tm.ValidateTrustAnchor(a);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.message(), c.error) << c.name;
    }
  }
}

TEST_F(TrustMaterialTest, TrustedTimeValidation) {
  TrustMaterial tm = Make("http://127.0.0.1:1");
  auto base = *DecodeTrustedTime(kProfileJSON);
  // Both bounds are inclusive; the table tries each bound and the value one step outside it.
  const std::pair<int64_t, const char*> accuracy[] = {
      {-1, "accuracy_seconds must be in range [0, 65535], got -1"},
      {65536, "accuracy_seconds must be in range [0, 65535], got 65536"},
      {0, ""},
      {65535, ""}};
  for (const auto& [acc, error] : accuracy) {
    TrustedTimeData t = base;
    t.AccuracySeconds = acc;
    Status s = tm.ValidateTrustedTime(t);
    // Success is turned into an empty text, so one comparison covers both passing and failing
    // rows.
    EXPECT_EQ(s.ok() ? "" : s.message(), error) << acc;
  }
  TrustedTimeData t = base;
  t.ValidUntil = GoTime();
  EXPECT_EQ(tm.ValidateTrustedTime(t).message(),
            "trusted time expired at 0001-01-01 00:00:00 +0000 UTC");
  t = base;
  t.ValidFrom = T("2030-01-01T00:00:00Z");
  EXPECT_TRUE(tm.ValidateTrustedTime(t).ok());
}

// With nothing current, any non-null record is taken. Once one is set, only a strictly higher
// version is: against anchor version 7, 6 and 7 are refused and 8 is accepted.
TEST_F(TrustMaterialTest, UpdateDecisions) {
  TrustMaterial tm = Make("http://127.0.0.1:1");
  auto anchor = *DecodeTrustAnchor(AnchorJSON());
  auto profile = *DecodeTrustedTime(kProfileJSON);
  EXPECT_FALSE(tm.ShouldUpdate(nullptr));
  EXPECT_TRUE(tm.ShouldUpdate(&anchor));
  EXPECT_FALSE(tm.ShouldUpdateTrustedTime(nullptr));
  EXPECT_TRUE(tm.ShouldUpdateTrustedTime(&profile));

  tm.SetCurrentAnchor(anchor);
  tm.SetCurrentTrustedTime(profile);
  TrustAnchorData lower = anchor;
  lower.Version = 6;
  TrustAnchorData higher = anchor;
  higher.Version = 8;
  EXPECT_FALSE(tm.ShouldUpdate(&anchor));
  EXPECT_FALSE(tm.ShouldUpdate(&lower));
  EXPECT_TRUE(tm.ShouldUpdate(&higher));
  TrustedTimeData newer = profile;
  newer.Version = 4;
  EXPECT_FALSE(tm.ShouldUpdateTrustedTime(&profile));
  EXPECT_TRUE(tm.ShouldUpdateTrustedTime(&newer));

  // Forcing accepts equal and lower versions too. Null then differs between the two: the anchor
  // check still says no, while the trusted-time check says yes, so a true result there does not
  // mean a record exists.
  TrustSettings forced;
  forced.force_update = true;
  tm.SetSettings(forced);
  EXPECT_TRUE(tm.ShouldUpdate(&anchor));
  EXPECT_TRUE(tm.ShouldUpdate(&lower));
  EXPECT_FALSE(tm.ShouldUpdate(nullptr));
  EXPECT_TRUE(tm.ShouldUpdateTrustedTime(&profile));
  EXPECT_TRUE(tm.ShouldUpdateTrustedTime(nullptr));
}

TEST_F(TrustMaterialTest, CacheFileRoundTrip) {
  TrustMaterial tm = Make("http://127.0.0.1:1");
  auto anchor = *DecodeTrustAnchor(AnchorJSON());
  ASSERT_TRUE(tm.SaveTrustAnchor(anchor).ok());
  auto text = ReadFile(cache_path_);
  ASSERT_TRUE(text.ok());
  // The file is compared byte for byte: key order, two-space indent, and no newline after the
  // closing brace. The empty public_key_data is still written.
  EXPECT_EQ(*text, "{\n  \"id\": \"ta-7\",\n  \"version\": 7,\n  \"merkle_root_data\": \"" + kRoot +
                       "\",\n  \"public_key_data\": \"\",\n  \"public_key_point\": \"" + kPoint +
                       "\",\n  \"pkid\": 5,\n  \"pk_type\": \"ECDSA P-256\",\n"
                       "  \"valid_from\": \"2025-01-01T00:00:00Z\",\n"
                       "  \"valid_until\": \"2035-01-01T00:00:00Z\",\n"
                       "  \"created_at\": \"2025-01-01T00:00:00.5+01:00\",\n"
                       "  \"updated_at\": \"2025-01-02T00:00:00Z\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(cache_path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto loaded = tm.LoadCachedTrustAnchor();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  // Encoding the loaded record gives the same text again, so the round trip loses nothing,
  // including the fraction and offset of created_at.
  EXPECT_EQ(EncodeTrustAnchor(*loaded), *text);

  // Optional keys are left out when absent.
  TrustAnchorData bare = anchor;
  bare.PublicKeyPoint.clear();
  bare.PKID.reset();
  bare.PKType.reset();
  // A zero time is not treated as absent: it is written out as year 1.
  bare.ValidUntil = GoTime();
  const std::string encoded = EncodeTrustAnchor(bare);
  EXPECT_THAT(encoded, ::testing::Not(HasSubstr("public_key_point")));
  EXPECT_THAT(encoded, ::testing::Not(HasSubstr("pkid")));
  EXPECT_THAT(encoded, ::testing::Not(HasSubstr("pk_type")));
  EXPECT_THAT(encoded, HasSubstr("\"valid_until\": \"0001-01-01T00:00:00Z\""));
  // Saving does not check expiry, but loading does, so this record is written successfully and
  // then refused when read back.
  ASSERT_TRUE(tm.SaveTrustAnchor(bare).ok());
  auto expired = tm.LoadCachedTrustAnchor();
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.message(), "cached trust anchor expired at 0001-01-01 00:00:00 +0000 UTC");

  // The temporary stream is closed at the end of the statement, so the broken text is on disk
  // before the load.
  std::ofstream(cache_path_) << "{not json";
  EXPECT_FALSE(tm.LoadCachedTrustAnchor().ok());
  TrustMaterial missing(TrustSettings{}, clock_, logging::Logger("OSNMA/TrustBridge"),
                        (dir_ / "absent" / "x.json").string());
  EXPECT_FALSE(missing.LoadCachedTrustAnchor().ok());
  EXPECT_FALSE(missing.SaveTrustAnchor(anchor).ok());  // the directory is not created
}

TEST(TrustJSON, DecodingFollowsGoRules) {
  struct Case {
    std::string json;
    const char* error;  // empty: decodes
  };
  // Keys match without regard to case, unknown keys are skipped and null is accepted for any of
  // the fields tried. A wrong type fails and names the field; 1.5 is not rounded to an int. Empty
  // input gives EOF, input cut off midway gives unexpected EOF, and text after the first complete
  // value is ignored.
  const Case cases[] = {
      {R"({"ID":"upper","Version":2,"unknown":[1,2]})", ""},
      {R"({"id":null,"pkid":null,"pk_type":null,"valid_until":null})", ""},
      {R"({"version":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field TrustAnchorData.version of type "
       "int"},
      {R"({"id":5})",
       "json: cannot unmarshal number 5 into Go struct field TrustAnchorData.id of type string"},
      {R"({"pkid":"5"})",
       "json: cannot unmarshal string into Go struct field TrustAnchorData.pkid of type int"},
      {R"({"merkle_root_data":true})",
       "json: cannot unmarshal bool into Go struct field TrustAnchorData.merkle_root_data of "
       "type string"},
      {R"({"valid_from":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"valid_from":"2025-01-01"})",
       R"(parsing time "2025-01-01" as "2006-01-02T15:04:05Z07:00": not an RFC 3339 time)"},
      {"[]", "json: cannot unmarshal array into Go value of type osnma.TrustAnchorData"},
      {"{\"id\":", "unexpected EOF"},
      {"", "EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"id":"a"} trailing)", ""},
  };
  for (const Case& c : cases) {
    auto a = DecodeTrustAnchor(c.json);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(a.ok()) << c.json << ": " << a.message();
    } else {
      ASSERT_FALSE(a.ok()) << c.json;
      EXPECT_EQ(a.message(), c.error) << c.json;
    }
  }
  auto upper = DecodeTrustAnchor(R"({"ID":"upper","Version":2,"pkid":0})");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->ID, "upper");
  // A pkid of 0 is a present value, distinct from an absent one, which leaves the optional empty.
  EXPECT_EQ(upper->PKID, 0);
  // A missing valid_until decodes to the zero time, which validation then reports as expired.
  EXPECT_TRUE(upper->ValidUntil.IsZero());
  // Decoding checks types, not ranges: -1 gets through here and is refused by ValidateTrustedTime.
  auto t = DecodeTrustedTime(R"({"accuracy_seconds":-1})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->AccuracySeconds, -1);
}

}  // namespace
}  // namespace quorvane::osnma
