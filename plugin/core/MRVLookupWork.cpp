#include "core/MRVLookupWork.h"

#include <mutex>
#include <unordered_map>

#include "foundation/NSNotificationCenter.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

namespace {

struct Holds {
  std::mutex lock;  // guards count
  std::unordered_map<std::string, std::size_t> count;
};
Holds& holds() {
  static Holds* const h = new Holds;  // holds may be dropped by blocks run at exit
  return *h;
}

}  // namespace

MRVLookupWork::MRVLookupWork(std::string email) : email_(std::move(email)) {
  Holds& h = holds();
  std::lock_guard<std::mutex> g(h.lock);
  ++h.count[email_];
}

MRVLookupWork::~MRVLookupWork() {
  Holds& h = holds();
  {
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.count.find(email_);
    if (it == h.count.end() || --it->second > 0) return;
    h.count.erase(it);
  }
  // Posted after whatever the ending work queued on the main queue (its merge), so a host that
  // hears it finds the winning picture already in the registry.
  dispatch_async_main([email = std::move(email_)] {
    NSNotificationCenter::defaultCenter().postNotificationName(MRVHost::kLookupsFinishedNotification, std::any(),
                                                               {{MRVHost::kPhotoAvailableEmailKey, email}});
  });
}

MRVLookupWorkHold MRVBeginLookupWork(const std::string& email) { return std::make_shared<const MRVLookupWork>(email); }

bool MRVIsLookingUp(const std::string& email) {
  Holds& h = holds();
  std::lock_guard<std::mutex> g(h.lock);
  return h.count.find(email) != h.count.end();
}
