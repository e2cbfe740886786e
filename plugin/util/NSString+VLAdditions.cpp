/*
 * Text helpers for UTF-8 strings, built on ICU, on the digests and Base64 of NSData+VLAdditions,
 * and on libcurl's escaping. Address digests lower-case the text, normalise its blanks and hash
 * the UTF-8 bytes. Conversions to and from other encodings use converters that stop at the first
 * unmappable or ill-formed character; they measure the output first, then convert into a buffer of
 * exactly that size. Substring tests run both texts through the same normalisation, chosen by the
 * options, or hand the pattern to ICU's regular expressions. Quoted-printable decoding throws on
 * malformed escapes and tries UTF-8 before the given encoding.
 */
#include "util/NSString+VLAdditions.h"

#include <curl/curl.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>
#include <memory>

#include "util/NSData+VLAdditions.h"

namespace {

// Named as the source in the exceptions that stringWithQuotedPrintableString throws.
constexpr const char* kSource = "NSString+VLAdditions";

// NSUTF16StringEncoding shares NSUnicodeStringEncoding's value and so uses its case. NEXTSTEP,
// Symbol and non-lossy ASCII answer nullptr, which makes every conversion in them answer nullopt.
const char* icuConverterName(NSStringEncoding encoding) {
  switch (encoding) {
    case NSASCIIStringEncoding: return "US-ASCII";
    case NSJapaneseEUCStringEncoding: return "EUC-JP";
    case NSUTF8StringEncoding: return "UTF-8";
    case NSISOLatin1StringEncoding: return "ISO-8859-1";
    case NSShiftJISStringEncoding: return "Shift_JIS";
    case NSISOLatin2StringEncoding: return "ISO-8859-2";
    case NSUnicodeStringEncoding: return "UTF-16";
    case NSWindowsCP1251StringEncoding: return "windows-1251";
    case NSWindowsCP1252StringEncoding: return "windows-1252";
    case NSWindowsCP1253StringEncoding: return "windows-1253";
    case NSWindowsCP1254StringEncoding: return "windows-1254";
    case NSWindowsCP1250StringEncoding: return "windows-1250";
    case NSISO2022JPStringEncoding: return "ISO-2022-JP";
    case NSMacOSRomanStringEncoding: return "macintosh";
    case NSUTF16BigEndianStringEncoding: return "UTF-16BE";
    case NSUTF16LittleEndianStringEncoding: return "UTF-16LE";
    case NSUTF32StringEncoding: return "UTF-32";
    case NSUTF32BigEndianStringEncoding: return "UTF-32BE";
    case NSUTF32LittleEndianStringEncoding: return "UTF-32LE";
    default: return nullptr;  // encodings this platform has no converter for
  }
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A converter that stops at the first character it cannot map instead of substituting.
Converter strictConverter(NSStringEncoding encoding) {
  const char* name = icuConverterName(encoding);
  if (!name) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  Converter conv(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  // With the STOP callbacks, an unmappable character or ill-formed bytes end the conversion with a
  // failure status instead of a substitute. If the first call fails, ICU's convention makes the
  // second do nothing, so the single check below covers both.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return nullptr;
  return conv;
}

bool isValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative value for an ill-formed or truncated sequence. Empty text counts as
    // valid.
    if (c < 0) return false;
  }
  return true;
}

icu::UnicodeString toUnicode(std::string_view s) {
  // fromUTF8 puts U+FFFD in place of ill-formed bytes. stringDataUsingEncoding tests isValidUTF8
  // first so that such text is refused instead.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ICU's normalizers, each fetched once (nullptr when ICU cannot load it). Fetching them through
// our own once-initialised statics also orders ICU's lazy set-up before every use on the lookup
// threads in a way the thread checkers can see.
using NormalizerGetter = const icu::Normalizer2* (*)(UErrorCode&);
// A failure status answers nullptr, and prepareForSearch then skips that step.
const icu::Normalizer2* normalizer(NormalizerGetter get) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = get(status);
  return U_SUCCESS(status) ? instance : nullptr;
}
const icu::Normalizer2* nfkcNormalizer() {
  static const icu::Normalizer2* const instance = normalizer(&icu::Normalizer2::getNFKCInstance);
  return instance;
}
const icu::Normalizer2* nfdNormalizer() {
  static const icu::Normalizer2* const instance = normalizer(&icu::Normalizer2::getNFDInstance);
  return instance;
}
const icu::Normalizer2* nfcNormalizer() {
  static const icu::Normalizer2* const instance = normalizer(&icu::Normalizer2::getNFCInstance);
  return instance;
}

// Applies the comparison options that change what counts as equal text.
icu::UnicodeString prepareForSearch(icu::UnicodeString text, NSStringCompareOptions options) {
  // The steps run in a fixed order: width folding, then either diacritic stripping or (unless
  // literal) canonical composition, then case folding. Both texts take the same path, so the
  // decomposed output of the diacritic step still compares consistently.
  UErrorCode status = U_ZERO_ERROR;
  if (options & NSWidthInsensitiveSearch) {
    // Compatibility decomposition folds full-width and half-width forms together.
    const icu::Normalizer2* nfkc = nfkcNormalizer();
    if (nfkc) text = nfkc->normalize(text, status);
  }
  if (options & NSDiacriticInsensitiveSearch) {
    // The status is reset before each step, because a failure left from the step before would make
    // the next ICU call do nothing.
    status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = nfdNormalizer();
    if (nfd) {
      icu::UnicodeString decomposed = nfd->normalize(text, status);
      icu::UnicodeString stripped;
      for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        // After NFD, accents stand as separate non-spacing marks (category Mn). "é" becomes "e"
        // plus U+0301, and only "e" is kept. Spacing and enclosing marks stay.
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
      }
      text = stripped;
    }
  } else if (!(options & NSLiteralSearch)) {
    // Without literal search, canonically equivalent forms (composed or not) are equal.
    status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = nfcNormalizer();
    if (nfc) text = nfc->normalize(text, status);
  }
  if (options & NSCaseInsensitiveSearch) text.foldCase(U_FOLD_CASE_DEFAULT);
  return text;
}

