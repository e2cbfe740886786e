#include "foundation/NSUserDefaults.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>  // std::shared_lock
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"

namespace {

// A burst of changes within this time becomes one file write.
constexpr auto kCoalesceDelay = std::chrono::milliseconds(100);

std::string numberText(const PlistValue& v) {
  if (auto i = v.get<std::int64_t>()) return std::to_string(*i);
  if (auto d = v.get<double>()) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  return {};
}

std::string timestampForFileName() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

// A reader-writer lock that lets a waiting writer in ahead of new readers: threads that read
// settings in a loop must not hold off the main thread's writes.
class WriterPreferringLock {
 public:
  WriterPreferringLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringLock() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace

struct NSUserDefaults::Impl {
  std::string domain;

  // The values. Readers on any thread share the lock; writers hold it briefly.
  mutable WriterPreferringLock dataMutex;
  // Both domains in one table, so a read is one hash lookup: the user's value (persistent
  // domain) when set, else the registered one.
  struct Slot {
    std::optional<PlistValue> user;
    std::optional<PlistValue> registered;
  };
  std::unordered_map<std::string, Slot> values;
  std::string filePath;  // empty when there is no home directory

  // The background writer.
  std::mutex writerMutex;
  std::condition_variable writerWake;
  bool dirty = false;
  bool lastWriteFailed = false;
  bool stopping = false;
  std::thread writer;
  pid_t writerProcess = 0;  // a forked child has no writer thread even if the object says so
  std::mutex fileMutex;  // one file write at a time
  std::atomic<std::uint64_t> writes{0};

  // Key observers.
  std::mutex observerMutex;
  std::map<Token, std::pair<std::string, std::shared_ptr<std::function<void(const std::string&)>>>>
      observers;
  Token nextToken = 1;

  const PlistValue* findLocked(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return nullptr;
    if (it->second.user) return &*it->second.user;
    if (it->second.registered) return &*it->second.registered;
    return nullptr;
  }

  PlistDict persistentDomainLocked() const {
    PlistDict out;
    for (const auto& [key, slot] : values) {
      if (slot.user) out.emplace(key, *slot.user);
    }
    return out;
  }

  void setUserValuesLocked(PlistDict dict) {
    for (auto it = values.begin(); it != values.end();) {
      it->second.user.reset();
      it = it->second.registered ? std::next(it) : values.erase(it);
    }
    for (auto& [key, value] : dict) values[key].user = std::move(value);
  }

  std::string computePath() const {
    try {
      std::string dir = NSPathJoin(NSHomeDirectory(), "Library/Preferences");
      return NSPathJoin(dir, domain + ".plist");
    } catch (const std::exception& e) {
      NSLog("Settings of %s are kept in memory only: %s", domain.c_str(), e.what());
      return {};
    }
  }

  // Reads the file; a file that cannot be used is moved aside and the store starts empty.
  static PlistDict load(const std::string& path) {
    if (path.empty()) return {};
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
    const char* problem = nullptr;
    std::optional<PlistValue> parsed;
    if (auto data = NSDataWithContentsOfFile(path); !data) {
      problem = "it cannot be read";
    } else if (parsed = PlistFromData(*data); !parsed) {
      problem = "it is not a property list";
    } else if (!parsed->is<PlistDict>()) {
      problem = "it is not a dictionary";
    }
    if (!problem) return std::move(*parsed->get<PlistDict>());

    std::string aside = path + ".damaged-" + timestampForFileName();
    for (int n = 2; NSFileManager::defaultManager().fileExistsAtPath(aside); ++n) {
      aside = path + ".damaged-" + timestampForFileName() + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      NSLog("Settings file %s is damaged (%s); moved it to %s and started with empty settings",
            path.c_str(), problem, aside.c_str());
    } else {
      NSLog("Settings file %s is damaged (%s) and could not be moved aside (%s); started with "
            "empty settings",
            path.c_str(), problem, strerror(errno));
    }
    return {};
  }

  void markDirty() {
    {
      std::lock_guard<std::mutex> lock(writerMutex);
      dirty = true;
      if (!writer.joinable() && !stopping) {
        writer = std::thread([this] { writerLoop(); });
        writerProcess = getpid();
      }
    }
    writerWake.notify_all();
  }

  void writerLoop() {
    std::unique_lock<std::mutex> lock(writerMutex);
    for (;;) {
      writerWake.wait(lock, [&] { return dirty || stopping; });
      if (stopping) return;  // whoever stops the writer writes what is left
      writerWake.wait_for(lock, kCoalesceDelay, [&] { return stopping; });
      if (stopping) return;
      lock.unlock();
      flush(false);
      lock.lock();
    }
  }

