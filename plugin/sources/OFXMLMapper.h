#pragma once
// Turns an XML document into a tree of dictionaries, arrays and strings, so a caller reads a
// web service's reply by keys ("rsp", then "stat") instead of handling parser events.
//
// Tree: every element is a PlistDict that starts as its attributes; a child element is stored
// under its name, as a dictionary, or as an array of dictionaries in document order when the
// name repeats or the plural rule applies (the most recently started element is the child's
// name plus "s"). Character data is concatenated under "_text". The result holds one member:
// the document element under its name.
//
// The parser is libxml2's event parser with nothing loaded from outside: no network, no
// external DTD or entity, and a document that declares entities is refused, so no entity can
// be expanded. Element names are taken as written (no namespace processing). Nesting deeper
// than kMaxDepth is refused.
//
// A document the parser rejects maps to nothing. Two structures the tree cannot hold raise
// OFXMLMapperException; it is raised after the parser has stopped, never through it.
//
// Threads: a mapper belongs to one thread from creation to release; mappers share nothing.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NSData.h"
#include "foundation/PropertyList.h"

class OFXMLMapperException : public std::runtime_error {
 public:
  explicit OFXMLMapperException(const std::string& reason) : std::runtime_error(reason) {}
  static constexpr const char* kName = "OFXMLMapperException";
  std::string name() const { return kName; }
  std::string reason() const { return what(); }
};

inline constexpr const char* kOFXMLMapperFaultyStructure = "Faulty XML structure";
inline constexpr const char* kOFXMLMapperUnbalancedClosing = "Unbalanced XML element tag closing";
inline constexpr const char* kOFXMLMapperTextKey = "_text";

class OFXMLMapper {
 public:
  static constexpr std::size_t kMaxDepth = 256;

  // Maps `data`: the root dictionary, or nullopt when the parser rejected the document.
  // Absent data maps to the empty root dictionary. Throws OFXMLMapperException.
  static std::optional<PlistDict> dictionaryMappedFromXMLData(const std::optional<NSData>& data);

  OFXMLMapper();
  OFXMLMapper(const OFXMLMapper&) = delete;
  OFXMLMapper& operator=(const OFXMLMapper&) = delete;

  // Parses `data` to its end (once). Throws OFXMLMapperException.
  void runWithData(const std::optional<NSData>& data);
  // Also parses `size` bytes at `bytes` (runWithData's work, without copying the input).
  void runWithBytes(const char* bytes, std::size_t size);

  const std::optional<PlistDict>& resultantDictionary() const { return resultantDictionary_; }
  std::optional<PlistDict> takeResultantDictionary() { return std::move(resultantDictionary_); }

  // The parser's events. Each answers an exception reason when the tree cannot take the
  // event, or nullptr.
  const char* didStartElement(std::string_view elementName,
                              const std::vector<std::pair<std::string_view, std::string_view>>& attributes);
  const char* didEndElement();
  const char* foundCharacters(std::string_view run);
  void parseErrorOccurred();

 private:
  std::optional<PlistDict> resultantDictionary_;
  std::vector<PlistDict*> elementStack_;  // open ancestors of the current element, innermost last
  PlistDict* currentDictionary_ = nullptr;
  std::string currentElementName_;
};

// The "_text" member of a mapped element, when it is text.
std::optional<std::string> textContent(const PlistDict& dictionary);
