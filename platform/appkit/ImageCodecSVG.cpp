// The SVG profile check on libxml2's streaming reader (no tree is built, no entity is
// substituted, nothing is loaded), and drawing with librsvg into a bitmap of our own.
#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "appkit/ImageCodecs.h"
#include "appkit/NSImageSVG.h"

namespace {

// Compared byte for byte with what the reader reports: elements must be in the SVG namespace, and
// attributes may be unqualified, xlink or xml, while namespace declarations are skipped.
constexpr std::string_view kSVGNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXMLNSNamespace = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXLinkNamespace = "http://www.w3.org/1999/xlink";

// Drawing elements only: no script, style, image, foreignObject, animation, media, link,
// filter (a CPU sink) or font loading.
constexpr std::string_view kAllowedElements[] = {
    "svg",  "g",     "defs",     "title",          "desc",           "metadata", "path",     "rect",  "circle",
    "ellipse", "line", "polyline", "polygon", "text", "tspan", "textArea", "linearGradient", "radialGradient",
    "stop", "solidColor", "use", "symbol", "clipPath", "mask", "pattern",
};

// What librsvg and cairo may allocate beside the bitmap for a document within the limits.
constexpr std::uint64_t kLibraryBytes = 16ull * 1024 * 1024;

// libxml2 answers null for an absent name, URI or value; that becomes an empty view so the
// comparisons below need no null checks.
std::string_view view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Only the text is lowered, so `prefix` must be written in lower case: "ONLOAD" matches "on", but
// a prefix "On" would never match.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Every url(...) in a value points inside the document ("url(#id)").
bool urlsAreLocal(std::string_view value) {
  // Every offset is tried for "url(" in any case; spaces, tabs and quotes after it are skipped and
  // the next character must be '#', so "url( '#a')" passes while "URL(x.svg)" or a value ending at
  // "url(" fails.
  for (std::size_t i = 0; i + 4 <= value.size(); ++i) {
    if (!startsWithIgnoringCase(value.substr(i), "url(")) continue;
    std::size_t j = i + 4;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t' || value[j] == '"' || value[j] == '\'')) ++j;
    if (j >= value.size() || value[j] != '#') return false;
  }
  return true;
}

// Markup declarations ("<!DOCTYPE", "<!ENTITY") are refused before the parser sees them; only
// comments and character data sections may follow "<!".
bool hasOnlyPlainMarkup(std::string_view text) {
  // The search resumes two bytes past each hit and comment bodies are not skipped, so a
  // "<!DOCTYPE" written inside a comment still refuses the document.
  for (std::size_t at = text.find("<!"); at != std::string_view::npos; at = text.find("<!", at + 2)) {
    std::string_view rest = text.substr(at);
    if (rest.substr(0, 4) != "<!--" && rest.substr(0, 9) != "<![CDATA[") return false;
  }
  return true;
}

struct ReaderDeleter {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

// Discards parser messages; failures still show in the status xmlTextReaderRead returns.
void ignoreErrors(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

// Stores the reason only when the caller passed somewhere to put it, and returns false so each
// refusal is one return statement.
bool refuse(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

}  // namespace

// A cheap sniff of the first 1024 bytes that validates nothing; SVGConformsToProfile is the real
// gate.
bool NSDataLooksLikeSVG(const NSData& data) {
  const std::string_view head(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 1024));
  return head.find("<svg") != std::string_view::npos;
}

// Cheapest checks run first: size and raw-byte scans before any parser exists, then one streaming
// pass that stops at the first element or attribute refused, with its reason.
bool SVGConformsToProfile(const NSData& data, SVGProfile profile, std::string* reason) {
  if (data.empty()) return refuse(reason, "empty");
  if (data.size() > SVGLimits::kMaxBytes) return refuse(reason, "larger than " + std::to_string(SVGLimits::kMaxBytes) + " bytes");
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.find('\0') != std::string_view::npos) return refuse(reason, "a NUL byte");
  // Declarations are refused on the raw bytes, so no entity definition reaches libxml2; the
  // node-type switch below refuses anything still produced.
  if (!hasOnlyPlainMarkup(text)) return refuse(reason, "a document type or markup declaration");

  // NONET forbids network fetches, NOERROR and NOWARNING silence reports, and NOCDATA delivers
  // CDATA sections as text nodes.
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
  if (!reader) return refuse(reason, "no parser");
  xmlTextReaderSetErrorHandler(reader.get(), &ignoreErrors, nullptr);

