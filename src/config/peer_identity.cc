/*
 * Keeps one identity record per peer in memory and mirrors the map to a JSON file. The first
 * LoadIdentity, SaveIdentity or Snapshot reads and decodes the file under the configuration lock;
 * later calls work on the map. SaveIdentity changes the map first and then encodes and writes it
 * whole, so a failed write leaves the record in memory. A file that does not decode leaves the map
 * empty and sets a flag that the next write acts on.
 */
#include "config/peer_identity.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "config/access.h"

namespace quorvane::config {
namespace {

constexpr mode_t kFileMode = 0644;

// nlohmann's messages carry an internal tag ("[json.exception.parse_error.101] ").
std::string DecoderMessage(const std::exception& e) {
  // The view points into the exception's own text, so the result is copied out before returning.
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without the tag
  // passes unchanged.
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

// An absent key and an explicit null both give an empty string; another JSON type is an error that
// names the peer.
Result<std::string> StringField(const nlohmann::json& rec, const char* key,
                                const std::string& peer) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return MakeError("peer {}: {} is {}, not a string", peer, key, it->type_name());
  }
  return it->get<std::string>();
}

}  // namespace

Result<std::map<std::string, Identity>> DecodeIdentities(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return MakeError("{}", DecoderMessage(e));
  }
  std::map<std::string, Identity> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return MakeError("expected an object of peers, found {}", doc.type_name());
  for (const auto& [peer, rec] : doc.items()) {
    Identity id;
    // A null record still creates an entry, with default fields, so the peer counts as known.
    if (rec.is_null()) {
      out[peer] = std::move(id);
      continue;
    }
    if (!rec.is_object())
      return MakeError("peer {}: expected an object, found {}", peer, rec.type_name());
    auto s = StringField(rec, "id", peer);
    if (!s.ok()) return s.error();
    id.id = std::move(*s);
    s = StringField(rec, "data", peer);
    if (!s.ok()) return s.error();
    id.data = std::move(*s);
    if (auto it = rec.find("associations"); it != rec.end() && !it->is_null()) {
      if (!it->is_array()) return MakeError("peer {}: associations is not a list", peer);
      for (const auto& a : *it) {
        if (!a.is_string())
          return MakeError("peer {}: associations holds a {}", peer, a.type_name());
        id.associations.push_back(a.get<std::string>());
      }
    }
    // Taken as it is, whatever its JSON type; a null here is a valid value and not an error.
    if (auto it = rec.find("json_data"); it != rec.end()) id.json_data = *it;
    if (auto it = rec.find("json_associations"); it != rec.end() && !it->is_null()) {
      if (!it->is_array()) return MakeError("peer {}: json_associations is not a list", peer);
      id.json_associations.assign(it->begin(), it->end());
    }
    out[peer] = std::move(id);
  }
  return out;
}

Result<std::string> EncodeIdentities(const std::map<std::string, Identity>& identities) {
  // ordered_json keeps insertion order, so the fields come out as added below, while the peers are
  // sorted by the std::map.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [peer, id] : identities) {
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    rec["id"] = id.id;
    rec["data"] = id.data;
    // Created before the loop so that an empty list is written as [] and not as null.
    rec["associations"] = nlohmann::ordered_json::array();
    for (const auto& a : id.associations) rec["associations"].push_back(a);
    rec["json_data"] = nlohmann::ordered_json(id.json_data);
    rec["json_associations"] = nlohmann::ordered_json::array();
    for (const auto& a : id.json_associations) {
      rec["json_associations"].push_back(nlohmann::ordered_json(a));
    }
    doc[peer] = std::move(rec);
  }
  return ToJSON(doc, JsonStyle{"\t", ""});
}

PeerIdentities::PeerIdentities(PathFn path, std::mutex& config_lock, OutFn out)
    : path_(std::move(path)), config_lock_(config_lock), out_(std::move(out)) {}

void PeerIdentities::Print(const std::string& line) const {
  if (out_) {
    out_(line + "\n");
    return;
  }
  std::string text = line + "\n";
  (void)WriteAll(STDOUT_FILENO, text);
}

void PeerIdentities::EnsureLoadedLocked() {
  std::lock_guard lk(load_mu_);
  if (loaded_) return;
  // Set before the first step that can fail, so a bad file is read and reported once, not on each
  // call.
  loaded_ = true;
  std::string path = path_();
  if (path.empty()) return;
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    Print(fmt::format("unable to load peer info config from {}", path));
    return;
  }
  auto decoded = DecodeIdentities(*text);
  if (!decoded.ok()) {
    Print(fmt::format("unable to unmarshall peer info config: {}", decoded.message()));
    keep_bad_copy_ = true;
    return;
  }
  identities_ = std::move(*decoded);
}

Status PeerIdentities::LoadIdentity(const std::string& id, Identity* out) {
  std::lock_guard lk(config_lock_);
  EnsureLoadedLocked();
  auto it = identities_.find(id);
  if (it == identities_.end()) {
    *out = Identity{};
    return MakeError("peer identify not found");
  }
  *out = it->second;
  return OkStatus();
}

void PeerIdentities::SaveIdentity(const Identity& identity) {
  std::lock_guard lk(config_lock_);
  EnsureLoadedLocked();
  identities_[identity.id] = identity;
  WriteFileLocked();
}

std::map<std::string, Identity> PeerIdentities::Snapshot() {
  std::lock_guard lk(config_lock_);
  EnsureLoadedLocked();
  return identities_;
}

// Asks for the path again on each write, so a changed path applies from the next save. The
// callback runs with config_lock_ held and must not lock it again.
void PeerIdentities::WriteFileLocked() {
  std::string path = path_();
  if (path.empty()) return;
  Result<std::string> data = EncodeIdentities(identities_);
  if (!data.ok()) {
    Print("unable to marshall config");
    return;
  }
  if (keep_bad_copy_) {
    // The undecodable file may hold records an operator wants back; keep it before replacing it.
    // When the copy fails the file stays as it is (the records live on in memory).
    Result<std::string> old = ReadFile(path);
    if (old.ok() && !WriteFileAtomic(path + ".bad", *old, kFileMode).ok()) {
      Print(fmt::format("unable to save config to {}", path));
      return;
    }
    // Cleared so that a later save does not replace the .bad copy with a good file.
    keep_bad_copy_ = false;
  }
  if (!WriteFileAtomic(path, *data, kFileMode).ok()) {
    Print(fmt::format("unable to save config to {}", path));
  }
}

PeerIdentities& GetPeerIdentities() {
  // The store is not destroyed at exit, so references to it stay valid until the process ends.
  static PeerIdentities* const store =
      new PeerIdentities([] { return GetAppConfig().config.peerids; }, ConfigLock());
  return *store;
}

}  // namespace quorvane::config
