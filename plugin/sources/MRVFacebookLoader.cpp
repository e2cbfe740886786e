/*
 * Finds a Facebook profile picture for an address in three steps. findPicture fetches the
 * configured site's search page for the address. profileNameFromSearchPage pulls a profile name
 * out of that HTML with libxml2 and an XPath query. The name then becomes one escaped path segment
 * of a Graph API picture URL sized to the request. FacebookSource adapts findPicture to the avatar
 * source interface and holds the bundled stock silhouette, which is loaded once when the source is
 * built. The loader keeps that same source, so defaultImageData can hand out those bytes, and each
 * failing step ends the lookup with a reason passed to note.
 */
#include "sources/MRVFacebookLoader.h"

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <climits>

#include "foundation/NSURLConnection.h"
#include "host/MRVSourceTable.h"
#include "util/MRVMarkupLimits.h"
#include "util/MRVPluginBundle.h"
#include "util/MRVURLPathSegment.h"
#include "util/NSString+VLAdditions.h"

namespace {

// Matches img elements whose class attribute is exactly "img"; an element with class "img big"
// does not match.
constexpr const char* kResultImageQuery = "//img[@class=\"img\"]";

std::optional<NSData> bundleResourceBytes(const std::string& name, const std::string& type) {
  auto bundle = MRVPluginBundle();
  if (!bundle) return std::nullopt;
  std::optional<std::string> path = bundle->pathForResource(name, type);
  if (!path) return std::nullopt;
  return NSDataWithContentsOfFile(*path);
}

// The text after the last "/", a single trailing "/" ignored.
std::string lastPathComponent(std::string text) {
  // For example, "/john.doe/" gives "john.doe", a text with no slash stays whole, and "/" stays
  // "/" because text of length one is kept as it is.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos || text.size() == 1 ? text : text.substr(slash + 1);
}

}  // namespace

class FacebookSource : public MRVAvatarSource {
 public:
  // The silhouette bytes are read once here. Without the bundle or the file this stays nullopt,
  // and findPicture then skips its stock-picture check.
  FacebookSource() : defaultImageData(bundleResourceBytes("facebook-default", "gif")) {}
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    std::optional<NSData> body = MRVFacebookLoader::findPicture(
        context.settings(), context.email(), context.size(), defaultImageData, [&context](const std::string& why) { context.note(why); });
    if (!body) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(*body));
  }

  const std::optional<NSData> defaultImageData;
};

MRVFacebookLoader& MRVFacebookLoader::sharedLoader() { return sharedLoaderOf<MRVFacebookLoader>(); }

MRVFacebookLoader::MRVFacebookLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVFacebookLoader(std::make_shared<const FacebookSource>(), std::move(delegate)) {}

MRVFacebookLoader::MRVFacebookLoader(std::shared_ptr<const FacebookSource> source,
                                     std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(MRVSourceRowNamed("Facebook"), source, std::move(delegate)), source_(std::move(source)) {}

const std::optional<NSData>& MRVFacebookLoader::defaultImageData() const { return source_->defaultImageData; }

std::optional<std::string> MRVFacebookLoader::profileNameFromSearchPage(const NSData& page) {
  // The size and markup limits are checked before libxml2 sees the bytes. The size cap also keeps
  // the int cast for htmlReadMemory in range.
  if (page.empty() || page.size() > kSearchPageMaxBytes ||
      !MRVMarkupWithinLimits(std::string_view(reinterpret_cast<const char*>(page.data()), page.size())))
    return std::nullopt;
  // RECOVER lets malformed pages parse, NONET keeps the parser from fetching anything, and NOERROR
  // and NOWARNING silence its reports.
  htmlDocPtr doc = htmlReadMemory(reinterpret_cast<const char*>(page.data()), static_cast<int>(page.size()), nullptr,
                                  nullptr, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                               HTML_PARSE_NOWARNING | HTML_PARSE_NOBLANKS);
  if (!doc) return std::nullopt;
  std::optional<std::string> href;
  if (xmlXPathContextPtr context = xmlXPathNewContext(doc)) {
    xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(kResultImageQuery), context);
    if (found && found->nodesetval && found->nodesetval->nodeNr > 0) {
      // Node sets come sorted in document order.
      xmlNodePtr parent = found->nodesetval->nodeTab[0]->parent;
      // Only the direct parent's href is read, so a picture that is not wrapped in an element with
      // an href gives nullopt.
      if (parent && parent->type == XML_ELEMENT_NODE) {
        if (xmlChar* value = xmlGetNoNsProp(parent, reinterpret_cast<const xmlChar*>("href"))) {
          href = std::string(reinterpret_cast<const char*>(value));
          xmlFree(value);
        }
      }
    }
    // The XPath result, the context and the document are freed on every path once created. The
    // attribute value was copied into a std::string before xmlFree.
    if (found) xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
  }
  xmlFreeDoc(doc);
  if (!href) return std::nullopt;
  return lastPathComponent(*href);
}

std::optional<NSData> MRVFacebookLoader::findPicture(const MRVSettings& settings, const std::string& email, std::int64_t size,
                                                     const std::optional<NSData>& stockPicture,
                                                     const std::function<void(const std::string&)>& note) {
  auto ended = [&note](const char* why) -> std::optional<NSData> {
    if (note) note(why);
    return std::nullopt;
  };
  std::optional<std::string> site = settings.text(kMRVFacebookURLKey);
  std::optional<std::string> graph = settings.text(kMRVFacebookGraphURLKey);
  if (!site || !graph) return ended("no Facebook URL is configured");
  // Only the address is URL-encoded; the site base URL is used exactly as configured.
  NSURLRequest search(*site + "/search.php?q=" + urlEncodedString(email) + "&type=users&init=srp");
  // Applies the same byte limit that profileNameFromSearchPage enforces.
  search.maxResponseBytes = kSearchPageMaxBytes;
  std::optional<NSData> page = NSURLConnection::sendSynchronousRequest(search);
  if (!page) return ended("no answer to the search");
  std::optional<std::string> name = profileNameFromSearchPage(*page);
  if (!name) return ended("the search page shows no profile link");
  // A name read from the page is one path segment, whatever it holds.
  std::optional<std::string> segment = MRVEscapedPathSegment(*name);
  if (!segment) return ended("the profile link names no profile");
  // Width and height both take the requested size, so 64 gives "?width=64&height=64".
  const std::string sizeText = std::to_string(size);
  std::optional<NSData> body =
      NSDataWithContentsOfURL(*graph + "/" + *segment + "/picture?width=" + sizeText + "&height=" + sizeText);
  if (!body || !MRVIsLongEnoughForAPicture(*body)) return ended("no picture body");
  // A reply that equals the bundled silhouette byte for byte is refused.
  if (stockPicture && *stockPicture == *body) return ended("the picture is the stock silhouette");
  return body;
}
