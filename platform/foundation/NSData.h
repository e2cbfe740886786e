#pragma once
// Byte buffers. "No data" (a failed read or load) is std::nullopt; empty data is an empty vector.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using NSData = std::vector<std::uint8_t>;

// Reads a whole file; nullopt when it cannot be read.
std::optional<NSData> NSDataWithContentsOfFile(const std::string& path);
// The whole file, only when it is a regular file of at most `limit` bytes. Opened without
// waiting, so a FIFO or a device answers nothing at once instead of blocking the reader.
std::optional<NSData> NSDataWithContentsOfRegularFile(const std::string& path, std::size_t limit);
// Writes bytes to a file. Atomically: a private temporary file in the same directory is
// written, flushed and renamed into place, so readers never see a half-written file.
// `durable` also flushes the file to the disk before the rename (settings); values that can be
// fetched again (caches) skip that wait and are still never seen half-written.
bool NSDataWriteToFile(const NSData& data, const std::string& path, bool atomically,
                       bool durable = true);

inline NSData dataFromString(const std::string& s) { return NSData(s.begin(), s.end()); }
inline std::string NSStringFromData(const NSData& d) { return std::string(d.begin(), d.end()); }
