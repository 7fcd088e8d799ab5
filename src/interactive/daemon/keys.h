// Host key, authorised keys and the login checks of the SSH command line.
#pragma once

#include <libssh/libssh.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logging/logger.h"

namespace quorvane::daemon {

struct SSHKeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SSHKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SSHKeyDeleter>;

// The Base64 text of the key's SSH wire encoding (public-key blob); empty on failure.
std::string PublicKeyBase64(ssh_key key);

// "SHA256:" and the unpadded Base64 of the SHA-256 digest of the blob, as ssh-keygen -l prints.
std::string Fingerprint(ssh_key key);

// Accepted public keys by the Base64 text of their wire encoding; the value is the type name.
using AuthorisedKeys = std::map<std::string, std::string>;

// One key of an authorized_keys text: parsing skips blank lines, comments and lines without a
// valid key. `rest` is the text after the line that held the key.
struct ParsedAuthorisedKey {
  SSHKey key;
  std::string type;  // e.g. ssh-ed25519
  std::string comment;
  std::string options;
  std::string_view rest;
};
// Fails with "no key found" when no line of `text` holds a key.
Result<ParsedAuthorisedKey> ParseAuthorisedKey(std::string_view text);

// Reads `path` (empty: no key logins) and logs "Adding authorised %s key" per key. Text after the
// last key that holds no further key logs one error line; the keys found stay.
AuthorisedKeys LoadAuthorisedKeys(const std::string& path, const logging::Logger& logger);
// The same keys without any log line, for checking a configuration before anything starts.
AuthorisedKeys LoadAuthorisedKeysQuietly(const std::string& path);

// With no authorised key and no password every login is refused. The warning the server logs
// (and `test config` prints) then; empty when some login can succeed.
std::string NoLoginWarning(std::size_t authorised_keys, std::string_view password);

// Key generation, replaceable by tests (RSA-4096 takes seconds). Returns an RSA key in PEM
// ("RSA PRIVATE KEY") form, or an error.
using PrivateKeyGenerator = Result<std::string> (*)();
Result<std::string> GenerateRSAKeyPEM();

// The host key: loaded from `path`, or generated (and, with a path, written there 0600 through
// a temporary file and rename) when the path is empty, unreadable or holds no usable key. Only a
// failing generator ends the process (Critical).
SSHKey ConfigureServerKeys(const std::string& path, const logging::Logger& logger,
                           PrivateKeyGenerator generate = &GenerateRSAKeyPEM);

// Password check: both the user name and the password must match, compared in constant time over
// their SHA-256 digests. An empty configured password refuses every password login.
// Returns the refusal text, or an empty text when accepted.
std::string CheckPassword(std::string_view configured_user, std::string_view configured_password,
                          std::string_view offered_user, std::string_view offered_password);

}  // namespace quorvane::daemon
