// The peer-identity store: one Identity record per peer, kept in memory and persisted as one JSON
// file (config.peerids). File problems never stop the agent; they are reported on standard output
// and the store runs from memory.
//
// Lock order: the configuration lock, then the store's first-load lock; never the reverse.
// LoadIdentity and SaveIdentity hold the configuration lock for the whole operation, file write
// included, so the file always holds one complete encoding of the map.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/identity.h"

namespace quorvane::config {

class PeerIdentities {
 public:
  // `path` returns the file path (empty: memory only); `config_lock` is held by every operation;
  // `out` receives the standard-output lines (empty: the process's stdout).
  using PathFn = std::function<std::string()>;
  using OutFn = std::function<void(std::string_view line)>;
  PeerIdentities(PathFn path, std::mutex& config_lock, OutFn out = {});

  // Fills `out` with a copy of the stored record; when none is stored, with an empty record and
  // the error "peer identify not found".
  Status LoadIdentity(const std::string& id, Identity* out);

  // Stores a copy of `identity` under its id (replacing any record with that key) and rewrites
  // the file.
  void SaveIdentity(const Identity& identity);

  // A copy of every record, for the association logger.
  std::map<std::string, Identity> Snapshot();

 private:
  void EnsureLoadedLocked();
  void WriteFileLocked();
  void Print(const std::string& line) const;

  PathFn path_;
  std::mutex& config_lock_;
  OutFn out_;

  std::mutex load_mu_;  // guards the first load only
  bool loaded_ = false;
  // The file existed but did not decode: it is copied to "<path>.bad" before the first overwrite.
  bool keep_bad_copy_ = false;
  std::map<std::string, Identity> identities_;  // guarded by config_lock_
};

// The process-wide store over config.peerids of the live configuration and ConfigLock().
PeerIdentities& GetPeerIdentities();

// The file's bytes for `identities`: tab-indented, members sorted by peer id, no final line feed.
Result<std::string> EncodeIdentities(const std::map<std::string, Identity>& identities);
Result<std::map<std::string, Identity>> DecodeIdentities(std::string_view text);

}  // namespace quorvane::config
