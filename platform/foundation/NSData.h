#pragma once
// Byte buffers. "No data" (a failed read or load) is std::nullopt; empty data is an empty vector.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using NSData = std::vector<std::uint8_t>;

// Reads a whole file; nullopt when it cannot be read.
std::optional<NSData> NSDataWithContentsOfFile(const std::string& path);
// Writes bytes to a file. Atomically: a private temporary file in the same directory is
// written, flushed and renamed into place, so readers never see a half-written file.
bool NSDataWriteToFile(const NSData& data, const std::string& path, bool atomically);

inline NSData NSDataFromString(const std::string& s) { return NSData(s.begin(), s.end()); }
inline std::string NSStringFromData(const NSData& d) { return std::string(d.begin(), d.end()); }
