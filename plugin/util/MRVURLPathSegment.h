#pragma once
// Values from outside (an address, a mailbox name, a profile name or an account identifier
// read from a service) made safe for their place in a URL: they can add no path level, no
// query parameter and no fragment.
#include <optional>
#include <string>
#include <string_view>

// One path segment. Every byte but the unreserved characters and "@", ":" and "+" (which mean
// nothing special inside a segment) is percent-escaped. nullopt for "", "." and "..", which
// are not a name but a step in the path.
std::optional<std::string> MRVEscapedPathSegment(std::string_view value);

// One query value. Every byte but the unreserved characters and "@" is percent-escaped: "+"
// (a blank to many services), "&", "=", "#", "%" and ";" among them.
std::string MRVEscapedQueryValue(std::string_view value);
