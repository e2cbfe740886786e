#pragma once
// Digests and Base64 on byte buffers.
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/NSData.h"

// The 16-byte MD5 digest of the bytes.
NSData MD5Digest(const NSData& data);
// The MD5 digest as 32 lower-case hex digits.
std::string MD5HexDigest(const NSData& data);
std::string MD5HexDigest(const void* bytes, std::size_t length);
// The SHA-256 digest as 64 lower-case hex digits.
std::string SHA256HexDigest(const void* bytes, std::size_t length);

// Decodes Base64 text. Characters outside the alphabet (padding, blanks, line breaks) are
// skipped; text with a character outside ASCII decodes to empty data.
NSData dataFromBase64String(std::string_view text);
// Base64 text in lines of 64 characters separated by CR LF.
std::string base64EncodedString(const NSData& data);

// Passing this as NewBase64Decode's length means "NUL-terminated: measure it".
inline constexpr std::size_t kBase64MeasureLength = static_cast<std::size_t>(-1);

// A malloc'd, NUL-terminated buffer of Base64 characters (release with free); the length
// written excludes the NUL. With separateLines every 48 input bytes form one 64-character line
// and lines are joined by CR LF. nullptr (length untouched) when the buffer cannot be allocated.
char* NewBase64Encode(const void* buffer, std::size_t length, bool separateLines,
                      std::size_t* outputLength);
// A malloc'd buffer of 3 * ceil(length / 4) bytes holding the decoded bytes (release with
// free); the number of decoded bytes is written to outputLength. Bytes outside the alphabet
// are skipped wherever they stand, "=" included.
void* NewBase64Decode(const char* inputBuffer, std::size_t length, std::size_t* outputLength);
