#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quorvane::test_support {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Files the code under test left read-only or half-written are removed all the same; an error
  // here must not turn a passing test into a crash during unwinding.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvane::test_support
