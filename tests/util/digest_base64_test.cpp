// MD5 digests, hashed addresses and Base64 in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/NSData+VLAdditions.h"
#include "util/NSString+VLAdditions.h"

namespace {

NSData bytesOf(const std::string& s) { return NSData(s.begin(), s.end()); }

// Each case is checked three ways: MD5 of the string, the hex digest of the same bytes as data,
// and the first raw digest byte printed as two lower-case hex digits, which must equal the first
// two characters of the expected text.
TEST(MD5, KnownDigestsAsLowerCaseHex) {
  struct Case { std::string in, hex; };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MD5(c.in), c.hex) << c.in;
    EXPECT_EQ(MD5HexDigest(bytesOf(c.in)), c.hex) << c.in;
    NSData raw = MD5Digest(bytesOf(c.in));
    // ASSERT ends this case before raw[0] is read if the digest is not the 16 bytes MD5 always
    // gives.
    ASSERT_EQ(raw.size(), 16u);
    // Room for two hex digits and the NUL that snprintf writes.
    char two[3];
    // "%02x" pads a byte below 0x10 with a leading zero, so the text is always two characters and
    // compares with the hex prefix.
    std::snprintf(two, sizeof two, "%02x", raw[0]);
    EXPECT_EQ(c.hex.substr(0, 2), two);
  }
}

// The std::string overload is expected to hash only up to the first NUL. The NSData path hashes
// all three bytes, so its digest must differ from that of "a".
TEST(MD5, StringDigestStopsAtFirstNulButDataDigestDoesNot) {
  // The explicit length 3 keeps the embedded NUL and the "b". Built from the literal alone, the
  // string would end at the NUL.
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(MD5(withNul), MD5("a"));
  EXPECT_NE(MD5HexDigest(bytesOf(withNul)), MD5("a"));
}

// The cases expect leading and trailing blanks to be trimmed, including Unicode space separators.
// Letters are lower-cased with full Unicode rules, and each inner run of spaces and tabs becomes
// one space. A newline is kept. Expected hashes are MD5 of the already normalised text, so this
// relies on MD5 itself, checked above.
TEST(MD5Email, NormalisesCaseAndBlanksBeforeHashing) {
  const std::string expected = MD5("someone@example.com");
  struct Case { const char* in; std::string hash; };
  const Case cases[] = {
      {"someone@example.com", expected},
      {"  SomeOne@Example.COM \t", expected},
      {"\u00A0someone@example.com\u2003", expected},  // no-break space and em space are blanks
      {"\xC3\x89LISE@EXAMPLE.COM", MD5("\xC3\xA9lise@example.com")},    // full Unicode lower-casing
      {"\xCE\xA3\xCE\x9F\xCE\xA6@x.gr", MD5("\xCF\x83\xCE\xBF\xCF\x86@x.gr")},  // Greek capitals
      {"first\tsecond", MD5("first second")},
      {"first \t  second", MD5("first second")},
      {"first\nsecond", MD5("first\nsecond")},  // line breaks are not blanks
  };
  for (const auto& c : cases) EXPECT_EQ(MD5Email(c.in), c.hash) << c.in;
}

// The inputs are the blank and case variants used for MD5Email, so SHA256Email must normalise the
// same way. The ".org" address guards against a result that ignores its input.
TEST(SHA256Email, HashesTheAddressNormalisedAsForMD5) {
  // sha256("someone@example.com"), as coreutils' sha256sum gives it.
  const std::string expected = "72497f475e4f76d0b28f57c73a084ece576d170874eba3ee2609d9afe4b71aab";
  for (const char* in : {"someone@example.com", "  SomeOne@Example.COM \t", "\u00A0someone@example.com\u2003"})
    EXPECT_EQ(SHA256Email(in), expected) << in;
  EXPECT_NE(SHA256Email("someone@example.org"), expected);
}

// Expectations for encoding `length` bytes. lastLineLength counts the characters after the final
// CR LF. tail is used only for its length, the number of "=" padding characters.
struct EncodeCase {
  std::size_t length;
  std::size_t lines;  // expected number of CR LF separated lines
  std::size_t lastLineLength;
  const char* tail;  // expected end of the text
};

