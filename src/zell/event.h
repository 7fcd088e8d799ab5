// Events and the publishing client interface of the framework layer.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvane::zell {

// One published event: a UTC time stamp and a nested field tree (objects keep keys sorted).
struct Event {
  std::chrono::system_clock::time_point timestamp;
  nlohmann::json fields = nlohmann::json::object();
  // Set by the pipeline when the metadata processors copied the metadata into `fields`; outputs
  // then merge no static fields into this event. Producers leave it false.
  bool metadata_merged = false;
};

enum class PublishMode {
  kDefault,     // wait for room in the pipeline
  kDropIfFull,  // drop the event rather than block the caller
};

struct ClientConfig {
  PublishMode mode = PublishMode::kDefault;
};

// A connection of one producer to the pipeline. Publish never blocks in kDropIfFull mode; after
// Close it is a no-op. Close is idempotent.
class Client {
 public:
  virtual ~Client() = default;
  virtual void Publish(Event event) = 0;
  virtual void Close() = 0;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual Result<std::shared_ptr<Client>> Connect(const ClientConfig& config) = 0;
};

}  // namespace quorvane::zell
