// The group-offset query the HTTP server asks of the offset store. It lives here, below both, so
// the servo can implement it without linking the server and the server can call it without
// linking the servo.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace quorvane::http_server {

// Active members of a source group and the spread of their filtered offsets. With no member the
// bounds keep the search's start values.
struct GroupMembers {
  int count = 0;
  std::int64_t min_offset = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_offset = std::numeric_limits<std::int64_t>::min();
};

class GroupOffsetQuery {
 public:
  virtual ~GroupOffsetQuery() = default;
  // Steering and monitor-only sources whose group equals `group` exactly (the empty name
  // included). Called from HTTP request threads.
  virtual GroupMembers GetActiveSourceGroupMembers(const std::string& group) const = 0;
};

// Answers every group as empty; stands in until an offset store is attached.
class EmptyGroupOffsetQuery : public GroupOffsetQuery {
 public:
  GroupMembers GetActiveSourceGroupMembers(const std::string&) const override { return {}; }
};

}  // namespace quorvane::http_server
