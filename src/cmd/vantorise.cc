/*
 * Turns typed options and prompt answers into one receiver command, sends it to the running agent
 * and judges the reply by its text. The enable path fills gaps by asking, validates, builds the
 * line and exchanges it, with at most one more exchange when the agent wants a card number. The
 * exchange is passed in as a function, so the flow itself depends on no socket or terminal. The
 * status path has nothing to decide and streams the reply straight to standard output.
 */
#include "cmd/vantorise.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include "cmd/cli_exec.h"
#include "common/gofmt.h"

namespace quorvane::cmd {
namespace {

// Blanks and "=" are excluded, so a value cannot add a second word or option to the command.
// TRM57971.00:NONE passes with 11 characters before the colon and exactly four after it.
const std::regex& AntennaPattern() {
  static const std::regex re("^[A-Za-z0-9._/+-]{1,16}(:[A-Za-z0-9]{4})?$");
  return re;
}

// Either case is accepted here because the command builder raises the letters to upper case.
const std::regex& SitePattern() {
  static const std::regex re("^[A-Za-z0-9]{4}$");
  return re;
}

// The front is cut first, so a line of blanks is already empty when the end is searched. base()
// turns the reverse position into the one just past the last character kept.
std::string Trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Prints "<prompt>: " and returns the trimmed answer line (empty at end of input).
std::string Ask(std::istream& in, std::ostream& out, const std::string& prompt) {
  out << prompt << ": " << std::flush;
  std::string line;
  std::getline(in, line);
  return Trim(line);
}

// Collects the reply instead of streaming it, because RunVantoriseEnable must inspect the text
// before deciding what to do. If the exchange fails, any partial reply is dropped and only the
// error is returned.
Result<std::string> ExecCollect(const std::string& socket, std::chrono::nanoseconds timeout,
                                const std::string& line) {
  std::ostringstream reply;
  Status st = ExecDaemon(socket, timeout, line, reply);
  if (!st.ok()) return st.error();
  return reply.str();
}

// A whole number of 1 or more, nothing else.
std::optional<int> ParseCard(const std::string& s) {
  // Nine digits give at most 999999999, which fits a 32-bit int, so the stoi below cannot throw.
  // Leading zeros are accepted: "007" becomes 7.
  if (s.empty() || s.size() > 9) return std::nullopt;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  int v = std::stoi(s);
  if (v < 1) return std::nullopt;
  return v;
}

}  // namespace

// An empty value passes because it means "not given", and the command then carries no antenna
// word.
Status ValidateAntenna(const std::string& antenna) {
  if (antenna.empty() || std::regex_match(antenna, AntennaPattern())) return OkStatus();
  return MakeError("antenna {}: use the IGS code, optionally with :<radome>, e.g. TRM57971.00:NONE",
                   Quote(antenna));
}

Status ValidateSite(const std::string& site) {
  if (site.empty() || std::regex_match(site, SitePattern())) return OkStatus();
  return MakeError("site {} must be 4 letters or digits", Quote(site));
}

// Card 2, antenna TRM57971.00:NONE and site abcd give "set openhalvecta gnss vantorise enable
// card=2 antenna=TRM57971.00:NONE site=ABCD". Nothing is checked here, so both texts must have
// passed validation first.
std::string BuildVantoriseEnableCommand(int card, const std::string& antenna,
                                        const std::string& site) {
  std::string line = "set openhalvecta gnss vantorise enable";
  if (card >= 1) line += " card=" + std::to_string(card);
  if (!antenna.empty()) line += " antenna=" + antenna;
  if (!site.empty()) {
    std::string upper = site;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    line += " site=" + upper;
  }
  return line;
}

Status RunVantoriseEnable(VantoriseEnableFlags flags, bool interactive, std::istream& in,
                          std::ostream& out, const ExchangeFn& exchange) {
  // Only values missing from the command line are asked for. `flags` is a copy, so the answers do
  // not reach the caller's struct.
  if (interactive) {
    if (flags.antenna.empty()) {
      flags.antenna = Ask(in, out,
                          "Antenna IGS code, e.g. TRM57971.00:NONE (Enter: keep the current one, "
                          "or UNKNOWN if none is set)");
    }
    if (flags.site.empty())
      flags.site = Ask(in, out, "4-character site code (Enter for the default)");
  }
  // Flags and typed answers go through the same checks, and a bad value stops the command before
  // anything is sent.
  if (auto st = ValidateAntenna(flags.antenna); !st.ok()) return st;
  if (auto st = ValidateSite(flags.site); !st.ok()) return st;

  auto reply = exchange(flags.socket, kVantoriseEnableTimeout,
                        BuildVantoriseEnableCommand(flags.card, flags.antenna, flags.site));
  if (!reply.ok()) return reply.error();

  // The agent asks for a card through this phrase in its reply, so the wording must match on both
  // sides. A card given with --card, or a run without prompts, skips the second exchange.
  if (interactive && flags.card == 0 && reply->find("pass one of:") != std::string::npos) {
    out << *reply;
    // An unusable answer leaves the first reply in place, and the prefix check below then decides
    // the result.
    if (auto card = ParseCard(Ask(in, out, "Card number"))) {
      reply = exchange(flags.socket, kVantoriseEnableTimeout,
                       BuildVantoriseEnableCommand(*card, flags.antenna, flags.site));
      if (!reply.ok()) return reply.error();
    }
  }
  out << *reply << std::flush;
  // A completed exchange is not enough for success: only this opening of the reply counts.
  // Anything else is printed for the user and still ends with a failure status.
  if (reply->starts_with("Vantorise enabled for ")) return OkStatus();
  return MakeError("Vantorise was not enabled");
}

void AddVantoriseCommand(CLI::App& root) {
  auto* group = root.add_subcommand("vantorise", "Turn on and check Vantorise precise positioning");
  group->footer(
      "Turn on and check Vantorise precise positioning on this device.\n\n"
      "Both commands talk to the running Quorvane over its local socket, so quorvane.yml needs\n"
      "uninteractive.cli.enabled: true.");
  group->require_subcommand(1);

  // The options write into this struct during parsing, long after this function returns; the
  // callback shares ownership so that it still exists.
  auto flags = std::make_shared<VantoriseEnableFlags>();
  auto* enable = group->add_subcommand(
      "enable", "Turn on Vantorise precise positioning for this device's receiver");
  enable->add_option("--antenna", flags->antenna,
                     "IGS antenna code and radome, e.g. TRM57971.00:NONE");
  enable->add_option("--site", flags->site,
                     "4-character site code (default: from the receiver id)");
  enable->add_option("--card", flags->card, "card_config list to use, when the device cannot tell");
  enable->add_flag("--yes", flags->yes, "do not ask; use the flags as given");
  enable->add_option("--socket", flags->socket,
                     "Path to the quorvane uninteractive CLI unix socket");
  enable->callback([flags] {
    RunAndExit([&] {
      // A terminal, not merely a character device: /dev/null must not make scripts prompt.
      bool interactive = !flags->yes && ::isatty(STDIN_FILENO) == 1;
      return RunVantoriseEnable(*flags, interactive, std::cin, std::cout, ExecCollect);
    });
  });

  auto status_socket = std::make_shared<std::string>();
  auto* status =
      group->add_subcommand("status", "Show whether Vantorise is working on this device");
  status->add_option("--socket", *status_socket,
                     "Path to the quorvane uninteractive CLI unix socket");
  status->callback([status_socket] {
    RunAndExit([&] {
      // The reply is not inspected, so exit status 0 says that the agent answered, not that
      // Vantorise is working.
      return ExecDaemon(*status_socket, kVantoriseStatusTimeout,
                        "show openhalvecta gnss vantorise status", std::cout);
    });
  });
}

}  // namespace quorvane::cmd
