// Applying a delivered configuration: drift test, validation, backup, atomic replacement, the
// restart command and the confirmation.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/atomic_file.h"
#include "common/duration.h"
#include "common/gofmt.h"
#include "common/trim.h"
#include "configsync/config_text.h"
#include "configsync/sync_agent.h"

namespace quorvane::configsync {
namespace {

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives "/etc/q" for "/etc/q/a.yaml", "/" for "/a.yaml" and "." for a bare "a.yaml", so the result
// can always be used as a directory.
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A directory that already exists is not an error, so callers need no check of their own.
Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return MakeError("mkdir {}: {}", dir, ErrnoText(ec.value()));
  return OkStatus();
}

// The file's permission bits, or `fallback` when it cannot be examined.
mode_t FileModeOrDefault(const std::string& path, mode_t fallback) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fallback;
  return st.st_mode & 0777;
}

// What the file holds now; a file that cannot be read counts as empty.
std::string ReadOrEmpty(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  return data.ok() ? std::move(*data) : std::string();
}

Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  if (Status s = MakeDirs(DirName(path)); !s.ok()) return s;
  return WriteFileAtomic(path, data, mode);
}

// UTC in whole seconds, so the name does not depend on the device's time zone; the epoch gives
// 19700101T000000Z.
std::string BackupStamp(Clock::Wall t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

// Two lower-case digits per byte, high half first: the byte 0xAF gives "af", and the 32-byte
// digest 64 characters. PollOnce compares these strings directly with stored ones, so their form
// must not change.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Deletes all but the `keep` newest backups of `base` in `dir`. Only an unreadable directory is an
// error; a file that cannot be removed is passed over.
Status PruneBackups(const std::string& dir, const std::string& base, int keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return MakeError("open {}: {}", dir, ErrnoText(errno));
  struct Item {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Item> items;
  const std::string prefix = base + ".";
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The added 4 is the length of ".bak" and keeps prefix and suffix from sharing a dot: for base
    // "a", the name "a.bak" has 5 characters, fewer than 2 + 4, and is skipped.
    if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".bak")) {
      continue;
    }
    struct stat st;
    // A symbolic link is judged by its own time, not its target's. An entry that vanished since
    // readdir is skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    items.push_back({std::string(name), st.st_mtim});
  }
  const int dfd = ::dirfd(d);
  // Newest first; nanoseconds decide between files written within the same second.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  // With keep 2 and five items, indexes 2, 3 and 4 are removed. A negative keep counts as 0 and
  // would remove them all.
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < items.size(); ++i) {
    (void)::unlinkat(dfd, items[i].name.c_str(), 0);
  }
  ::closedir(d);
  return OkStatus();
}

