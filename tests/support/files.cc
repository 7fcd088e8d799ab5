/*
 * Copies a file's bytes into a string in binary mode, without any newline translation.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace quorvane::test_support {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvane::test_support
