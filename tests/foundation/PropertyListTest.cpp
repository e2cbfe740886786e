/*
 * Tests the property list layer: the PlistValue variant, PlistToXML, PlistFromData reading XML and
 * binary input, and the loose boolValue, integerValue and doubleValue readings. Most XML tests go
 * through roundTrip, which writes a value and parses it again. Binary inputs are either a fixed
 * byte image or built by binaryOfArrays. The hostile-shape test uses the latter for deep chains,
 * exponential sharing and cycles, all of which the reader must refuse.
 */
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double k2001 = 978307200.0;  // 2001-01-01 in seconds since 1970

// A failed parse records a failure and returns an empty PlistValue. The caller's comparison then
// fails with a printable value instead of throwing.
PlistValue roundTrip(const PlistValue& v) {
  auto back = PlistFromData(dataFromString(PlistToXML(v)));
  EXPECT_TRUE(back.has_value());
  return back.value_or(PlistValue());
}

TEST(PropertyList, XmlRoundTripKeepsEveryType) {
  // 9007199254740993 is 2^53 + 1, which no double holds exactly, so it catches integers being
  // passed through double. Other edge cases are the int64 minimum, XML special characters,
  // non-ASCII text, a date before 1970, and empty data and containers.
  const PlistValue cases[] = {
      PlistValue(true),
      PlistValue(false),
      PlistValue(std::int64_t{0}),
      PlistValue(std::int64_t{-42}),
      PlistValue(std::int64_t{9007199254740993}),
      PlistValue(std::numeric_limits<std::int64_t>::min()),
      PlistValue(0.1),
      PlistValue(-1e300),
      PlistValue(""),
      PlistValue("Zoë <&> \"quoted\""),
      PlistValue(NSDate{0}),
      PlistValue(NSDate{k2001}),
      PlistValue(NSDate{1.7e9}),
      PlistValue(NSDate{-86400.0 * 365}),
      PlistValue(NSData{}),
      PlistValue(NSData{0x00, 0xff, 0x10, 0x80}),
      PlistValue(PlistArray{}),
      PlistValue(PlistDict{}),
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(PlistToXML(v));
    EXPECT_EQ(roundTrip(v), v);
  }
}

TEST(PropertyList, XmlRoundTripKeepsNestedStructure) {
  PlistDict inner{{"when", NSDate{1.5e9}}, {"bytes", NSData{1, 2, 3}}, {"empty", PlistArray{}}};
  // The nesting puts arrays inside dicts inside arrays, and one key holds spaces and a slash.
  PlistValue v(PlistDict{
      {"list", PlistArray{1, "two", 3.5, false, PlistArray{PlistDict{{"deep", "yes"}}}}},
      {"inner", inner},
      {"key with spaces and / slash", 7},
  });
  EXPECT_EQ(roundTrip(v), v);
}

TEST(PropertyList, XmlDatesAreUtcSecondsSince1970) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2001-01-01T00:00:00Z", k2001},
      {"2001-01-02T00:00:00Z", k2001 + 86400},
      {"2024-02-29T12:34:56Z", 1709210096},
  };
  // Each date text is read as UTC, so 2001-01-02 is k2001 plus 86400 seconds. The writer must emit
  // the same text back.
  for (const auto& c : cases) {
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><date>") +
                      c.text + "</date></plist>";
    auto v = PlistFromData(dataFromString(xml));
    ASSERT_TRUE(v && v->is<NSDate>()) << c.text;
    EXPECT_DOUBLE_EQ(v->get<NSDate>()->timeIntervalSince1970, c.seconds) << c.text;
    EXPECT_NE(PlistToXML(*v).find(c.text), std::string::npos) << c.text;
  }
}

