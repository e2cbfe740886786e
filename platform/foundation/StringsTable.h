#pragma once
// Strings tables: the platform's text format for translations, one entry per line,
//   /* comment */  // comment
//   "English text" = "Übersetzung";
//   "Key only";                       (the key is its own value)
//   unquoted_word = "value";          (letters, digits and _$+/:.- need no quotes)
// with the escapes \" \\ \n \t \r \a \b \f \v \' , \Uxxxx (UTF-16 code units, pairs
// joined) and \ooo (octal). Files are UTF-8 (with or without a byte-order mark) or UTF-16
// with a byte-order mark.
//
// A broken entry (bad escape, missing "=" value or ";", unterminated text) is logged with
// its line and skipped; the entries around it stay. Bytes that are not text in one of those
// encodings give no table at all (logged).
//
// Threads: any thread; parsed tables are cached by path, size and modification time.
#include <map>
#include <optional>
#include <string>
#include <string_view>

using NSStringsTable = std::map<std::string, std::string>;

// `name` appears in the log lines (usually the file path).
std::optional<NSStringsTable> NSParseStringsTable(std::string_view bytes, const std::string& name);

// The value of `key` in the table file at `path`, or nullopt (no file, no entry, unreadable).
std::optional<std::string> NSStringsTableLookup(const std::string& path, const std::string& key);
