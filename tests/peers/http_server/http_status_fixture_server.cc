// Serves the fixture state on 127.0.0.1 until SIGINT or SIGTERM.
//   http_status_fixture_server [port]     (0 or none: any free port)
// Prints "port=N" once serving.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture.h"
#include "interactive/http_server/http_server.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the signal mask, so blocking has to come before Start. Otherwise a signal
  // could end the process by its default action and sigwait and Stop would never run.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  http_server::HttpServerOptions options;
  options.bind_port = 0;
  if (argc > 1) {
    char* end = nullptr;
    long port = std::strtol(argv[1], &end, 10);
    // Rejects an empty argument, trailing text such as "80x" and values out of range; an
    // overflowing number becomes LONG_MAX or LONG_MIN and fails the range test.
    if (end == argv[1] || *end != '\0' || port < 0 || port > 65535) {
      std::fprintf(stderr, "bad port %s\n", argv[1]);
      return 2;
    }
    options.bind_port = static_cast<std::uint16_t>(port);
  }
  options.cli_show_enable = true;

  http_server::StatusSnapshots snapshots;
  snapshots.SetHTTPTimeSourcesStatus(http_server::fixture::TimeSources());
  snapshots.SetHTTPUMT(http_server::fixture::Masters());
  http_server::fixture::LabGroup groups;
  registry::Registry commands;
  http_server::fixture::RegisterCommands(commands);

  http_server::HttpServer server(options, snapshots, groups, commands,
                                 logging::NewLogger("HTTPServer"));
  if (auto st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::printf("port=%d\n", server.port());
  // A piped stdout is buffered, and the process now blocks in sigwait: without the flush a reader
  // would never see the port.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
