/*
 * Carries one command line to the running daemon over a local stream socket and turns the result
 * into an exit status. The exec callback checks its single argument and the timeout text, then
 * ExecDaemon dials, writes the whole request and only then reads until the peer closes. The socket
 * is non-blocking: a transfer is tried first and WaitFor polls when it would block, so an absolute
 * deadline holds across many partial transfers. Failures come back as Status values, which
 * RunAndExit turns into the exception that CLI11 callbacks use.
 */
#include "cmd/cli_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/duration.h"
#include "common/net/fd.h"

namespace quorvane::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using net::Fd;

// errno texts in the lower-case form of the dialer's messages ("connection refused").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // tolower is undefined for negative char values, hence the cast to unsigned char before the
  // call.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Waits for `events` on `fd` until `deadline`. Returns 0 when ready, ETIMEDOUT, or an errno.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The time left is worked out afresh on each pass, so a signal that interrupts poll does not
    // lengthen the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    // poll takes an int of milliseconds, so the wait is capped at 1 << 30, about 12 days; a longer
    // deadline takes several passes.
    pollfd p{fd, events, 0};
    // Round up so a sub-millisecond remainder does not spin.
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
    // Error and hang-up conditions also count as ready; the caller's next call on the socket
    // reports the actual failure.
    if (n > 0) return 0;
    if (n == 0) continue;
    if (errno != EINTR) return errno;
  }
}

// Stands in for the system's ETIMEDOUT text, so a deadline reads the same whether connecting,
// writing or reading ran out of time.
constexpr const char* kTimeoutText = "i/o timeout";

// The descriptor goes into `out` as soon as it exists, so a failed connect needs no cleanup here.
// The returned number is only borrowed and is valid while `out` holds it.
Result<int> Dial(const std::string& path, Clock::time_point deadline, Fd& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminator; a longer one would silently name another socket.
  if (path.size() >= sizeof(addr.sun_path)) {
    return MakeError("dial unix {}: socket path too long", path);
  }
  // The address was zero-filled, so the byte after the copied path is already the terminator.
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError("dial unix {}: socket: {}", path, ErrnoText(errno));
  out.Reset(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    return MakeError("dial unix {}: connect: {}", path, ErrnoText(errno));
  }
  // A listener with a full backlog: the connect completes (or fails) later.
  if (int err = WaitFor(fd, POLLOUT, deadline); err != 0) {
    return MakeError("dial unix {}: {}", path, err == ETIMEDOUT ? kTimeoutText : ErrnoText(err));
  }
  int soerr = 0;
  socklen_t len = sizeof(soerr);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return MakeError("dial unix {}: connect: {}", path, ErrnoText(soerr));
  return fd;
}

}  // namespace

Status ExecDaemon(const std::string& socket_path, std::chrono::nanoseconds timeout,
                  std::string_view line, std::ostream& out) {
  if (socket_path.empty()) {
    return MakeError("no socket path (are you on a platform that supports unix sockets?)");
  }
  Fd conn;  // closed on every path after the connect
  auto connect_deadline = Clock::now() + timeout;
  auto fd = Dial(socket_path, connect_deadline, conn);
  if (!fd.ok()) {
    return MakeError(
        "cannot connect to {}: {} (is uninteractive.cli.enabled: true and quorvane running?)",
        socket_path, fd.message());
  }
  // A fresh deadline starts once connected, so with a 5s timeout a slow connect followed by a slow
  // reply can take nearly 10s in total.
  const auto deadline = Clock::now() + timeout;

  std::string request(line);
  request.push_back('\n');
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a peer that has closed show up as an EPIPE error; without it SIGPIPE
    // could end the process before any message is printed.
    ssize_t n = ::send(*fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the request: if 10 of the 13 bytes of "show version\n" go out,
      // the next pass starts at offset 10.
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int err = WaitFor(*fd, POLLOUT, deadline); err != 0) {
        return MakeError("write command: {}", err == ETIMEDOUT ? kTimeoutText : ErrnoText(err));
      }
      continue;
    }
    return MakeError("write command: {}", ErrnoText(errno));
  }

  char buf[4096];
  while (true) {
    ssize_t n = ::recv(*fd, buf, sizeof(buf), 0);
    if (n > 0) {
      // Output is passed on chunk by chunk, so a later read error leaves the part already received
      // in `out`.
      out.write(buf, n);
      out.flush();
      continue;
    }
    // The peer's close is the only end mark of a reply. OK means the exchange completed, not that
    // the daemon accepted the command; a caller that cares must look at the text.
    if (n == 0) return OkStatus();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (int err = WaitFor(*fd, POLLIN, deadline); err != 0) {
        return MakeError("read response: {}", err == ETIMEDOUT ? kTimeoutText : ErrnoText(err));
      }
      continue;
    }
    return MakeError("read response: {}", ErrnoText(errno));
  }
}

void RunAndExit(const std::function<Status()>& action) {
  Status st = action();
  std::cout.flush();
  // Output is flushed first, so a reply already written appears before the error message.
  if (!st.ok()) throw CLI::RuntimeError(st.message(), 1);
  std::fflush(nullptr);
  std::exit(0);
}

void AddCLICommand(CLI::App& root) {
  struct Flags {
    std::vector<std::string> args;
    std::string socket;
    std::string timeout = "5s";
  };
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The callback's copy of the pointer keeps them alive until then.
  auto flags = std::make_shared<Flags>();

  auto* cli =
      root.add_subcommand("cli", "Interact with a running Quorvane CLI without an SSH session");
  cli->require_subcommand(1);
  auto* exec = cli->add_subcommand(
      "exec", "Execute a single Quorvane CLI command against the running daemon");
  exec->footer(
      "Sends one command, in the same syntax as the interactive SSH shell, to the running daemon\n"
      "over its local unix socket and writes the output to standard output. The daemon must have\n"
      "uninteractive.cli.enabled: true in quorvane.yml.\n\n"
      "Examples:\n"
      "  quorvane cli exec \"show version\"\n"
      "  quorvane cli exec \"show all-commands\"");
  exec->add_option("command", flags->args, "The command line (quote it when it has blanks)");
  exec->add_option("--socket", flags->socket, "Path to the quorvane uninteractive CLI unix socket");
  exec->add_option("--timeout", flags->timeout, "Read/write timeout for the CLI call")
      ->default_str("5s");
  exec->callback([flags, cli, &root] {
    RunAndExit([&]() -> Status {
      // A word that names one of the root's subcommands ("version", "run") is parsed as that
      // subcommand, not as an argument; take it back, or a shorter command would be sent. Its own
      // callback never runs: this one ends the process.
      std::vector<std::string> words = flags->args;
      for (const CLI::App* sub : root.get_subcommands()) {
        if (sub != cli) words.push_back(sub->get_name());
      }
      // An unquoted `cli exec show version` gives "show" as the argument and "version" as a root
      // subcommand: two words, so it is refused instead of sending only "show".
      if (words.size() != 1) return MakeError("accepts {} arg(s), received {}", 1, words.size());
      auto timeout = ParseDuration(flags->timeout);
      if (!timeout.ok()) {
        return MakeError("invalid argument \"{}\" for \"--timeout\" flag: {}", flags->timeout,
                         timeout.message());
      }
      return ExecDaemon(flags->socket, *timeout, words.front(), std::cout);
    });
  });
}

}  // namespace quorvane::cmd
