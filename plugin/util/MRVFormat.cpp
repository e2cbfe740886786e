/*
 * Walks the format once, copying plain characters and replacing "%@", "%<n>$@" and "%%". A lone
 * trailing "%" and any unrecognised directive are copied as written.
 */
#include "util/MRVFormat.h"

#include <cctype>

std::string MRVFormatWithObjects(const std::string& format, const std::vector<std::string>& arguments) {
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;  // the argument a plain "%@" takes
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (format[i + 1] == '@') {
      // Past the last argument the directive is dropped, but `next` still advances, so every later
      // "%@" is dropped too.
      if (next < arguments.size()) out += arguments[next];
      ++next;
      ++i;
      continue;
    }
    // "%<n>$@"
    std::size_t j = i + 1;
    std::size_t number = 0;
    // Reading stops once `number` reaches 1000, so it cannot overflow: "%12345$@" reads 1234,
    // meets '5' where '$' is needed, and is kept literally.
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && number < 1000)
      number = number * 10 + static_cast<std::size_t>(format[j++] - '0');
    if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
      // A number of 0, or one above the argument count, drops the directive; `i` moves onto the
      // '@'.
      if (number >= 1 && number <= arguments.size()) out += arguments[number - 1];
      i = j + 1;
      continue;
    }
    out += '%';  // anything else is not ours to read: kept as written
  }
  return out;
}
