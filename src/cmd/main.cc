#include <signal.h>

#include "cmd/root.h"
#include "common/http/client.h"

int main(int argc, char** argv) {
  // Termination signals are taken by one thread of the root command; block them before anything
  // else can start a thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // libcurl's global state is set up once, before any thread can make a request.
  quorvane::http::GlobalInit();

  auto root = quorvane::cmd::NewRootCmd();
  return root->Execute(argc, argv);
}