// Returns the path of the new backup, or an empty string when there is no config file yet.
// PollOnce relies on that difference when it has to roll back. Other stat errors fall through to
// ReadFile, which decides.
Result<std::string> SyncAgent::BackupCurrentConfig() {
  struct stat st;
  if (::stat(cfg_.config_path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  Result<std::string> data = ReadFile(cfg_.config_path);
  if (!data.ok()) return data.error();
  if (Status s = MakeDirs(cfg_.backup_dir); !s.ok()) return s.error();
  const std::string path = fmt::format("{}/{}.{}.bak", cfg_.backup_dir, BaseName(cfg_.config_path),
                                       BackupStamp(clock_.WallNow()));
  // Readable by the owner alone whatever the mode of the original, since the copied text can hold
  // the API key.
  if (Status s = AtomicWrite(path, *data, 0600); !s.ok()) return s.error();
  // A retention of zero or less keeps all backups. The 64-bit setting is capped before the cast so
  // that a huge value cannot turn negative.
  if (cfg_.backup_retention > 0) {
    (void)PruneBackups(cfg_.backup_dir, BaseName(cfg_.config_path),
                       static_cast<int>(std::min<std::int64_t>(cfg_.backup_retention, INT32_MAX)));
  }
  return path;
}

Status SyncAgent::WriteConfig(const std::string& text, mode_t mode) {
  return AtomicWrite(cfg_.config_path, text, mode);
}

// Renders the config_sync block that describes this device, for use when a delivered configuration
// is merged. Text found in the host file wins over the running value.
std::string SyncAgent::OwnConfigSyncBlock(std::string_view current) const {
  // Texts as the host file writes them: a key given as ${VAR} stays a reference, so rendering the
  // block never puts a secret from the environment into the file (nor into a drift upload).
  const auto written = WrittenConfigSyncSettings(current);
  auto as_written = [&written](std::string_view key, const std::string& running) {
    auto it = written.find(key);
    return it != written.end() ? it->second : running;
  };
  BlockSettings b;
  b.backend_url = as_written("backend_url", cfg_.backend_url);
  b.api_key = as_written("api_key", cfg_.api_key);
  b.config_path = as_written("config_path", cfg_.config_path);
  // Taken from the interval in use, not from the file's text.
  b.poll_interval = FormatDuration(poll_interval_);
  b.drift_policy = as_written("drift_policy", cfg_.drift_policy);
  b.restart_command = as_written("restart_command", cfg_.restart_command);
  b.state_path = as_written("state_path", cfg_.raw_state_path);
  b.backup_dir = as_written("backup_dir", cfg_.raw_backup_dir);
  b.backup_retention = cfg_.raw_backup_retention;
  // Written only if it was set, so a default does not become an explicit setting in the file.
  if (cfg_.command_poll_interval_set) {
    b.command_poll_interval = FormatDuration(cfg_.command_poll_interval);
  }
  return RenderConfigSyncBlock(b);
}

// Best effort: a failed report is logged and not repeated here, and callers carry on as if it had
// arrived.
void SyncAgent::ReportStatus(std::int64_t version, std::string_view status,
                             std::string_view message) {
  if (Status s = client_->ReportStatus(token_, version, status, message); !s.ok()) {
    logger_.Warn("Failed to report status {} for version {}: {}", Quote(status), version,
                 s.message());
  }
}

// Makes `version` the new baseline. The checksum is taken from the file on disk, because the drift
// test in PollOnce hashes that same file; if it cannot be read, the former checksum stays.
void SyncAgent::ConfirmApplied(std::int64_t version) {
  ReportStatus(version, "applied", "");
  state_.last_applied_version = version;
  state_.pending_version = 0;
  if (Result<std::string> data = ReadFile(cfg_.config_path); data.ok()) {
    state_.last_applied_checksum = Sha256Hex(*data);
  }
  state_.last_reported_drift.clear();
  Persist("Failed to persist state: ");
  logger_.Info("Config version {} confirmed applied", version);
}

// One round of the sync loop: report drift, or else fetch, merge, check, back up, write and
// restart. work_mu_ is held except during the fetch and the confirmation delay. Every check comes
// before the first write, so a rejected version leaves the file as it was.
void SyncAgent::PollOnce() {
  std::unique_lock work(work_mu_);
  std::string current = ReadOrEmpty(cfg_.config_path);
  std::string current_sum = Sha256Hex(current);

  // An empty checksum means there is no baseline to drift from. The last condition keeps the same
  // edited text from being uploaded on each poll.
  if (!state_.last_applied_checksum.empty() && current_sum != state_.last_applied_checksum &&
      current_sum != state_.last_reported_drift) {
    logger_.Warn("Config file changed outside the sync loop — reporting drift (policy: {})",
                 cfg_.drift_policy);
    Result<ConfigResponse> stored = client_->ReportDrift(token_, current, cfg_.drift_policy);
    if (!stored.ok()) {
      logger_.Warn("Failed to report drift: {}", stored.message());
      // last_reported_drift is left alone, so the next poll tries the upload again.
      return;
    }
    state_.last_reported_drift = current_sum;
    Persist("Failed to persist state: ");
    logger_.Info("Drift stored on server as version {}", stored->version);
    // Nothing is fetched in this round. The next one finds the sum equal to last_reported_drift
    // and goes on to the fetch.
    return;
  }

  // The fetch may take as long as the backend makes it: commands go on meanwhile.
  work.unlock();
  Result<ConfigResponse> reply = client_->GetConfig(token_);
  if (!reply.ok()) {
    logger_.Warn("Config poll failed: {}", reply.message());
    return;
  }
  work.lock();
  // The file may have changed while the lock was released, so the text and sum read earlier can no
  // longer be used.
  current = ReadOrEmpty(cfg_.config_path);
  current_sum = Sha256Hex(current);
  const std::int64_t version = reply->version;
  // With version 7 applied, a delivered 7 or 6 is ignored and 8 goes on. A reply without a version
  // or with blank text means there is nothing to apply.
  if (version == 0 || TrimSpace(reply->config_yaml).empty() ||
      version <= state_.last_applied_version) {
    return;
  }

  const std::string fallback = OwnConfigSyncBlock(current);
  const std::string desired = PreserveConfigSyncBlock(reply->config_yaml, current, fallback);
  if (desired != reply->config_yaml) {
    logger_.Info("Kept this device's own config_sync block over the delivered one");
  }

  // The wanted text is already on disk, so neither a write nor a restart is needed. A version the
  // backend still lists as pending is confirmed to it; otherwise only the local baseline moves.
  if (Sha256Hex(desired) == current_sum) {
    if (reply->status == "pending") {
      ConfirmApplied(version);
      return;
    }
    state_.last_applied_version = version;
    state_.last_applied_checksum = current_sum;
    state_.last_reported_drift.clear();
    Persist("Failed to persist state: ");
    return;
  }

  // Leaves last_applied_version unchanged, so the same version is examined again on the next poll
  // if the backend still delivers it.
  auto reject = [&](std::string_view prefix, const std::string& why) {
    logger_.Error("Rejected config version {}: {}", version, why);
    ReportStatus(version, "failed", fmt::format("{}{}", prefix, why));
  };
  if (Status s = ValidateQuorvaneConfig(desired); !s.ok()) {
    return reject("invalid config: ", s.message());
  }
  // What the agent itself would make of the file at its next start.
  if (Status s = CheckWithLoader(desired, deps_.probe, deps_.getenv); !s.ok()) {
    return reject("invalid config: ", s.message());
  }
  OwnBlock own{cfg_.backend_url, cfg_.api_key, ""};
  // The comparison uses the host file's block, or the rendered fallback, as HostBlock picks it.
  if (auto host = HostBlock(current, fallback)) own.block_text = host->text;
  if (Status s = VerifyConfigSyncIntact(desired, own, deps_.getenv); !s.ok()) {
    return reject("config_sync integrity check failed: ", s.message());
  }

  Result<std::string> backup = BackupCurrentConfig();
  if (!backup.ok()) {
    logger_.Error("Backup failed: {}", backup.message());
    ReportStatus(version, "failed", fmt::format("backup failed: {}", backup.message()));
    return;
  }
  if (!backup->empty()) logger_.Info("Backup created: {}", *backup);

  // Read before the write, so that the replacement and a later rollback both carry the original
  // permission bits; 0600 applies when there is no file.
  const mode_t mode = FileModeOrDefault(cfg_.config_path, 0600);
  if (Status s = WriteConfig(desired, mode); !s.ok()) {
    logger_.Error("Config write failed: {}", s.message());
    ReportStatus(version, "failed", fmt::format("write failed: {}", s.message()));
    return;
  }

  // Saved before the restart command runs, because that command may end this process and the next
  // one needs to find the pending version. A failed save is logged and does not stop the restart.
  state_.pending_version = version;
  if (Status s = SaveState(); !s.ok()) {
    logger_.Error("Failed to persist pending state: {}", s.message());
  }

  const std::string_view command = TrimSpace(cfg_.restart_command);
  if (command.empty()) {
    logger_.Info("Applied config version {} (no restart command configured)", version);
    ConfirmApplied(version);
    force_inventory_.store(true);
    return;
  }

  logger_.Info("Config version {} written, restarting Quorvane: {}", version, cfg_.restart_command);
  RestartResult r = RunRestart(cfg_.restart_command);
  switch (r.kind) {
    case RestartResult::Kind::kStopped:
      // The agent is going away, perhaps because of this very command; the next process
      // confirms the pending version.
      return;
    case RestartResult::Kind::kSignaled:
      logger_.Info("Restart in progress (command terminated by signal), awaiting shutdown");
      return;
    case RestartResult::Kind::kFailed:
      logger_.Error("Restart command failed: {}", r.error);
      // Puts the former text back with its former mode. An empty path means no file existed
      // before, so there is nothing to restore.
      if (!backup->empty()) {
        if (Result<std::string> old = ReadFile(*backup); old.ok()) {
          (void)WriteConfig(*old, mode);
        }
      }
      // Nothing is left to confirm after the failure; last_applied_version was never advanced.
      state_.pending_version = 0;
      (void)SaveState();
      ReportStatus(version, "failed", fmt::format("restart failed: {}", r.error));
      return;
    case RestartResult::Kind::kSucceeded:
      break;
  }
  // Commands may run during the delay. If Wait is cut short, pending_version stays in the saved
  // state and nothing is confirmed.
  work.unlock();
  if (!Wait(deps_.confirm_delay)) return;
  work.lock();
  logger_.Info("Still running after restart command, confirming version {}", version);
  ConfirmApplied(version);
}

}  // namespace quorvane::configsync
