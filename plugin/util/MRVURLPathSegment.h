#pragma once
// A value from outside (a mailbox name, a profile name or an account identifier read from a
// service) made safe as one path segment of a URL: it can add no path level, no query and no
// fragment.
#include <optional>
#include <string>
#include <string_view>

// Every byte but the unreserved characters and "@", ":" and "+" (which mean nothing special
// inside a segment) is percent-escaped. nullopt for "", "." and "..", which are not a name
// but a step in the path.
std::optional<std::string> MRVEscapedPathSegment(std::string_view value);
