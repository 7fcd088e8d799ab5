// The identity record of the peer behind one port (free-text and JSON notes, free-text and JSON
// associations), as the operators read and edit it.
//
// Readers take the current record without a lock: a published record is never changed. Every
// change copies the current record under the port's identity lock, edits the copy, publishes it
// and files it in the peer-identity store, which takes the configuration lock: always identity
// lock -> configuration lock. A refused change publishes and files nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/identity.h"

namespace quorvane::config {
class PeerIdentities;
}

namespace quorvane::ptp {

class PeerInfo {
 public:
  using Record = std::shared_ptr<const config::Identity>;
  // Told of every published record, inside the identity lock (a port hands it to its exchange).
  using Listener = std::function<void(const Record&)>;

  // `store` may be null: the record then lives in memory only.
  explicit PeerInfo(config::PeerIdentities* store);
  PeerInfo(const PeerInfo&) = delete;
  PeerInfo& operator=(const PeerInfo&) = delete;

  // At port creation: the stored record of `peer_id` (or an empty one with that id), published
  // and filed back, also when it was only loaded.
  void NewIdentity(const std::string& peer_id);
  // Called with the current record now and with every later one.
  void SetListener(Listener listener);

  Record Get() const { return current_.load(std::memory_order_acquire); }

  // Reads.
  std::string GetPeerInfoId() const;
  std::string GetPeerInfoData() const;
  std::string GetPeerInfoJSONData() const;
  std::string GetPeerInfoAssociations() const;
  std::string GetPeerInfoJSONAssociations() const;

  // Changes; each answers the operator's reply.
  std::string SetPeerInfoData(const std::string& text);
  std::string SetPeerInfoJSONData(const std::string& text);
  std::string AddPeerInfoAssociation(const std::string& text);
  std::string AddPeerInfoJSONAssociation(const std::string& text);
  std::string DeletePeerInfoAssociation(int64_t index);
  std::string DeletePeerInfoJSONAssociation(int64_t index);

 private:
  // Publishes `next` and files it; mu_ held.
  void PublishLocked(Record next);

  config::PeerIdentities* const store_;
  std::mutex mu_;  // serialises changes
  Listener listener_;
  std::atomic<Record> current_;
};

}  // namespace quorvane::ptp
