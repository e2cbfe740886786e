#pragma once
// Which addresses the sources are still working on, so a host that waits for a picture can
// tell "not yet" from "none": every start of a source's lookups for an address holds one
// MRVLookupWork until the last piece of that work ends (a lookup that found nothing, a picture
// merged on the main thread, a contacts photo load that answered). When the last hold on an
// address goes, MRVHost::kLookupsFinishedNotification is posted for it on the main thread.
//
// Threads: holds are made and dropped on any thread; one lock guards the table, never held
// while anything else runs.
#include <memory>
#include <string>

class MRVLookupWork {
 public:
  // Use MRVBeginLookupWork.
  explicit MRVLookupWork(std::string email);
  ~MRVLookupWork();
  MRVLookupWork(const MRVLookupWork&) = delete;
  MRVLookupWork& operator=(const MRVLookupWork&) = delete;

 private:
  std::string email_;
};
using MRVLookupWorkHold = std::shared_ptr<const MRVLookupWork>;

// A new hold on the address's work.
MRVLookupWorkHold MRVBeginLookupWork(const std::string& email);
// Whether any source still works on the address.
bool MRVIsLookingUp(const std::string& email);
