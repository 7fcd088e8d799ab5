// output.file: JSON lines in <path>/<filename>.ndjson, rotated by size into .ndjson.1 (newest) ...
// .ndjson.<number_of_files-1>. Also the rotated file the log back end writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "common/atomic_file.h"
#include "zell/logp.h"
#include "zell/outputs.h"

namespace quorvane::zell {
namespace {

// Memory bound for the buffer of one batch; beyond it lines go to the file early.
constexpr std::size_t kMaxBuffered = 4 * 1024 * 1024;

// Reads errno when called, so call it right after the failed system call, before anything else can
// change errno.
std::string Errno() { return std::strerror(errno); }

// The initial values here are also the defaults: ReadFileSettings passes each one to its typed
// read, and an absent key gives it back unchanged. The directory and file name get theirs in that
// function.
struct FileSettings {
  std::string dir;
  std::string filename;
  std::int64_t rotate_every_kb = 10240;
  std::int64_t number_of_files = 7;
  mode_t permissions = 0600;
  bool rotate_on_startup = true;
};

// Stops at the first bad key and returns its error. It touches no files, so checking, testing and
// opening the output can all share it.
Result<FileSettings> ReadFileSettings(const ConfigNode& section, const OutputContext& ctx) {
  Settings s(&section, "output.file");
  FileSettings f;
  std::string data = ctx.paths.data;
  // Without a data path the directory falls back to home plus "/data", or "./data" when home is
  // empty too. An explicitly empty "path" setting takes the same fallback.
  if (data.empty()) data = (ctx.paths.home.empty() ? std::string(".") : ctx.paths.home) + "/data";
  auto dir = s.String("path", data);
  if (!dir.ok()) return dir.error();
  f.dir = dir->empty() ? data : *dir;
  auto name = s.String("filename", "quorvane");
  if (!name.ok()) return name.error();
  // The name is joined to the directory as it stands, so a slash would move the file, and its
  // numbered siblings, into another directory.
  if (name->empty() || name->find('/') != std::string::npos) {
    return s.KeyError("filename", "must be a plain, non-empty file name");
  }
  f.filename = *name;
  auto kb = s.Int("rotate_every_kb", f.rotate_every_kb);
  if (!kb.ok()) return kb.error();
  if (*kb < 1) return s.KeyError("rotate_every_kb", "must be at least 1");
  f.rotate_every_kb = *kb;
  auto n = s.Int("number_of_files", f.number_of_files);
  if (!n.ok()) return n.error();
  // The lower bound matches what RotatingFile::Open demands; the upper one lets NewFileOutput
  // narrow the value to int without loss.
  if (*n < 2 || *n > 1024) return s.KeyError("number_of_files", "must be between 2 and 1024");
  f.number_of_files = *n;
  auto mode = s.FileMode("permissions", f.permissions);
  if (!mode.ok()) return mode.error();
  f.permissions = *mode;
  auto rotate = s.Bool("rotate_on_startup", f.rotate_on_startup);
  if (!rotate.ok()) return rotate.error();
  f.rotate_on_startup = *rotate;
  return f;
}

class FileOutput final : public Output {
 public:
  explicit FileOutput(std::unique_ptr<RotatingFile> file) : file_(std::move(file)) {}

  std::string_view Name() const override { return "file"; }

  // Each call ends with the file's buffer empty, by Flush or by Discard, so the change in
  // records_written() belongs to this batch alone. If 2 of 5 events reach the file before an
  // error, the result is 2 written and 3 failed.
  PublishResult Publish(std::span<const Event> batch, const StopSignal&) override {
    // The file counts the events that reached it whole; the rest of the batch failed.
    const std::uint64_t written_before = file_->records_written();
    Status st;
    for (const Event& e : batch) {
      line_.clear();
      AppendEventJSON(line_, e, StaticFieldsFor(e));
      line_ += '\n';
      st = file_->Append(line_);
      if (!st.ok()) break;
    }
    if (st.ok()) st = file_->Flush();
    // Nothing may stay buffered after an error: those events are reported as failed below, and a
    // later Flush would still write them.
    if (!st.ok()) file_->Discard();
    const auto written = static_cast<std::size_t>(file_->records_written() - written_before);
    if (!st.ok()) {
      Log(Level::kError, "file",
          fmt::format("Failed to write events: {} ({} of {} events not written)", st.message(),
                      batch.size() - written, batch.size()));
    }
    return {written, batch.size() - written};
  }

