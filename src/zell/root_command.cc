#include "zell/root_command.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "zell/agent_info.h"
#include "zell/fields_asset.h"
#include "zell/logp.h"
#include "zell/outputs.h"
#include "zell/pipeline.h"
#include "zell/scalar.h"
#include "zell/settings_check.h"
#include "zell/yaml.h"

namespace quorvane::zell {
namespace {

namespace fs = std::filesystem;

std::string JoinIfRelative(const std::string& base, const std::string& path) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(base) / path).lexically_normal().string();
}

// SIGINT, SIGTERM and SIGHUP are taken by one thread through a signalfd; every other thread
// inherits the blocked mask, so no handler ever runs on an arbitrary thread. A hang-up (the
// session or terminal that started the agent going away) stops it like SIGTERM, so the queued
// events are written instead of the process dying at once.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Closes the descriptor once, on every path out of RunAgent.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The signal thread's body: sleeps in poll until a termination signal arrives or `done_fd`
// becomes readable (the agent ended by itself), so it never wakes without work. The first signal
// stops the agent; later ones change nothing.
void WatchTerminationSignals(int signal_fd, int done_fd, Zeller* zeller) {
  bool stopped = false;
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;  // cannot happen; never spin
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (stopped) continue;
      stopped = true;
      zeller->Stop();
    }
  }
}

}  // namespace

RootCommand::RootCommand(AgentSettings settings)
    : settings_(std::move(settings)),
      app_(settings_.name + " runs the " + settings_.name + " agent") {
  app_.name(settings_.name);
  app_.set_help_all_flag("--help-all", "Expand all help");
  app_.fallthrough();
  app_.add_option("-c,--c", flags_.config_files, "Configuration file, relative to path.config")
      ->take_all()
      ->allow_extra_args(false);
  app_.add_option("-E", flags_.overrides, "Configuration overwrite (key=value)")
      ->allow_extra_args(false);
  app_.add_option("-d", flags_.debug_selectors, "Enable certain debug selectors")
      ->delimiter(',')
      ->allow_extra_args(false);
  app_.add_flag("-e", flags_.log_to_stderr, "Log to stderr and disable syslog/file output");
  app_.add_option("--path.home", flags_.paths.home, "Home path");
  app_.add_option("--path.config", flags_.paths.config, "Configuration path");
  app_.add_option("--path.data", flags_.paths.data, "Data path");
  app_.add_option("--path.logs", flags_.paths.logs, "Logs path");

  auto* run = app_.add_subcommand("run", "Run " + settings_.name);
  run->callback([this] { action_ = [this] { return RunAgent(); }; });
  auto* version = app_.add_subcommand("version", "Show current version info");
  version->callback([this] { action_ = [this] { return Version(); }; });

  auto* test = app_.add_subcommand("test", "Test config");
  test->require_subcommand(1);
  test->add_subcommand("config", "Test configuration settings")->callback([this] {
    action_ = [this] { return TestConfig(); };
  });
  test->add_subcommand("output", "Test " + settings_.name + " can connect to the output")
      ->callback([this] { action_ = [this] { return TestOutput(); }; });

  auto* exp = app_.add_subcommand("export", "Export current config or index template");
  exp->require_subcommand(1);
  exp->add_subcommand("config", "Export current config to stdout")->callback([this] {
    action_ = [this] { return ExportConfig(); };
  });
  exp->add_subcommand("template", "Export field definitions to stdout")->callback([this] {
    action_ = [this] { return ExportTemplate(); };
  });
}

void RootCommand::ResolvePaths() {
  Paths& p = flags_.paths;
  if (p.home.empty()) p.home = ".";
  if (p.config.empty()) p.config = p.home;
  if (p.data.empty()) p.data = (fs::path(p.home) / "data").string();
  if (p.logs.empty()) p.logs = (fs::path(p.home) / "logs").string();
}

std::vector<std::string> RootCommand::ResolvedConfigFiles() const {
  std::vector<std::string> files = flags_.config_files;
  if (files.empty()) files.push_back(settings_.name + ".yml");
  for (auto& f : files) f = JoinIfRelative(flags_.paths.config, f);
  return files;
}

std::string RootCommand::DefaultConfigFilePath() const {
  if (flags_.config_files.empty()) return "";
  const std::string& first = flags_.config_files.front();
  if (fs::path(first).is_absolute()) return first;
  if (!flags_.paths.config.empty()) return JoinIfRelative(flags_.paths.config, first);
  return JoinIfRelative(flags_.paths.home, first);
}

Result<ConfigNode> RootCommand::Load(bool check_outputs) {
  LoadOptions opts;
  opts.files = ResolvedConfigFiles();
  opts.overrides = flags_.overrides;
  opts.check_outputs = check_outputs;
  return LoadConfig(opts);
}

int RootCommand::Execute(int argc, char** argv) {
  // Block the termination signals before any thread exists; RunAgent reads them from a signalfd.
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app_.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app_.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  ResolvePaths();
  if (!action_) action_ = [this] { return RunAgent(); };
  return action_();
}

