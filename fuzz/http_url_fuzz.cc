// libFuzzer target for the URL builder over hosts and path segments from outside (device
// configuration, values a device sends): an IPv6 literal always gives a URL that parses, and an
// escaped segment never holds a character that could end or leave the segment.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string host = URLHost(in);
  if (!in.empty() && in.front() != '[' && host != in) {
    // Bracketed by the builder: an IPv6 literal, which must make a valid URL.
    const std::string url = BuildURL("https", in, 443, "/x");
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) __builtin_trap();
    curl_url_cleanup(u);
  }
  const std::string seg = EscapePathSegment(in);
  if (seg.find_first_of("/?#") != std::string::npos || seg == "." || seg == "..") {
    __builtin_trap();
  }
  return 0;
}
