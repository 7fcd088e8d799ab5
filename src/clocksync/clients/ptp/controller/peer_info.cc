/*
 * Answers an operator's reads and edits of a peer's identity record with reply text, refusals
 * included. Edits end in PublishLocked, which swaps in the edited copy, tells the listener and
 * then saves, so concurrent edits reach all three in the same order. The reading methods format
 * from a snapshot taken through Get, without mu_.
 */
#include "clocksync/clients/ptp/controller/peer_info.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_writer.h"
#include "config/peer_identity.h"

namespace quorvane::ptp {
namespace {

const JsonStyle kTabbed{"\t", ""};

// The parser's message without nlohmann's internal tag ("[json.exception.parse_error.101] ").
std::string ParserMessage(const std::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

// The parser throws on bad input, including empty text or anything after the first value. As a
// Result, the failure lets callers refuse before they take mu_.
Result<nlohmann::json> ParseOne(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return MakeError("{}", ParserMessage(e));
  }
}

// A removed JSON association as the operator reads it: a text as its text, anything else as
// compact JSON.
std::string AsText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  auto out = ToJSON(v);
  return out.ok() ? *out : out.message();
}

}  // namespace

// Starts with an empty record, not a null pointer, so the getters can dereference Get() before
// NewIdentity has run.
PeerInfo::PeerInfo(config::PeerIdentities* store)
    : store_(store), current_(std::make_shared<const config::Identity>()) {}

void PeerInfo::NewIdentity(const std::string& peer_id) {
  config::Identity loaded;
  if (store_ == nullptr || !store_->LoadIdentity(peer_id, &loaded).ok()) {
    // Drops whatever a failed load may have left behind, so the fresh record carries the id alone.
    loaded = config::Identity{};
    loaded.id = peer_id;
  }
  std::lock_guard lk(mu_);
  PublishLocked(std::make_shared<const config::Identity>(std::move(loaded)));
}

void PeerInfo::SetListener(Listener listener) {
  std::lock_guard lk(mu_);
  listener_ = std::move(listener);
  // Called under mu_, so no change can fall between this record and the later ones. The listener
  // must not call a changing method: mu_ is not recursive.
  if (listener_) listener_(Get());
}

void PeerInfo::PublishLocked(Record next) {
  // Stored before the listener runs, so a listener that calls Get() already sees this record.
  current_.store(next, std::memory_order_release);
  if (listener_) listener_(next);
  // A failed file write is reported by the store; the change stays in memory and in the store.
  if (store_ != nullptr) store_->SaveIdentity(*next);
}

std::string PeerInfo::GetPeerInfoId() const { return Get()->id; }

std::string PeerInfo::GetPeerInfoData() const { return Get()->data; }

std::string PeerInfo::GetPeerInfoJSONData() const {
  auto out = ToJSON(Get()->json_data, kTabbed);
  if (!out.ok()) return fmt::format("error: {}\n", out.message());
  return *out + "\n";
}

std::string PeerInfo::GetPeerInfoAssociations() const {
  // One snapshot keeps size and entries consistent during concurrent edits. Entries "a" and "b"
  // print as 0:{a} and 1:{b}, one per line.
  const Record r = Get();
  std::string out;
  for (size_t i = 0; i < r->associations.size(); ++i) {
    out += fmt::format("{}:{{{}}}\n", i, r->associations[i]);
  }
  return out;
}

std::string PeerInfo::GetPeerInfoJSONAssociations() const {
  const Record r = Get();
  std::string out;
  for (size_t i = 0; i < r->json_associations.size(); ++i) {
    auto text = ToJSON(r->json_associations[i], kTabbed);
    out += fmt::format("{}:{}\n", i, text.ok() ? *text : text.message());
  }
  return out;
}

std::string PeerInfo::SetPeerInfoData(const std::string& text) {
  std::lock_guard lk(mu_);
  // Copied with mu_ already held: otherwise two edits could start from the same record and the
  // later would undo the earlier.
  auto next = std::make_shared<config::Identity>(*Get());
  next->data = text;
  PublishLocked(std::move(next));
  return "peer data set ok";
}

std::string PeerInfo::SetPeerInfoJSONData(const std::string& text) {
  auto parsed = ParseOne(text);
  if (!parsed.ok()) return "peer data not set: " + parsed.message();
  std::lock_guard lk(mu_);
  auto next = std::make_shared<config::Identity>(*Get());
  next->json_data = std::move(*parsed);
  PublishLocked(std::move(next));
  return "peer data set ok";
}

std::string PeerInfo::AddPeerInfoAssociation(const std::string& text) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<config::Identity>(*Get());
  // The size before the push is the new entry's position: with two entries present, the reply says
  // 2.
  const size_t index = next->associations.size();
  next->associations.push_back(text);
  PublishLocked(std::move(next));
  return fmt::format("added {}:{{{}}}", index, text);
}

std::string PeerInfo::AddPeerInfoJSONAssociation(const std::string& text) {
  auto parsed = ParseOne(text);
  if (!parsed.ok()) return fmt::format("did not add: {}\n", parsed.message());
  // null would read back as an empty association and says nothing about the peer.
  if (parsed->is_null()) return "did not add: null is not allowed\n";
  std::lock_guard lk(mu_);
  auto next = std::make_shared<config::Identity>(*Get());
  const size_t index = next->json_associations.size();
  next->json_associations.push_back(std::move(*parsed));
  PublishLocked(std::move(next));
  return fmt::format("added {}:{{{}}}", index, text);
}

std::string PeerInfo::DeletePeerInfoAssociation(int64_t index) {
  std::lock_guard lk(mu_);
  const Record cur = Get();
  // Refuses index 0 on an empty list too. Later entries move down after a delete: of 0, 1 and 2,
  // removing 1 turns the old 2 into 1.
  if (index < 0 || static_cast<uint64_t>(index) >= cur->associations.size()) {
    return fmt::format("out of bounds: {}", index);
  }
  auto next = std::make_shared<config::Identity>(*cur);
  const auto at = next->associations.begin() + index;
  std::string removed = std::move(*at);
  next->associations.erase(at);
  PublishLocked(std::move(next));
  return fmt::format("deleted {}:{{{}}}", index, removed);
}

std::string PeerInfo::DeletePeerInfoJSONAssociation(int64_t index) {
  std::lock_guard lk(mu_);
  const Record cur = Get();
  if (index < 0 || static_cast<uint64_t>(index) >= cur->json_associations.size()) {
    return fmt::format("out of bounds: {}", index);
  }
  auto next = std::make_shared<config::Identity>(*cur);
  const auto at = next->json_associations.begin() + index;
  // Rendered before the erase, which invalidates the iterator.
  const std::string removed = AsText(*at);
  next->json_associations.erase(at);
  PublishLocked(std::move(next));
  return fmt::format("deleted {}:{{{}}}", index, removed);
}

}  // namespace quorvane::ptp
