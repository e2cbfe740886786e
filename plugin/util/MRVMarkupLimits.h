#pragma once
// Bounds on the work a page or a reply from outside may ask of the XML and HTML parser, checked
// by a linear scan before any byte reaches libxml2. libxml2 compares a tag's attributes with
// each other (quadratic in their number) and keeps every distinct name in its dictionary, so a
// few megabytes of one tag with 300,000 attributes, or of distinct element names, cost minutes
// of CPU. Real pages and replies stay far below these figures: a page's head holds tens of meta
// and link tags with a handful of attributes and names under 30 characters.
//
// Threads: pure functions, any thread.
#include <cstddef>
#include <string_view>

struct MRVMarkupLimits {
  std::size_t maxTags = 100000;         // start tags in the whole text
  std::size_t maxAttributesPerTag = 64;
  std::size_t maxNameBytes = 64;        // element and attribute names
};

// Whether one tag's text ("<meta a=1 b='2'", from "<" up to its ">", exclusive) has at most the
// limits' attributes and no element or attribute name longer than allowed.
bool MRVTagWithinLimits(std::string_view tagText, const MRVMarkupLimits& limits = {});

// Whether every tag of a whole document is (MRVTagWithinLimits) and there are at most maxTags of
// them. Comments, processing instructions, declarations and character data count for nothing.
bool MRVMarkupWithinLimits(std::string_view text, const MRVMarkupLimits& limits = {});
