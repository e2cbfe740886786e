#pragma once
// Trimming and ASCII lower-casing for protocol and file-format text (headers, vCard fields,
// property lists), where the rules are ASCII-only and must not depend on the locale.
#include <string>
#include <string_view>

// Without leading and trailing spaces, tabs, carriage returns and line feeds.
inline std::string_view trimmedText(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A-Z to a-z; every other byte unchanged.
inline std::string asciiLowercase(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