  // Writes the persistent domain when it changed (or always with `force`). Answers whether
  // the file holds the current values.
  bool flush(bool force) {
    std::lock_guard<std::mutex> fileLock(fileMutex);
    {
      std::lock_guard<std::mutex> lock(writerMutex);
      if (!dirty && !lastWriteFailed && !force) return true;
      dirty = false;  // changes made from here on mark it again
    }
    std::string xml, path;
    {
      std::shared_lock<WriterPreferringLock> lock(dataMutex);
      path = filePath;
      if (path.empty()) return false;
      xml = PlistToXML(PlistValue(persistentDomainLocked()));
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      NSFileManager::defaultManager().createDirectoryAtPath(path.substr(0, slash), true);
    }
    bool ok = NSDataWriteToFile(NSDataFromString(xml), path, true);
    int writeError = errno;
    bool reportFailure = false;
    {
      std::lock_guard<std::mutex> lock(writerMutex);
      reportFailure = !ok && !lastWriteFailed;
      lastWriteFailed = !ok;
    }
    if (ok) {
      writes.fetch_add(1);
    } else if (reportFailure) {
      NSLog("Could not write settings file %s: %s", path.c_str(), strerror(writeError));
    }
    return ok;
  }

  void stopWriter() {
    std::thread w;
    pid_t owner;
    {
      std::lock_guard<std::mutex> lock(writerMutex);
      stopping = true;
      w = std::move(writer);
      owner = writerProcess;
    }
    writerWake.notify_all();
    if (w.joinable()) {
      if (owner == getpid()) {
        w.join();
      } else {
        // The thread does not exist in this process: keep the object, never join it.
        static auto* orphans = new std::vector<std::thread>;
        orphans->push_back(std::move(w));
      }
    }
    flush(false);
  }

  void notify(const std::string& key) {
    std::vector<std::shared_ptr<std::function<void(const std::string&)>>> targets;
    {
      std::lock_guard<std::mutex> lock(observerMutex);
      for (const auto& [token, entry] : observers) {
        if (entry.first.empty() || entry.first == key) targets.push_back(entry.second);
      }
    }
    for (const auto& f : targets) (*f)(key);
  }

  // Runs `change` under the write lock and tells observers of every key whose reading it
  // changed.
  template <class F>
  void changeAndNotify(F change) {
    std::set<std::string> observed;
    bool observeAll = false;
    {
      std::lock_guard<std::mutex> lock(observerMutex);
      for (const auto& [token, entry] : observers) {
        if (entry.first.empty()) observeAll = true;
        else observed.insert(entry.first);
      }
    }
    std::vector<std::string> changed;
    {
      std::unique_lock<WriterPreferringLock> lock(dataMutex);
      if (observeAll) {
        for (const auto& kv : values) observed.insert(kv.first);
      }
      std::map<std::string, std::optional<PlistValue>> before;
      for (const auto& key : observed) {
        const PlistValue* v = findLocked(key);
        before[key] = v ? std::optional<PlistValue>(*v) : std::nullopt;
      }
      change();
      if (observeAll) {
        for (const auto& kv : values) before.try_emplace(kv.first, std::nullopt);
      }
      for (const auto& [key, old] : before) {
        const PlistValue* v = findLocked(key);
        if (v ? (!old || !(*old == *v)) : old.has_value()) changed.push_back(key);
      }
    }
    for (const auto& key : changed) notify(key);
  }

  // Every store alive, so pending changes reach their files before the process ends.
  struct LiveStores {
    std::mutex mutex;
    std::set<Impl*> stores;
  };
  static LiveStores& liveStores() {
    static LiveStores* s = new LiveStores;
    return *s;
  }
  static void flushAllAtExit() {
    std::vector<Impl*> stores;
    {
      std::lock_guard<std::mutex> lock(liveStores().mutex);
      stores.assign(liveStores().stores.begin(), liveStores().stores.end());
    }
    for (auto* s : stores) s->stopWriter();
  }
};

NSUserDefaults& NSUserDefaults::standardUserDefaults() {
  static NSUserDefaults* store = new NSUserDefaults("com.apple.mail");  // lives for the process
  return *store;
}

NSUserDefaults::NSUserDefaults(std::string domain) : impl_(std::make_unique<Impl>()) {
  // The domain names a file in the preferences folder and nothing else.
  for (char& c : domain) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (domain.empty() || domain == "." || domain == "..") domain = "_" + domain;
  impl_->domain = std::move(domain);
  impl_->filePath = impl_->computePath();
  impl_->setUserValuesLocked(Impl::load(impl_->filePath));
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(Impl::flushAllAtExit); });
  std::lock_guard<std::mutex> lock(Impl::liveStores().mutex);
  Impl::liveStores().stores.insert(impl_.get());
}

NSUserDefaults::~NSUserDefaults() {
  {
    std::lock_guard<std::mutex> lock(Impl::liveStores().mutex);
    Impl::liveStores().stores.erase(impl_.get());
  }
  impl_->stopWriter();
}

void NSUserDefaults::registerDefaults(const PlistDict& defaults) {
  impl_->changeAndNotify([&] {
    for (const auto& [key, value] : defaults) impl_->values[key].registered = value;
  });
}

std::optional<PlistValue> NSUserDefaults::objectForKey(const std::string& key) const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  const PlistValue* v = impl_->findLocked(key);
  return v ? std::optional<PlistValue>(*v) : std::nullopt;
}

