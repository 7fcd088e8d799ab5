// Standard Base64 (RFC 4648 alphabet, with padding) through OpenSSL's codec, the one place the
// agent turns bytes into Base64 text and back.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

// The padded Base64 text of `bytes`.
std::string Base64Encode(std::string_view bytes);

// The bytes of padded Base64 text; white space anywhere in it (line breaks of a wrapped text) is
// ignored. Anything else that is not Base64 fails with "invalid base64 data".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace quorvane
