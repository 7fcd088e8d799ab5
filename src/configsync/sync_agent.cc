/*
 * Turns the config_sync settings into a checked AgentConfig and runs the agent made from it, from
 * enrolment to shutdown. Run first calls Prepare, which loads the saved state, registers when
 * credentials are missing and confirms what the last process left pending. It then starts
 * CommandLoop on a second thread and polls for configurations on its own. Each loop does one round
 * at once, then follows its own Ticker, and both end through done_. Work on state_ is done under
 * work_mu_, while requests read token_, which is fixed before the second thread starts.
 */
#include "configsync/sync_agent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "build_info.h"
#include "common/atomic_file.h"
#include "common/duration.h"
#include "common/gofmt.h"
#include "common/ticker.h"
#include "common/trim.h"
#include "configsync/config_text.h"

namespace quorvane::configsync {
namespace {

// The result paces a loop, so a period that is not above zero is refused here as firmly as text
// that does not parse.
std::chrono::nanoseconds PeriodOr(const std::string& text, std::chrono::nanoseconds fallback) {
  auto d = ParseDuration(text);
  if (!d.ok() || d->count() <= 0) return fallback;
  return *d;
}

// "/etc/zell/zell.yml" gives "/etc/zell", "/zell.yml" gives "/", and a bare "zell.yml" gives ".",
// so the result can always be handed to JoinPath.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The check on the last character keeps "/" plus "backups" at "/backups" instead of "//backups".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The buffer starts zeroed and its last byte is withheld from gethostname, because POSIX does not
// promise a terminator when a long name is cut.
Result<std::string> SystemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return MakeError("{}", ErrnoText(errno));
  return std::string(buf);
}

}  // namespace

AgentConfig AgentConfigFrom(const config::Config& cfg, const std::string& startup_config_file,
                            const logging::Logger& caller) {
  const config::ConfigSyncSection& cs = cfg.config_sync;
  AgentConfig ac;
  ac.enabled = cs.enabled;
  ac.backend_url = cs.backend_url;
  ac.api_key = cs.api_key;
  ac.poll_interval = PeriodOr(cs.poll_interval, kDefaultPollInterval);
  ac.command_poll_interval = PeriodOr(cs.command_poll_interval, kDefaultCommandPollInterval);
  ac.config_path = cs.config_path;
  if (ac.config_path.empty()) {
    ac.config_path = startup_config_file;
    caller.Info(
        "config_sync.config_path not set, using the config file this zell was started with: {}",
        ac.config_path);
  }
  ac.backup_dir = cs.backup_dir;
  ac.backup_retention = cs.backup_retention;
  ac.state_path = cs.state_path;
  ac.restart_command = cs.restart_command;
  ac.drift_policy = cs.drift_policy;
  // The raw_ fields keep what the host itself set, before New fills empty paths with defaults. A
  // retention of 10 equals the default and leaves raw_backup_retention unset, whereas 0 is
  // recorded even though New will work with 10. command_poll_interval_set is true for any
  // non-empty text, including text that PeriodOr turned down.
  ac.raw_state_path = cs.state_path;
  ac.raw_backup_dir = cs.backup_dir;
  if (cs.backup_retention != kDefaultBackupRetention) ac.raw_backup_retention = cs.backup_retention;
  ac.command_poll_interval_set = !cs.command_poll_interval.empty();
  return ac;
}

// Works on a copy of the settings, so the defaults filled in here end up in the agent's cfg_ and
// the caller's struct keeps its own values.
Result<std::unique_ptr<SyncAgent>> SyncAgent::New(const AgentConfig& in, AgentDeps deps) {
  if (!in.enabled) return MakeError("config sync is disabled");
  if (in.config_path.empty()) return MakeError("config path is required");
  if (in.api_key.empty()) return MakeError("API key (subscription key) is required");
  AgentConfig cfg = in;
  // Backups and state default to places beside the managed file: for "/etc/zell/zell.yml" they are
  // "/etc/zell/backups" and "/etc/zell/.configsync-state.json".
  if (cfg.backup_dir.empty()) cfg.backup_dir = JoinPath(DirOf(cfg.config_path), "backups");
  if (cfg.state_path.empty()) {
    cfg.state_path = JoinPath(DirOf(cfg.config_path), ".configsync-state.json");
  }
  if (cfg.backup_retention <= 0) cfg.backup_retention = kDefaultBackupRetention;
  if (cfg.poll_interval.count() <= 0) cfg.poll_interval = kDefaultPollInterval;
  if (cfg.command_poll_interval.count() <= 0) {
    cfg.command_poll_interval = kDefaultCommandPollInterval;
  }

  // The clients stop with the agent's own signal, so the agent is made first.
  auto agent = std::unique_ptr<SyncAgent>(new SyncAgent(cfg, std::move(deps), nullptr));
  // deps has been moved into the agent by now, so the client settings must be read back from
  // agent->deps_. The stop pointer refers to a member of the heap-allocated agent and stays valid
  // when the unique_ptr is returned.
  ClientSettings cs = agent->deps_.client;
  cs.agent_version = agent->deps_.agent_version;
  cs.stop = &agent->done_;
  auto client = HTTPClient::New(cfg.backend_url, cs, &agent->logger_);
  if (!client.ok()) return client.error();
  agent->client_ = std::move(*client);
  auto command_client = HTTPClient::New(cfg.backend_url, cs, nullptr);  // warned once above
  if (!command_client.ok()) return command_client.error();
  agent->command_client_ = std::move(*command_client);

  // A reference into cfg_, so the "device" default is stored in the agent itself and not in a
  // local copy.
  std::string& policy = agent->cfg_.drift_policy;
  if (policy.empty()) policy = "device";
  if (policy != "device" && policy != "ui") {
    return MakeError("invalid drift_policy {}: must be \"device\" or \"ui\"", Quote(policy));
  }
  return agent;
}

