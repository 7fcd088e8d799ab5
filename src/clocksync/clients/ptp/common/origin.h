// Where a client port comes from, for its events and operator views. The mesh supplies its own
// implementation; ordinary ports use CommonOrigin.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::ptp {

inline constexpr int64_t ORIGIN_NORMAL = 0;
inline constexpr int64_t ORIGIN_VELMESH = 1;
inline constexpr int64_t ORIGIN_TAAS = 2;
inline constexpr int64_t ORIGIN_SIMULATOR = 3;

// Origin names, indexed by origin type.
inline constexpr std::array<std::string_view, 4> OriginType = {"normal", "velmesh", "taas",
                                                               "simulator"};

class Origin {
 public:
  virtual ~Origin() = default;
  virtual std::string Description() const = 0;
  virtual std::string Identifier() const = 0;
  virtual std::string Iface() const = 0;
  virtual std::string Name() const = 0;
  virtual int64_t Type() const = 0;
  virtual int64_t Vlan() const = 0;
};

struct CommonOrigin : Origin {
  std::string OriginName{};
  int64_t OriginType = ORIGIN_NORMAL;
  std::string OriginDescription{};
  int64_t OriginVlan = 0;
  std::string OriginIface{};
  std::string OriginIdentifier{};

  std::string Description() const override { return OriginDescription; }
  std::string Identifier() const override { return OriginIdentifier; }
  std::string Iface() const override { return OriginIface; }
  std::string Name() const override { return OriginName; }
  int64_t Type() const override { return OriginType; }
  int64_t Vlan() const override { return OriginVlan; }

  void AddToIdentifier(std::string_view text) { OriginIdentifier.append(text); }
};

}  // namespace quorvane::ptp
