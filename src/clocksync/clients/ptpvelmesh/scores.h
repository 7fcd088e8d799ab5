// Scores: this node's advertised quality (root distance and capabilities), the server peers
// ranked by their total root distance, the worst server, and the servers' reputations from the
// t-tests. Root distances are float32 nanoseconds; above 1e9 means no usable time.
//
// `lock_` guards the advertised quality and the reputations; the orderings are written and read
// under the peer handler's lock, which callers of the ordering operations hold. `lock_` comes
// after the peer handler's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptpvelmesh/controller.h"
#include "clocksync/clients/ptpvelmesh/messages.h"
#include "clocksync/servo/statistics/welch.h"
#include "common/result.h"
#include "logging/logger.h"
#include "p2p/encoding/peer_id.h"

namespace quorvane::velmesh {

inline constexpr float kNoUpstream = 1e9f;
inline constexpr float kSubstantiallyBetterFactor = 5.0f;

// Type -> parameter; a later entry of a type replaces an earlier one.
using CapabilityMap = std::map<std::string, std::string>;

// "type-parameter" entries: split at every hyphen, the first piece the type, the second the
// parameter, the rest dropped; an entry without a hyphen has an empty parameter.
CapabilityMap ParseThisHostCapabilities(const std::vector<std::string>& entries);
// A whole number that the text holds entirely; none otherwise.
std::optional<int64_t> ParseHqosc(std::string_view text);

// This node's capabilities merged with those of its active servers: a new type is added
// ("utcsource" "direct" as "indirect"); of a type already present only a lower whole "hqosc"
// replaces.
CapabilityMap DetermineUpstreamCapabilitiesToSendDownstream(const CapabilityMap& own,
                                                            const std::vector<Capability>& servers);

// Same root distance (both finite) and every type of `a` in `b` with the same parameter.
bool Equals(const UpstreamQuality& a, const UpstreamQuality& b);
// An announced root distance at most five times our own.
bool IsSubstantiallyBetter(float announced, float own);

struct Pair {
  p2p::PeerId Key;
  float Value = 0;
};
using PairList = std::vector<Pair>;
// Ascending by value; values that are not finite last (ties in no defined order).
PairList GetSortedPairList(const std::map<p2p::PeerId, float>& values);

// Mean of the P values (summed in double, narrowed, divided in float32); -1 without results.
float ReputationScore(const std::vector<servo::stats::TTestResult>& results);

// One server as the ordering sees it, read by the peer handler from its record.
struct ServerScore {
  p2p::PeerId id;
  float remote = kNoUpstream;  // its advertised root distance
  float total = kNoUpstream;   // remote plus our error of source of its session
  float eos = kNoUpstream;     // that error of source
  bool monitor_only = false;
  bool has_session = false;
  std::vector<Capability> capabilities;
};

// The largest error of source of the active servers with a session times `eos_weight`, plus the
// largest root distance they advertise; 0 without such a server. Values that are not finite are
// left out.
float MaxRemoteDistancePlusLocalErrorOfSource(const std::vector<ServerScore>& servers,
                                              float eos_weight);

class ScoreStore {
 public:
  // `primary_sources`: the clock discipline's count of steering primary sources. A configured
  // "hqosc" that is not a whole number is reported on `logger` here and treated as absent.
  ScoreStore(const Settings& settings, const logging::Logger& logger,
             std::function<int()> primary_sources);

  // Recomputes the orderings, the worst server, the merged capabilities and then our quality.
  void CalculateServerPeerMinMaxAverageRootDistanceValues(const std::vector<ServerScore>& servers);
  // Recomputes our quality from the last ordering's servers.
  void CalculateHopDistance();
  // Recomputes our quality with the servers' current figures (their errors of source move
  // between changes of the server table); the orderings stay as they are.
  void CalculateHopDistance(const std::vector<ServerScore>& servers);

  UpstreamQuality GetOurQualityToAdvertise() const;
  Result<Pair> GetServerWithHighestRemoteRootDistance() const;
  const PairList& ActivePeerIDRootDistanceOrdered() const { return active_; }
  const PairList& NoneActivePeerIDRootDistanceOrdered() const { return none_active_; }

  void UpdateReputationScoresToServers(
      std::map<p2p::PeerId, std::vector<servo::stats::TTestResult>> results);
  float GetReputationScoreForServer(const p2p::PeerId& peer) const;

 private:
  const float eos_weight_;
  const float hop_cost_;
  const std::function<int()> primary_sources_;
  const CapabilityMap own_;
  std::optional<int64_t> hqosc_;

  // Under the peer handler's lock.
  PairList active_;
  PairList none_active_;
  std::optional<Pair> worst_;
  CapabilityMap upstream_active_;
  bool have_active_ = false;
  float max_upstream_ = 0;  // M: the largest upstream term of the active servers

  mutable std::mutex lock_;
  UpstreamQuality ours_;
  std::map<p2p::PeerId, std::vector<servo::stats::TTestResult>> reputations_;
};

}  // namespace quorvane::velmesh
