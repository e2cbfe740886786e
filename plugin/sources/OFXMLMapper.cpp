#include "sources/OFXMLMapper.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// One parse: the mapper, the reason of a pending exception, and a reused attribute list.
struct ParseContext {
  OFXMLMapper* mapper = nullptr;
  xmlParserCtxtPtr parser = nullptr;
  const char* pendingException = nullptr;
  bool refused = false;  // stopped for a reason of our own that makes the document unusable
  std::size_t depth = 0;
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
};

ParseContext& contextOf(void* userData) {
  return *static_cast<ParseContext*>(static_cast<xmlParserCtxtPtr>(userData)->_private);
}

std::string_view view(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Stops the parser from inside one of its events; nothing more is reported after this.
void stop(ParseContext& context, const char* exceptionReason) {
  if (exceptionReason) {
    context.pendingException = exceptionReason;
  } else {
    context.refused = true;
  }
  xmlStopParser(context.parser);
}

void onStartElement(void* userData, const xmlChar* name, const xmlChar** attributes) {
  ParseContext& context = contextOf(userData);
  if (context.pendingException || context.refused) return;
  if (++context.depth > OFXMLMapper::kMaxDepth) return stop(context, nullptr);
  context.attributes.clear();
  for (const xmlChar** a = attributes; a && a[0]; a += 2) context.attributes.emplace_back(view(a[0]), view(a[1]));
  if (const char* reason = context.mapper->didStartElement(view(name), context.attributes)) stop(context, reason);
}

void onEndElement(void* userData, const xmlChar*) {
  ParseContext& context = contextOf(userData);
  if (context.pendingException || context.refused) return;
  --context.depth;
  if (const char* reason = context.mapper->didEndElement()) stop(context, reason);
}

void onCharacters(void* userData, const xmlChar* run, int length) {
  ParseContext& context = contextOf(userData);
  if (context.pendingException || context.refused || length <= 0) return;
  std::string_view text(reinterpret_cast<const char*>(run), static_cast<std::size_t>(length));
  if (const char* reason = context.mapper->foundCharacters(text)) stop(context, reason);
}

// Entity declarations are refused outright: nothing declared can be expanded later, however
// it nests, and nothing external can be named.
void onEntityDeclaration(void* userData, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  stop(contextOf(userData), nullptr);
}
void onUnparsedEntityDeclaration(void* userData, const xmlChar*, const xmlChar*, const xmlChar*,
                                 const xmlChar*) {
  stop(contextOf(userData), nullptr);
}
// CDATA sections add nothing to the tree (without a handler libxml2 would report them as
// character data).
void onCDATA(void*, const xmlChar*, int) {}
void onReference(void*, const xmlChar*) {}
// Messages are not printed; whether the document was well-formed is read after the parse.
void onMessage(void*, const char*, ...) {}

xmlSAXHandler makeHandler() {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = 1;  // the first event interface: names as written, attributes as pairs
  handler.startElement = onStartElement;
  handler.endElement = onEndElement;
  handler.characters = onCharacters;
  handler.ignorableWhitespace = onCharacters;
  handler.cdataBlock = onCDATA;
  handler.reference = onReference;
  handler.entityDecl = onEntityDeclaration;
  handler.unparsedEntityDecl = onUnparsedEntityDeclaration;
  handler.warning = onMessage;
  handler.error = onMessage;
  handler.fatalError = onMessage;
  return handler;
}

}  // namespace

OFXMLMapper::OFXMLMapper() : resultantDictionary_(PlistDict{}) {}

std::optional<PlistDict> OFXMLMapper::dictionaryMappedFromXMLData(const std::optional<NSData>& data) {
  OFXMLMapper mapper;
  mapper.runWithData(data);
  return mapper.takeResultantDictionary();
}

void OFXMLMapper::runWithData(const std::optional<NSData>& data) {
  if (!resultantDictionary_) return;
  currentDictionary_ = &*resultantDictionary_;
  if (!data) return;
  runWithBytes(reinterpret_cast<const char*>(data->data()), data->size());
}