TEST(PropertyList, ReadsBinaryPropertyLists) {
  // {blob: <0001ff>, count: -42, flag: true, list: [1, "two", {three: 3}], name: "Zoë",
  //  ratio: 0.5, when: 2001-01-02T00:00:00Z}
  const NSData binary = {
      0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
      0x07, 0x08, 0x09, 0x0a, 0x0b, 0x11, 0x12, 0x13, 0x54, 0x62, 0x6c, 0x6f, 0x62, 0x55, 0x63,
      0x6f, 0x75, 0x6e, 0x74, 0x54, 0x66, 0x6c, 0x61, 0x67, 0x54, 0x6c, 0x69, 0x73, 0x74, 0x54,
      0x6e, 0x61, 0x6d, 0x65, 0x55, 0x72, 0x61, 0x74, 0x69, 0x6f, 0x54, 0x77, 0x68, 0x65, 0x6e,
      0x43, 0x00, 0x01, 0xff, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xd6, 0x09, 0xa3,
      0x0c, 0x0d, 0x0e, 0x10, 0x01, 0x53, 0x74, 0x77, 0x6f, 0xd1, 0x0f, 0x10, 0x55, 0x74, 0x68,
      0x72, 0x65, 0x65, 0x10, 0x03, 0x63, 0x00, 0x5a, 0x00, 0x6f, 0x00, 0xeb, 0x23, 0x3f, 0xe0,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x40, 0xf5, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x08, 0x17, 0x1c, 0x22, 0x27, 0x2c, 0x31, 0x37, 0x3c, 0x40, 0x49, 0x4a, 0x4e, 0x50, 0x54,
      0x57, 0x5d, 0x5f, 0x66, 0x6f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78};
  auto v = PlistFromData(binary);
  ASSERT_TRUE(v && v->is<PlistDict>());
  PlistValue expected(PlistDict{
      {"blob", NSData{0x00, 0x01, 0xff}},
      {"count", std::int64_t{-42}},
      {"flag", true},
      {"list", PlistArray{1, "two", PlistDict{{"three", 3}}}},
      {"name", "Zoë"},
      {"ratio", 0.5},
      {"when", NSDate{k2001 + 86400}},
  });
  EXPECT_EQ(*v, expected);

  // Every cut of it is refused or read, never a crash.
  for (size_t n = 0; n < binary.size(); ++n) PlistFromData(NSData(binary.begin(), binary.begin() + n));
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList) {
  // Empty input, plain text, JSON, XML cut off inside a dict, and a bare binary header with no
  // objects or trailer must all give nullopt.
  const char* cases[] = {
      "",
      "hello",
      "{\"json\": true}",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>",
      "bplist00",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(PlistFromData(dataFromString(c)).has_value()) << c;
  }
  EXPECT_FALSE(PlistFromFile("/nonexistent/file.plist").has_value());
}

TEST(PropertyList, LoadsNoExternalEntity) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE plist [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>\n"
      "<plist version=\"1.0\"><string>&secret;</string></plist>";
  auto v = PlistFromData(dataFromString(xml));
  // Either refused or the entity left unexpanded; never the file's content.
  if (v && v->is<std::string>()) {
    EXPECT_EQ(v->get<std::string>()->find('\n'), std::string::npos);
    EXPECT_NE(v->get<std::string>()->find("secret"), std::string::npos);
  }
}

// A binary property list whose objects are arrays of references to other objects (given as
// lists of object numbers), the last object the integer 0. 4-byte offsets and references.
NSData binaryOfArrays(const std::vector<std::vector<std::uint32_t>>& arrays) {
  // For {{1,1,1},{2}}: object 0 starts at 8 and takes 13 bytes, object 1 starts at 21 and takes 5,
  // and the integer at 26 takes 2. The table at 28 holds three offsets, and the 32-byte trailer
  // ends the data at 72 bytes.
  NSData out = dataFromString("bplist00");
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
  };
  std::vector<std::uint32_t> offsets;
  for (const auto& refs : arrays) {
    offsets.push_back(std::uint32_t(out.size()));
    // The array marker is 0xA0 with the reference count in its low four bits. Callers here pass at
    // most three references.
    out.push_back(std::uint8_t(0xA0 | std::min<size_t>(refs.size(), 14)));
    for (auto r : refs) put32(r);
  }
  // The final object, at index arrays.size(), is the one-byte integer 0 that the last array's
  // reference can point to.
  offsets.push_back(std::uint32_t(out.size()));
  out.push_back(0x10);
  out.push_back(0x00);
  std::uint32_t table = std::uint32_t(out.size());
  for (auto o : offsets) put32(o);
  // The trailer is six unused bytes, then offset and reference sizes of 4, then the object count,
  // top object index 0, and where the offset table starts.
  out.insert(out.end(), 6, 0);
  out.push_back(4);
  out.push_back(4);
  auto put64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
  };
  put64(offsets.size());
  put64(0);
  put64(table);
  return out;
}

