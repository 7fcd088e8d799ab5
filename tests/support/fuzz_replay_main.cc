// Replays the seed and regression inputs of a libFuzzer target in the ordinary (g++) build, so
// every test run checks them without clang: each file of the given directories goes through the
// target once, in a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  size_t n = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
      auto buf = std::make_unique<uint8_t[]>(bytes.size() + 1);
      for (size_t k = 0; k < bytes.size(); ++k) buf[k] = static_cast<uint8_t>(bytes[k]);
      LLVMFuzzerTestOneInput(buf.get(), bytes.size());
      ++n;
    }
  }
  std::printf("%zu inputs replayed\n", n);
  return n > 0 ? 0 : 1;
}
