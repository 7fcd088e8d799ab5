/*
 * Checks the encoding of libp2p keys, their signatures and peer ids, and the file that keeps a
 * node's identity key. One fixed secp256k1 key pins exact bytes, a JSON file of js-made keys and
 * signatures checks agreement with js, and altered protos must be refused. The key file tests call
 * LoadOrCreateIdentityKey on paths in a temporary directory, then compare the result's flags with
 * the file's bytes, its mode and the log messages. Those messages sit in a record outside the
 * fixture, so it is cleared before each test and drained by each reading.
 */
#include "p2p/crypto/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "p2p/crypto/key_file.h"
#include "p2p/hex.h"
#include "support/log_events.h"
#include "support/temp_dir.h"

namespace quorvane::p2p {
namespace {

using testing::Hex;
using testing::Unhex;

// The vector below and the js signatures in the fixtures are all made over this text, so changing
// it means making every one of them again.
constexpr char kMessage[] = "quorvane test vector";
// DER of r and s: 30 45 opens 69 bytes, 02 21 a 33-byte r with a leading zero, 02 20 a 32-byte s.
// That s starts with 08, so it is in the lower half of the range.
constexpr char kVectorSig[] =
    "3045022100ebaf16cd823652bff3daaa4fd22c1734d86ded8ad462fa8c133fe59a6a306016022008ff248205be87"
    "22e428a4d4aaa5fe1a234562c7561ecc1eb6c532983d75da6b";

// The file is parsed on the first call and then shared. A missing or malformed file makes parse
// throw, so the test fails instead of looping over nothing.
const nlohmann::json& Fixtures() {
  static const nlohmann::json fixtures = [] {
    std::ifstream in(QV_P2P_FIXTURES);
    return nlohmann::json::parse(in);
  }();
  return fixtures;
}

PrivateKey VectorKey() {
  // Any 32 bytes from 1 to n - 1 are a valid key; the repeated 0x11 makes the encoded key easy to
  // recognise in hex.
  auto key = PrivateKey::Secp256k1FromBytes(Bytes(32, '\x11'));
  EXPECT_TRUE(key.ok());
  return *key;
}

// The same signature with s replaced by n - s (valid, but not in low-S form).
Bytes HighSTwin(BytesView der) {
  // Walks the DER by hand, which works because each length fits in one byte: p[3] is the length of
  // r and r starts at 4. For the vector r has 33 bytes, so the length of s is at 38 and s starts
  // at 39.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const std::size_t rlen = p[3];
  const unsigned char* r = p + 4;
  const std::size_t slen = p[5 + rlen];
  const unsigned char* s = p + 6 + rlen;
  BIGNUM* n = nullptr;
  // The order n of the secp256k1 group. Negating s modulo n only mirrors the point that
  // verification computes, and its x coordinate, which is compared with r, stays the same.
  BN_hex2bn(&n, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  BIGNUM* sv = BN_bin2bn(s, static_cast<int>(slen), nullptr);
  BN_sub(sv, n, sv);
  unsigned char high[33] = {0};
  // Pads to 32 bytes behind high[0], which stays zero. For the vector n - s starts with f7, and
  // DER would read that as a negative number without the zero byte.
  BN_bn2binpad(sv, high + 1, 32);
  BN_free(n);
  BN_free(sv);
  Bytes sb(reinterpret_cast<char*>(high), 33);  // leading zero: the top bit is set
  Bytes body;
  body += '\x02';
  body += static_cast<char>(rlen);
  body.append(reinterpret_cast<const char*>(r), rlen);
  body += '\x02';
  body += static_cast<char>(sb.size());
  body += sb;
  // The body is 2 + 33 + 2 + 33 = 70 bytes for the vector, below 128, so its length still fits in
  // one byte.
  return Bytes("\x30", 1) + static_cast<char>(body.size()) + body;
}

TEST(Secp256k1, TheDeterministicVector) {
  const PrivateKey key = VectorKey();
  // 08 02 is the key type, 12 20 announces 32 bytes of data, and 32 bytes of 0x11 print as 64
  // ones. The public key below has 21, 33 bytes, for a compressed point.
  EXPECT_EQ(Hex(key.ToProto()), "08021220" + std::string(64, '1'));
  EXPECT_EQ(Hex(key.Public().ToProto()),
            "08021221034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa");
  EXPECT_EQ(key.ToPeerId().ToString(), "16Uiu2HAmHzBkRq62mG95vsjKMuYQBezZCtjPXYWUoyVxMxi71aB3");
  auto sig = key.Sign(kMessage);
  ASSERT_TRUE(sig.ok());
  // Equality holds only if signing draws no random nonce and gives s in its low form.
  EXPECT_EQ(Hex(*sig), kVectorSig);
}

TEST(Secp256k1, AcceptsHighSAndRejectsFlippedBits) {
  const PrivateKey key = VectorKey();
  const PublicKey& pub = key.Public();
  const Bytes sig = Unhex(kVectorSig);
  EXPECT_TRUE(pub.Verify(kMessage, sig));
  const Bytes twin = HighSTwin(sig);
  ASSERT_NE(twin, sig);
  EXPECT_TRUE(pub.Verify(kMessage, twin));
  // Steps of 7 through the 71 bytes touch every part: 0 is the DER tag, 7 to 35 fall in r and 42
  // to 70 in s.
  for (std::size_t i = 0; i < sig.size(); i += 7) {
    Bytes bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(pub.Verify(kMessage, bad)) << i;
  }
  Bytes msg = kMessage;
  msg[0] ^= 0x01;
  EXPECT_FALSE(pub.Verify(msg, sig));
  EXPECT_FALSE(pub.Verify(kMessage, ""));
  // Our own signatures verify through the round trip of the public-key proto.
  auto again = PublicKey::FromProto(pub.ToProto());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Verify(kMessage, sig));
}

TEST(Keys, JsKeysOfEveryTypeLoadSignAndVerify) {
  for (const auto& k : Fixtures()["keys"]) {
    const std::string name = k["name"];
    SCOPED_TRACE(name);
    auto key = PrivateKey::FromProto(Unhex(k["private_proto"].get<std::string>()));
    ASSERT_TRUE(key.ok()) << key.message();
    // Writing the key back has to give the same bytes, so a key loaded from js can be stored
    // without changing it.
    EXPECT_EQ(Hex(key->ToProto()), k["private_proto"]);
    const Bytes js_sig = Unhex(k["signature"].get<std::string>());
    EXPECT_TRUE(key->Public().Verify(kMessage, js_sig));
    auto sig = key->Sign(kMessage);
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(key->Public().Verify(kMessage, *sig));
    EXPECT_FALSE(key->Public().Verify("another message", *sig));
    // The names in the fixtures choose the checks: renaming an entry there would silently skip or
    // add some of them.
    if (name == "ecdsa") {
      // js writes ECDSA public keys in a form of its own; ours is the SubjectPublicKeyInfo the
      // key format prescribes, and js makes no identities from ECDSA keys.
      EXPECT_EQ(key->type(), KeyType::kECDSA);
      continue;
    }
    EXPECT_EQ(Hex(key->Public().ToProto()), k["public_proto"]);
    EXPECT_EQ(key->ToPeerId().ToString(), k["peer_id"]);
    auto pub = PublicKey::FromProto(Unhex(k["public_proto"].get<std::string>()));
    ASSERT_TRUE(pub.ok()) << pub.message();
    EXPECT_TRUE(pub->Verify(kMessage, js_sig));
    if (name == "ed25519" || name == "secp256k1") {
      EXPECT_EQ(*sig, js_sig);  // deterministic
    }
  }
}

// A peer id is made from the encoded public key, so if a second encoding of the same key were
// accepted, one key could have two ids.
TEST(Keys, OnlyTheCanonicalKeyProtoIsAccepted) {
  const Bytes point = Unhex("034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa");
  const Bytes good = EncodeKeyProto(KeyType::kSecp256k1, point);
  // The plain encoding must pass first; otherwise the cases built from the same point could fail
  // for a reason that has nothing to do with their change.
  ASSERT_TRUE(PublicKey::FromProto(good).ok());
  const Bytes cases[] = {
      Unhex("1221") + point + Unhex("0802"),    // fields swapped
      Unhex("08821221") + point,                // type as a two-byte varint (not minimal)
      good + Unhex("0802"),                     // a field repeated
      good + Unhex("1800"),                     // an unknown field
      Unhex("0804") + Unhex("1221") + point,    // type 4
      Unhex("1221") + point,                    // no type
      Unhex("0802"),                            // no data
      Unhex("08021220") + point.substr(0, 32),  // 32-byte point
      Unhex("0802122105") + Bytes(32, '\x02'),  // not on the curve
      Unhex("08011220") + Bytes(31, '\x01'),    // short Ed25519 key
      Unhex("08001203") + Unhex("300100"),      // RSA: not DER of a key
      Unhex("08031203") + Unhex("300100"),      // ECDSA: not DER of a key
  };
  for (const Bytes& c : cases) EXPECT_FALSE(PublicKey::FromProto(c).ok()) << Hex(c);
  // A private key is a number from 1 to n - 1, so zero and all 0xff lie just outside either end.
  // The third key is refused for its length, 33 bytes instead of 32.
  EXPECT_FALSE(PrivateKey::FromProto(Unhex("08021220") + Bytes(32, '\0')).ok());    // zero key
  EXPECT_FALSE(PrivateKey::FromProto(Unhex("08021220") + Bytes(32, '\xff')).ok());  // >= n
  EXPECT_FALSE(PrivateKey::FromProto(Unhex("08021221") + Bytes(33, '\x11')).ok());
}

// An RSA key the fuzzer made: it parses, but signs with numbers that do not belong together.
TEST(Keys, DamagedRsaPrivateKeyIsRefused) {
  std::ifstream in(QV_P2P_DAMAGED_RSA_KEY, std::ios::binary);
  const Bytes proto((std::istreambuf_iterator<char>(in)), {});
  // A missing file reads as empty, and an empty proto would be refused too, so without this check
  // the test could pass with no key at all.
  ASSERT_FALSE(proto.empty());
  EXPECT_FALSE(PrivateKey::FromProto(proto).ok());
}

TEST(Keys, Ed25519PrivateKeyMustMatchItsPublicHalf) {
  auto key = PrivateKey::Ed25519FromSeed(Bytes(32, '\x22'));
  ASSERT_TRUE(key.ok());
  Bytes proto = key->ToProto();
  // 4 bytes of header, the 32-byte seed and the 32-byte public key.
  ASSERT_EQ(proto.size(), 68u);
  EXPECT_TRUE(PrivateKey::FromProto(proto).ok());
  // The header's 0x60 announces 96 bytes: substr(4) gives the seed and the public key, and
  // substr(36) the public key once more.
  Bytes legacy = Unhex("08011260") + proto.substr(4) + proto.substr(36);  // 96-byte form
  EXPECT_TRUE(PrivateKey::FromProto(legacy).ok());
  // The last byte belongs to the public half, so the seed is still good but no longer yields the
  // public key stored beside it.
  proto.back() ^= 0x01;
  EXPECT_FALSE(PrivateKey::FromProto(proto).ok());
}

// Keys are shared by the connection threads: signing and verifying at once must be safe.
TEST(Keys, ConcurrentSignAndVerify) {
  const PrivateKey secp = VectorKey();
  const PrivateKey ed = *PrivateKey::Ed25519FromSeed(Bytes(32, '\x22'));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Even threads share one key and odd threads the other, so each key object is used by two
      // threads at once.
      const PrivateKey& key = t % 2 == 0 ? secp : ed;
      for (int i = 0; i < 50; ++i) {
        const Bytes msg = "message " + std::to_string(t * 1000 + i);
        auto sig = key.Sign(msg);
        if (!sig.ok() || !key.Public().Verify(msg, *sig)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Keys, GeneratedKeysAreFreshSecp256k1) {
  auto a = PrivateKey::GenerateSecp256k1();
  auto b = PrivateKey::GenerateSecp256k1();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->type(), KeyType::kSecp256k1);
  EXPECT_NE(a->ToPeerId(), b->ToPeerId());
  // 4 bytes of header and 32 of key, the same size the key file tests expect on disk.
  EXPECT_EQ(a->ToProto().size(), 36u);
  // Every secp256k1 identity (an inlined 37-byte key proto) reads "16Uiu2HA" in base58; the
  // next letter depends on the key.
  EXPECT_EQ(a->ToPeerId().ToString().substr(0, 8), "16Uiu2HA");
}

// The identity key file: created, kept, moved aside, and never logged.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::ClearLogEvents(); }

  Result<IdentityKeyResult> Load(const std::string& path) {
    return LoadOrCreateIdentityKey(path, logger_);
  }
  // Taking the messages also removes them, so a second call in a test returns only what was logged
  // since the first.
  std::vector<std::string> Lines() { return test_support::TakeLogMessages(); }
  static void Write(const std::filesystem::path& p, const Bytes& data) {
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // the next line runs. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << data;
  }
  static Bytes Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::filesystem::path& p) {
    // If stat fails, st stays zero and the mode reads as 0, which none of the tests expects.
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  test_support::TempDir dir_{"qv-p2p-key"};
  logging::Logger logger_{"PTPVelmesh/Test"};
};

TEST_F(KeyFileTest, MissingFileIsCreated0600AndLoadedNextTime) {
  const std::string path = dir_ / "key";
  // Under umask 022 a file created with the usual 0666 would end up 0644, so 0600 has to come from
  // the code itself. The umask belongs to the whole process and is put back right after the load.
  const mode_t old = umask(022);
  auto first = Load(path);
  umask(old);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->saved);
  EXPECT_FALSE(first->loaded);
  EXPECT_EQ(Mode(path), 0600u);
  const Bytes content = Read(path);
  ASSERT_EQ(content.size(), 36u);
  EXPECT_EQ(Hex(content.substr(0, 4)), "08021220");
  auto lines = Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[PTPVelmesh/Test]: Generating new ptp velmesh private key",
                       "[PTPVelmesh/Test]: PTP velmesh private key saved to file: " + path}));
  // The first 4 bytes are a fixed header; the 32 after them are the secret, and their hex must not
  // appear in any message.
  for (const auto& l : lines) EXPECT_EQ(l.find(Hex(content.substr(4))), std::string::npos);

  auto second = Load(path);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->loaded);
  EXPECT_FALSE(second->saved);
  EXPECT_EQ(second->key.ToPeerId(), first->key.ToPeerId());
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "[PTPVelmesh/Test]: PTP velmesh private key loaded from file: " + path});
}