// Each 3 input bytes give 4 characters, so a 64-character line holds 48 bytes. Example: 49 bytes
// give one full line, then a line of 4 characters for the single byte left, padded "==". Zero
// bytes give empty text, counted as one line of length 0.
TEST(Base64Encode, LinesOf64CharactersJoinedByCRLF) {
  const EncodeCase cases[] = {
      {0, 1, 0, ""},
      {1, 1, 4, "=="},
      {2, 1, 4, "="},
      {3, 1, 4, ""},
      {47, 1, 64, "="},
      {48, 1, 64, ""},
      {49, 2, 4, "=="},
      {50, 2, 4, "="},
      {96, 2, 64, ""},
      {97, 3, 4, "=="},
  };
  for (const auto& c : cases) {
    NSData data(c.length);
    // Varying bytes let the round trip notice dropped or reordered bytes. The cast wraps values
    // above 255: for i = 96, 96 * 7 + 1 = 673 is stored as 673 - 512 = 161.
    for (std::size_t i = 0; i < c.length; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::string text = base64EncodedString(data);
    // lines starts at 1 because n separators split the text into n + 1 lines. Every line before a
    // separator must be exactly 64 characters.
    std::size_t lines = 1, start = 0, pos;
    while ((pos = text.find("\r\n", start)) != std::string::npos) {
      EXPECT_EQ(pos - start, 64u) << "length " << c.length;
      start = pos + 2;
      ++lines;
    }
    EXPECT_EQ(lines, c.lines) << "length " << c.length;
    EXPECT_EQ(text.size() - start, c.lastLineLength) << "length " << c.length;
    // The last line must hold no stray LF either.
    EXPECT_EQ(text.find('\n', start), std::string::npos);
    // Counts trailing "=". For a 4-character text ending in "==", the last non-padding index is 1,
    // so padding = 4 - 1 - 1 = 2.
    std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    // Empty text has no non-padding character, so find_last_not_of returns npos. Padding is set to
    // 0 directly.
    if (text.empty()) padding = 0;
    EXPECT_EQ(padding, std::strlen(c.tail)) << "length " << c.length;
    // The decoder must skip the CR LF separators and give back exactly the original bytes.
    EXPECT_EQ(dataFromBase64String(text), data) << "round trip of length " << c.length;
  }
}

// The returned buffer is released with std::free. n starts at 12345 to prove the call overwrites
// it with the output length. That length excludes the NUL, which sits at buf[n].
TEST(Base64Encode, KnownVectorsAndBufferContract) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                        {"\xFF\xFE\xFD", "//79"}};
  for (const auto& c : cases) {
    std::size_t n = 12345;
    // The length comes from strlen, so these inputs must not contain a NUL byte.
    char* buf = NewBase64Encode(c.in, std::strlen(c.in), false, &n);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(buf), c.out);
    EXPECT_EQ(n, std::strlen(c.out));
    EXPECT_EQ(buf[n], '\0');
    std::free(buf);
  }
  // Without line separation 96 bytes stay one line of 128 characters.
  NSData data(96, 0xAB);
  std::size_t n = 0;
  // 96 bytes are 32 groups of 3, so 32 * 4 = 128 characters. With false, no CR is inserted,
  // although this is longer than the 64-character lines of base64EncodedString.
  char* buf = NewBase64Encode(data.data(), data.size(), false, &n);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(std::strchr(buf, '\r'), nullptr);
  std::free(buf);
}

// "=", blanks, line breaks and other characters outside the alphabet are dropped before grouping.
// Values left over at the end still decode: one gives no byte, two give one, three give two. In
// "QQ==QQ==" the four Q values (16 each) form one group: 010000 010000 010000 010000 regroups to
// 0x41 0x04 0x10.
TEST(Base64Decode, SkipsEverythingOutsideTheAlphabet) {
  struct Case { std::string in; NSData out; };
  const Case cases[] = {
      {"", {}},
      {"QQ==QQ==", {0x41, 0x04, 0x10}},            // padding skipped, halves form one group
      {"Zm9v\r\n", {'f', 'o', 'o'}},
      {"Zm9v\r\nYmFy", {'f', 'o', 'o', 'b', 'a', 'r'}},
      {"Zm9vY", {'f', 'o', 'o'}},                   // one stray character is ignored
      {"Zm9vYm", {'f', 'o', 'o', 'b'}},             // two values give one byte
      {"Zm9vYmE", {'f', 'o', 'o', 'b', 'a'}},       // three give two
      {" \t\r\n=*!", {}},                           // nothing of the alphabet
      {"Z m 9 v", {'f', 'o', 'o'}},
  };
  for (const auto& c : cases) EXPECT_EQ(dataFromBase64String(c.in), c.out) << c.in;
}

