#pragma once
// The XML form of property lists, read and written in one pass each (PropertyList.cpp uses
// these; other code calls PlistFromData and PlistToXML).
//
// Written by hand because the settings file holds every cache's expiry index: libplist builds
// its tree with a cost that grows with the square of a dictionary's size, and libxml2's reader
// alone takes several times the time budget of a settings read. The reader takes the subset of
// XML that property lists use (prolog, comments, processing instructions, the document type,
// character references, the five predefined entities, CDATA) and refuses everything else, so
// it loads nothing from the network or the file system. Output is what libplist and the other
// property-list readers read.
// Threads: plain functions, no shared state.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/PropertyList.h"

// Parses a whole XML property-list document; nullopt when it is not one (or nests deeper than
// `maxDepth`).
std::optional<PlistValue> PlistParseXML(std::string_view text, int maxDepth);
// Appends the XML document of `value` to `out`.
void PlistAppendXML(const PlistValue& value, std::string& out);
// Appends the XML document of a dictionary given as entries sorted by key (values not copied).
void PlistAppendXMLDictionary(const std::vector<std::pair<const std::string*, const PlistValue*>>& sorted,
                              std::string& out);
