// The framework's hosting interface: what the agent constructor receives and what it returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "zell/config_node.h"
#include "zell/event.h"

namespace quorvane::zell {

struct Paths {
  std::string home = ".";
  std::string config;  // default: home
  std::string data;    // default: home/data
  std::string logs;    // default: home/logs
};

// Identity of the running agent, shared with the agent-metadata processor.
struct AgentInfo {
  std::string name;          // "quorvane"
  std::string version;       // "2.4.8"
  std::string id;            // persistent, kept under the data path
  std::string ephemeral_id;  // new on every run
  std::string hostname;
};

// The framework's agent handle, handed to the agent constructor.
struct Zell {
  AgentInfo info;
  Paths paths;
  std::string config_file;  // the first configuration file the process was started with
  Pipeline* publisher = nullptr;
  const ConfigNode* root = nullptr;  // the whole merged configuration
};

// An agent hosted by the framework: Run blocks for the agent's life; Stop returns at once.
class Zeller {
 public:
  virtual ~Zeller() = default;
  virtual Status Run(Zell& z) = 0;
  virtual void Stop() = 0;
};

// The agent constructor: given the handle and the agent's own section (a null node when absent).
using Creator = std::function<Result<std::unique_ptr<Zeller>>(Zell& z, const ConfigNode& section)>;

}  // namespace quorvane::zell
