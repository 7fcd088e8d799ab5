// PTP profile codes and the per-profile domain ranges the store assigns from. The rules
// themselves are members of the store (they read and update its domain map); they live in
// profiles.cc.
#pragma once

#include <cstdint>

namespace quorvane::sources {

enum Profile : int {
  G_8265_1 = 0,
  G_8275_1 = 1,
  G_8275_2 = 2,
  IEC_IEEE_61850_9_3 = 3,
  IEEE_C37_238 = 4,
};

// The domains a telecom profile may use, inclusive.
struct DomainRange {
  int first = 0;
  int last = 0;
};
inline constexpr DomainRange kG8265_1Domains{4, 23};
inline constexpr DomainRange kG8275_1Domains{24, 43};
inline constexpr DomainRange kG8275_2Domains{44, 63};

// The next domain to try for each telecom profile. Kept as int so that a search that runs off
// the end of a range cannot wrap around to domain 0.
struct AutoDomains {
  int g_8265_1 = kG8265_1Domains.first;
  int g_8275_1 = kG8275_1Domains.first;
  int g_8275_2 = kG8275_2Domains.first;
};

}  // namespace quorvane::sources