// clock_ is taken from deps_, not from the parameter, which has been moved from by then. This
// relies on deps_ being declared before clock_ in the class, since members are initialised in
// declaration order.
SyncAgent::SyncAgent(const AgentConfig& cfg, AgentDeps deps, std::unique_ptr<HTTPClient> client)
    : cfg_(cfg),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : SystemClock()),
      client_(std::move(client)),
      logger_(logging::NewLogger("ConfigSync")),
      poll_interval_(cfg.poll_interval) {
  // An unset is_compute_module function marks the whole probe as not supplied, and the host's own
  // probe replaces it.
  if (!deps_.probe.is_compute_module) deps_.probe = hardware::SystemHostProbe();
  if (!deps_.hostname) deps_.hostname = SystemHostname;
}

// thread_ is joined first because Run, on that thread, joins command_thread_ itself. Joining
// command_thread_ here while Run is still at it would have two threads join the same object.
SyncAgent::~SyncAgent() {
  done_.Stop();
  if (thread_.joinable()) thread_.join();
  if (command_thread_.joinable()) command_thread_.join();
}

void SyncAgent::Start(const logging::Logger& caller) {
  // The lambda holds its own copy of the logger, so the caller's object may go away while the
  // thread runs.
  thread_ = std::jthread([this, caller] {
    if (Status s = Run(); !s.ok()) caller.Error("Config sync agent error: {}", s.message());
  });
}