  int elements = 0, uses = 0;
  bool sawRoot = false;
  int status = 0;
  // The read returns 1 per node, 0 at the end and -1 on error.
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    // Only start elements go on to the checks; every node type not listed, such as entity
    // references or processing instructions, refuses the document.
    switch (type) {
      case XML_READER_TYPE_ELEMENT: break;
      case XML_READER_TYPE_END_ELEMENT:
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_COMMENT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: continue;
      default: return refuse(reason, "a node of type " + std::to_string(type) + " (entity, instruction or declaration)");
    }
    // Only start elements count; depth is 0 at the root, so kMaxDepth bounds nesting below it.
    if (++elements > SVGLimits::kMaxElements) return refuse(reason, "too many elements");
    if (xmlTextReaderDepth(reader.get()) >= SVGLimits::kMaxDepth) return refuse(reason, "nested too deeply");
    const std::string_view name = view(xmlTextReaderConstLocalName(reader.get()));
    // An unprefixed document lacking the default SVG namespace declaration is refused here.
    if (view(xmlTextReaderConstNamespaceUri(reader.get())) != kSVGNamespace)
      return refuse(reason, "an element outside SVG: " + std::string(name));
    if (std::find(std::begin(kAllowedElements), std::end(kAllowedElements), name) == std::end(kAllowedElements))
      return refuse(reason, "the element " + std::string(name));
    if (!sawRoot && name != "svg") return refuse(reason, "the root is not svg");
    // use elements have their own cap, since each draws the content it references again.
    if (name == "use" && ++uses > SVGLimits::kMaxUses) return refuse(reason, "too many use elements");
    // Only the first element is the root, so baseProfile is honoured there alone.
    const bool isRoot = !sawRoot;
    sawRoot = true;

    bool tinyPS = false;
    while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
      const std::string_view attribute = view(xmlTextReaderConstLocalName(reader.get()));
      const std::string_view ns = view(xmlTextReaderConstNamespaceUri(reader.get()));
      const std::string_view value = view(xmlTextReaderConstValue(reader.get()));
      if (ns == kXMLNSNamespace) continue;
      if (!ns.empty() && ns != kXLinkNamespace && ns != kXMLNamespace)
        return refuse(reason, "an attribute outside SVG: " + std::string(attribute));
      // Any attribute whose local name starts with "on" in any case is refused, so "onclick" and
      // "ONLOAD" both fail.
      if (startsWithIgnoringCase(attribute, "on")) return refuse(reason, "an event attribute");
      if (ns == kXMLNamespace && attribute == "base") return refuse(reason, "xml:base");
      // Checked by local name, so both href and xlink:href must be fragments like "#shape"; an
      // empty one is refused too.
      if (attribute == "href" && (value.empty() || value.front() != '#'))
        return refuse(reason, "a reference outside the document");
      if (!urlsAreLocal(value)) return refuse(reason, "a url() outside the document");
      if (isRoot && attribute == "baseProfile" && value == "tiny-ps") tinyPS = true;
    }
    // Returns the reader to the element so the next read continues after it, not from its last
    // attribute.
    xmlTextReaderMoveToElement(reader.get());
    if (isRoot && profile == SVGProfile::TinyPS && !tinyPS) return refuse(reason, "not declared tiny-ps");
  }
  // A nonzero status is -1 from a parse error.
  if (status != 0) return refuse(reason, "not well-formed");
  // A document with no element at all ends cleanly and is caught here.
  if (!sawRoot) return refuse(reason, "no svg element");
  return true;
}

// The reservation covers the square bitmap plus kLibraryBytes: 256 pixels gives 256 * 256 * 4 =
// 262,144 plus 16,777,216 = 17,039,360 bytes.
NSImageRef NSImageFromSVG(const NSData& data, SVGProfile profile, int pixels) {
  if (pixels <= 0 || !SVGConformsToProfile(data, profile)) return nullptr;
  std::optional<mrv::image::DecodeReservation> reservation =
      mrv::image::DecodeReservation::acquire(static_cast<std::uint64_t>(pixels) * pixels * 4 + kLibraryBytes);
  if (!reservation) return nullptr;
  std::shared_ptr<NSBitmapImageRep> rep = mrv::image::makeRep(pixels, pixels);
  if (!rep) return nullptr;

  // No base file: librsvg then resolves no reference to anything outside the document.
  GInputStream* stream = g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
  // Only this code's stream reference is dropped; on failure below, a set GError is freed before
  // returning.
  g_object_unref(stream);
  if (!handle) {
    if (error) g_error_free(error);
    return nullptr;
  }
  // cairo draws straight into the rep's pixels as ARGB32 with 4 bytes per pixel, the rep's own
  // premultiplied layout, so no copy or conversion follows.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(rep->pixels.data()),
                                                                 CAIRO_FORMAT_ARGB32, pixels, pixels, pixels * 4);
  cairo_t* cr = cairo_create(surface);
  // The whole bitmap is the viewport librsvg fits the document into.
  const RsvgRectangle viewport{0, 0, static_cast<double>(pixels), static_cast<double>(pixels)};
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  // The context goes and the surface is flushed before its status is read, so errors raised while
  // drawing are seen; the pixels remain owned by rep.
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const bool surfaceOK = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  if (error) g_error_free(error);
  // Either failure drops the partly drawn bitmap; success wraps it as one rep of pixels x pixels
  // points.
  if (!drawn || !surfaceOK) return nullptr;
  return std::make_shared<NSImage>(std::vector<std::shared_ptr<NSBitmapImageRep>>{rep},
                                   NSSize{static_cast<double>(pixels), static_cast<double>(pixels)});
}
