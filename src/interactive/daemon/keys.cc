/*
 * Loads or generates the server's host key, reads the public keys that may log in, and checks
 * offered passwords. ConfigureServerKeys tries the file first and falls back to GenerateNewSSHKey,
 * which generates PEM text, parses it and stores it when there is a path. Both loaders of
 * authorised keys share one loop over ParseAuthorisedKey, where each call continues at the rest
 * the previous one returned. The resulting map is keyed by the text PublicKeyBase64 yields, so a
 * lookup needs that same encoding.
 */
#include "interactive/daemon/keys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <array>

#include "common/atomic_file.h"
#include "common/gofmt.h"

namespace quorvane::daemon {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first field (up to a blank or tab); for the options field, blanks inside double
// quotes (with backslash escapes) belong to the field.
std::string_view NextField(std::string_view& s, bool quoted) {
  std::size_t i = 0;
  bool in_quotes = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // A backslash inside quotes hides the next character, so an escaped quote does not close the
    // string: command="echo \"a b\"" stays one field.
    if (quoted && c == '\\' && in_quotes && i + 1 < s.size()) {
      ++i;
      continue;
    }
    if (quoted && c == '"') in_quotes = !in_quotes;
    if (!in_quotes && (c == ' ' || c == '\t')) break;
  }
  // An unclosed quote makes the field run to the end and leaves s empty, a case ParseAuthorisedKey
  // tests for.
  std::string_view field = s.substr(0, i);
  s = TrimSpace(s.substr(i));
  return field;
}

// "type base64 [comment]"; false when the type is unknown or the blob is no key of that type.
bool ParseKeyFields(std::string_view line, ParsedAuthorisedKey& out) {
  // line is a local view that each NextField call shortens, so what is left after the type and the
  // key is the comment.
  std::string type(NextField(line, false));
  std::string b64(NextField(line, false));
  if (type.empty() || b64.empty()) return false;
  enum ssh_keytypes_e kt = ssh_key_type_from_name(type.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return false;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kt, &key) != SSH_OK || key == nullptr) return false;
  // out is written only from here on, once the blob has been accepted, so the caller can retry
  // with the same object after a false return. The unique pointer now owns the key.
  out.key.reset(key);
  out.type = type;
  out.comment = std::string(line);
  return true;
}

}  // namespace

std::string PublicKeyBase64(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return {};
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

std::string Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return {};
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return {};
  std::string out(fp);
  ssh_string_free_char(fp);
  return out;
}

Result<ParsedAuthorisedKey> ParseAuthorisedKey(std::string_view text) {
  std::string_view in = text;
  while (!in.empty()) {
    std::string_view line = in;
    std::string_view rest;
    if (auto nl = in.find('\n'); nl != std::string_view::npos) {
      line = in.substr(0, nl);
      rest = in.substr(nl + 1);
    }
    if (auto cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = TrimSpace(line);
    in = rest;
    if (line.empty() || line.front() == '#') continue;
    ParsedAuthorisedKey out;
    if (ParseKeyFields(line, out)) {
      out.rest = rest;
      return out;
    }
    // Not "type key": the first field may be options.
    std::string_view after = line;
    // In no-pty,command="a b" ssh-ed25519 AAAA the options are no-pty,command="a b" and after then
    // starts at the key type.
    std::string_view options = NextField(after, true);
    if (!after.empty() && ParseKeyFields(after, out)) {
      out.options = std::string(options);
      out.rest = rest;
      return out;
    }
  }
  return MakeError("no key found");
}

namespace {

// `logger` null: no log lines.
AuthorisedKeys ReadAuthorisedKeys(const std::string& path, const logging::Logger* logger) {
  AuthorisedKeys keys;
  if (path.empty()) return keys;
  auto content = ReadFile(path);
  if (!content.ok()) {
    if (logger) logger->Error("failed to load authorised_keys: {}", content.message());
    return keys;
  }
  // rest and parsed->rest are views into content, which has to outlive the loop.
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto parsed = ParseAuthorisedKey(rest);
    // The parser has already skipped lines without a key, so an error means none is left in the
    // whole remaining text. Trailing comments or blank lines end up here too.
    if (!parsed.ok()) {
      if (logger) logger->Error("failed to parse authorised_keys: {}", parsed.message());
      break;
    }
    if (logger) logger->Info("Adding authorised {} key", parsed->type);
    // A key listed twice takes one entry, and the later type name replaces the earlier.
    keys[PublicKeyBase64(parsed->key.get())] = parsed->type;
    rest = parsed->rest;
  }
  return keys;
}

}  // namespace