bool regexFinds(std::string_view s, std::string_view pattern, NSStringCompareOptions options) {
  UErrorCode status = U_ZERO_ERROR;
  // Only case insensitivity reaches the pattern; the diacritic, width and literal options have no
  // effect on a regular-expression search. An invalid pattern counts as not found.
  uint32_t flags = (options & NSCaseInsensitiveSearch) ? UREGEX_CASE_INSENSITIVE : 0;
  std::unique_ptr<icu::RegexPattern> re(
      icu::RegexPattern::compile(toUnicode(pattern), flags, status));
  if (U_FAILURE(status) || !re) return false;
  icu::UnicodeString text = toUnicode(s);
  std::unique_ptr<icu::RegexMatcher> m(re->matcher(text, status));
  if (U_FAILURE(status) || !m) return false;
  // lookingAt needs the match to start at the first character but not to reach the end.
  // NSBackwardsSearch is not consulted here.
  if (options & NSAnchoredSearch) return m->lookingAt(status) && U_SUCCESS(status);
  return m->find(0, status) && U_SUCCESS(status);
}

}  // namespace

std::string MD5(std::string_view s) {
  // The digest covers the text up to its first NUL, as a C string would.
  std::size_t n = s.find('\0');
  if (n == std::string_view::npos) n = s.size();
  return MD5HexDigest(s.data(), n);
}

