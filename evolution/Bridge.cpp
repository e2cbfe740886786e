// The host and engine side of the module (see Bridge.h): photo requests answered from the
// engine on the main thread, the source switches and Forget All for the Preferences page.
#include "Bridge.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "EvolutionHost.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "host/MRVHostInterface.h"

namespace {

using evolution::EvolutionHost;

// ---- Requests waiting for the engine (main thread) ----

struct Waiting {
  GTask* task;
  std::string address;
  GCancellable* cancellable;
  gulong cancelHandler;
};

struct Requests {
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Waiting> byId;
  std::multimap<std::string, std::uint64_t> idsByAddress;
  std::set<std::string> answered;  // addresses Evolution's caches may keep an answer for
  std::uint64_t observer = 0;
};
Requests& requests() {
  static Requests* const r = new Requests;  // the process's: the module is never unloaded
  return *r;
}

NSImageRef engineAnswer(const std::string& address) {
  return msgSend<MRVHost::ImageForMailAddress>(EvolutionHost::shared().addressManager(),
                                                MRVHost::selImageForMailAddress(), address);
}

bool engineStillLooking(const std::string& address) {
  return msgSendClass<MRVHost::IsLookingUpAddress>(EvolutionHost::shared().principalClass(),
                                                    MRVHost::selIsLookingUpAddress(), address);
}

// The PNG bytes of the pictures answered last, so an address asked again (Evolution asks on
// every message shown) is answered without encoding its picture again. A picture the engine
// replaced is a new object and is encoded anew.
struct EncodedPicture {
  std::weak_ptr<NSImage> picture;
  GBytes* png;
};
constexpr std::size_t kMostEncodedPictures = 512;  // about 10 KB each

GInputStream* pngStream(const std::string& address, const NSImageRef& picture) {
  static std::map<std::string, EncodedPicture>* const encoded = new std::map<std::string, EncodedPicture>;
  auto it = encoded->find(address);
  if (it == encoded->end() || it->second.picture.lock() != picture) {
    NSData png = picture->PNGRepresentation();
    if (png.empty()) return nullptr;
    if (it == encoded->end()) {
      if (encoded->size() >= kMostEncodedPictures) {
        for (auto& [a, e] : *encoded) g_bytes_unref(e.png);
        encoded->clear();
      }
      it = encoded->emplace(address, EncodedPicture{picture, nullptr}).first;
    } else {
      g_bytes_unref(it->second.png);
      it->second.picture = picture;
    }
    it->second.png = g_bytes_new(png.data(), png.size());
  }
  return g_memory_input_stream_new_from_bytes(it->second.png);
}

void answer(GTask* task, const std::string& address, const NSImageRef& picture) {
  requests().answered.insert(address);
  GInputStream* stream = picture ? pngStream(address, picture) : nullptr;
  g_task_return_pointer(task, stream, stream ? g_object_unref : nullptr);
  g_object_unref(task);
}

Waiting take(std::uint64_t id) {
  Requests& r = requests();
  auto it = r.byId.find(id);
  Waiting w = it->second;
  r.byId.erase(it);
  auto [first, last] = r.idsByAddress.equal_range(w.address);
  for (auto i = first; i != last; ++i) {
    if (i->second == id) {
      r.idsByAddress.erase(i);
      break;
    }
  }
  if (w.cancellable) {
    g_cancellable_disconnect(w.cancellable, w.cancelHandler);
    g_object_unref(w.cancellable);
  }
  return w;
}

// The engine's sources are done with the address: every request for it gets the winner.
void lookupsFinished(const std::string& address) {
  Requests& r = requests();
  if (r.idsByAddress.find(address) == r.idsByAddress.end() || engineStillLooking(address)) return;
  NSImageRef picture = engineAnswer(address);
  std::vector<std::uint64_t> ids;
  auto [first, last] = r.idsByAddress.equal_range(address);
  for (auto i = first; i != last; ++i) ids.push_back(i->second);
  for (std::uint64_t id : ids) answer(take(id).task, address, picture);
}

gboolean cancelOnMain(gpointer data) {
  const std::uint64_t id = *static_cast<std::uint64_t*>(data);
  if (requests().byId.count(id)) {
    Waiting w = take(id);
    g_task_return_new_error(w.task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "The request was cancelled");
    g_object_unref(w.task);
  }
  return G_SOURCE_REMOVE;
}

void deleteId(gpointer data) { delete static_cast<std::uint64_t*>(data); }

// Any thread; also inside g_cancellable_connect when the request was cancelled already. Always
// a later turn of the main loop: disconnecting from inside this handler would deadlock.
void cancelled(GCancellable*, gpointer data) {
  GSource* later = g_idle_source_new();
  g_source_set_callback(later, cancelOnMain, new std::uint64_t(*static_cast<std::uint64_t*>(data)), deleteId);
  g_source_attach(later, nullptr);
  g_source_unref(later);
}

struct Ask {
  GTask* task;
  std::string address;
};

// Main thread: the engine's picture now; "none" when no source will look; else wait.
gboolean askOnMain(gpointer data) {
  Ask* ask = static_cast<Ask*>(data);
  GTask* task = ask->task;
  const std::string address = std::move(ask->address);
  delete ask;
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return G_SOURCE_REMOVE;
  }
  if (!mir_host_start(nullptr)) {
    answer(task, address, nullptr);
    return G_SOURCE_REMOVE;
  }
  NSImageRef picture = engineAnswer(address);
  if (picture || !engineStillLooking(address)) {
    answer(task, address, picture);
    return G_SOURCE_REMOVE;
  }
  Requests& r = requests();
  const std::uint64_t id = r.nextId++;
  GCancellable* cancellable = g_task_get_cancellable(task);
  r.byId[id] = Waiting{task, address, cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr, 0};
  r.idsByAddress.emplace(address, id);
  if (cancellable) {
    r.byId[id].cancelHandler =
        g_cancellable_connect(cancellable, G_CALLBACK(cancelled), new std::uint64_t(id), deleteId);
  }
  return G_SOURCE_REMOVE;
}

