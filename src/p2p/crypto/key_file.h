// The node's identity key file: a private-key proto, read once at start and written (0600) only
// when a new key was generated. The key bytes never reach a log line.
#pragma once

#include <string>

#include "logging/logger.h"
#include "p2p/crypto/keys.h"

namespace quorvane::p2p {

// Key files are 36 bytes for Secp256k1; anything past this is not a key.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;

struct IdentityKeyResult {
  PrivateKey key;
  bool loaded = false;      // read from the file
  bool saved = false;       // a new key was written to the file
  std::string moved_aside;  // where an invalid file went ("" when none)
};

// Loads the identity key from `path`, or generates a Secp256k1 key (and, with a path, saves it).
// A file of any key type the stack decodes is used as it is. A file that exists but cannot be
// read or decoded is renamed to "<path>.bad" ("<path>.bad.<unix seconds>" when that is taken)
// before the new key is written; when it cannot be moved, nothing is written and the new key
// serves this run. Lines (info unless noted):
//   "PTP velmesh private key loaded from file: <path>"
//   "Generating new ptp velmesh private key"
//   "Moved invalid private key file <path> to <path>.bad" (warning)
//   "Error writing private key to <path>: <error>" (error)
//   "PTP velmesh private key saved to file: <path>"
// Fails only when no key can be generated.
Result<IdentityKeyResult> LoadOrCreateIdentityKey(const std::string& path,
                                                  const logging::Logger& logger);

}  // namespace quorvane::p2p
