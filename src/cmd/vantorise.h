// "vantorise enable" and "vantorise status": turn on and check the receiver's precise-positioning
// service through the running agent's local command socket.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "common/result.h"

namespace quorvane::cmd {

inline constexpr std::chrono::seconds kVantoriseEnableTimeout{75};
inline constexpr std::chrono::seconds kVantoriseStatusTimeout{20};

struct VantoriseEnableFlags {
  std::string antenna;
  std::string site;
  int card = 0;
  bool yes = false;
  std::string socket;
};

// One exchange with the agent: the reply text or an error (ExecDaemon in production).
using ExchangeFn = std::function<Result<std::string>(
    const std::string& socket, std::chrono::nanoseconds timeout, const std::string& line)>;

// Validation of typed values; they become words of the receiver command, so only the documented
// shapes pass.
Status ValidateAntenna(const std::string& antenna);
Status ValidateSite(const std::string& site);

// "set openhalvecta gnss vantorise enable[ card=N][ antenna=X][ site=UPPER]".
std::string BuildVantoriseEnableCommand(int card, const std::string& antenna,
                                        const std::string& site);

// The whole "vantorise enable" flow. `interactive` is true when prompts may be shown (no --yes
// and standard input is a terminal); answers are read line by line from `in`.
Status RunVantoriseEnable(VantoriseEnableFlags flags, bool interactive, std::istream& in,
                          std::ostream& out, const ExchangeFn& exchange);

// Adds the "vantorise" group to `root`.
void AddVantoriseCommand(CLI::App& root);

}  // namespace quorvane::cmd
