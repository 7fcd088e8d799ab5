/*
 * Works out the quality this node advertises, ranks its servers by total root distance and keeps
 * their t-test results. A full recalculation sorts the servers into active and monitor-only,
 * merges the active ones' capabilities with our own and then derives our root distance. The
 * shorter one, given a server list, refreshes only the upstream maximum and reuses the merged
 * capabilities and the have-active flag of the last full run. Both end by replacing the advertised
 * quality as a whole.
 */
#include "clocksync/clients/ptpvelmesh/scores.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quorvane::velmesh {
namespace {

// Ours is advertised to everyone: a bounded list, our own entries first.
std::vector<Capability> ToList(const CapabilityMap& m, std::vector<Capability> out = {}) {
  for (const auto& [type, param] : m) {
    if (out.size() >= kMaxCapabilities) break;
    out.push_back({type, param});
  }
  return out;
}

// Whether root distance `a` is worse than `b`; values that are not finite are the worst.
bool Worse(float a, float b) {
  const bool fa = std::isfinite(a), fb = std::isfinite(b);
  if (fa != fb) return !fa;
  return fa && a > b;
}

}  // namespace

CapabilityMap ParseThisHostCapabilities(const std::vector<std::string>& entries) {
  CapabilityMap out;
  for (const std::string& e : entries) {
    const auto dash = e.find('-');
    if (dash == std::string::npos) {
      out[e] = "";
      continue;
    }
    const auto next = e.find('-', dash + 1);
    // "hqosc-10-x" has hyphens at 5 and 8, so the parameter is the 2 characters from 6: "10".
    // "hqosc--5" gives an empty parameter, not -5.
    out[e.substr(0, dash)] =
        e.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
  }
  return out;
}

