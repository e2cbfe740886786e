#pragma once
// Every picture source, described once. The start of a lookup, Forget All (`clearCache:`), the
// pane's switches, mailhost's names for the sources and the tests all read this table; adding
// a source is its own file (core/MRVAvatarSource.h tells how to write one) plus one row in
// MRVSourceTable.cpp.
//
// Threads: the table is fixed; any thread may read it. A row's shared loader is made on first
// use, once, safely under concurrent first calls, and never destroyed. The switches a lookup
// reads are kept current by an observer of the settings store (see MRVStartSourcesForEmail).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/MRVAvatarLoader.h"

struct MRVSourceRow {
  const char* name;             // for people and the debug log ("Gravatar")
  std::int32_t priority;        // the merge rule's rank; also names the source's registry entries
  const char* queueSuffix;      // its queue is named MRVQueueName(queueSuffix)
  const char* cacheIdentifier;  // its disk cache, ~/Library/Caches/<bundle id>/<cacheIdentifier>
  const char* overlayResource;  // the badge artwork (an image resource of the bundle)
  const char* switchKey;        // the setting that switches it; nullptr: always on
  bool switchDefault;           // that setting's registered default (also when none is registered)
  std::vector<const char*> alsoForgottenBy;  // further settings whose change forgets it
  bool forgottenByForgetAll;    // Forget All, the refresh URL, the badge switch, a new version
  bool startedByLookup;         // a registry miss starts it
  // How it is made: its source (for loaders made from the row), and its shared loader when a
  // class of its own makes it (nullptr: one loader made from the row and `makeSource`).
  std::shared_ptr<const MRVAvatarSource> (*makeSource)();
  MRVAvatarLoader& (*sharedLoader)();
};

// The size in pixels every source is asked for.
inline constexpr std::int64_t kMRVSourceRequestSize = 100;

// The table, in the order a lookup starts the sources.
const std::vector<MRVSourceRow>& MRVSourceTable();
// The row named `name`; throws std::out_of_range for a name no row has.
const MRVSourceRow& MRVSourceRowNamed(std::string_view name);
// The row whose cache identifier is `identifier`, or nullptr.
const MRVSourceRow* MRVSourceRowForCache(std::string_view identifier);

// The row's one shared loader (created on first use).
MRVAvatarLoader& MRVSharedLoader(const MRVSourceRow& row);
// A further loader for a row made from its source (tests, private lookups).
std::shared_ptr<MRVAvatarLoader> MRVMakeLoader(const MRVSourceRow& row,
                                               std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

// Whether the row's switch is on now (always-on rows: true). Reads a copy that an observer of
// the settings store keeps current, so a change, from this process or another, counts from
// the moment the store sees it.
bool MRVSourceIsOn(const MRVSourceRow& row);

// Starts every source of the active table that a lookup starts and whose switch is on, in
// table order, each with `email` and kMRVSourceRequestSize. The sources' answers are not used.
void MRVStartSourcesForEmail(const std::string& email);

// Forgets what the row's shared loader tried and cached, and the registry's pictures of its
// priority (pictures of other sources that replaced them stay).
void MRVForgetSource(const MRVSourceRow& row);

// Tests only: makes the lookup start `table` instead of the built-in one (nullptr restores
// it). The table must outlive its use; set it before lookups run.
void MRVSetSourceStartTableForTesting(const std::vector<MRVSourceRow>* table);
