#include "p2p/crypto/key_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "common/atomic_file.h"
#include "p2p/crypto/primitives.h"

namespace quorvane::p2p {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves a file that holds no usable key out of the way, so that whatever it held (a key of
// another tool, a damaged file worth a look) survives. Returns the new name.
Result<std::string> MoveAside(const std::string& path) {
  std::string target = path + ".bad";
  if (Exists(target)) target = path + ".bad." + std::to_string(std::time(nullptr));
  if (Exists(target)) return MakeError("cannot move {} aside: {} exists", path, target);
  if (rename(path.c_str(), target.c_str()) != 0) {
    return MakeError("cannot move {} aside: {}", path, ErrnoText(errno));
  }
  return target;
}

}  // namespace

Result<IdentityKeyResult> LoadOrCreateIdentityKey(const std::string& path,
                                                  const logging::Logger& logger) {
  IdentityKeyResult result;
  bool present = false;
  if (!path.empty()) {
    auto content = ReadRegularFile(path, kMaxKeyFileBytes);
    if (content) {
      auto key = PrivateKey::FromProto(*content);
      Cleanse(content->data(), content->size());
      if (key) {
        logger.Info("PTP velmesh private key loaded from file: {}", path);
        result.key = std::move(*key);
        result.loaded = true;
        return result;
      }
    }
    present = Exists(path);
  }

  logger.Info("Generating new ptp velmesh private key");
  auto key = PrivateKey::GenerateSecp256k1();
  if (!key) return key.error();
  result.key = std::move(*key);
  if (path.empty()) return result;

  if (present && !IsDirectory(path)) {
    auto moved = MoveAside(path);
    if (!moved) {
      // Writing now would destroy the file; the new key serves this run only.
      logger.Error("Error writing private key to {}: {}", path, moved.message());
      return result;
    }
    logger.Warn("Moved invalid private key file {} to {}", path, *moved);
    result.moved_aside = std::move(*moved);
  }

  Bytes encoded = result.key.ToProto();
  const Status st = WriteFileAtomic(path, encoded, 0600);
  Cleanse(encoded.data(), encoded.size());
  if (!st) {
    logger.Error("Error writing private key to {}: {}", path, st.message());
    return result;
  }
  logger.Info("PTP velmesh private key saved to file: {}", path);
  result.saved = true;
  return result;
}

}  // namespace quorvane::p2p
