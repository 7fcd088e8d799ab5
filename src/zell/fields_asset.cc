#include "zell/fields_asset.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <tuple>

#include "common/base64.h"

namespace quorvane::zell {
namespace {

// fields.yml (next to this file), zlib level 9, Base64. `export template` prints the text as
// users see it, so notes for developers live here: after editing fields.yml, regenerate with
//   python3 -c 'import base64,zlib,sys; print(base64.b64encode(zlib.compress(
//       open(sys.argv[1],"rb").read(), 9)).decode())' src/zell/fields.yml
// and paste the output below (tests/zell/fields_asset_test.cc compares the two).
constexpr std::string_view kQuorvaneFieldsYml =
    "eNq9V8lu2zAQvfsrBsihCRCplrc67ilIlxQo0gJNeg1ocWQRlkiFpGL77zuk5FVyW7RxLgLXeW8eOTPUGXwSmHHgmAgprF"
    "DSgErApgg5WsaZZYDPqFdQlNNMmBS560sLMdNaoJn4tbHKcyUDE6eYM6D1hixduqnOGbCZW88kh1QZCzOtysIA45xsTVd+"
    "/7QUmQ2EhEKrGI1R2lz6HW7SYl5kzCLQN8ZUZRx1ZSUk6/e0wiO8IeYLWbNLnFcEorFybQtVzc+F5AQhlYUUNYadTgBzXE"
    "0AY9MBsMJmOIGPNz+ow9HEWhROnAnc7HlawYS0qGpNqAUQgGQ5elthrYUfB8gIPZuQXBrrEY1PpdDISUddrgftqqDtxGeh"
    "NK/HxEzSrkc2Vc80F3V7g3pij97PCm59htW5QM12636sZKJ0bsCqsDaDS0YyO9Nh1At7G0G8tltJruvuHurmDAiC2Z2rsk"
    "E8JpHfFTp/jyr072Lc0861EhXQoa9PpdLPTGILpz8d3IudUTuzXjgIxy20BD8BowcpnkoEwQlB0DHpipswFeglGS0ogmOt"
    "jKEbayzT1jQoj9kgGXa7PBgm/atgwKM4YCOGwXg6pPYV7yeDNqGxoMuJmmWPh77h0qKkLPHf/n1pOqbL/QN4D3HK5Awpic"
    "g643k3j3mZBFdsiMEg7vcDFvFe0GUjHCS96bs4ilq8dO0TnNxNaazKPdKBO67p862fK2VGadXHvZiVlG8aflmRo1sfdKNN"
    "7Lv+NvRvq14j8j3KBtkp60Q8FvFu9anUuNuRweM0kd3nROi3G7WZixJb6p2yowq64lbIGZiVoYrWQo3pOBUWY9p4Cnrf16"
    "UVdoEa92A5Hj2OBk12p0w8/gYJDuf+3cGInXTZyIXiVyHL5UWLWsq0lI0XyxjfDo7Lm2polTlyrdQSlots9VrkKrQGPY5T"
    "wWQrv2YInI6dw7qEhbCpKqtEUdfWBuEPnjB8vnt4+/WotK2F+XTsazgX0ww0W1BZ0DTdfDb14Hyq1JwQ84tW4nOkhJC9Fu"
    "8K7a/pj8Io7AbROGA5bwt/4u8e4e7V+FoerPGO3et1lVr/H2wr1f12ZD8FHv5ArIsF/Q3gcmPoWOmKVSkt6j1PMyVnv3vK"
    "7+Ff7/3C1ObCzi8TWTdi";

struct Registry {
  std::mutex mu;
  std::vector<FieldsAsset> assets;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // never destroyed: read until the process ends
  return *registry;
}

}  // namespace

Result<std::string> InflateAsset(std::string_view base64) {
  auto packed = Base64Decode(base64);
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