int RootCommand::RunAgent() {
  auto root = Load();
  if (!root.ok()) {
    std::cerr << "Exiting: " << root.message() << "\n";
    return 1;
  }

  auto log_config = LogConfigFromNode(Lookup(*root, "logging"), flags_.paths);
  if (!log_config.ok()) {
    std::cerr << "Exiting: " << log_config.message() << "\n";
    return 1;
  }
  if (flags_.log_to_stderr) {
    log_config->to_stderr = true;
    log_config->to_files = false;
  }
  for (const auto& s : flags_.debug_selectors) log_config->selectors.push_back(s);
  if (auto st = ConfigureLogging(*log_config); !st.ok()) {
    std::cerr << "Exiting: " << st.message() << "\n";
    return 1;
  }

  if (auto st = RegisterQuorvaneFields(); !st.ok()) {
    std::cerr << "Exiting: " << st.message() << "\n";
    return 1;
  }

  auto info = LoadAgentInfo(settings_.name, settings_.version, flags_.paths.data);
  if (!info.ok()) {
    std::cerr << "Exiting: " << info.message() << "\n";
    return 1;
  }

  // The agent unpacks its section before any output opens, so a bad configuration starts nothing.
  Zell z;
  z.info = *info;
  z.paths = flags_.paths;
  z.config_file = DefaultConfigFilePath();
  if (z.config_file.empty()) z.config_file = ResolvedConfigFiles().front();
  z.root = &*root;

  static const ConfigNode kNull;
  const ConfigNode* section = root->Find(settings_.name);
  auto agent = settings_.creator(z, section ? *section : kNull);
  if (!agent.ok()) {
    Log(Level::kError, "", agent.message());
    std::cerr << "Exiting: " << agent.message() << "\n";
    FlushLogs();
    return 1;
  }

  PipelineOptions popts;
  popts.paths = flags_.paths;
  auto pipeline = NewPipeline(*root, *info, std::move(popts));
  if (!pipeline.ok()) {
    std::cerr << "Exiting: " << pipeline.message() << "\n";
    return 1;
  }
  z.publisher = pipeline->get();

  // Without both descriptors the agent could not be stopped by a signal: refuse to start.
  const sigset_t signals_set = TerminationSignals();
  OwnedFd signal_fd(::signalfd(-1, &signals_set, SFD_CLOEXEC | SFD_NONBLOCK));
  OwnedFd done_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signal_fd.get() < 0 || done_fd.get() < 0) {
    const std::string text =
        fmt::format("failed to watch termination signals: {}", std::strerror(errno));
    Log(Level::kError, "", text);
    std::cerr << "Exiting: " << text << "\n";
    (*pipeline)->Close();
    FlushLogs();
    return 1;
  }
  Zeller* zeller = agent->get();
  std::jthread signals([sfd = signal_fd.get(), dfd = done_fd.get(), zeller] {
    WatchTerminationSignals(sfd, dfd, zeller);
  });

  Status status = zeller->Run(z);
  const std::uint64_t one = 1;
  // The counter cannot overflow with one write; the thread then reads the descriptor readable.
  (void)!::write(done_fd.get(), &one, sizeof one);
  signals.join();
  (*pipeline)->Close();
  if (!status.ok()) {
    Log(Level::kError, "", status.message());
    std::cerr << "Exiting: " << status.message() << "\n";
  }
  FlushLogs();
  return status.ok() ? 0 : 1;
}

int RootCommand::Version() {
  fmt::print("{} version {} ({}), {}\n", settings_.name, settings_.version, "amd64", "linux");
  return 0;
}

int RootCommand::TestConfig() {
  // The output rule is one check among the others below, so a file without an output still gets
  // every other problem named.
  auto root = Load(/*check_outputs=*/false);
  if (!root.ok()) {
    std::cerr << root.message() << "\n";
    return 1;
  }
  // Everything `run` reads before it starts the agent, without opening or starting anything.
  OutputContext ctx;
  ctx.paths = flags_.paths;
  ctx.info.name = settings_.name;
  ctx.info.version = settings_.version;
  SectionCheck found = CheckSettings(*root, ctx, settings_.name, settings_.check_section);
  for (const auto& w : found.warnings) std::cerr << "Warning: " << w << "\n";
  for (const auto& e : found.errors) std::cerr << "Error: " << e << "\n";
  if (!found.errors.empty()) {
    std::cerr << fmt::format("Config not OK: {} error(s); `{} run` would not start\n",
                             found.errors.size(), settings_.name);
    return 1;
  }
  fmt::print("Config OK\n");
  return 0;
}

int RootCommand::TestOutput() {
  auto root = Load();
  if (!root.ok()) {
    std::cerr << root.message() << "\n";
    return 1;
  }
  OutputContext ctx;
  ctx.paths = flags_.paths;
  ctx.info.name = settings_.name;
  ctx.info.version = settings_.version;
  auto st = zell::TestOutput(*root, ctx, std::cout);
  if (!st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  return 0;
}

int RootCommand::ExportConfig() {
  auto root = Load();
  if (!root.ok()) {
    std::cerr << root.message() << "\n";
    return 1;
  }
  auto is_secret = [this](std::string_view path) {
    return settings_.is_secret && settings_.is_secret(path);
  };
  std::cout << ToYaml(*root, is_secret);
  return 0;
}

int RootCommand::ExportTemplate() {
  auto fields = InflateAsset(AssetFieldsYml());
  if (!fields.ok()) {
    std::cerr << fields.message() << "\n";
    return 1;
  }
  std::cout << *fields;
  return 0;
}

}  // namespace quorvane::zell