TEST_F(KeyFileTest, ExistingKeyOfAnyTypeIsUsedUntouched) {
  const std::string path = dir_ / "key";
  auto ed = PrivateKey::Ed25519FromSeed(Bytes(32, '\x22'));
  ASSERT_TRUE(ed.ok());
  Write(path, ed->ToProto());
  // Wider than the 0600 of a new file, so the mode check at the end shows that loading leaves the
  // permissions alone.
  chmod(path.c_str(), 0640);
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->loaded);
  EXPECT_EQ(loaded->key.type(), KeyType::kEd25519);
  EXPECT_EQ(loaded->key.ToPeerId(), ed->ToPeerId());
  EXPECT_EQ(Read(path), ed->ToProto());
  EXPECT_EQ(Mode(path), 0640u);
}

TEST_F(KeyFileTest, InvalidFileIsMovedAsideAndReplaced) {
  const std::string path = dir_ / "key";
  const Bytes garbage = "not a key\n";
  Write(path, garbage);
  auto first = Load(path);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->saved);
  EXPECT_EQ(first->moved_aside, path + ".bad");
  EXPECT_EQ(Read(path + ".bad"), garbage);
  EXPECT_EQ(Read(path).size(), 36u);
  EXPECT_EQ(Mode(path), 0600u);
  // The order matters: the new key exists before the old file is touched, and the old file is out
  // of the way before the new one takes its path.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[PTPVelmesh/Test]: Generating new ptp velmesh private key",
                         "[PTPVelmesh/Test]: Moved invalid private key file " + path + " to " +
                             path + ".bad",
                         "[PTPVelmesh/Test]: PTP velmesh private key saved to file: " + path}));

  // A second bad file does not overwrite the first one's copy.
  Write(path, "08021220");
  auto second = Load(path);
  ASSERT_TRUE(second.ok());
  // rfind with position 0 is a prefix test. The rest of the name depends on the time, so it is not
  // compared.
  EXPECT_EQ(second->moved_aside.rfind(path + ".bad.", 0), 0u);
  EXPECT_EQ(Read(path + ".bad"), garbage);
  EXPECT_EQ(Read(second->moved_aside), "08021220");
}