bool NSUserDefaults::boolForKey(const std::string& key) const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  const PlistValue* v = impl_->findLocked(key);
  return v && v->boolValue();
}

std::int64_t NSUserDefaults::integerForKey(const std::string& key) const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  const PlistValue* v = impl_->findLocked(key);
  return v ? v->integerValue() : 0;
}

double NSUserDefaults::doubleForKey(const std::string& key) const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  const PlistValue* v = impl_->findLocked(key);
  return v ? v->doubleValue() : 0.0;
}

std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key) const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  const PlistValue* v = impl_->findLocked(key);
  if (!v) return std::nullopt;
  if (auto s = v->get<std::string>()) return *s;
  if (v->is<std::int64_t>() || v->is<double>()) return numberText(*v);
  return std::nullopt;
}

std::optional<PlistDict> NSUserDefaults::dictionaryForKey(const std::string& key) const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  const PlistValue* v = impl_->findLocked(key);
  if (!v) return std::nullopt;
  if (auto d = v->get<PlistDict>()) return *d;
  return std::nullopt;
}

void NSUserDefaults::setObject(const PlistValue& value, const std::string& key) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return;
  }
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    impl_->values[key].user = value;
  }
  impl_->markDirty();
  impl_->notify(key);
}

void NSUserDefaults::setObject(PlistValue&& value, const std::string& key) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return;
  }
  std::optional<PlistValue> old;  // released after the lock
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    old.swap(impl_->values[key].user);
    impl_->values[key].user.emplace(std::move(value));
  }
  impl_->markDirty();
  impl_->notify(key);
}

void NSUserDefaults::setBool(bool value, const std::string& key) { setObject(PlistValue(value), key); }

void NSUserDefaults::removeObjectForKey(const std::string& key) {
  bool removed;
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    auto it = impl_->values.find(key);
    removed = it != impl_->values.end() && it->second.user;
    if (removed) {
      it->second.user.reset();
      if (!it->second.registered) impl_->values.erase(it);
    }
  }
  if (!removed) return;
  impl_->markDirty();
  impl_->notify(key);
}

bool NSUserDefaults::synchronize() { return impl_->flush(false); }

void NSUserDefaults::reload() {
  // Changes still pending belong to the file they were made for.
  impl_->flush(false);
  std::string path = impl_->computePath();
  PlistDict loaded = Impl::load(path);
  impl_->changeAndNotify([&] {
    impl_->setUserValuesLocked(std::move(loaded));
    impl_->filePath = path;
  });
  std::lock_guard<std::mutex> lock(impl_->writerMutex);
  impl_->lastWriteFailed = false;
}

std::string NSUserDefaults::path() const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  return impl_->filePath;
}

std::uint64_t NSUserDefaults::fileWriteCount() const { return impl_->writes.load(); }

NSUserDefaults::Token NSUserDefaults::addObserverForKey(
    const std::string& key, std::function<void(const std::string& key)> observer) {
  std::lock_guard<std::mutex> lock(impl_->observerMutex);
  Token token = impl_->nextToken++;
  impl_->observers.emplace(
      token, std::make_pair(key, std::make_shared<std::function<void(const std::string&)>>(
                                     std::move(observer))));
  return token;
}

void NSUserDefaults::removeObserver(Token token) {
  std::lock_guard<std::mutex> lock(impl_->observerMutex);
  impl_->observers.erase(token);
}

void NSUserDefaults::setObjectLazily(PlistValue value, const std::string& key) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return;
  }
  setObject(std::move(value), key);
}

void NSUserDefaults::setDictionaryEntryLazily(PlistValue value, const std::string& entry,
                                              const std::string& key) {
  std::optional<PlistValue> old;  // released after the lock
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    auto& slot = impl_->values[key].user;
    if (!slot || !slot->is<PlistDict>()) {
      old.swap(slot);
      slot.emplace(PlistDict{});
    }
    PlistDict& dict = *slot->get<PlistDict>();
    if (value.isNull()) {
      auto it = dict.find(entry);
      if (it != dict.end()) {
        old.emplace(std::move(it->second));
        dict.erase(it);
      }
    } else {
      auto [it, inserted] = dict.try_emplace(entry);
      if (!inserted) old.emplace(std::move(it->second));
      it->second = std::move(value);
    }
  }
  impl_->markDirty();
  impl_->notify(key);
}

void NSUserDefaults::removeDictionaryEntriesLazily(const std::vector<std::string>& entries,
                                                   const std::string& key) {
  PlistDict removed;  // released after the lock
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    auto it = impl_->values.find(key);
    if (it == impl_->values.end() || !it->second.user) return;
    PlistDict* dict = it->second.user->get<PlistDict>();
    if (!dict) return;
    for (const auto& entry : entries) {
      auto node = dict->extract(entry);
      if (!node.empty()) removed.insert(std::move(node));
    }
  }
  if (removed.empty()) return;
  impl_->markDirty();
  impl_->notify(key);
}