TEST(Base64Decode, NonAsciiTextDecodesToEmptyData) {
  // A byte above 0x7F empties the whole result, even though "Zm9v" before it is valid. ASCII
  // characters outside the alphabet are only skipped.
  EXPECT_TRUE(dataFromBase64String("Zm9v\xC3\xA9").empty());
}

TEST(Base64Decode, BufferSizeAndMeasuredLength) {
  const char* text = "Zm9vYmFy\r\n";  // 10 characters -> room for 3 * ceil(10 / 4) = 9 bytes
  std::size_t n = 0;
  // With kBase64MeasureLength the function finds the text's length itself, running to the NUL.
  void* out = NewBase64Decode(text, kBase64MeasureLength, &n);
  ASSERT_NE(out, nullptr);
  // n reports the bytes decoded (6), not the 9 bytes of room.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::memcmp(out, "foobar", 6), 0);
  std::free(out);
  // An explicit length stops before the NUL.
  out = NewBase64Decode(text, 4, &n);
  // Only "Zm9v" is read, one group of four values, giving 3 bytes.
  EXPECT_EQ(n, 3u);
  std::free(out);
}

// Encoding gives nullopt when the text cannot be represented in the target encoding. Otherwise,
// decoding in the same encoding must give back the original UTF-8 text.
TEST(Base64Strings, RoundTripInCharacterEncodings) {
  struct Case { const char* text; NSStringEncoding enc; bool representable; };
  const Case cases[] = {
      {"plain ascii", NSASCIIStringEncoding, true},
      {"caf\xC3\xA9", NSASCIIStringEncoding, false},
      {"caf\xC3\xA9", NSISOLatin1StringEncoding, true},
      {"caf\xC3\xA9 \xE2\x82\xAC", NSWindowsCP1252StringEncoding, true},
      {"\xE2\x82\xAC", NSISOLatin1StringEncoding, false},
      {"\xE6\x97\xA5\xE6\x9C\xAC", NSShiftJISStringEncoding, true},
      {"\xF0\x9F\x98\x80 smile", NSUTF8StringEncoding, true},
      {"\xF0\x9F\x98\x80 smile", NSUTF16LittleEndianStringEncoding, true},
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", NSISOLatin2StringEncoding, true},
  };
  for (const auto& c : cases) {
    auto encoded = stringByEncodingBase64(c.text, c.enc);
    ASSERT_EQ(encoded.has_value(), c.representable) << c.text << " in " << c.enc;
    // Nothing to decode for a text the encoding could not represent.
    if (!encoded) continue;
    EXPECT_EQ(stringByDecodingBase64(*encoded, c.enc), std::optional<std::string>(c.text));
  }
  // The bytes really are in the requested encoding: "é" is one byte in Latin-1.
  EXPECT_EQ(stringByEncodingBase64("\xC3\xA9", NSISOLatin1StringEncoding), "6Q==");
  // Bytes that are not valid text in the encoding give nothing.
  EXPECT_EQ(stringByDecodingBase64("6Q==", NSUTF8StringEncoding), std::nullopt);
  EXPECT_EQ(stringByDecodingBase64("6Q==", NSASCIIStringEncoding), std::nullopt);
  // Latin-1 assigns a character to every byte value, so Base64 rejected by UTF-8 and ASCII decodes
  // here. The result comes back as UTF-8 text.
  EXPECT_EQ(stringByDecodingBase64("6Q==", NSISOLatin1StringEncoding), "\xC3\xA9");
}

}  // namespace