TEST(PropertyList, RefusesHostileShapesWithoutCrashing) {
  std::string deepXml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // Nesting arrays 100000 deep must be refused.
  for (int i = 0; i < 100000; ++i) deepXml += "<array>";
  for (int i = 0; i < 100000; ++i) deepXml += "</array>";
  deepXml += "</plist>";
  EXPECT_FALSE(PlistFromData(dataFromString(deepXml)).has_value());

  const std::uint32_t levels = 100000;
  std::vector<std::vector<std::uint32_t>> chain, doubling, cycle;
  // Array i refers to array i + 1, making a chain 100000 deep that ends at the integer.
  for (std::uint32_t i = 0; i < levels; ++i) chain.push_back({i + 1});
  for (std::uint32_t i = 0; i < 40; ++i) doubling.push_back({i + 1, i + 1});  // 2^40 when copied
  // Two arrays that refer to each other.
  cycle = {{1}, {0}};
  EXPECT_FALSE(PlistFromData(binaryOfArrays(chain)).has_value());
  EXPECT_FALSE(PlistFromData(binaryOfArrays(doubling)).has_value());
  EXPECT_FALSE(PlistFromData(binaryOfArrays(cycle)).has_value());

  // Sharing and nesting of ordinary size are read.
  auto shallow = PlistFromData(binaryOfArrays({{1, 1, 1}, {2}}));
  ASSERT_TRUE(shallow.has_value());
  PlistValue inner(PlistArray{PlistValue(std::int64_t{0})});
  EXPECT_EQ(*shallow, PlistValue(PlistArray{inner, inner, inner}));
}

TEST(PropertyList, LooseReadings) {
  // YES, yes and true read as true and NO and false as false, all with integer 0. Numeric text
  // reads its leading number after spaces, so " 42abc" gives 42 and "007" gives 7. "-3.5" gives -3
  // because the integer truncates toward zero. A non-zero number is true even when its integer is
  // 0, as -0.5 shows. Arrays and the empty value read as false and 0.
  struct Case {
    PlistValue value;
    bool b;
    std::int64_t i;
    double d;
  } cases[] = {
      {PlistValue(true), true, 1, 1.0},
      {PlistValue(false), false, 0, 0.0},
      {PlistValue(7), true, 7, 7.0},
      {PlistValue(0), false, 0, 0.0},
      {PlistValue(2.75), true, 2, 2.75},
      {PlistValue(-0.5), true, 0, -0.5},
      {PlistValue("YES"), true, 0, 0.0},
      {PlistValue("yes"), true, 0, 0.0},
      {PlistValue("true"), true, 0, 0.0},
      {PlistValue("NO"), false, 0, 0.0},
      {PlistValue("false"), false, 0, 0.0},
      {PlistValue(" 42abc"), true, 42, 42.0},
      {PlistValue("-3.5"), true, -3, -3.5},
      {PlistValue("0"), false, 0, 0.0},
      {PlistValue("007"), true, 7, 7.0},
      {PlistValue(""), false, 0, 0.0},
      {PlistValue(PlistArray{1}), false, 0, 0.0},
      {PlistValue(), false, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PlistToXML(c.value));
    EXPECT_EQ(c.value.boolValue(), c.b);
    EXPECT_EQ(c.value.integerValue(), c.i);
    EXPECT_DOUBLE_EQ(c.value.doubleValue(), c.d);
  }
}

}  // namespace