AuthorisedKeys LoadAuthorisedKeys(const std::string& path, const logging::Logger& logger) {
  return ReadAuthorisedKeys(path, &logger);
}

AuthorisedKeys LoadAuthorisedKeysQuietly(const std::string& path) {
  return ReadAuthorisedKeys(path, nullptr);
}

std::string NoLoginWarning(std::size_t authorised_keys, std::string_view password) {
  if (authorised_keys > 0 || !password.empty()) return "";
  return "the SSH command line is enabled but nobody can log in: no key was loaded from "
         "clock_sync.advanced.cli.authorised_keys and clock_sync.advanced.cli.password is empty";
}

Result<std::string> GenerateRSAKeyPEM() {
  EVP_PKEY* pkey = EVP_RSA_gen(4096);
  if (pkey == nullptr) return MakeError("RSA key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(pkey, &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return MakeError("RSA key check failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The traditional encoder writes the RSA PRIVATE KEY form, where the generic one would write
  // PKCS#8. With no cipher and no pass phrase the text is unencrypted.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), pkey, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return MakeError("PEM encoding failed");
  }
  char* data = nullptr;
  // data points into the BIO and has no terminating NUL, so the copy uses len and is made before
  // bio is released.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

namespace {

SSHKey ParsePrivateKey(const std::string& pem, std::string& error) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    error = "no usable private key in PEM data";
    return nullptr;
  }
  return SSHKey(key);
}

SSHKey GenerateNewSSHKey(const std::string& path, const logging::Logger& logger,
                         PrivateKeyGenerator generate) {
  logger.Info("Generating new ssh key");
  auto pem = generate();
  // The dereference of pem below relies on Critical not returning.
  if (!pem.ok()) logger.Critical("Unable to generate SSH Key");
  std::string error;
  SSHKey key = ParsePrivateKey(*pem, error);
  if (!key) logger.Error("Failed to parse private key: {}", error);
  if (path.empty()) return key;
  // A path that names something other than a file (a directory, a device, a FIFO) is never
  // replaced: the new key then lives only as long as the process.
  struct stat st {};
  // lstat examines a link itself and not its target. When nothing exists at the path the call
  // fails, and the key is written.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    logger.Error("Unable to write ssh key to {}: not a regular file", path);
    return key;
  }
  // Through a temporary file and rename with exactly 0600: an existing file with a wider mode
  // is replaced, not rewritten in place with its old mode.
  if (Status st = WriteFileAtomic(path, *pem, 0600); !st.ok()) {
    logger.Error("Unable to write ssh key to {}: {}", path, st.message());
  } else {
    logger.Info("Wrote new ssh key to {}", path);
  }
  return key;
}

}  // namespace

SSHKey ConfigureServerKeys(const std::string& path, const logging::Logger& logger,
                           PrivateKeyGenerator generate) {
  if (path.empty()) return GenerateNewSSHKey(path, logger, generate);
  auto content = ReadFile(path);
  std::string error;
  SSHKey key;
  if (!content.ok()) {
    logger.Error("Failed to load private key: {}", content.message());
    // The read error is passed on in error, so the branch below treats an unreadable file and an
    // unusable key alike: it logs and generates.
    error = content.message();
  } else {
    key = ParsePrivateKey(*content, error);
  }
  if (!key) {
    logger.Error("Failed to parse private key: {}", error);
    return GenerateNewSSHKey(path, logger, generate);
  }
  return key;
}

std::string CheckPassword(std::string_view configured_user, std::string_view configured_password,
                          std::string_view offered_user, std::string_view offered_password) {
  // Checked first, because an empty configured password would otherwise match an empty offered
  // one.
  if (configured_password.empty()) return "password login disabled: no CLI password configured";
  // Digests are 32 bytes long whatever the input, so CRYPTO_memcmp gets two buffers of equal size
  // and compares the same number of bytes for a short and a long password.
  auto digest = [](std::string_view s) {
    std::array<unsigned char, 32> d{};
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
  };
  auto cu = digest(configured_user), ou = digest(offered_user);
  auto cp = digest(configured_password), op = digest(offered_password);
  // Both comparisons always run; neither result short-circuits the other.
  int user_diff = CRYPTO_memcmp(cu.data(), ou.data(), cu.size());
  int pass_diff = CRYPTO_memcmp(cp.data(), op.data(), cp.size());
  // The OR is zero only when both parts match; the refusal text does not tell which one was wrong.
  if ((user_diff | pass_diff) == 0) return {};
  return "password rejected for " + Quote(offered_user);
}

}  // namespace quorvane::daemon