std::optional<int64_t> ParseHqosc(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

CapabilityMap DetermineUpstreamCapabilitiesToSendDownstream(
    const CapabilityMap& own, const std::vector<Capability>& servers) {
  CapabilityMap out = own;
  for (const Capability& c : servers) {
    auto it = out.find(c.capabilityType);
    if (it == out.end()) {
      // A server's direct source is one hop away from us, so it is passed on as indirect.
      const bool direct = c.capabilityType == "utcsource" && c.parameters == "direct";
      out.emplace(c.capabilityType, direct ? "indirect" : c.parameters);
      continue;
    }
    if (c.capabilityType != "hqosc") continue;
    const auto have = ParseHqosc(it->second);
    const auto offered = ParseHqosc(c.parameters);
    // Starting from our 50, servers offering 30 and then 40 leave 30, as an offer is compared with
    // the lowest so far. If either text is not a whole number, the present value stays.
    if (have && offered && *offered < *have) it->second = std::to_string(*offered);
  }
  return out;
}

bool Equals(const UpstreamQuality& a, const UpstreamQuality& b) {
  if (!(a.rootDistance == b.rootDistance)) return false;  // NaN never equals
  CapabilityMap ma, mb;
  for (const Capability& c : a.capabilities) ma[c.capabilityType] = c.parameters;
  for (const Capability& c : b.capabilities) mb[c.capabilityType] = c.parameters;
  for (const auto& [type, param] : ma) {
    auto it = mb.find(type);
    if (it == mb.end() || it->second != param) return false;
  }
  return true;
}

bool IsSubstantiallyBetter(float announced, float own) {
  return announced <= kSubstantiallyBetterFactor * own;
}

PairList GetSortedPairList(const std::map<p2p::PeerId, float>& values) {
  PairList out;
  for (const auto& [id, v] : values) out.push_back({id, v});
  // A total order: NaN inside a plain `<` would make the sort undefined.
  std::sort(out.begin(), out.end(), [](const Pair& x, const Pair& y) {
    // Values 30, NaN, 10 come out as 10, 30, NaN; two that are not finite count as equal.
    const bool fx = std::isfinite(x.Value), fy = std::isfinite(y.Value);
    if (fx != fy) return fx;
    return fx && x.Value < y.Value;
  });
  return out;
}

float MaxRemoteDistancePlusLocalErrorOfSource(const std::vector<ServerScore>& servers,
                                              float eos_weight) {
  float max_eos = 0, max_remote = 0;
  for (const ServerScore& s : servers) {
    if (s.monitor_only || !s.has_session) continue;
    if (std::isfinite(s.eos)) max_eos = std::max(max_eos, s.eos);
    if (std::isfinite(s.remote)) max_remote = std::max(max_remote, s.remote);
  }
  // The two maxima may come from different servers: with weight 2, errors of 20 and 50 and remote
  // distances of 100 and 40 give 50 * 2 + 100 = 200.
  return max_eos * eos_weight + max_remote;
}

float ReputationScore(const std::vector<servo::stats::TTestResult>& results) {
  if (results.empty()) return -1;
  double sum = 0;
  for (const auto& r : results) sum += r.P;
  return static_cast<float>(sum) / static_cast<float>(results.size());
}

// The advertised quality is not computed here; until the first recalculation it is a
// default-constructed UpstreamQuality.
ScoreStore::ScoreStore(const Settings& settings, const logging::Logger& logger,
                       std::function<int()> primary_sources)
    : eos_weight_(settings.eos_weight),
      // Without a hardware clock under the master host clock (always so here), one hop costs the
      // base cost whatever the timestamping costs say.
      hop_cost_(settings.base_hop_cost),
      primary_sources_(std::move(primary_sources)),
      own_(ParseThisHostCapabilities(settings.capabilities)) {
  if (auto it = own_.find("hqosc"); it != own_.end()) {
    hqosc_ = ParseHqosc(it->second);
    if (!hqosc_) logger.Error("Unable to parse: {}", it->second);
  }
}

void ScoreStore::CalculateServerPeerMinMaxAverageRootDistanceValues(
    const std::vector<ServerScore>& servers) {
  std::map<p2p::PeerId, float> active, monitor;
  std::vector<Capability> caps;
  worst_.reset();
  for (const ServerScore& s : servers) {
    // Runs before the monitor-only check, so a monitor-only server can be the worst one too.
    if (!worst_ || Worse(s.remote, worst_->Value)) worst_ = Pair{s.id, s.remote};
    if (s.monitor_only) {
      monitor[s.id] = s.total;
      continue;
    }
    active[s.id] = s.total;
    caps.insert(caps.end(), s.capabilities.begin(), s.capabilities.end());
  }
  upstream_active_ = DetermineUpstreamCapabilitiesToSendDownstream(own_, caps);
  active_ = GetSortedPairList(active);
  none_active_ = GetSortedPairList(monitor);
  have_active_ = !active.empty();
  max_upstream_ = MaxRemoteDistancePlusLocalErrorOfSource(servers, eos_weight_);
  // Must come last: it reads the merged capabilities, the flag and the maximum set just above.
  CalculateHopDistance();
}

void ScoreStore::CalculateHopDistance(const std::vector<ServerScore>& servers) {
  max_upstream_ = MaxRemoteDistancePlusLocalErrorOfSource(servers, eos_weight_);
  CalculateHopDistance();
}

void ScoreStore::CalculateHopDistance() {
  const float h = hop_cost_;
  const float m = max_upstream_;
  UpstreamQuality q;
  // The cases are tried in order of precedence: a steering primary source wins over any server, so
  // only the hop cost counts and m is ignored.
  if (primary_sources_ && primary_sources_() > 0) {
    q.rootDistance = h;
    q.capabilities = ToList(own_);
    if (q.capabilities.size() < kMaxCapabilities) q.capabilities.push_back({"utcsource", "direct"});
  } else if (hqosc_ && !have_active_) {
    // hqosc counts in hundredths: 250 with a hop cost of 10 and m at 0 gives 2.5 + 10 = 12.5.
    q.rootDistance = static_cast<float>(*hqosc_) / 100.0f + h + m;
    q.capabilities = ToList(own_);
  } else if (have_active_) {
    q.rootDistance = h + m;
    // Our own entries first, so a long upstream list never pushes them out.
    std::vector<Capability> first = ToList(own_);
    CapabilityMap rest = upstream_active_;
    for (const Capability& c : first) rest.erase(c.capabilityType);
    // The merged map starts from our own entries, so at() finds these types; the parameter is read
    // again because a server may have lowered our hqosc.
    for (Capability& c : first) c.parameters = upstream_active_.at(c.capabilityType);
    q.capabilities = ToList(rest, std::move(first));
  } else {
    q.rootDistance = h + m + kNoUpstream;
    q.capabilities = ToList(own_);
  }
  // Taken only to store the result, so the primary source callback above runs without `lock_`
  // held.
  std::lock_guard lk(lock_);
  ours_ = std::move(q);
}

UpstreamQuality ScoreStore::GetOurQualityToAdvertise() const {
  std::lock_guard lk(lock_);
  return ours_;
}

Result<Pair> ScoreStore::GetServerWithHighestRemoteRootDistance() const {
  if (!worst_) return Error{"No current servers available"};
  return *worst_;
}

void ScoreStore::UpdateReputationScoresToServers(
    std::map<p2p::PeerId, std::vector<servo::stats::TTestResult>> results) {
  std::lock_guard lk(lock_);
  // Replaces the whole map, so a server missing from the new results falls back to -1.
  reputations_ = std::move(results);
}

float ScoreStore::GetReputationScoreForServer(const p2p::PeerId& peer) const {
  std::lock_guard lk(lock_);
  auto it = reputations_.find(peer);
  return it == reputations_.end() ? -1.0f : ReputationScore(it->second);
}

}  // namespace quorvane::velmesh
