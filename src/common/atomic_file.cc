#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/net/fd.h"

namespace quorvane {
namespace {

using net::Fd;

Error FileError(std::string_view op, const std::string& path, int err) {
  return MakeError("{} {}: {}", op, path, ErrnoText(err));
}

int FsyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // Some file systems cannot sync a directory; the rename is still atomic there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
  return 0;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ".<name>.tmp-<random>" next to the target: same file system, so the rename is atomic.
std::string TempNameFor(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto slash = path.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return fmt::format("{}.{}.tmp-{:016x}", path.substr(0, base), path.substr(base), rng());
}

// `name_taken` (optional) is set when the temporary name already existed.
Status WriteVia(const std::string& path, const std::string& temp_path, std::string_view data,
                mode_t mode, bool* name_taken) {
  // O_EXCL with O_NOFOLLOW: never write through a link or into a file someone else placed.
  Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    if (name_taken != nullptr) *name_taken = errno == EEXIST;
    return FileError("write", path, errno);
  }

  auto fail = [&](std::string_view step, int err) -> Status {
    ::unlink(temp_path.c_str());
    return MakeError("write {}: {}{}", path, step, ErrnoText(err));
  };
  // The umask must neither weaken nor widen the requested mode.
  if (::fchmod(fd.get(), mode) != 0) return fail("", errno);
  if (int err = WriteAll(fd.get(), data); err != 0) return fail("", err);
  if (::fsync(fd.get()) != 0) return fail("sync: ", errno);
  if (int err = fd.Close(); err != 0) return fail("", err);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return fail("rename: ", errno);
  if (int err = FsyncDir(DirOf(path)); err != 0) {
    return MakeError("write {}: sync directory: {}", path, ErrnoText(err));
  }
  return OkStatus();
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[128];
  // GNU strerror_r returns the text, which need not be in `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  // "No such file or directory" -> "no such file or directory"; acronyms ("RPC ...") stay.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

namespace internal {

Status WriteFileAtomicVia(const std::string& path, const std::string& temp_path,
                          std::string_view data, mode_t mode) {
  return WriteVia(path, temp_path, data, mode, nullptr);
}

}  // namespace internal

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Only a clash with an existing name is worth another try, with a fresh name.
  for (int attempt = 0;; ++attempt) {
    bool name_taken = false;
    Status st = WriteVia(path, TempNameFor(path), data, mode, &name_taken);
    if (st.ok() || !name_taken || attempt == 3) return st;
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace quorvane
