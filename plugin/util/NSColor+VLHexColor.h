#pragma once
// Colours and their hexadecimal text: the tile colour a web site declares ("#fff",
// "#2b5797") becomes the background of the site's picture.
#include <optional>
#include <string>
#include <string_view>

#include "appkit/NSColor.h"

// Every "#" is removed; 3 characters are read as doubled digits ("f" is "ff"), 6 as pairs.
// Each pair is scanned as a hexadecimal number (blanks skipped) and divided by 255 in single
// precision; a pair without a leading digit gives nothing and the later values move forward;
// missing components are 0. Opaque calibrated RGB; nullopt unless 3 or 6 characters remain.
std::optional<NSColor> colorWithHex(std::string_view text);

// "#" and six upper-case hex digits (components times 255, truncated).
std::string hexColor(const NSColor& color);
