// SVG from strangers is drawn only when it holds nothing but drawing, and drawing it loads
// nothing from outside and stays within the decode budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingServer.h"
#include "appkit/ImageCodecs.h"
#include "appkit/NSImageSVG.h"
#include "foundation/NSData.h"

namespace {

// Copies the characters into NSData without a terminating zero.
NSData bytes(const std::string& text) { return NSData(text.begin(), text.end()); }

// An unclosed root element with both namespaces, the tiny-ps profile declaration and a 50 x 50
// viewBox; callers append the content and "</svg>".
const std::string kOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                          R"(version="1.2" baseProfile="tiny-ps" viewBox="0 0 50 50">)";
// A blue rectangle covering the whole 50 x 50 viewBox with a red circle of radius 10 at its
// centre; the drawing test checks pixels against this layout.
const std::string kLogo = kOpen + R"(<title>Brand</title><rect width="50" height="50" fill="#0000ff"/>)"
                                  R"(<circle cx="25" cy="25" r="10" fill="#ff0000"/></svg>)";

// Wraps depth empty groups inside each other; nested(2) is kOpen + "<g><g></g></g></svg>".
std::string nested(int depth) {
  std::string text = kOpen;
  for (int i = 0; i < depth; ++i) text += "<g>";
  for (int i = 0; i < depth; ++i) text += "</g>";
  return text + "</svg>";
}

TEST(SVGProfile, RefusesEverythingButDrawing) {
  struct Case {
    const char* what;
    std::string svg;
  };
  // Each entity repeats the one before it ten times: a is 10 characters, b 100 and c 1,000.
  const std::string entityBomb =
      R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
      R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>)" +
      kOpen + "<title>&c;</title></svg>";
  std::string manyElements = kOpen;
  // One group more than kMaxElements, and the root element adds one more still, so only the
  // element count can be the reason for refusal.
  for (int i = 0; i < SVGLimits::kMaxElements + 1; ++i) manyElements += "<g/>";
  manyElements += "</svg>";
  std::string manyUses = kOpen + R"(<defs><rect id="r" width="1" height="1"/></defs>)";
  // A local reference on its own is accepted (see the last check below), so kMaxUses + 1 of them
  // are refused only for their number.
  for (int i = 0; i < SVGLimits::kMaxUses + 1; ++i) manyUses += R"(<use xlink:href="#r"/>)";
  manyUses += "</svg>";
  const std::vector<Case> cases = {
      {"a script", kOpen + "<script>alert(1)</script></svg>"},
      {"an event attribute", kOpen + R"S(<rect width="5" height="5" onclick="x()"/></svg>)S"},
      {"an external href", kOpen + R"(<use xlink:href="https://evil.example/a.svg#x"/></svg>)"},
      {"an external plain href", kOpen + R"(<use href="//evil.example/a.svg#x"/></svg>)"},
      {"an external url() fill", kOpen + R"S(<rect width="5" height="5" fill="url(https://evil.example/p)"/></svg>)S"},
      {"an external url() in a style", kOpen + R"S(<rect style="fill:url( 'data:x' )" width="5" height="5"/></svg>)S"},
      {"an embedded raster picture", kOpen + R"(<image width="5" height="5" xlink:href="data:image/png;base64,AAAA"/></svg>)"},
      {"a foreign object", kOpen + R"(<foreignObject><div xmlns="http://www.w3.org/1999/xhtml"/></foreignObject></svg>)"},
      {"an element of another namespace", kOpen + R"(<x:thing xmlns:x="urn:x"/></svg>)"},
      {"a style element", kOpen + "<style>@import url(https://evil.example/c.css);</style></svg>"},
      {"animation", kOpen + R"(<rect width="5" height="5"><animate attributeName="x" to="9"/></rect></svg>)"},
      {"a filter", kOpen + R"(<filter id="f"><feGaussianBlur stdDeviation="999"/></filter></svg>)"},
      {"a style sheet instruction", R"(<?xml-stylesheet href="https://evil.example/s.css"?>)" + kLogo},
      {"an entity bomb", entityBomb},
      {"50,000 nested groups", nested(50000)},
      {"9,000 nested groups (within the size limit)", nested(9000)},
      {"too many elements", manyElements},
      {"too many uses", manyUses},
      {"too large", kOpen + "<desc>" + std::string(SVGLimits::kMaxBytes, 'x') + "</desc></svg>"},
      {"not well-formed", kOpen + "<rect></svg>"},
      {"a root that is not svg", R"(<g xmlns="http://www.w3.org/2000/svg"/>)"},
      {"no SVG namespace", R"(<svg baseProfile="tiny-ps"><rect width="5" height="5"/></svg>)"},
      {"no tiny-ps declaration", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 5 5"/>)"},
      {"not XML at all", "\x89PNG\r\n\x1a\n"},
  };
  for (const Case& c : cases) {
    std::string reason;
    // Each case must fail the profile check and must also make NSImageFromSVG return no image.
    EXPECT_FALSE(SVGConformsToProfile(bytes(c.svg), SVGProfile::TinyPS, &reason)) << c.what;
    EXPECT_EQ(NSImageFromSVG(bytes(c.svg), SVGProfile::TinyPS, 100), nullptr) << c.what;
  }
  // Refused documents must not leave any decode budget reserved.
  EXPECT_EQ(mrv::image::DecodeReservation::bytesInFlight(), 0u);

  // Depth and the declaration: a site icon need not declare the profile; the limit is a limit.
  EXPECT_TRUE(SVGConformsToProfile(bytes(nested(SVGLimits::kMaxDepth - 1)), SVGProfile::TinyPS));
  // kMaxDepth - 1 nested groups pass and kMaxDepth groups fail, so a document reaching kMaxDepth
  // groups is already over the limit.
  EXPECT_FALSE(SVGConformsToProfile(bytes(nested(SVGLimits::kMaxDepth)), SVGProfile::TinyPS));
  // Exactly the document refused above as "no tiny-ps declaration", accepted here because the site
  // icon profile does not ask for the declaration.
  EXPECT_TRUE(SVGConformsToProfile(bytes(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 5 5"/>)"),
                                   SVGProfile::SiteIcon));
  // Local references, comments and character data are drawing.
  EXPECT_TRUE(SVGConformsToProfile(
      bytes(kOpen + R"(<!-- c --><defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient>)"
                    R"S(</defs><rect width="5" height="5" fill="url(#g)"/><use xlink:href="#g"/>)S"
                    R"(<text><![CDATA[Brand & Co]]></text></svg>)"),
      SVGProfile::TinyPS));
}

TEST(SVGDrawing, DrawsTheLogoIntoTheSquareKeepingItsShape) {
  // 100 is the side of the square, so the bitmap is 100 x 100 and the 50 x 50 viewBox is scaled by
  // 2.
  NSImageRef logo = NSImageFromSVG(bytes(kLogo), SVGProfile::TinyPS, 100);
  ASSERT_NE(logo, nullptr);
  ASSERT_EQ(logo->representations().size(), 1u);
  const NSBitmapImageRep& rep = *logo->representations().front();
  ASSERT_EQ(rep.pixelsWide, 100);
  ASSERT_EQ(rep.pixelsHigh, 100);
  // Scaled by 2, the circle has its centre at (50, 50) with radius 20, so (50, 50) is red and the
  // corner (3, 3) shows the blue rectangle.
  EXPECT_EQ(rep.pixelAt(50, 50), NSPremultipliedPixel(255, 0, 0, 255));
  EXPECT_EQ(rep.pixelAt(3, 3), NSPremultipliedPixel(0, 0, 255, 255));

  // A wide logo is centred: the rows above and below it stay transparent.
  const std::string wide = R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny-ps" )"
                           R"(viewBox="0 0 100 50"><rect width="100" height="50" fill="#00ff00"/></svg>)";
  // A 100 x 50 viewBox keeps scale 1 in a 100 square and is centred, covering rows 25 to 74; (50,
  // 5) stays 0 and (50, 50) is green.
  NSImageRef drawn = NSImageFromSVG(bytes(wide), SVGProfile::TinyPS, 100);
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn->representations().front()->pixelAt(50, 5), 0u);
  EXPECT_EQ(drawn->representations().front()->pixelAt(50, 50), NSPremultipliedPixel(0, 255, 0, 255));
  EXPECT_EQ(mrv::image::DecodeReservation::bytesInFlight(), 0u);
}

TEST(SVGDrawing, ExternalPicturesAreNeverFetched) {
  RecordingServer server;
  // Any request would be answered, so a fetch would show up in the request count.
  server.setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "image/png"); });
  // A raster picture address and an external SVG fragment, each used by both an image element and
  // a use element.
  for (const std::string& href : {server.baseURL() + "/logo.png", server.baseURL() + "/other.svg#shape"}) {
    const std::string svg = kOpen + R"(<image width="50" height="50" xlink:href=")" + href + R"("/><use xlink:href=")" +
                            href + R"("/></svg>)";
    for (SVGProfile profile : {SVGProfile::TinyPS, SVGProfile::SiteIcon})
      EXPECT_EQ(NSImageFromSVG(bytes(svg), profile, 100), nullptr) << href;
  }
  // Zero requests across both profiles and both addresses shows that refusing happens before
  // anything is fetched.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