 private:
  std::unique_ptr<RotatingFile> file_;
  std::string line_;
};

}  // namespace

Status MakeDirs(const std::string& path) {
  if (path.empty()) return OkStatus();
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash. For "/a/b" the passes create "/a" and then
    // "/a/b", where find returns npos and substr takes the whole path.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST) {
      return MakeError("failed to create directory {}: {}", partial, Errno());
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so only this check proves that the path is a
  // directory.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return MakeError("failed to create directory {}: not a directory", path);
  }
  return OkStatus();
}

Status CheckFileOutputSettings(const ConfigNode& section, const OutputContext& ctx) {
  auto settings = ReadFileSettings(section, ctx);
  if (!settings.ok()) return settings.error();
  return OkStatus();
}

// ---- RotatingFile ----

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(const Options& options) {
  if (options.keep_files < 2) return MakeError("{}: at least 2 files must be kept", options.name);
  if (options.max_bytes == 0) return MakeError("{}: rotation size must not be 0", options.name);
  if (auto st = MakeDirs(options.dir); !st.ok()) return st.error();
  std::unique_ptr<RotatingFile> f(new RotatingFile(options));
  if (options.rotate_on_open) {
    struct stat st {};
    // An empty current file is kept, so repeated starts without output do not push older files
    // out. Rotate opens the new file itself, hence the early return.
    if (stat(f->current_path().c_str(), &st) == 0 && st.st_size > 0) {
      if (auto r = f->Rotate(); !r.ok()) return r.error();
      return f;
    }
  }
  if (auto st = f->OpenCurrent(); !st.ok()) return st.error();
  return f;
}

RotatingFile::~RotatingFile() {
  (void)Flush();
  if (fd_ >= 0) close(fd_);
}

std::string RotatingFile::current_path() const { return opt_.dir + "/" + opt_.name; }

Status RotatingFile::OpenCurrent() {
  std::string path = current_path();
  // O_APPEND puts each write at the end of the file, so after Flush cuts the file back the next
  // write needs no seek. O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  fd_ = open(path.c_str(), kFlags, opt_.mode);
  if (fd_ < 0 && errno == ENOENT) {
    // The directory was removed while we ran: make it again rather than stop writing.
    if (auto st = MakeDirs(opt_.dir); !st.ok()) return st;
    fd_ = open(path.c_str(), kFlags, opt_.mode);
  }
  if (fd_ < 0) return MakeError("failed to open {}: {}", path, Errno());
  // The umask may have narrowed the mode, and an existing file may have another one.
  struct stat st {};
  if (fchmod(fd_, opt_.mode) != 0 || fstat(fd_, &st) != 0) {
    Error e = MakeError("failed to set mode of {}: {}", path, Errno());
    close(fd_);
    fd_ = -1;
    return e;
  }
  // Bytes left by an earlier run count towards the rotation size. Buffered bytes are not included,
  // so a caller that still holds some must add them, as Flush does.
  size_ = static_cast<std::uint64_t>(st.st_size);
  return OkStatus();
}

// The buffer must be flushed before this, because OpenCurrent resets size_ to that of the new
// file. On failure fd_ stays -1 and a later Flush opens the file again.
Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  const std::string base = current_path();
  auto numbered = [&](int i) { return base + "." + std::to_string(i); };
  if (unlink(numbered(opt_.keep_files - 1).c_str()) != 0 && errno != ENOENT) {
    return MakeError("failed to remove {}: {}", numbered(opt_.keep_files - 1), Errno());
  }
  // Goes from the oldest down, since rename replaces its target. With keep_files 4, .3 is removed,
  // .2 becomes .3, .1 becomes .2, and the current file becomes .1. A missing number is just a gap.
  for (int i = opt_.keep_files - 2; i >= 1; --i) {
    if (rename(numbered(i).c_str(), numbered(i + 1).c_str()) != 0 && errno != ENOENT) {
      return MakeError("failed to rotate {}: {}", numbered(i), Errno());
    }
  }
  if (rename(base.c_str(), numbered(1).c_str()) != 0 && errno != ENOENT) {
    return MakeError("failed to rotate {}: {}", base, Errno());
  }
  return OpenCurrent();
}

Status RotatingFile::Append(std::string_view lines) {
  // A record that fills the file to exactly max_bytes still fits. The size_ > 0 test keeps an
  // oversized record from rotating an empty file.
  if (size_ > 0 && size_ + lines.size() > opt_.max_bytes) {
    Status st = Flush();
    if (st.ok()) st = Rotate();
    if (!st.ok()) {
      // This record never entered the buffer, so neither Flush nor Discard has counted it.
      ++records_lost_;
      return st;
    }
  }
  buffer_.append(lines);
  ends_.push_back(buffer_.size());
  // Must be raised before the Flush below, which derives the file's size as size_ minus the
  // buffered bytes.
  size_ += lines.size();
  if (buffer_.size() >= kMaxBuffered) return Flush();
  return OkStatus();
}

