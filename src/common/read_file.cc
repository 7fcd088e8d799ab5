#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvane {

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer before fstat can
  // tell what it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return MakeError("\"{}\" not found", path);
    return MakeError("\"{}\": {}", path, std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return MakeError("\"{}\": {}", path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return MakeError("\"{}\" is a directory", path);
  if (!S_ISREG(st.st_mode)) return MakeError("\"{}\" is not a regular file", path);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    return MakeError("\"{}\" is larger than {} bytes", path, max_bytes);
  }
  // A regular file never blocks; clear the flag anyway so a short read means end of file.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // The file may grow between fstat and read: read at most one byte past the cap to notice.
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (true) {
    if (have == out.size()) {
      if (out.size() > max_bytes) return MakeError("\"{}\" is larger than {} bytes", path, max_bytes);
      out.resize(std::min(max_bytes + 1, out.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError("\"{}\": {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return MakeError("\"{}\" is larger than {} bytes", path, max_bytes);
  out.resize(have);
  return out;
}

}  // namespace quorvane
