#include "zell/fields_asset.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <tuple>

namespace quorvane::zell {
namespace {

// fields.yml (next to this file), zlib level 9, Base64.
constexpr std::string_view kQuorvaneFieldsYml =
    "eNq9V9tu4zYQffdXDHYfYgOWYjuK63if0vSyCyy2LZotUBRFQJEjm7BEKiSV2Pv1HVKyHVtyW7TrvAiSSM45czgX8i38"
    "IDEXIDCTSjqplQWdgVsiFOiYYI4BPqHZQFmlubRLFP5bOeDMGIl2HuZyXRRaRZYvsWBA8y1ZGvqh3ltgCz+fKQFLbR0s"
    "jK5KC0wIspVuwvq0krmLpILSaI7WamOHYYUfdFiUOXMI9OS41LlAU1uJyfo9zQgIF8T8WTXsMu8VgRisXdtD1eMrqQRB"
    "KO1giQbJEJmqFz0wa9HFnIOHsrRI0gPX5IKFb5nFaeIlYvAllylYZ5AVMdxmjlihIA3VYggGiRIaz1o6eJZuOScAgHLj"
    "llpdQcThQhalNg7SYHLorQ3txr4jDaRy/fp3nE4TVFwL7PsJMQldGhKor0tUfZoeM7N4+mP85/CNSd8MYiIj+oMh3AwG"
    "scCwbjC4AGv45RfM88vaxXhT5H5jSOCSWeLohdGVKysHhK1h9UulzRNTGKLD/l7kca8XwQo3c0BuewBOuhzn8P3dr/Qh"
    "0HIjSx8+c7g7iIUGkCbVb3N6A4hAsQKDrbiJlvAfIKf9yecUUAabPwYfK2lQUKSZavvTbUpaTnyetRHNP7lQtOqBpfqJ"
    "xsajSdIMHND7rYbbRnkdudCw3QcI1yrTpqCd13FjBteMAtGbjseTeLITJETfXpLb5vMAdRelBMHci2TaIZ6SKKyKvb8n"
    "FfrvYtzTyq0SNdCxr49NIHRw+qeN+2p71M1sEifxrIOWFGdg9FnJx4pyWRCCpG0yNTeqDAF0SEZLKhDcaGspYq1jxtkW"
    "5RlLsuvRSETX2dVNlIgxj9iUYTRLr+n9RlxlSZfQWFJwUjHJH459o6qEiuro//bvQ9sxUx1uwDvgS6YWSGVWNT0huHnK"
    "yyy6YdcYJfzqKmJjMYlGbIpJNkm/4eNxh5f+/Qw7d1dZp4uAdOSOfw0dKYxVKqe6GvJeLiqqNy2/nCzQz49G413u++99"
    "6r+vv1qZH1B2yF5ZL+KpjPezz6XGpxcyBJw2sn+cCf39Tm3ms8RV5kVjpo5G/ZK6J1Bbo57fQY0ZvpQOOS08B72ft4cP"
    "eAnUioP1bPowTdrszll4QgRJAf1wMmPETvlq5FPxo1TVetChlrYdbeOrVYyfjrYrmGpplXtyndQyVsh881rkarQWPYGp"
    "ZKqTXzsFzsfOYw3DKZEOYSEZmt7aIvxdIAw/fvp8+fGktJ2N+XzsGzif0wwMe/ZnYhpuH5sm0E+1XhFiMegkvkIqCPlr"
    "8a7R/jX9aTyOR9F4FrFCdKU/8ffXFH9qfC0Ptnin4nrbpbY3qH2nut//OSyBx1esbbOg+xKud4ZOtS6uK0X3oANPc60W"
    "f3eUP8C/PbjkNebi3l80zpoJ";

struct Registry {
  std::mutex mu;
  std::vector<FieldsAsset> assets;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // never destroyed: read until the process ends
  return *registry;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = Base64Value(c);
    if (v < 0 || pad > 0) return MakeError("invalid base64 data");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (pad > 2 || bits >= 6) return MakeError("invalid base64 data");
  return out;
}

}  // namespace

Result<std::string> InflateAsset(std::string_view base64) {
  auto packed = DecodeBase64(base64);
  if (!packed.ok()) return packed.error();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return MakeError("inflate: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(packed->data());
  zs.avail_in = static_cast<uInt>(packed->size());
  std::string out;
  std::array<char, 64 * 1024> chunk;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return MakeError("inflate: corrupt or truncated zlib stream");
  return out;
}

Status RegisterFields(std::string_view name, std::string_view file_name, int priority,
                      std::string_view base64) {
  // Unpack once here so a damaged asset stops start-up instead of failing later in `export`.
  if (auto text = InflateAsset(base64); !text.ok()) {
    return MakeError("fields asset {}/{}: {}", name, file_name, text.message());
  }
  Registry& r = GetRegistry();
  std::lock_guard lk(r.mu);
  for (const auto& a : r.assets) {
    if (a.name == name && a.file_name == file_name) {
      return MakeError("fields asset {}/{} already registered", name, file_name);
    }
  }
  r.assets.push_back(
      FieldsAsset{std::string(name), std::string(file_name), priority, std::string(base64)});
  std::stable_sort(r.assets.begin(), r.assets.end(), [](const auto& a, const auto& b) {
    return std::tie(a.priority, a.name, a.file_name) < std::tie(b.priority, b.name, b.file_name);
  });
  return OkStatus();
}

std::vector<FieldsAsset> RegisteredFields() {
  Registry& r = GetRegistry();
  std::lock_guard lk(r.mu);
  return r.assets;
}

std::string_view AssetFieldsYml() { return kQuorvaneFieldsYml; }

Status RegisterQuorvaneFields() {
  return RegisterFields("quorvane", "fields.yml", 50, AssetFieldsYml());
}

void ClearFieldsRegistryForTest() {
  Registry& r = GetRegistry();
  std::lock_guard lk(r.mu);
  r.assets.clear();
}

}  // namespace quorvane::zell
