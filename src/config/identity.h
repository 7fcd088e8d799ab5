// A peer's identity record, kept in the peer-identity JSON file (config/peer_identity.h) and
// carried by the observations and events of that peer. Apart from the configuration record
// because its free-form JSON members would pull the JSON library into every reader of the record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvane::config {

struct Identity {
  std::string id;                                 // "id"
  std::string data;                               // "data"
  std::vector<std::string> associations;          // "associations"
  nlohmann::json json_data;                       // "json_data"; null when absent
  std::vector<nlohmann::json> json_associations;  // "json_associations"
  bool operator==(const Identity&) const = default;
};

}  // namespace quorvane::config