std::vector<MRVHost::SourceSwitch>& switches() {
  static std::vector<MRVHost::SourceSwitch>* const s = [] {
    auto* made = new std::vector<MRVHost::SourceSwitch>;
    if (mir_host_start(nullptr))
      *made = msgSendClass<MRVHost::SourceSwitches>(EvolutionHost::shared().principalClass(),
                                                    MRVHost::selSourceSwitches());
    return made;
  }();
  return *s;
}

}  // namespace

gboolean mir_host_start(ESourceRegistry* registry) {
  EvolutionHost::useRegistry(registry);
  EvolutionHost& host = EvolutionHost::shared();
  Requests& r = requests();
  if (host.ready() && !r.observer) {
    r.observer = NSNotificationCenter::defaultCenter().addObserverForName(
        MRVHost::kLookupsFinishedNotification, [](const NSNotification& note) {
          auto it = note.userInfo.find(MRVHost::kPhotoAvailableEmailKey);
          if (it != note.userInfo.end()) lookupsFinished(it->second);
        });
  }
  return host.ready();
}

const gchar* mir_host_failure(void) { return EvolutionHost::shared().failure().c_str(); }

void mir_ask_for_photo(GTask* task, const gchar* address) {
  // On the main thread (which owns the default context) this runs now, so an answer the engine
  // has is returned without a turn of the main loop.
  g_main_context_invoke(nullptr, askOnMain, new Ask{task, address});
}

void mir_take_answered_addresses(void (*each)(const gchar*, gpointer), gpointer data) {
  std::set<std::string> answered;
  answered.swap(requests().answered);
  for (const std::string& address : answered) each(address.c_str(), data);
}

guint mir_switch_count(void) { return static_cast<guint>(switches().size()); }

const gchar* mir_switch_name(guint index) { return switches().at(index).name.c_str(); }

gboolean mir_switch_is_on(guint index) {
  const MRVHost::SourceSwitch& s = switches().at(index);
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  return defaults.objectForKey(s.settingKey) ? defaults.boolForKey(s.settingKey) : s.defaultOn;
}

void mir_switch_set(guint index, gboolean on) {
  NSUserDefaults::standardUserDefaults().setObject(PlistValue(on != FALSE), switches().at(index).settingKey);
}

void mir_forget_all_pictures(void) {
  if (!mir_host_start(nullptr)) return;
  msgSendClass<MRVHost::ForgetAllPictures>(EvolutionHost::shared().principalClass(), MRVHost::selForgetAllPictures());
}
