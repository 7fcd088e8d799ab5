// OSNMA trust material: the trust anchor (Merkle tree root and public key) and the trusted-time
// profile fetched from the trust proxy, their validation, the "is it newer" decisions and the
// file cache of the last injected anchor.
//
// Proxy requests run on the shared HTTP client with a time limit and end at once when the
// caller's stop signal fires. The clock of validity checks is injected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/gofmt.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::osnma {

inline constexpr const char* kTrustAnchorCachePath = "/etc/quorvane/osnma_trust_anchor.json";
inline constexpr std::chrono::seconds kDefaultHTTPTimeout{30};
inline constexpr const char* kTrustAnchorPath = "/api/v1/osnma/trust-anchors/latest";
inline constexpr const char* kTrustedTimePath = "/api/v1/osnma/trusted-time/latest";

struct TrustAnchorData {
  std::string ID;
  int64_t Version = 0;
  std::string MerkleRootData;  // hex, 32 bytes
  std::string PublicKeyData;   // hex, uncompressed key (65 or 133 bytes); may be empty
  std::string PublicKeyPoint;  // hex, compressed point (33 or 67 bytes); sent to the receiver
  std::optional<int64_t> PKID;
  std::optional<std::string> PKType;
  GoTime ValidFrom;
  GoTime ValidUntil;
  GoTime CreatedAt;
  GoTime UpdatedAt;
};

struct TrustedTimeData {
  std::string ID;
  int64_t Version = 0;
  int64_t AccuracySeconds = 0;
  GoTime ValidFrom;
  GoTime ValidUntil;
  GoTime CreatedAt;
  GoTime UpdatedAt;
};

// One JSON value decoded as Go's encoding/json would into the record: members matched
// case-insensitively, unknown members ignored, absent or null ones left at zero; a member of the
// wrong type is an error. Text after the first value is ignored.
Result<TrustAnchorData> DecodeTrustAnchor(std::string_view json);
Result<TrustedTimeData> DecodeTrustedTime(std::string_view json);
// The cache file's form: keys in record order, optional keys left out when empty or absent,
// two-space indent, no final newline, times at their received offset.
std::string EncodeTrustAnchor(const TrustAnchorData& anchor);

// Go's hex.DecodeString, with its error texts.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

struct TrustSettings {
  std::string proxy_url;
  std::chrono::milliseconds http_timeout = kDefaultHTTPTimeout;
  bool force_update = false;
  // PEM file of the anchors that verify an https proxy's certificate; empty: the system store.
  std::string ca_file;
};

class TrustMaterial {
 public:
  TrustMaterial(TrustSettings settings, Clock& clock, logging::Logger logger,
                std::string cache_path = kTrustAnchorCachePath);

  // The latest material from the proxy: nullopt when it answers 404; the HTTP client's error
  // unchanged when the request fails (time limit, stop, connection);
  // "unexpected status %d: %s" or "failed to decode response: %w" otherwise.
  Result<std::optional<TrustAnchorData>> FetchLatestTrustAnchor(const StopSignal& stop) const;
  Result<std::optional<TrustedTimeData>> FetchLatestTrustedTime(const StopSignal& stop) const;

  Status ValidateTrustAnchor(const TrustAnchorData& anchor) const;
  Status ValidateTrustedTime(const TrustedTimeData& profile) const;

  // Whether a fetched record should be injected: never for none (except a forced profile
  // update), always when forced or when nothing is current, else only for a higher version.
  bool ShouldUpdate(const TrustAnchorData* anchor) const;
  bool ShouldUpdateTrustedTime(const TrustedTimeData* profile) const;

  // Writes the cache file (replaced whole, mode 0644; its directory is not created).
  Status SaveTrustAnchor(const TrustAnchorData& anchor) const;
  // Reads the cache file; "cached trust anchor expired at %v" once past its end of validity.
  Result<TrustAnchorData> LoadCachedTrustAnchor() const;

  // The material last injected (set by the injection pass).
  void SetCurrentAnchor(std::optional<TrustAnchorData> anchor);
  void SetCurrentTrustedTime(std::optional<TrustedTimeData> profile);
  std::optional<TrustAnchorData> CurrentAnchor() const;
  std::optional<TrustedTimeData> CurrentTrustedTime() const;

  void SetSettings(TrustSettings settings);
  TrustSettings Settings() const;

 private:
  struct Fetched {
    long status = 0;
    std::string body;
  };
  Result<Fetched> Get(std::string_view path, const StopSignal& stop) const;
  GoTime Now() const { return GoTime::FromTimePoint(clock_.WallNow()); }

  Clock& clock_;
  logging::Logger logger_;
  const std::string cache_path_;

  mutable std::shared_mutex mu_;  // guards the three below
  TrustSettings settings_;
  std::optional<TrustAnchorData> current_anchor_;
  std::optional<TrustedTimeData> current_time_;
};

}  // namespace quorvane::osnma
