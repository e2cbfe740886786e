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
// `durable` also flushes the file to the disk before the rename (settings); values that can be
// fetched again (caches) skip that wait and are still never seen half-written.
bool NSDataWriteToFile(const NSData& data, const std::string& path, bool atomically,
                       bool durable = true);

inline NSData dataFromString(const std::string& s) { return NSData(s.begin(), s.end()); }
inline std::string NSStringFromData(const NSData& d) { return std::string(d.begin(), d.end()); }
