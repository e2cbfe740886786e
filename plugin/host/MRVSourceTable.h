#pragma once
// The sources a picture lookup starts when the registry has no picture for an address, in
// the order they are started. Each entry names the setting that switches it (none: always
// started) and the function answering its shared loader.
#include <cstdint>
#include <string>
#include <vector>

#include "core/MRVAvatarLoader.h"

struct MRVSourceEntry {
  const char* name;                   // for reading and diagnostics
  const char* settingKey;             // nullptr: always started
  MRVAvatarLoader& (*sharedLoader)();
};

// The size in pixels every source is asked for.
inline constexpr std::int64_t kMRVSourceRequestSize = 100;

// The built-in start table.
const std::vector<MRVSourceEntry>& MRVSourceStartTable();

// Starts every source of the active table whose setting (read now) is on, in table order,
// each with `email` and kMRVSourceRequestSize. The sources' answers are not used.
void MRVStartSourcesForEmail(const std::string& email);

// Tests only: makes the lookup start `table` instead of the built-in one (nullptr restores
// it). The table must outlive its use; set it before lookups run.
void MRVSetSourceStartTableForTesting(const std::vector<MRVSourceEntry>* table);
