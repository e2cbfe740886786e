#pragma once
// The load watcher installed on the calling thread (NSURLLoadWatcherScope), or nullptr: for
// network work that is not a URL load (DNS queries) to be seen by it all the same.
// Threads: answers for the calling thread only.
#include "foundation/NSURLConnection.h"

NSURLLoadWatcher* NSURLCurrentLoadWatcher();
