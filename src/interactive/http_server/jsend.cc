/*
 * Turns an Envelope into indented JSON text paired with an HTTP status, replacing an envelope that
 * cannot be encoded with an error one.
 */
#include "interactive/http_server/jsend.h"

#include "common/json_writer.h"

namespace quorvane::http_server::jsend {
namespace {

nlohmann::ordered_json ToValue(const Envelope& e) {
  nlohmann::ordered_json v;
  v["status"] = e.Status;
  // Tests for null only, so an empty object or array is still written as "data".
  if (!e.Data.is_null()) v["data"] = e.Data;
  if (!e.Message.empty()) v["message"] = e.Message;
  return v;
}

const JsonStyle kStyle{.indent = "  ", .prefix = ""};

}  // namespace

int HTTPStatusFor(std::string_view status) {
  if (status == "fail") return 400;
  if (status == "error") return 500;
  return 200;
}

Encoded Encode(int http_status, const Envelope& envelope) {
  auto text = ToJSON(ToValue(envelope), kStyle);
  if (!text.ok()) {
    Envelope failed{.Status = "error",
                    .Data = nullptr,
                    .Message = "unable to encode response: " + text.message()};
    auto fallback = ToJSON(ToValue(failed), kStyle);
    // The fallback holds only texts, which always encode.
    return Encoded{500, (fallback.ok() ? *fallback : std::string("{}")) + "\n"};
  }
  return Encoded{http_status, *text + "\n"};
}

}  // namespace quorvane::http_server::jsend
