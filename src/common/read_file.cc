#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/net/fd.h"

namespace quorvane {
namespace {

enum class Failure { kNone, kOpen, kDirectory, kNotRegular, kTooLarge, kRead };

struct Outcome {
  std::string data;
  Failure failure = Failure::kNone;
  int err = 0;
};

Outcome ReadCapped(const std::string& path, std::size_t max_bytes) {
  Outcome o;
  auto fail = [&o](Failure f, int err = 0) {
    o.failure = f;
    o.err = err;
    o.data.clear();
    return std::move(o);
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer before fstat can
  // tell what it is.
  const net::Fd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const int fd = owned.get();
  if (fd < 0) return fail(Failure::kOpen, errno);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Failure::kRead, errno);
  if (S_ISDIR(st.st_mode)) return fail(Failure::kDirectory, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(Failure::kNotRegular);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return fail(Failure::kTooLarge);

  // The file may grow between fstat and read: read at most one byte past the cap to notice.
  o.data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (true) {
    if (have == o.data.size()) {
      if (have > max_bytes) return fail(Failure::kTooLarge);
      o.data.resize(std::min(max_bytes + 1, have * 2 + 4096));
    }
    ssize_t n = ::read(fd, o.data.data() + have, o.data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Failure::kRead, errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return fail(Failure::kTooLarge);
  o.data.resize(have);
  return o;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  Outcome o = ReadCapped(path, max_bytes);
  switch (o.failure) {
    case Failure::kNone:
      return std::move(o.data);
    case Failure::kOpen:
      if (o.err == ENOENT) return MakeError("\"{}\" not found", path);
      return MakeError("\"{}\": {}", path, ErrnoText(o.err));
    case Failure::kDirectory:
      return MakeError("\"{}\" is a directory", path);
    case Failure::kNotRegular:
      return MakeError("\"{}\" is not a regular file", path);
    case Failure::kTooLarge:
      return MakeError("\"{}\" is larger than {} bytes", path, max_bytes);
    case Failure::kRead:
      break;
  }
  return MakeError("\"{}\": {}", path, ErrnoText(o.err));
}

Result<std::string> ReadFile(const std::string& path) {
  Outcome o = ReadCapped(path, kMaxNamedFileBytes);
  switch (o.failure) {
    case Failure::kNone:
      return std::move(o.data);
    case Failure::kOpen:
      return MakeError("open {}: {}", path, ErrnoText(o.err));
    case Failure::kNotRegular:
      return MakeError("read {}: not a regular file", path);
    case Failure::kTooLarge:
      return MakeError("read {}: file is larger than {} bytes", path, kMaxNamedFileBytes);
    case Failure::kDirectory:
    case Failure::kRead:
      break;
  }
  return MakeError("read {}: {}", path, ErrnoText(o.err));
}

}  // namespace quorvane