void OFXMLMapper::runWithBytes(const char* bytes, std::size_t size) {
  if (!resultantDictionary_) return;
  currentDictionary_ = &*resultantDictionary_;
  if (size > static_cast<std::size_t>(INT_MAX)) {
    parseErrorOccurred();
    return;
  }
  static const xmlSAXHandler handler = makeHandler();
  ParseContext context;
  context.mapper = this;
  xmlSAXHandler sax = handler;
  xmlParserCtxtPtr parser = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  if (!parser) {
    parseErrorOccurred();
    return;
  }
  // No network, no DTD loading, no entity substitution: the document is read from these bytes
  // alone.
  xmlCtxtUseOptions(parser, XML_PARSE_NONET);
  parser->_private = &context;
  parser->userData = parser;  // events receive the parser; its _private leads to the context
  context.parser = parser;
  // Fed in slices: the parser refuses to look ahead over more than 10 MB of buffered input.
  constexpr std::size_t kSlice = 1 << 20;
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min(kSlice, size - offset);
    const bool last = offset + length == size;
    if (xmlParseChunk(parser, bytes + offset, static_cast<int>(length), last ? 1 : 0) != 0) break;
    offset += length;
    if (last) break;
  } while (true);
  const bool wellFormed = parser->wellFormed != 0;
  // libxml2 may start a document of its own for a DOCTYPE's declarations; it is ours to free.
  if (parser->myDoc) {
    xmlFreeDoc(parser->myDoc);
    parser->myDoc = nullptr;
  }
  xmlFreeParserCtxt(parser);

  if (context.pendingException) {
    resultantDictionary_.reset();
    throw OFXMLMapperException(context.pendingException);
  }
  if (!wellFormed || context.refused) parseErrorOccurred();
}

const char* OFXMLMapper::didStartElement(
    std::string_view elementName, const std::vector<std::pair<std::string_view, std::string_view>>& attributes) {
  if (!currentDictionary_) return nullptr;  // after a parse error
  PlistDict fresh;
  for (const auto& [name, value] : attributes) fresh.insert_or_assign(std::string(name), PlistValue(std::string(value)));

  PlistDict* added = nullptr;
  std::string key(elementName);
  auto existing = currentDictionary_->find(key);
  if (existing != currentDictionary_->end()) {
    PlistValue& member = existing->second;
    if (PlistArray* array = member.get<PlistArray>()) {
      array->emplace_back(std::move(fresh));
      added = array->back().get<PlistDict>();
    } else if (PlistDict* single = member.get<PlistDict>()) {
      PlistArray pair;
      pair.reserve(2);
      pair.emplace_back(std::move(*single));
      pair.emplace_back(std::move(fresh));
      member = PlistValue(std::move(pair));
      added = member.get<PlistArray>()->back().get<PlistDict>();
    } else {
      return kOFXMLMapperFaultyStructure;  // an attribute or the text of the same name
    }
  } else {
    const bool plural = currentElementName_.size() > elementName.size() &&
                        std::string_view(currentElementName_).substr(0, elementName.size()) == elementName &&
                        currentElementName_.back() == 's';
    if (plural) {
      PlistArray one;
      one.emplace_back(std::move(fresh));
      auto [it, inserted] = currentDictionary_->emplace(std::move(key), PlistValue(std::move(one)));
      added = it->second.get<PlistArray>()->back().get<PlistDict>();
    } else {
      auto [it, inserted] = currentDictionary_->emplace(std::move(key), PlistValue(std::move(fresh)));
      added = it->second.get<PlistDict>();
    }
  }
  elementStack_.push_back(currentDictionary_);
  currentDictionary_ = added;
  currentElementName_.assign(elementName);
  return nullptr;
}

const char* OFXMLMapper::didEndElement() {
  if (!currentDictionary_) return nullptr;  // after a parse error
  if (elementStack_.empty()) return kOFXMLMapperUnbalancedClosing;
  currentDictionary_ = elementStack_.back();
  elementStack_.pop_back();
  return nullptr;
}

const char* OFXMLMapper::foundCharacters(std::string_view run) {
  if (!currentDictionary_) return nullptr;
  static const std::string textKey = kOFXMLMapperTextKey;
  auto existing = currentDictionary_->find(textKey);
  if (existing == currentDictionary_->end()) {
    currentDictionary_->emplace(kOFXMLMapperTextKey, PlistValue(std::string(run)));
    return nullptr;
  }
  std::string* text = existing->second.get<std::string>();
  // A child element took the name "_text": the tree has no place for this text.
  if (!text) return kOFXMLMapperFaultyStructure;
  text->append(run);
  return nullptr;
}

void OFXMLMapper::parseErrorOccurred() {
  resultantDictionary_.reset();
  currentDictionary_ = nullptr;
  elementStack_.clear();
}

std::optional<std::string> textContent(const PlistDict& dictionary) {
  auto it = dictionary.find(kOFXMLMapperTextKey);
  if (it == dictionary.end()) return std::nullopt;
  if (const std::string* text = it->second.get<std::string>()) return *text;
  return std::nullopt;
}
