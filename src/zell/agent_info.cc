/*
 * Assembles the agent's identity from a stored id, a fresh id for each load and the host name.
 * LoadAgentInfo creates the data directory, then either takes the id from meta.json or, if the
 * file is missing, generates one and writes it before returning. A failed write therefore returns
 * an error rather than an id that would be lost.
 */
#include "zell/agent_info.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "common/json_writer.h"

namespace quorvane::zell {
namespace {

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both a missing dash and a stray one. Hex digits of either case and
    // any UUID version pass.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

std::string NewUUIDv4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The OpenSSL generator only fails when it cannot be seeded; fall back to the kernel's.
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b.data()), 16);
  }
  // The masks keep the random low bits and set the fixed high ones: A7 becomes 47 here, and E5
  // becomes A5 on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // The index counts bytes, two digits each, so a dash before byte 4 lands after eight digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

std::string Hostname() {
  std::array<char, 256> buf{};
  // The last byte stays zero because gethostname may leave a truncated name unterminated.
  if (gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "localhost";
  return std::string(buf.data());
}

Result<AgentInfo> LoadAgentInfo(std::string_view name, std::string_view version,
                                const std::string& data_path) {
  AgentInfo info;
  info.name = std::string(name);
  info.version = std::string(version);
  info.hostname = Hostname();
  info.ephemeral_id = NewUUIDv4();

  std::error_code ec;
  std::filesystem::create_directories(data_path, ec);
  if (ec) return MakeError("failed to create data path {}: {}", data_path, ec.message());
  std::string path = (std::filesystem::path(data_path) / "meta.json").string();

  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    auto text = ReadFile(path);
    if (!text.ok()) return MakeError("failed to read agent meta file {}: {}", path, text.message());
    // With exceptions off, bad JSON gives a discarded value that is not an object, so it ends in
    // the corrupt-file error below.
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    const nlohmann::json* uuid = nullptr;
    if (doc.is_object()) {
      auto it = doc.find("uuid");
      if (it != doc.end() && it->is_string()) uuid = &*it;
    }
    if (uuid == nullptr || !IsUUID(uuid->get_ref<const std::string&>())) {
      return MakeError("agent meta file {} is corrupt: expected {{\"uuid\": \"<uuid>\"}}", path);
    }
    info.id = uuid->get<std::string>();
    return info;
  }
  // Only a missing file may lead to a new id; a permission error, say, must not replace the
  // existing identity. errno still belongs to stat, so no call may be put between them.
  if (errno != ENOENT) {
    return MakeError("failed to read agent meta file {}: {}", path, std::strerror(errno));
  }

  info.id = NewUUIDv4();
  nlohmann::json meta = {{"uuid", info.id}};
  auto text = ToJSON(meta);
  if (!text.ok()) return text.error();
  // Atomic, so a crash while writing never leaves a half file that would stop the next start.
  if (auto st = WriteFileAtomic(path, *text + "\n", 0600); !st.ok()) return st.error();
  return info;
}

}  // namespace quorvane::zell
