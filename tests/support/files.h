// Small file helpers for tests.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::test_support {

// The whole content of a file; empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& p);

}  // namespace quorvane::test_support
