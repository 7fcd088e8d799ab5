/*
 * Claims queued commands from the backend, runs them in order and posts each answer a handler
 * hands back. A restart may end this process before it can answer, so the command's id is saved
 * first as a marker; the answer then comes from the next process, or from this one if it outlives
 * the restart command. An install streams the download through the staging sink, which writes and
 * hashes in one pass, swaps the executable once the digest matches, and then goes through the same
 * restart path. An empty optional therefore means that nothing is left to post here, not that the
 * command failed.
 */
#include "configsync/command_handlers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/gofmt.h"
#include "common/read_file.h"
#include "common/trim.h"

namespace quorvane::configsync {
namespace {

// Writes the high four bits of each byte first, in lower case: 0xA7 gives kHex[10] and kHex[7],
// "a7".
std::string Hex(const unsigned char* p, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Gives 64 hex characters, or an empty string when the digest call fails, so an empty result is
// never a real checksum.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  return Hex(md, n);
}

CommandAnswer Failed(std::string output) { return {"failed", std::move(output)}; }

// For an install whose swap succeeded but whose restart did not take effect: the command is
// reported as failed, yet the file on disk is already the new one.
std::string InstalledButText(std::string_view version, std::string_view why) {
  return fmt::format(
      "install_agent: binary {} installed but {} \u2014 the new version activates on the next "
      "service restart",
      version, why);
}

// A missing callback counts as a failure to save. That makes RestartForCommand refuse to restart
// when no marker could be kept.
Status SavePending(CommandEnv& env, std::string_view id) {
  if (!env.save_pending_command) return MakeError("no state file");
  return env.save_pending_command(id);
}

// Flushes the directory entry, since a rename is durable only once its directory is synced. This
// is best effort: the swap has already happened, so a failure here is ignored. "/usr/bin/agent"
// syncs "/usr/bin", "/agent" syncs "/", and a bare "agent" syncs ".".
void SyncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Ties the OpenSSL context to the sink's lifetime. Allocation can yield null, which Begin checks
// before use; freeing null does nothing.
struct StagedBinary::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

// The staged name shares the executable's directory, which keeps the final rename within one
// directory. It is built from executable_, so that member has to stay declared before staged_.
StagedBinary::StagedBinary(std::string executable,
                           std::function<int(const char*, const char*)> rename_file)
    : executable_(std::move(executable)),
      staged_(executable_ + ".new"),
      rename_file_(rename_file ? std::move(rename_file) : &::rename) {}

StagedBinary::~StagedBinary() { Discard(); }

// Can be called repeatedly, because each step resets its own guard. started_ is left alone, so a
// caller can still tell afterwards whether the body had begun.
void StagedBinary::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (created_) {
    ::unlink(staged_.c_str());
    created_ = false;
  }
}

Status StagedBinary::Begin(std::string_view checksum) {
  // One object serves one download. begun_ is never reset, even after a failure or Discard, so
  // another attempt needs a new StagedBinary.
  if (begun_) return MakeError("cannot stage new binary: already staging");
  begun_ = true;
  want_ = std::string(checksum);
  // A file left at the staged name (an earlier crash, or something planted there, a symlink
  // included) is removed rather than opened: unlink never follows a link, and the exclusive
  // create below fails instead of writing through anything that reappears in between.
  if (::unlink(staged_.c_str()) != 0 && errno != ENOENT) {
    return MakeError("cannot stage new binary: remove {}: {}", staged_, ErrnoText(errno));
  }
  fd_ = ::open(staged_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd_ < 0) {
    return MakeError("cannot stage new binary: open {}: {}", staged_, ErrnoText(errno));
  }
  // Set only after the exclusive create succeeded, so Discard never unlinks a file that this
  // object did not make.
  created_ = true;
  digest_ = std::make_unique<Digest>();
  if (digest_->ctx == nullptr || EVP_DigestInit_ex(digest_->ctx, EVP_sha256(), nullptr) != 1) {
    Discard();
    return MakeError("cannot stage new binary: SHA-256 unavailable");
  }
  started_ = true;
  return OkStatus();
}

Status StagedBinary::Write(std::string_view piece) {
  // The descriptor is open only between a successful Begin and Finish or Discard; while it is
  // open, digest_ is set too.
  if (fd_ < 0) return MakeError("write {}: file not open", staged_);
  if (int err = WriteAll(fd_, piece); err != 0) {
    return MakeError("write {}: {}", staged_, ErrnoText(err));
  }
  // Hashed only after the piece was written in full, so the digest covers the same bytes, in the
  // same order, as the staged file.
  if (EVP_DigestUpdate(digest_->ctx, piece.data(), piece.size()) != 1) {
    return MakeError("write {}: SHA-256 update failed", staged_);
  }
  return OkStatus();
}

Status StagedBinary::Finish() {
  if (fd_ < 0) return MakeError("cannot finish staging: nothing staged");
  // Flush, then the mode (the umask may have narrowed it at create), then close; the first
  // failure counts, and the file is closed in any case.
  std::string err;
  if (::fsync(fd_) != 0) {
    err = fmt::format("sync {}: {}", staged_, ErrnoText(errno));
  } else if (::fchmod(fd_, 0755) != 0) {
    err = fmt::format("chmod {}: {}", staged_, ErrnoText(errno));
  }
  const int fd = fd_;
  // Cleared before the close so that the Discard below cannot close the same descriptor number
  // twice. It also makes a second Finish fail at the entry check.
  fd_ = -1;
  if (::close(fd) != 0 && err.empty()) err = fmt::format("close {}: {}", staged_, ErrnoText(errno));
  if (!err.empty()) {
    Discard();
    return MakeError("cannot finish staging: {}", err);
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(digest_->ctx, md, &n) != 1) {
    Discard();
    return MakeError("cannot finish staging: SHA-256 failed");
  }
  const std::string got = Hex(md, n);
  // Hex yields lower case, but the comparison ignores case, so a digest announced in capitals
  // would match as well. Nothing has touched the current executable up to this point.
  if (!EqualFoldASCII(got, want_)) {
    Discard();
    return MakeError("checksum mismatch: got {}, want {} \u2014 refusing to install", got, want_);
  }

  const std::string old = executable_ + ".old";
  (void)::unlink(old.c_str());
  // A hard link keeps the current file reachable under the second name while the executable's own
  // path stays in place, so there is no moment without an executable. The earlier unlink is needed
  // because link fails when its target name exists.
  if (::link(executable_.c_str(), old.c_str()) != 0) {
    // errno is copied first because the close and unlink calls in Discard may overwrite it.
    const int e = errno;
    Discard();
    return MakeError("cannot back up current binary: link {} {}: {}", executable_, old,
                     ErrnoText(e));
  }
  // The rename replaces the directory entry in one step and does not write into the running file,
  // whose contents live on under the ".old" name. If it fails, the executable is unchanged, so the
  // backup link is dropped again.
  if (rename_file_(staged_.c_str(), executable_.c_str()) != 0) {
    const int e = errno;
    Discard();
    (void)::unlink(old.c_str());
    return MakeError("cannot activate new binary: rename {} {}: {}", staged_, executable_,
                     ErrnoText(e));
  }
  // Without this, the destructor would go on to unlink the staged name, which no longer belongs to
  // this object.
  created_ = false;  // it is the executable now
  SyncDirectoryOf(executable_);
  return OkStatus();
}

// Has to run before any swap: once the running file's entry has been replaced, Linux no longer
// reports a usable path through this link.
Result<std::string> ResolveExecutable() {
  char buf[PATH_MAX];
  if (::realpath("/proc/self/exe", buf) == nullptr) {
    return MakeError("realpath /proc/self/exe: {}", ErrnoText(errno));
  }
  return std::string(buf);
}

// env.client and env.logger must be set. The caller learns nothing of a failed post.
void ReportCommandAnswer(const CommandEnv& env, std::string_view id, std::string_view status,
                         std::string_view output) {
  Status st = env.client->ReportCommandResult(env.token, id, status, output);
  if (!st.ok()) {
    env.logger->Warn("Failed to report command {} result {}: {}", id, Quote(status), st.message());
  }
}

// Posts first and clears second: if the process dies in between, the marker survives for the next
// one. The marker is cleared even when the post failed.
void ConfirmCommandDone(CommandEnv& env, std::string_view id) {
  ReportCommandAnswer(env, id, "done", "");
  if (Status st = SavePending(env, ""); !st.ok()) {
    env.logger->Warn("Failed to persist state: {}", st.message());
  }
  env.logger->Info("Command {} confirmed done", id);
}

CommandAnswer RefuseUnknownCommand(const CommandEnv& env, const Command& cmd) {
  env.logger->Warn("Refusing unknown command type {} (id={})", Quote(cmd.command_type), cmd.id);
  return Failed(fmt::format("command type {} not allowed by this agent", Quote(cmd.command_type)));
}

// Always returns an answer, since no restart is involved. Only the read and the upload decide
// between "failed" and "done".
std::optional<CommandAnswer> ExecutePullConfigCommand(CommandEnv& env, const Command&) {
  Result<std::string> content = ReadFile(env.config_path);
  if (!content.ok()) {
    env.logger->Warn("pull_config: cannot read {}: {}", env.config_path, content.message());
    return Failed("pull_config: cannot read the config file: " + content.message());
  }
  // Whatever drift_policy says: the backend asked for this file, so the device's copy wins.
  Result<ConfigResponse> stored = env.client->ReportDrift(env.token, *content, "device");
  if (!stored.ok()) {
    std::string text = "pull_config: upload failed: " + stored.message();
    env.logger->Warn(text);
    return Failed(std::move(text));
  }
  // The next configuration poll must not report this same content as drift again.
  Status saved = env.save_reported_drift ? env.save_reported_drift(Sha256Hex(*content))
                                         : MakeError("no state file");
  // The backend already holds the file at this point, so a state that cannot be saved is logged
  // and the command still counts as done.
  if (!saved.ok()) env.logger->Warn("pull_config: failed to persist state: {}", saved.message());
  env.logger->Info("pull_config: uploaded current config, stored as version {}", stored->version);
  return CommandAnswer{"done", fmt::format("config uploaded as version {}", stored->version)};
}

std::optional<CommandAnswer> RestartForCommand(CommandEnv& env, const Command& cmd,
                                               std::string_view installed_version) {
  // The version doubles as the mode switch: non-empty selects the install wording and a stricter
  // reading of a surviving process.
  const bool install = !installed_version.empty();
  std::string line(TrimSpace(env.restart_command));
  if (line.empty()) line = kDefaultRestartCommand;

  // The marker has to be on disk before the command runs, because the restart may kill this
  // process at any moment after that.
  if (Status st = SavePending(env, cmd.id); !st.ok()) {
    env.logger->Error("Failed to persist command marker, refusing to restart: {}", st.message());
    // The marker never reached the disk; nothing is left to clear there.
    if (install) {
      return Failed(InstalledButText(
          installed_version, "the restart marker could not be persisted (" + st.message() + ")"));
    }
    return Failed("could not persist restart marker: " + st.message());
  }

  env.logger->Info("Executing restart command {}: {}", cmd.id, line);
  // A missing runner is turned into a failed outcome, so it takes the path that clears the marker
  // again.
  RestartOutcome out =
      env.run_restart ? env.run_restart(line)
                      : RestartOutcome{RestartOutcome::Kind::kFailed, "no restart command runner"};
  switch (out.kind) {
    case RestartOutcome::Kind::kStopped:
      return std::nullopt;  // the marker is saved; the next process answers
    case RestartOutcome::Kind::kSignaled:
      // The restart is taking this process down; the next one answers from the marker.
      env.logger->Info("Restart in progress (command terminated by signal), awaiting shutdown");
      return std::nullopt;
    case RestartOutcome::Kind::kFailed:
      // This process lives on and answers the failure itself. The marker is cleared so that a
      // later start does not report this command as done.
      env.logger->Error("Restart command failed: {}", out.error);
      (void)SavePending(env, "");
      if (install) {
        return Failed(
            InstalledButText(installed_version, "the restart failed (" + out.error + ")"));
      }
      return Failed(out.error);
    case RestartOutcome::Kind::kSucceeded:
      break;
  }

  // A restart that works ends this process soon; give it the time before concluding otherwise.
  const bool still_running =
      env.wait ? env.wait(kStillAliveConfirmDelay) : !(env.stop != nullptr && env.stop->stopped());
  if (!still_running) return std::nullopt;  // stopping: the marker stays for the next process
  // The same survival means different things. A plain restart is confirmed as done, but after an
  // install it shows that the old program is still running, so the answer is "failed" although the
  // new file stays in place.
  if (install) {
    env.logger->Warn("Process still running after restart command \u2014 old binary still active");
    (void)SavePending(env, "");
    return Failed(InstalledButText(installed_version,
                                   "the restart command returned while the old binary is still "
                                   "running"));
  }
  env.logger->Info("Still running after restart command, confirming done");
  ConfirmCommandDone(env, cmd.id);
  // ConfirmCommandDone has already posted the result; returning an answer here would make
  // PollCommands post it twice.
  return std::nullopt;  // answered
}

std::optional<CommandAnswer> ExecuteRestartCommand(CommandEnv& env, const Command& cmd) {
  return RestartForCommand(env, cmd, "");
}

std::optional<CommandAnswer> ExecuteInstallCommand(CommandEnv& env, const Command& cmd) {
  const std::string version(TrimSpace(cmd.payload));
  if (version.empty()) return Failed("install_agent: empty version payload");
  // The executable is only ever taken from a backend whose identity TLS has verified: over
  // plain http anyone on the path could hand this host a program and its checksum alike.
  const std::string& base = env.client->base_url();
  if (base.size() < 8 || !EqualFoldASCII(std::string_view(base).substr(0, 8), "https://")) {
    env.logger->Warn("install_agent: refusing self-update over plain HTTP");
    return Failed("install_agent: refusing self-update over plain HTTP");
  }
  if (env.executable.empty()) {
    return Failed("install_agent: cannot resolve executable path: " +
                  (env.executable_error.empty() ? std::string("unknown") : env.executable_error));
  }
  env.logger->Info("Installing agent version {} over {} (command {})", version, env.executable,
                   cmd.id);

  // Lives until the function returns, so every early exit removes the staged file through the
  // destructor. After a successful Finish the destructor has nothing left to do.
  StagedBinary staged(env.executable, env.rename_file);
  Result<std::string> checksum =
      env.client->DownloadAgentBinary(env.token, version, env.arch, staged);
  if (!checksum.ok()) {
    staged.Discard();
    // Separates a body cut off part-way from a download refused before it began. An HTTP 404, for
    // instance, never reaches Begin and keeps the client's own text.
    if (staged.started())
      return Failed("install_agent: download interrupted: " + checksum.message());
    return Failed("install_agent: " + checksum.message());
  }
  // A successful download only means that the whole body arrived; the digest check and the swap
  // happen here. On failure Finish has already removed the staged file.
  if (Status st = staged.Finish(); !st.ok()) return Failed("install_agent: " + st.message());

  env.logger->Info("Binary {} installed (previous kept as {}.old), restarting", version,
                   env.executable);
  return RestartForCommand(env, cmd, version);
}

// Types are matched exactly, including case, and anything else is refused with an answer, so the
// backend still gets a result for it.
std::optional<CommandAnswer> ExecuteCommand(CommandEnv& env, const Command& cmd) {
  if (cmd.command_type == kPullConfigCommand) return ExecutePullConfigCommand(env, cmd);
  if (cmd.command_type == kRestartAgentCommand) return ExecuteRestartCommand(env, cmd);
  if (cmd.command_type == kInstallAgentCommand) return ExecuteInstallCommand(env, cmd);
  return RefuseUnknownCommand(env, cmd);
}

void PollCommands(CommandEnv& env) {
  Result<std::vector<Command>> cmds = env.client->ClaimCommands(env.token);
  if (!cmds.ok()) {
    env.logger->Warn("Command poll failed: {}", cmds.message());
    return;
  }
  for (const Command& cmd : *cmds) {
    // Checked before each command, so a stop during one handler keeps the rest of the batch from
    // starting. Those remaining commands were claimed, but no result is posted for them here.
    if (env.stop != nullptr && env.stop->stopped()) return;
    std::optional<CommandAnswer> result = ExecuteCommand(env, cmd);
    if (result) ReportCommandAnswer(env, cmd.id, result->status, result->output);
  }
}

}  // namespace quorvane::configsync