std::string lowercaseString(std::string_view s) {
  icu::UnicodeString u = toUnicode(s);
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

std::string MD5Email(std::string_view email) {
  return MD5(stringByRemovingWhitespace(lowercaseString(email)));
}

std::string SHA256Email(std::string_view email) {
  const std::string normalised = stringByRemovingWhitespace(lowercaseString(email));
  return SHA256HexDigest(normalised.data(), normalised.size());
}

std::optional<std::string> stringDataUsingEncoding(std::string_view utf8,
                                                   NSStringEncoding encoding) {
  if (!isValidUTF8(utf8)) return std::nullopt;
  if (encoding == NSUTF8StringEncoding) return std::string(utf8);
  Converter conv = strictConverter(encoding);
  if (!conv) return std::nullopt;
  icu::UnicodeString u = toUnicode(utf8);
  UErrorCode status = U_ZERO_ERROR;
  // The first pass, with no buffer, only measures: ICU reports the length with
  // U_BUFFER_OVERFLOW_ERROR. Any other failure, such as a character the STOP callback rejects,
  // ends the conversion here.
  int32_t needed = ucnv_fromUChars(conv.get(), nullptr, 0, u.getBuffer(), u.length(), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  // Exactly `needed` bytes, with no room for a terminator, which is why
  // U_STRING_NOT_TERMINATED_WARNING is accepted after the second pass.
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  // The reset returns the converter to its initial state, so the second pass starts as the
  // measuring pass did.
  ucnv_reset(conv.get());
  ucnv_fromUChars(conv.get(), out.data(), needed, u.getBuffer(), u.length(), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

std::optional<std::string> stringWithBytesInEncoding(std::string_view bytes,
                                                     NSStringEncoding encoding) {
  if (encoding == NSUTF8StringEncoding) {
    if (!isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  Converter conv = strictConverter(encoding);
  if (!conv) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const auto len = static_cast<int32_t>(bytes.size());
  int32_t needed = ucnv_toUChars(conv.get(), nullptr, 0, bytes.data(), len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString u;
  // One unit more than measured leaves room for the terminator. Between getBuffer and
  // releaseBuffer, u must not be used in any other way; releaseBuffer sets its length, or 0 after
  // a failure.
  UChar* buf = u.getBuffer(needed + 1);
  status = U_ZERO_ERROR;
  ucnv_reset(conv.get());
  int32_t got = ucnv_toUChars(conv.get(), buf, needed + 1, bytes.data(), len, &status);
  u.releaseBuffer(U_SUCCESS(status) ? got : 0);
  if (U_FAILURE(status)) return std::nullopt;
  return toUTF8(u);
}

std::optional<std::string> stringByEncodingBase64(std::string_view s, NSStringEncoding encoding) {
  auto bytes = stringDataUsingEncoding(s, encoding);
  if (!bytes) return std::nullopt;
  return base64EncodedString(dataFromString(*bytes));
}

std::optional<std::string> stringByDecodingBase64(std::string_view base64,
                                                  NSStringEncoding encoding) {
  // Base64 text with a non-ASCII character decodes to no bytes at all rather than failing.
  return stringWithBytesInEncoding(NSStringFromData(dataFromBase64String(base64)), encoding);
}

std::string stringByRemovingWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  bool pendingSpace = false;
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Ill-formed bytes (negative c) are never blank and are copied unchanged. A blank only records
    // that a space is owed: leading blanks owe none because out is still empty, and trailing ones
    // are never paid. So "  a \t b  " gives "a b".
    if (c >= 0 && u_isblank(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

bool containsString(std::string_view s, std::string_view sub, NSStringCompareOptions options) {
  // This test runs before preparation. The needle can also become empty afterwards, for example a
  // lone combining mark under NSDiacriticInsensitiveSearch, which the later test catches.
  if (sub.empty()) return false;
  if (options & NSRegularExpressionSearch) return regexFinds(s, sub, options);
  icu::UnicodeString text = prepareForSearch(toUnicode(s), options);
  icu::UnicodeString needle = prepareForSearch(toUnicode(sub), options);
  if (needle.isEmpty()) return false;
  if (options & NSAnchoredSearch)
    return (options & NSBackwardsSearch) ? text.endsWith(needle) : text.startsWith(needle);
  return text.indexOf(needle) >= 0;
}

bool containsWordsInArray(std::string_view s, const std::vector<std::string>& words,
                          NSStringCompareOptions options) {
  // Stops at the first word found. Each call prepares `s` again, or compiles the pattern again.
  for (const auto& w : words)
    if (containsString(s, w, options)) return true;
  return false;
}

std::optional<std::string> firstContainingWordFromArray(std::string_view s,
                                                        const std::vector<std::string>& words,
                                                        NSStringCompareOptions options) {
  for (const auto& w : words)
    if (containsString(s, w, options)) return w;
  return std::nullopt;
}

std::optional<std::string> stringWithQuotedPrintableString(const char* qpString,
                                                           NSStringEncoding encoding) {
  static constexpr const char* kOperation = "stringWithQuotedPrintableString:encoding:";
  if (qpString == nullptr) return std::nullopt;  // no text decodes to nothing, not a crash
  const std::size_t length = std::strlen(qpString);
  // Only upper-case hex digits are accepted, so "=3d" throws while "=3D" decodes to "=".
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto fail = [&](const std::string& text) -> void {
    throw NSInternalInconsistencyException(kOperation, kSource, text);
  };

  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length;) {
    char c = qpString[i];
    if (c != '=') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < length && (qpString[i + 1] == '\n' || qpString[i + 1] == '\r')) {
      i += 2;  // soft line break: only the one line-break byte goes with the "="
      continue;
    }
    // Fewer than two characters after "=" throw: "abc=4" fails, while "=41" at the very end
    // decodes to "A".
    if (i + 2 >= length) fail(std::string("Premature end in quoted printable string: ") + qpString);
    int hi = hexValue(qpString[i + 1]);
    int lo = hexValue(qpString[i + 2]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? qpString[i + 1] : qpString[i + 2];
      fail(std::string("Invalid character '") + bad + "' in quoted printable string: " + qpString);
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 3;
  }
  // The decoded bytes are read as a C string: a decoded NUL ends the text.
  out.resize(std::strlen(out.c_str()));
  // UTF-8 is tried first, and `encoding` applies only when that fails. So "=E9" alone, which is
  // invalid UTF-8, reads as "é" in ISO-8859-1.
  if (isValidUTF8(out)) return out;
  return stringWithBytesInEncoding(out, encoding);
}

std::string urlEncodedString(std::string_view s) {
  // libcurl keeps exactly the unreserved characters (letters, digits, "-._~") and escapes
  // every other byte with upper-case hex. A length of 0 would make it measure the text up to
  // a NUL, reading past an empty view into whatever follows.
  if (s.empty()) return {};
  char* escaped = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  // A failed escape answers an empty string. Otherwise libcurl's buffer is copied into the result
  // and then released with curl_free.
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}
