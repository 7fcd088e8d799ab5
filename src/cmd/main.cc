#include <signal.h>

#include "cmd/root.h"

int main(int argc, char** argv) {
  // Termination signals are taken by one thread of the root command; block them before anything
  // else can start a thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto root = quorvane::cmd::NewRootCmd();
  return root->Execute(argc, argv);
}
