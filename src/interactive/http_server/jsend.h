// The JSend envelope of the HTTP status server: {"status", "data", "message"}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvane::http_server::jsend {

struct Envelope {
  std::string Status;           // "success", "fail" or "error"; always written
  nlohmann::ordered_json Data;  // left out when null
  std::string Message;          // left out when empty
};

// "fail" -> 400, "error" -> 500, anything else 200.
int HTTPStatusFor(std::string_view status);

// The answer Write sends: the envelope two-blank-indented plus "\n". Data JSON cannot express
// (NaN, infinities) turns the answer into an "error" envelope with status 500.
struct Encoded {
  int http_status;
  std::string body;
};
Encoded Encode(int http_status, const Envelope& envelope);

}  // namespace quorvane::http_server::jsend
