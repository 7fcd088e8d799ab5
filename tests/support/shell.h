// Shell commands for tests that drive real peer programs (ssh, curl, ip, jq).
#pragma once

#include <string>

namespace quorvane::test_support {

struct ShellRun {
  int status = -1;  // exit status; -1 when the shell could not run or was killed by a signal
  std::string out;  // standard output (standard error goes to the test's own)
};

// Runs `cmd` with /bin/sh and waits for it. Only for command lines made of test constants: the
// text is not quoted.
ShellRun Sh(const std::string& cmd);

// Whether `program` is on the PATH.
bool Have(const std::string& program);

}  // namespace quorvane::test_support
