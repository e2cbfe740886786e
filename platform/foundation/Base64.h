#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/NSData.h"

// `separateLines` breaks the text into lines of 64 characters joined by CR LF (no break after
// the last line).
std::string base64Encode(const void* bytes, std::size_t length, bool separateLines = false);
inline std::string base64Encode(const NSData& data, bool separateLines = false) {
  return base64Encode(data.data(), data.size(), separateLines);
}

// Forgiving: every character outside the alphabet (line breaks, spaces, "=") is skipped, and a
// trailing group of two or three characters still gives its one or two bytes.
NSData base64Decode(std::string_view text);
