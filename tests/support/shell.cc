/*
 * Runs a command line through popen, collects its output until end of file, then reaps the child
 * for its exit status.
 */
#include "support/shell.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace quorvane::test_support {

ShellRun Sh(const std::string& cmd) {
  ShellRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  // pclose gives a wait status: on Linux `exit 3` arrives as 768 and decodes to 3.
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool Have(const std::string& program) {
  return Sh("command -v " + program + " >/dev/null 2>&1").status == 0;
}

}  // namespace quorvane::test_support
