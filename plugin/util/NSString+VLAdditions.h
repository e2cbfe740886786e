#pragma once
// Text operations on UTF-8 strings: digests of addresses, Base64 in a character encoding,
// blank normalisation, substring tests, quoted-printable decoding and URL escaping.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The platform's string encodings (values as the platform numbers them).
enum NSStringEncoding : std::uint64_t {
  NSASCIIStringEncoding = 1,
  NSNEXTSTEPStringEncoding = 2,
  NSJapaneseEUCStringEncoding = 3,
  NSUTF8StringEncoding = 4,
  NSISOLatin1StringEncoding = 5,
  NSSymbolStringEncoding = 6,
  NSNonLossyASCIIStringEncoding = 7,
  NSShiftJISStringEncoding = 8,
  NSISOLatin2StringEncoding = 9,
  NSUnicodeStringEncoding = 10,
  NSWindowsCP1251StringEncoding = 11,
  NSWindowsCP1252StringEncoding = 12,
  NSWindowsCP1253StringEncoding = 13,
  NSWindowsCP1254StringEncoding = 14,
  NSWindowsCP1250StringEncoding = 15,
  NSISO2022JPStringEncoding = 21,
  NSMacOSRomanStringEncoding = 30,
  NSUTF16StringEncoding = NSUnicodeStringEncoding,
  NSUTF16BigEndianStringEncoding = 0x90000100,
  NSUTF16LittleEndianStringEncoding = 0x94000100,
  NSUTF32StringEncoding = 0x8c000100,
  NSUTF32BigEndianStringEncoding = 0x98000100,
  NSUTF32LittleEndianStringEncoding = 0x9c000100,
};

// The platform's string comparison flags.
using NSStringCompareOptions = std::uint64_t;
enum : NSStringCompareOptions {
  NSCaseInsensitiveSearch = 1,
  NSLiteralSearch = 2,  // compare code points exactly (no canonical equivalence)
  NSBackwardsSearch = 4,
  NSAnchoredSearch = 8,  // at the start, or at the end together with NSBackwardsSearch
  NSNumericSearch = 64,  // affects ordering only; no effect on a substring test
  NSDiacriticInsensitiveSearch = 128,
  NSWidthInsensitiveSearch = 256,
  NSForcedOrderingSearch = 512,
  NSRegularExpressionSearch = 1024,
};

// The platform's internal-inconsistency exception, raised by failed assertions.
class NSInternalInconsistencyException : public std::logic_error {
 public:
  NSInternalInconsistencyException(std::string operation, std::string source, std::string message)
      : std::logic_error(message),
        operation_(std::move(operation)),
        source_(std::move(source)),
        message_(std::move(message)) {}
  const std::string& operation() const { return operation_; }
  const std::string& source() const { return source_; }
  const std::string& message() const { return message_; }

 private:
  std::string operation_, source_, message_;
};

// 32 lower-case hex digits of the MD5 of the UTF-8 bytes up to the first NUL.
std::string MD5(std::string_view s);
// MD5 of the address lower-cased (full Unicode) with its blanks normalised.
std::string MD5Email(std::string_view email);
// SHA-256 (64 lower-case hex digits) of the address normalised as for MD5Email.
std::string SHA256Email(std::string_view email);

// The string's bytes in `encoding`, Base64-encoded in lines; nullopt when the string cannot be
// represented in that encoding.
std::optional<std::string> stringByEncodingBase64(std::string_view s, NSStringEncoding encoding);
// Base64 text decoded and read as text in `encoding` (answered as UTF-8); nullopt when the
// bytes are not valid in it.
std::optional<std::string> stringByDecodingBase64(std::string_view base64,
                                                  NSStringEncoding encoding);
// Converts UTF-8 text to bytes in `encoding`; nullopt when a character has no representation.
std::optional<std::string> stringDataUsingEncoding(std::string_view utf8, NSStringEncoding encoding);
// Reads bytes in `encoding` as text (UTF-8); nullopt when they are not valid in it.
std::optional<std::string> stringWithBytesInEncoding(std::string_view bytes,
                                                     NSStringEncoding encoding);

// Splits at blanks (space, tab, the other horizontal space separators; not line breaks), drops
// empty pieces and joins the rest with one space.
std::string stringByRemovingWhitespace(std::string_view s);
// Full Unicode lower-casing (root locale).
std::string lowercaseString(std::string_view s);

// Whether `sub` occurs in `s`; an empty `sub` never does.
bool containsString(std::string_view s, std::string_view sub, NSStringCompareOptions options = 0);
// Whether any of the words occurs in `s` (no for an empty list).
bool containsWordsInArray(std::string_view s, const std::vector<std::string>& words,
                          NSStringCompareOptions options = 0);
// The first word, in list order, that occurs in `s`.
std::optional<std::string> firstContainingWordFromArray(std::string_view s,
                                                        const std::vector<std::string>& words,
                                                        NSStringCompareOptions options = 0);

// Decodes quoted-printable text (NUL-terminated); the decoded bytes are read as UTF-8, else in
// `encoding`; nullopt when neither works. Malformed input throws
// NSInternalInconsistencyException.
std::optional<std::string> stringWithQuotedPrintableString(const char* qpString,
                                                           NSStringEncoding encoding);

// Percent-escapes everything but ASCII letters, digits, "-", ".", "_" and "~" (per UTF-8
// byte, upper-case hex).
std::string urlEncodedString(std::string_view s);
