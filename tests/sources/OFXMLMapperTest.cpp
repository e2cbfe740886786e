// The XML-to-dictionary mapper: the tree it builds, the two structures it raises on, and the
// documents it refuses (malformed, hostile, enormous).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "TestEnvironment.h"
#include "foundation/NSData.h"
#include "sources/OFXMLMapper.h"

namespace {

// Wraps the string as NSData and maps it. An empty optional means the document was refused, while
// a structure the tree cannot hold throws OFXMLMapperException instead.
std::optional<PlistDict> map(const std::string& xml) {
  return OFXMLMapper::dictionaryMappedFromXMLData(dataFromString(xml));
}

// These three unwrap a PlistValue to the kind the test expects and throw std::runtime_error
// otherwise, so a wrong shape fails the test instead of dereferencing null.
const PlistDict& dict(const PlistValue& v) {
  const PlistDict* d = v.get<PlistDict>();
  if (!d) throw std::runtime_error("not a dictionary");
  return *d;
}
const PlistArray& array(const PlistValue& v) {
  const PlistArray* a = v.get<PlistArray>();
  if (!a) throw std::runtime_error("not an array");
  return *a;
}
std::string text(const PlistValue& v) {
  const std::string* s = v.get<std::string>();
  if (!s) throw std::runtime_error("not text");
  return *s;
}

// The root element becomes the only key of the result. Attributes and child elements share one
// dictionary, so rsp has exactly two entries, stat and user, and no text.
TEST(OFXMLMapperTest, AServiceReplyMapsToDictionariesOfAttributes) {
  auto result = map(R"(<?xml version="1.0" encoding="utf-8" ?><rsp stat="ok"><user nsid="12037949754@N01"/></rsp>)");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  const PlistDict& rsp = dict(result->at("rsp"));
  ASSERT_EQ(rsp.size(), 2u);
  EXPECT_EQ(text(rsp.at("stat")), "ok");
  const PlistDict& user = dict(rsp.at("user"));
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(text(user.at("nsid")), "12037949754@N01");
  EXPECT_FALSE(textContent(rsp));
}

TEST(OFXMLMapperTest, RepeatedAndPluralChildrenBecomeArraysInDocumentOrder) {
  // photos -> photo: an array even with one child, because the parent is the child plus "s".
  auto photos = map("<photos><photo id='1'/></photos>");
  ASSERT_TRUE(photos);
  // One photo child under photos still comes back as a one-element array.
  const PlistArray& one = array(dict(photos->at("photos")).at("photo"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(text(dict(one[0]).at("id")), "1");

  // items -> x, item: the rule compares with the most recently started element, x.
  auto items = map("<items><x/><item/></items>");
  ASSERT_TRUE(items);
  EXPECT_TRUE(dict(items->at("items")).at("item").is<PlistDict>());

  // Repetition: two, then a third appended, in document order.
  auto users = map("<r><user n='a'/><user n='b'/><other/><user n='c'/></r>");
  ASSERT_TRUE(users);
  const PlistArray& list = array(dict(users->at("r")).at("user"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(text(dict(list[0]).at("n")), "a");
  EXPECT_EQ(text(dict(list[1]).at("n")), "b");
  EXPECT_EQ(text(dict(list[2]).at("n")), "c");

  // The comparison is case-sensitive and needs the trailing "s".
  auto cased = map("<Photos><photo/></Photos>");
  ASSERT_TRUE(cased);
  EXPECT_TRUE(dict(cased->at("Photos")).at("photo").is<PlistDict>());
}

TEST(OFXMLMapperTest, TextRunsAreJoinedWithTheirBlanksAndMarkupTakesNoPart) {
  // The runs on either side of the empty b element are joined, giving "xy".
  auto result = map("<a>x<b/>y</a>");
  ASSERT_TRUE(result);
  EXPECT_EQ(textContent(dict(result->at("a"))), "xy");

  auto indented = map("<a>\n  <b>in &amp; out &#65;</b>\n</a>");
  ASSERT_TRUE(indented);
  const PlistDict& a = dict(indented->at("a"));
  // The outer a keeps only its own blanks: the newline and indent before b, then the newline after
  // it. The entities inside b are decoded into b's text, not a's.
  EXPECT_EQ(textContent(a), "\n  \n");
  EXPECT_EQ(textContent(dict(a.at("b"))), "in & out A");

  // CDATA, comments and processing instructions add nothing; prefixes stay in names.
  auto quiet = map("<a xmlns:f='urn:f'><![CDATA[hidden]]><!-- c --><?pi x?><f:b f:k='v'/></a>");
  ASSERT_TRUE(quiet);
  const PlistDict& q = dict(quiet->at("a"));
  // The CDATA section contributes nothing, so a ends up with no text at all.
  EXPECT_FALSE(textContent(q));
  EXPECT_EQ(text(q.at("xmlns:f")), "urn:f");
  EXPECT_EQ(text(dict(q.at("f:b")).at("f:k")), "v");
}

TEST(OFXMLMapperTest, StructuresTheTreeCannotHoldRaiseTheMapperException) {
  struct Case {
    const char* name;
    const char* xml;
  };
  // Each case makes two things want one key: the attribute b and the child b, or the element's
  // text and a child named _text, in either order.
  for (const Case& c : {Case{"child named like an attribute", "<a b='1'><b/></a>"},
                        Case{"child named _text after text", "<a>t<_text/></a>"},
                        Case{"text after a child named _text", "<a><_text/>t</a>"}}) {
    SCOPED_TRACE(c.name);
    try {
      map(c.xml);
      ADD_FAILURE() << "no exception";
    } catch (const OFXMLMapperException& e) {
      EXPECT_EQ(e.name(), "OFXMLMapperException");
      EXPECT_EQ(e.reason(), kOFXMLMapperFaultyStructure);
    }
  }
  // The mapper that raised keeps no half-built tree.
  OFXMLMapper mapper;
  EXPECT_THROW(mapper.runWithData(dataFromString("<a b='1'><b/></a>")), OFXMLMapperException);
  // After the throw, the mapper reports no dictionary rather than a partial one.
  EXPECT_FALSE(mapper.resultantDictionary());
}

TEST(OFXMLMapperTest, AbsentDataIsTheEmptyRootAndRejectedDocumentsAreNothing) {
  // Absent data yields an empty root dictionary. An empty string, by contrast, appears among the
  // refused documents below and yields nothing.
  auto absent = OFXMLMapper::dictionaryMappedFromXMLData(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());

  struct Case {
    const char* name;
    std::string xml;
  };
  // 300 nested d elements. Since this is refused, the nesting bound is below 300.
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "<d>";
    for (int i = 0; i < 300; ++i) s += "</d>";
    return s;
  }();
  // Each entity repeats the previous one eight times, so d stands for 512 copies of a.
  const std::string laughs =
      "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY a 'haha'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;'>]><l t='&d;'>&d;</l>";
  for (const Case& c : {
           Case{"empty", ""},
           Case{"not xml", "this is not xml"},
           Case{"unclosed", "<rsp stat='ok'><user>"},
           Case{"mismatched", "<a></b>"},
           Case{"two roots", "<a/><b/>"},
           Case{"undeclared entity", "<a>&nope;</a>"},
           Case{"entity expansion", laughs},
           Case{"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&x;</a>"},
           Case{"external parameter entity",
                "<!DOCTYPE a [<!ENTITY % p SYSTEM 'http://127.0.0.1:1/p.dtd'> %p;]><a/>"},
           Case{"nesting deeper than the bound", deep},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(map(c.xml));
  }
  // A DOCTYPE that declares nothing is harmless and maps.
  auto doctype = map("<!DOCTYPE rsp SYSTEM 'http://127.0.0.1:1/rsp.dtd'><rsp stat='ok'/>");
  ASSERT_TRUE(doctype);
  EXPECT_EQ(text(dict(doctype->at("rsp")).at("stat")), "ok");
}

TEST(OFXMLMapperTest, TwentyMegabyteBodiesAreMapped) {
  // One text of 20 MB, delivered in runs, ends up as one string.
  std::string big = "<a>" + std::string(20 * 1024 * 1024, 'x') + "</a>";
  // The body is a single text of 20 MiB of x, with no child elements.
  auto text = map(big);
  ASSERT_TRUE(text);
  EXPECT_EQ(textContent(dict(text->at("a"))).value_or("").size(), 20u * 1024 * 1024);
  // Many small elements: mapped.
  std::string many = "<r>";
  while (many.size() < 20u * 1024 * 1024) many += "<item id='0123456789'/>";
  many += "</r>";
  auto result = map(many);
  ASSERT_TRUE(result);
  // Each item element is 23 characters, so about 911,800 of them fill 20 MiB. Hence more than
  // 800000 entries are expected in the one array.
  EXPECT_GT(array(dict(result->at("r")).at("item")).size(), 800000u);
}

}  // namespace