void RotatingFile::ClearBuffer() {
  // The min keeps the unsigned size from wrapping below zero.
  size_ -= std::min<std::uint64_t>(size_, buffer_.size());
  buffer_.clear();
  ends_.clear();
}

void RotatingFile::Discard() {
  records_lost_ += ends_.size();
  ClearBuffer();
}

Status RotatingFile::Flush() {
  if (buffer_.empty()) return OkStatus();
  // A file removed while open (by hand, or with its directory) takes writes into the void; one
  // fstat per flush notices and writes to a new file instead.
  struct stat fst {};
  if (fd_ >= 0 && fstat(fd_, &fst) == 0 && fst.st_nlink == 0) {
    close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    // Also after a failed rotation: try again so one bad moment does not end writing.
    const std::uint64_t buffered = buffer_.size();
    if (auto st = OpenCurrent(); !st.ok()) {
      // The old file's size no longer applies. With size_ set to the buffered bytes alone, Discard
      // brings it down to 0.
      size_ = buffered;
      Discard();
      return st;
    }
    size_ += buffered;  // OpenCurrent set the size of the file alone
    torn_ = false;
  }
  const std::uint64_t base = size_ - buffer_.size();  // file size before this write
  if (torn_) {
    // A cut-back failed earlier: end the torn record so that this one starts on its own line.
    if (WriteAll(fd_, "\n") != 0) {
      Error e = MakeError("failed to write {}: {}", current_path(), Errno());
      Discard();
      return e;
    }
    torn_ = false;
  }
  std::size_t done = 0;
  int err = 0;
  while (done < buffer_.size()) {
    ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno; treating it as EIO ends the loop instead of
      // spinning.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0) {
    records_written_ += ends_.size();
    buffer_.clear();
    ends_.clear();
    return OkStatus();
  }
  // Keep whole records only: a record cut by the short write goes back off the file.
  const auto whole =
      static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), done) - ends_.begin());
  // With ends_ {10, 30, 60} and done 45, two records are whole and whole_bytes is 30: the file is
  // cut to base + 30, with 2 counted as written and 1 as lost. With done exactly 30 there is
  // nothing to cut.
  const std::size_t whole_bytes = whole == 0 ? 0 : ends_[whole - 1];
  if (whole_bytes < done && ftruncate(fd_, static_cast<off_t>(base + whole_bytes)) != 0) {
    torn_ = true;
  }
  records_written_ += whole;
  records_lost_ += ends_.size() - whole;
  // After a failed cut the partial record is still in the file, so its bytes count too.
  size_ = base + (torn_ ? done : whole_bytes);
  buffer_.clear();
  ends_.clear();
  return MakeError("failed to write {}: {}", current_path(), std::strerror(err));
}

// ---- output.file ----

Result<std::unique_ptr<Output>> NewFileOutput(const ConfigNode& section, const OutputContext& ctx) {
  auto f = ReadFileSettings(section, ctx);
  if (!f.ok()) return f.error();
  RotatingFile::Options o;
  o.dir = f->dir;
  o.name = f->filename + ".ndjson";
  o.max_bytes = static_cast<std::uint64_t>(f->rotate_every_kb) * 1024;
  o.keep_files = static_cast<int>(f->number_of_files);
  o.mode = f->permissions;
  o.rotate_on_open = f->rotate_on_startup;
  auto file = RotatingFile::Open(o);
  if (!file.ok()) return file.error();
  return std::unique_ptr<Output>(new FileOutput(std::move(*file)));
}

// Creates the directory if needed, but neither opens nor rotates the output file. The verdict goes
// both to the report and into the returned status.
Status TestFileOutput(const ConfigNode& section, const OutputContext& ctx, std::ostream& out) {
  auto f = ReadFileSettings(section, ctx);
  if (!f.ok()) return f.error();
  out << "file: " << f->dir << "/" << f->filename << ".ndjson\n";
  out << "  directory writable... ";
  Status st = MakeDirs(f->dir);
  if (st.ok()) {
    std::string probe = f->dir + "/." + f->filename + ".probe.XXXXXX";
    // mkstemp replaces the XXXXXX in place, so probe then holds the real name that unlink needs.
    int fd = mkstemp(probe.data());
    if (fd < 0) {
      st = MakeError("cannot create a file in {}: {}", f->dir, Errno());
    } else {
      close(fd);
      unlink(probe.c_str());
    }
  }
  if (!st.ok()) {
    out << "ERROR " << st.message() << "\n";
    return st;
  }
  out << "OK\n";
  return OkStatus();
}

}  // namespace quorvane::zell