TEST_F(KeyFileTest, WhenNothingCanBeWrittenTheKeyServesThisRun) {
  // A parent that is a file: no key can be written below it.
  Write(dir_ / "file", "x");
  const std::string path = dir_ / "file" / "key";
  auto r = Load(path);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->key.valid());
  EXPECT_FALSE(r->saved);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, because the reason after the path comes from the system.
  EXPECT_EQ(lines[1].rfind("[PTPVelmesh/Test]: Error writing private key to " + path + ": ", 0),
            0u);
}

TEST_F(KeyFileTest, InvalidFileThatCannotBeMovedIsLeftAlone) {
  const std::string path = dir_ / "key";
  Write(path, "garbage");
  Write(path + ".bad", "older");
  const auto now = std::time(nullptr);
  // The fallback name ends in the current second. Taking this second and the next two leaves no
  // free name even if the clock ticks before Load runs.
  for (auto t = now; t < now + 3; ++t) Write(path + ".bad." + std::to_string(t), "older");
  auto r = Load(path);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->key.valid());
  EXPECT_FALSE(r->saved);
  // The bad file may be the only copy of someone's key, so when it cannot be moved it is not
  // overwritten, and the new key lives in memory only.
  EXPECT_EQ(Read(path), "garbage");
  EXPECT_EQ(Read(path + ".bad"), "older");
}

TEST_F(KeyFileTest, NoPathMeansANewKeyEveryStart) {
  auto a = Load("");
  auto b = Load("");
  ASSERT_TRUE(a.ok() && b.ok());
  // Nothing is kept between the two loads, so the node would have another peer id after each
  // start.
  EXPECT_NE(a->key.ToPeerId(), b->key.ToPeerId());
  EXPECT_FALSE(a->saved);
}

}  // namespace
}  // namespace quorvane::p2p