namespace {

// What other writers put in XML property lists, read the same way libplist reads it.
TEST(PropertyList, XmlReaderTakesWhatOtherWritersWrite) {
  // The head puts an XML comment and a DOCTYPE before the plist element, and the reader must skip
  // both.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a comment -->\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\">\n<plist version=\"1.0\">";
  // The cases cover: predefined and numeric character references, with &#xe9; becoming UTF-8 C3
  // A9; CDATA kept raw and comments dropped; an empty key and the long form of true; a repeated
  // key whose later value wins; spaces around integers; base64 broken by newlines and tabs; hex
  // integers; 2^64 - 1 wrapping to -1; a too-small integer clamped to the int64 minimum; infinity;
  // and fractional seconds in a date.
  struct Case {
    const char* body;
    PlistValue expected;
  } cases[] = {
      {"<string>a &lt;&gt;&amp;&quot;&apos; &#65;&#x42;&#xe9; <![CDATA[<raw> & ]]>z</string>",
       PlistValue("a <>&\"' AB\xC3\xA9 <raw> & z")},
      {"<string>a<!-- inside -->b</string>", PlistValue("ab")},
      {"<string/>", PlistValue("")},
      {"<dict><key/><true></true><key>x</key><false/><key>x</key><integer> 7 </integer></dict>",
       PlistValue(PlistDict{{"", true}, {"x", 7}})},
      {"<array><dict/><array/><data>AAH/\n\tEA==</data><data/></array>",
       PlistValue(PlistArray{PlistDict{}, PlistArray{}, NSData{0, 1, 255, 16}, NSData{}})},
      {"<integer>0x1F</integer>", PlistValue(31)},
      {"<integer>18446744073709551615</integer>", PlistValue(std::int64_t{-1})},
      {"<integer>-99999999999999999999</integer>", PlistValue(std::numeric_limits<std::int64_t>::min())},
      {"<real>+infinity</real>", PlistValue(std::numeric_limits<double>::infinity())},
      {"<real>-2.5e3</real>", PlistValue(-2500.0)},
      {"<date>2001-01-01T00:00:01.5Z</date>", PlistValue(NSDate{k2001 + 1.5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = PlistFromData(dataFromString(head + c.body + "</plist>\n"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.expected);
  }
  // Without the plist element around the value.
  EXPECT_EQ(PlistFromData(dataFromString("<dict><key>k</key><string>v</string></dict>")),
            PlistValue(PlistDict{{"k", "v"}}));
}

TEST(PropertyList, XmlReaderRefusesMalformedDocuments) {
  // Besides structural errors, an entity declared in the document's own DOCTYPE is refused rather
  // than expanded. So is a reference to character 0.
  const char* cases[] = {
      "<plist><string>a</plist>",                                      // unclosed element
      "<plist><dict><string>no key</string></dict></plist>",            // value without key
      "<plist><dict><key>k</key></dict></plist>",                       // key without value
      "<plist><string>a &unknown; b</string></plist>",                  // undeclared entity
      "<!DOCTYPE p [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>",  // declared ones are not expanded
      "<plist><string>&#0;</string></plist>",                           // NUL is no character
      "<plist><integer>seven</integer></plist>",
      "<plist><date>yesterday</date></plist>",
      "<plist><data>!!!!</data></plist>",
      "<plist><unknown/></plist>",
      "<plist><string>a</string><string>b</string></plist>",            // two values
      "<plist><string>a</string></plist>trailing",
  };
  for (const char* c : cases) EXPECT_FALSE(PlistFromData(dataFromString(c)).has_value()) << c;
}

TEST(PropertyList, XmlWriterKeepsControlCharactersReadable) {
  // A carriage return survives readers that normalise line ends; NUL, which no XML reader
  // takes, becomes U+FFFD rather than ending the string.
  const std::string text = std::string("a\r\nb\x01" "c") + '\0' + "d";
  std::string xml = PlistToXML(PlistValue(text));
  // The carriage return is written as &#13;, the 0x01 byte as &#1;, and NUL as the UTF-8 bytes of
  // U+FFFD. On reading back, only the NUL differs from the input.
  EXPECT_NE(xml.find("a&#13;\nb&#1;c\xEF\xBF\xBD" "d"), std::string::npos) << xml;
  EXPECT_EQ(PlistFromData(dataFromString(xml)), PlistValue(std::string("a\r\nb\x01" "c\xEF\xBF\xBD" "d")));
}

}  // namespace