void SyncAgent::Stop() {
  // The first caller does the work. A later call returns at once and does not wait for the thread
  // to end.
  if (stopped_.exchange(true)) return;
  done_.Stop();
  logger_.Info("Config sync agent stopped");
  // A thread cannot join itself, so a Stop that comes from the agent's own thread leaves the join
  // to the destructor.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The namespace must be spelled out, because inside the class the name SaveState finds this member
// and hides the free function.
Status SyncAgent::SaveState() { return configsync::SaveState(state_, cfg_.state_path); }

// A failed write is only a warning: the agent carries on with the state in memory, and the next
// successful save writes that state whole.
void SyncAgent::Persist(std::string_view failure_prefix) {
  if (Status s = SaveState(); !s.ok()) logger_.Warn("{}{}", failure_prefix, s.message());
}

// Returns false when the wait was cut short by done_, which callers such as EnsureRegistered take
// as the order to give up.
bool SyncAgent::Wait(std::chrono::nanoseconds d) {
  return clock_.WaitUntil(Clock::After(clock_.Now(), d), done_);
}

RestartResult SyncAgent::RunRestart(std::string_view command) {
  return RunRestartCommand(command, done_, deps_.restart);
}

Status SyncAgent::Prepare() {
  logger_.Info("Config sync agent starting");
  Result<State> loaded = LoadState(cfg_.state_path);
  if (loaded.ok()) {
    state_ = std::move(*loaded);
  } else {
    // A damaged state file does not end the agent. The empty state has no host_id or token, so
    // EnsureRegistered enrols the host anew and overwrites the file.
    logger_.Warn("Config sync state unreadable, re-registering: {}", loaded.message());
    state_ = State{};
  }
  if (Status s = EnsureRegistered(); !s.ok()) return s;
  // The token is copied out because requests are made outside work_mu_, where state_ must not be
  // read. Setting it before CommandLoop starts lets both threads read it without a lock.
  token_ = state_.agent_token;

  std::lock_guard work(work_mu_);
  // Zero and the empty string mean nothing is pending, as they are also what DecodeState gives for
  // missing keys.
  if (state_.pending_version > 0) ConfirmApplied(state_.pending_version);
  if (!state_.pending_command_id.empty()) ConfirmCommandDone(state_.pending_command_id);
  return OkStatus();
}

Status SyncAgent::Run() {
  if (Status s = Prepare(); !s.ok()) return s;
  // Must come after Prepare, which writes token_ and state_ and uses command_client_ to confirm a
  // pending command.
  command_thread_ = std::jthread([this] { CommandLoop(); });
  PollOnce();
  SendInventory();

  // Built after registration, so that a poll interval sent by the backend is already in
  // poll_interval_.
  Ticker poll(clock_, poll_interval_);
  while (!done_.stopped()) {
    if (!clock_.WaitUntil(poll.next(), done_)) break;
    if (poll.TakeIfDue(clock_.Now())) {
      PollOnce();
      SendInventory();
    }
  }
  // The loop above ends when done_ is stopped, and CommandLoop watches the same signal, so this
  // join does not wait for another period.
  command_thread_.join();
  return OkStatus();
}

void SyncAgent::CommandLoop() {
  PollCommands();
  SendTelemetry();
  Ticker commands(clock_, cfg_.command_poll_interval);
  while (!done_.stopped()) {
    if (!clock_.WaitUntil(commands.next(), done_)) break;
    if (commands.TakeIfDue(clock_.Now())) {
      PollCommands();
      SendTelemetry();
      // Lets a requested report leave on the command tick instead of waiting for the slower
      // configuration poll. A report forced through force_inventory_ alone does not trigger this
      // and goes out with the next SendInventory that has a body.
      if (inventory_changed_.load()) SendInventoryOn(*command_client_);
    }
  }
}

Status SyncAgent::EnsureRegistered() {
  // Both values are needed: a state with just one of them counts as unregistered.
  if (!state_.agent_token.empty() && !state_.host_id.empty()) {
    logger_.Info("Config sync agent already registered (host_id={})", state_.host_id);
    return OkStatus();
  }
  Result<std::string> host = deps_.hostname();
  if (!host.ok()) return MakeError("failed to get hostname: {}", host.message());

  RegistrationRequest req;
  Result<std::string> current = ReadConfigFile(cfg_.config_path);
  if (current.ok()) {
    req.initial_config = *current;
  } else {
    // The baseline is optional, so an unreadable file leaves initial_config unset and enrolment
    // goes on.
    logger_.Warn("Could not read current config for baseline: {}", current.message());
  }
  req.subscription_key = std::string(TrimSpace(cfg_.api_key));
  req.hostname = *host;
  req.agent_version = deps_.agent_version;
  req.os_info = fmt::format("{}/{}", build::kOS, build::kArch);

  std::chrono::nanoseconds delay = kFirstRegistrationDelay;
  while (true) {
    Result<RegistrationResponse> reply = client_->Register(req);
    if (reply.ok()) {
      state_.host_id = reply->host_id;
      state_.agent_token = reply->agent_token;
      // Credentials must reach the disk before the agent goes on, or the next start would find
      // none and register the host a second time.
      if (Status s = SaveState(); !s.ok()) {
        return MakeError("failed to persist credentials: {}", s.message());
      }
      if (!reply->poll_interval.empty()) {
        if (auto d = ParseDuration(reply->poll_interval); d.ok() && d->count() > 0) {
          poll_interval_ = *d;
        }
      }
      logger_.Info("Config sync agent registered (host_id={})", state_.host_id);
      return OkStatus();
    }
    logger_.Warn("Registration failed, retrying in {}: {}", FormatDuration(delay), reply.message());
    if (!Wait(delay)) return MakeError("agent stopped before registration completed");
    // Doubles up to the poll interval: with 60 s the waits are 5, 10, 20, 40, 60, 60 and so on. A
    // poll interval under 5 s leaves the wait at 5 s.
    if (delay < poll_interval_) delay = std::min(delay * 2, poll_interval_);
  }
}

void SyncAgent::SendTelemetry() {
  if (telemetry_unsupported_ || !deps_.telemetry) return;
  const Clock::Mono now = clock_.Now();
  // The limit is 30 s less 1 s of slack, so a command tick that comes 29.5 s after the last report
  // still sends, and one after 28 s does not.
  if (last_telemetry_sent_ &&
      now - *last_telemetry_sent_ < kTelemetryMinInterval - kTelemetryThrottleSlack) {
    return;
  }
  std::optional<std::string> body = deps_.telemetry();
  if (!body) return;
  // Set before the request, so a failed report uses up its slot too. A collector with nothing to
  // send has returned earlier and leaves the time alone.
  last_telemetry_sent_ = now;
  Status s = command_client_->ReportTelemetry(token_, std::move(*body));
  if (s.ok()) return;
  // The HTTP status is known only from the error text, so this depends on the client's
  // "status=NNN" wording. Either code turns telemetry off until the process restarts.
  if (s.message().find("status=404") != std::string::npos ||
      s.message().find("status=501") != std::string::npos) {
    telemetry_unsupported_ = true;
    logger_.Debug("Backend does not support /agent/telemetry, disabling for this run: {}",
                  s.message());
  } else {
    logger_.Debug("Telemetry report failed, will retry next cycle: {}", s.message());
  }
}

void SyncAgent::SendInventoryOn(HTTPClient& client) {
  std::lock_guard lk(inventory_mu_);
  if (inventory_unsupported_ || !deps_.inventory) return;
  // The request flag is folded into force_inventory_, which stays set if the collector has no body
  // yet, so the request survives until a report can be built.
  if (inventory_changed_.exchange(false)) force_inventory_.store(true);
  const bool forced = force_inventory_.load();
  const Clock::Mono now = clock_.Now();
  // Unforced reports obey two limits: 6 hours since the last success and 150 s since the last
  // attempt. The second matters after a failure, when the first may not hold anything back.
  if (!forced) {
    if (last_inventory_sent_ && now - *last_inventory_sent_ < kInventoryMinInterval) return;
    if (last_inventory_attempt_ && now - *last_inventory_attempt_ < kInventoryRetryInterval) {
      return;
    }
  }
  std::optional<std::string> body = deps_.inventory();
  if (!body) return;
  last_inventory_attempt_ = now;
  // Cleared before the request, so that a ForceInventory arriving while it is in flight is kept
  // for the next call.
  force_inventory_.store(false);
  Status s = client.ReportInventory(token_, std::move(*body));
  if (s.ok()) {
    last_inventory_sent_ = clock_.Now();
    return;
  }
  if (s.message().find("status=404") != std::string::npos ||
      s.message().find("status=501") != std::string::npos) {
    inventory_unsupported_ = true;
    logger_.Debug("Backend does not support /agent/inventory, disabling for this run: {}",
                  s.message());
    return;
  }
  // Forgetting the last success lets the retry come after 150 s. With a success one hour old, a
  // failed forced report would otherwise wait five more hours.
  if (forced) last_inventory_sent_.reset();
  logger_.Debug("Inventory report failed, will retry next poll cycle (backoff floor {}): {}",
                FormatDuration(kInventoryRetryInterval), s.message());
}

void SyncAgent::PollCommands() {
  Result<std::vector<Command>> cmds = command_client_->ClaimCommands(token_);
  if (!cmds.ok()) {
    logger_.Warn("Command poll failed: {}", cmds.message());
    return;
  }
  for (const Command& c : *cmds) {
    if (done_.stopped()) return;
    // Taken anew for each command, so the configuration thread can get at the state between two of
    // them. The claim above was made without it.
    std::lock_guard work(work_mu_);
    auto it = deps_.commands.find(c.command_type);
    // An empty std::function would throw when called, so a type registered without a handler is
    // refused like an unknown one, and the backend still gets an answer.
    if (it == deps_.commands.end() || !it->second) {
      logger_.Warn("Refusing unknown command type {} (id={})", Quote(c.command_type), c.id);
      ReportCommandResult(
          c.id, "failed",
          fmt::format("command type {} not allowed by this agent", Quote(c.command_type)));
      continue;
    }
    std::optional<CommandResult> result = it->second(c, *this);
    // No answer: a restart is under way, and the commands after it stay unanswered with it.
    if (!result) return;
    ReportCommandResult(c.id, result->status, result->output);
  }
}

void SyncAgent::ReportCommandResult(const std::string& id, std::string_view status,
                                    std::string_view output) {
  if (Status s = command_client_->ReportCommandResult(token_, id, status, output); !s.ok()) {
    logger_.Warn("Failed to report command {} result {}: {}", id, Quote(status), s.message());
  }
}

void SyncAgent::ConfirmCommandDone(const std::string& id) {
  // The argument may be state_.pending_command_id itself, as in Prepare. Without this copy the
  // clear below would empty the id before it is logged.
  const std::string confirmed = id;
  ReportCommandResult(confirmed, "done", "");
  state_.pending_command_id.clear();
  Persist("Failed to persist state: ");
  logger_.Info("Command {} confirmed done", confirmed);
}

}  // namespace quorvane::configsync
