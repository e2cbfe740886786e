#include "foundation/NSUserDefaults.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "foundation/PropertyListXML.h"

namespace {

// Lazy bookkeeping waits at least this long for more changes before the file is written, and
// longer when writing the file takes long, so writing stays a small share of the time.
constexpr auto kLazyDelay = std::chrono::seconds(2);
constexpr int kLazyDelayPerWriteTime = 20;
// A settings file larger than this is not read (a link to a device, a runaway file).
constexpr off_t kMaxFileSize = off_t{64} << 20;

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

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The file as it was when last read or written here; a file with another identity was
// replaced by someone else.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static FileIdentity of(const struct stat& st) {
    return FileIdentity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileIdentity& o) const {
    if (exists != o.exists) return false;
    return !exists || (dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                       mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
                       ctime.tv_nsec == o.ctime.tv_nsec);
  }
};

// What reading the settings file found.
struct FileRead {
  enum Kind {
    Missing,   // no file: empty settings
    Parsed,    // read whole and parsed: `values`
    Damaged,   // read whole, not a property list dictionary: set aside
    Unusable,  // could not be opened or read, not a regular file, too large: left alone
  } kind = Missing;
  PlistDict values;
  FileIdentity identity;
  std::string problem;
};

FileRead readSettingsFile(const std::string& path) {
  FileRead r;
  // Non-blocking, so a FIFO in its place cannot hang the open.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return r;
    r.kind = FileRead::Unusable;
    r.problem = std::string("it cannot be opened: ") + strerror(errno);
    return r;
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) {
    r.kind = FileRead::Unusable;
    r.problem = std::string("it cannot be examined: ") + strerror(errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.kind = FileRead::Unusable;
    r.problem = "it is not a regular file";
    return r;
  }
  if (st.st_size > kMaxFileSize) {
    r.kind = FileRead::Unusable;
    r.problem = "it is larger than " + std::to_string(kMaxFileSize >> 20) + " MB";
    return r;
  }
  r.identity = FileIdentity::of(st);
  NSData bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      // It grew while being read; still capped.
      if (bytes.size() > static_cast<std::size_t>(kMaxFileSize)) {
        r.kind = FileRead::Unusable;
        r.problem = "it is larger than " + std::to_string(kMaxFileSize >> 20) + " MB";
        return r;
      }
      bytes.resize(bytes.size() * 2);
    }
    ssize_t n = ::read(f.fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.kind = FileRead::Unusable;
      r.problem = std::string("it cannot be read: ") + strerror(errno);
      return r;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  std::optional<PlistValue> parsed = PlistFromData(bytes);
  if (!parsed) {
    r.kind = FileRead::Damaged;
    r.problem = "it is not a property list";
  } else if (PlistDict* dict = parsed->get<PlistDict>()) {
    r.kind = FileRead::Parsed;
    r.values = std::move(*dict);
  } else {
    r.kind = FileRead::Damaged;
    r.problem = "it is not a dictionary";
  }
  return r;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lock that every process writing settings in a folder takes: on the folder itself, so
// it needs no file of its own and also covers a settings file that does not exist yet.
class FolderLock {
 public:
  // `create` makes the folder when it is missing; otherwise a missing folder is not locked.
  FolderLock(const std::string& dir, bool create) {
    if (create) NSFileManager::defaultManager().createDirectoryAtPath(dir, true);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The temporary file of a write that never finished (the process died): ".<name>.XXXXXX".
void removeLeftoverTemporaryFiles(const std::string& dir, const std::string& name) {
  const std::string prefix = "." + name + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    std::string full = dir + "/" + entry;
    struct stat st{};
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0) {
      NSLog("Removed %s, left behind by an unfinished settings write", full.c_str());
    }
  }
  ::closedir(d);
}

// Moves a damaged settings file aside as "<file>.damaged-<time>".
void setAside(const std::string& path, const std::string& problem) {
  std::string aside = path + ".damaged-" + timestampForFileName();
  for (int n = 2; NSFileManager::defaultManager().fileExistsAtPath(aside); ++n) {
    aside = path + ".damaged-" + timestampForFileName() + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    NSLog("Settings file %s is damaged (%s); moved it to %s and started with empty settings", path.c_str(),
          problem.c_str(), aside.c_str());
  } else {
    NSLog("Settings file %s is damaged (%s) and could not be moved aside (%s); started with empty settings",
          path.c_str(), problem.c_str(), strerror(errno));
  }
}

// Writes `text` to `path` through a private temporary file renamed into place; `durable` also
// flushes file and folder to the disk. Answers the identity of the written file.
std::optional<FileIdentity> writeSettingsFile(const std::string& path, const std::string& text, bool durable,
                                              int& error) {
  const std::string dir = directoryOf(path);
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/." + fileNameOf(path) + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  struct stat existing{};
  mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : mode_t{0644};
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && (!durable || ::fsync(fd) == 0);
  error = errno;
  struct stat written{};
  ok = ::fstat(fd, &written) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    if (ok) error = errno;
    ::unlink(tmpl.c_str());
    return std::nullopt;
  }
  if (durable) {
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd >= 0) ::fsync(dfd.fd);
  }
  // The rename changed the file's change time: take the identity as it is now.
  struct stat now{};
  if (::stat(path.c_str(), &now) == 0 && now.st_ino == written.st_ino) return FileIdentity::of(now);
  return FileIdentity{};
}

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
  // This process's changes that the file does not hold yet (guarded by dataMutex): a key
  // changed whole, or some entries of the dictionary under it. Writing merges exactly these
  // onto what the file holds then, so other processes' changes survive.
  struct Pending {
    bool whole = false;
    std::set<std::string> entries;
  };
  std::map<std::string, Pending> pending;
  bool durablePending = false;  // one of them is the user's own setting

  // The file (guarded by fileMutex: one read-merge-write at a time in this process).
  std::mutex fileMutex;
  FileIdentity known;          // the file as last read or written here
  bool fileUnusable = false;   // exists but cannot be read: never overwritten
  bool lastWriteFailed = false;

  // The background writer of lazy changes.
  std::mutex writerMutex;
  std::condition_variable writerWake;
  bool lazyDirty = false;
  bool stopping = false;
  std::chrono::steady_clock::duration lastWriteTime{};
  std::thread writer;
  pid_t writerProcess = 0;  // a forked child has no writer thread even if the object says so
  std::atomic<std::uint64_t> writes{0};

  // Key observers. Removal waits for calls in progress on other threads, so a removed
  // observer never runs afterwards.
  struct Observer {
    std::string key;
    std::function<void(const std::string&)> call;
    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    std::vector<std::thread::id> callers;  // threads inside `call` now
  };
  std::mutex observerMutex;
  std::map<Token, std::shared_ptr<Observer>> observers;
  Token nextToken = 1;

  const PlistValue* findLocked(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return nullptr;
    if (it->second.user) return &*it->second.user;
    if (it->second.registered) return &*it->second.registered;
    return nullptr;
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
      std::string dir = joinPath(NSHomeDirectory(), "Library/Preferences");
      return joinPath(dir, domain + ".plist");
    } catch (const std::exception& e) {
      NSLog("Settings of %s are kept in memory only: %s", domain.c_str(), e.what());
      return {};
    }
  }

  // Reads the file at start: clears what an unfinished write left, sets a damaged file aside,
  // and leaves a file that cannot be read alone (working from memory).
  PlistDict load(const std::string& path) {
    std::lock_guard<std::mutex> fileLock(fileMutex);
    known = FileIdentity{};
    fileUnusable = false;
    if (path.empty()) return {};
    const std::string dir = directoryOf(path);
    FolderLock lock(dir, false);
    if (lock.held()) removeLeftoverTemporaryFiles(dir, fileNameOf(path));
    FileRead r = readSettingsFile(path);
    switch (r.kind) {
      case FileRead::Missing:
        return {};
      case FileRead::Parsed:
        known = r.identity;
        return std::move(r.values);
      case FileRead::Damaged:
        setAside(path, r.problem);
        return {};
      case FileRead::Unusable:
        fileUnusable = true;
        NSLog("Settings file %s is not used (%s); settings are kept in memory and the file is left as it is",
              path.c_str(), r.problem.c_str());
        return {};
    }
    return {};
  }

  void markLazyDirty() {
    {
      std::lock_guard<std::mutex> lock(writerMutex);
      lazyDirty = true;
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
      writerWake.wait(lock, [&] { return lazyDirty || stopping; });
      if (stopping) return;  // whoever stops the writer writes what is left
      auto delay = std::max<std::chrono::steady_clock::duration>(kLazyDelay, lastWriteTime * kLazyDelayPerWriteTime);
      writerWake.wait_for(lock, delay, [&] { return stopping; });
      if (stopping) return;
      lazyDirty = false;
      lock.unlock();
      flush(false);
      lock.lock();
    }
  }

  // Merges what the file holds now with this process's pending changes, in memory (under the
  // write lock). Answers the keys whose reading changed.
  std::vector<std::string> mergeFileLocked(PlistDict disk, const std::map<std::string, Pending>& mine) {
    for (const auto& [key, change] : mine) {
      auto it = values.find(key);
      const PlistValue* current = it != values.end() && it->second.user ? &*it->second.user : nullptr;
      if (change.whole) {
        if (current) disk.insert_or_assign(key, *current);
        else disk.erase(key);
        continue;
      }
      // Entry changes go onto the file's dictionary, which keeps other processes' entries.
      PlistValue& target = disk[key];
      if (!target.is<PlistDict>()) target = PlistValue(PlistDict{});
      PlistDict& into = *target.get<PlistDict>();
      const PlistDict* from = current ? current->get<PlistDict>() : nullptr;
      for (const auto& entry : change.entries) {
        auto e = from ? from->find(entry) : PlistDict::const_iterator{};
        if (from && e != from->end()) into.insert_or_assign(entry, e->second);
        else into.erase(entry);
      }
    }
    std::vector<std::string> changed;
    for (auto it = values.begin(); it != values.end();) {
      auto d = disk.find(it->first);
      const PlistValue* before = it->second.user ? &*it->second.user : nullptr;
      bool differs = d == disk.end() ? before != nullptr : (!before || !(*before == d->second));
      if (differs && !it->second.registered && d == disk.end()) {
        changed.push_back(it->first);
        it = values.erase(it);
        continue;
      }
      if (differs) {
        const PlistValue* shown = findLocked(it->first);
        const PlistValue* next = d != disk.end() ? &d->second : (it->second.registered ? &*it->second.registered : nullptr);
        if (!shown || !next || !(*shown == *next)) changed.push_back(it->first);
        if (d != disk.end()) it->second.user = std::move(d->second);
        else it->second.user.reset();
      }
      if (d != disk.end()) disk.erase(d);
      ++it;
    }
    for (auto& [key, value] : disk) {
      changed.push_back(key);
      values[key].user = std::move(value);
    }
    return changed;
  }

  // Writes this process's pending changes into the file, merged onto what it holds now:
  // under the folder lock, the file is read again when someone else replaced it (always for
  // the user's own settings), the changes go on top, and the result replaces it. Answers
  // whether the file holds this process's values.
  bool flush(bool force) {
    std::vector<std::string> changed;
    bool ok = flushLocked(force, changed);
    for (const auto& key : changed) notify(key);
    return ok;
  }

  bool flushLocked(bool force, std::vector<std::string>& changed) {
    std::lock_guard<std::mutex> fileLock(fileMutex);
    std::map<std::string, Pending> mine;
    bool durable;
    bool nothingToWrite;
    std::string path;
    {
      std::unique_lock<WriterPreferringLock> lock(dataMutex);
      path = filePath;
      if (path.empty()) return false;
      nothingToWrite = pending.empty() && !lastWriteFailed && !force;
      if (!nothingToWrite) {
        mine.swap(pending);
        durable = durablePending;
        durablePending = false;
      }
    }
    if (nothingToWrite) return catchUpLocked(path, changed);
    auto giveBack = [&] {
      std::unique_lock<WriterPreferringLock> lock(dataMutex);
      for (auto& [key, change] : mine) {
        Pending& p = pending[key];
        p.whole = p.whole || change.whole;
        if (!p.whole) p.entries.merge(change.entries);
      }
      durablePending = durablePending || durable;
    };

    const std::string dir = directoryOf(path);
    FolderLock folder(dir, true);
    if (!folder.held()) {
      giveBack();
      return reportWrite(false, path, errno);
    }
    struct stat st{};
    FileIdentity now = ::stat(path.c_str(), &st) == 0 ? FileIdentity::of(st) : FileIdentity{};
    if (durable || !(now == known) || fileUnusable) {
      FileRead r = readSettingsFile(path);
      if (r.kind == FileRead::Unusable) {
        if (!fileUnusable) {
          NSLog("Settings file %s is not used (%s); settings are kept in memory and the file is left as it is",
                path.c_str(), r.problem.c_str());
        }
        fileUnusable = true;
        giveBack();
        return false;
      }
      fileUnusable = false;
      if (r.kind == FileRead::Damaged) setAside(path, r.problem);
      // A file that was set aside or deleted meanwhile has nothing to merge: what this process
      // holds is written back whole, so nothing is lost.
      if (r.kind == FileRead::Parsed) {
        std::unique_lock<WriterPreferringLock> lock(dataMutex);
        changed = mergeFileLocked(std::move(r.values), mine);
      }
    }
    std::string text;
    {
      std::shared_lock<WriterPreferringLock> lock(dataMutex);
      text = persistentDomainXMLLocked();
    }
    auto started = std::chrono::steady_clock::now();
    int error = 0;
    std::optional<FileIdentity> written = writeSettingsFile(path, text, durable, error);
    {
      std::lock_guard<std::mutex> lock(writerMutex);
      lastWriteTime = std::chrono::steady_clock::now() - started;
    }
    if (!written) {
      giveBack();
      return reportWrite(false, path, error);
    }
    known = *written;
    writes.fetch_add(1);
    return reportWrite(true, path, 0);
  }

  // Nothing to write: takes what another process wrote since, if anything.
  bool catchUpLocked(const std::string& path, std::vector<std::string>& changed) {
    struct stat st{};
    FileIdentity now = ::stat(path.c_str(), &st) == 0 ? FileIdentity::of(st) : FileIdentity{};
    if (now == known || fileUnusable || !now.exists) return true;
    FileRead r = readSettingsFile(path);
    if (r.kind != FileRead::Parsed) return true;  // the next write deals with it
    std::unique_lock<WriterPreferringLock> lock(dataMutex);
    changed = mergeFileLocked(std::move(r.values), pending);
    known = r.identity;
    return true;
  }

  // Logs the first failure of a series, not every attempt.
  bool reportWrite(bool ok, const std::string& path, int error) {
    if (!ok && !lastWriteFailed) NSLog("Could not write settings file %s: %s", path.c_str(), strerror(error));
    lastWriteFailed = !ok;
    return ok;
  }

  // The user's values as an XML document, sorted, without copying them into one dictionary.
  std::string persistentDomainXMLLocked() const {
    std::vector<std::pair<const std::string*, const PlistValue*>> entries;
    entries.reserve(values.size());
    for (const auto& [key, slot] : values) {
      if (slot.user) entries.emplace_back(&key, &*slot.user);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::string out;
    PlistAppendXMLDictionary(entries, out);
    return out;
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
    std::vector<std::shared_ptr<Observer>> targets;
    {
      std::lock_guard<std::mutex> lock(observerMutex);
      for (const auto& [token, observer] : observers) {
        if (observer->key.empty() || observer->key == key) targets.push_back(observer);
      }
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& o : targets) {
      {
        std::lock_guard<std::mutex> lock(o->mutex);
        if (o->removed) continue;
        o->callers.push_back(self);
      }
      o->call(key);
      {
        std::lock_guard<std::mutex> lock(o->mutex);
        o->callers.erase(std::find(o->callers.begin(), o->callers.end(), self));
      }
      o->idle.notify_all();
    }
  }

  // Runs `change` under the write lock and tells observers of every key whose reading it
  // changed.
  template <class F>
  void changeAndNotify(F change) {
    std::set<std::string> observed;
    bool observeAll = false;
    {
      std::lock_guard<std::mutex> lock(observerMutex);
      for (const auto& [token, observer] : observers) {
        if (observer->key.empty()) observeAll = true;
        else observed.insert(observer->key);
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
  impl_->setUserValuesLocked(impl_->load(impl_->filePath));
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

void NSUserDefaults::setObject(const PlistValue& value, const std::string& key) { setObject(PlistValue(value), key); }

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
    impl_->pending[key].whole = true;
    impl_->durablePending = true;
  }
  old.reset();
  impl_->flush(false);
  impl_->notify(key);
}

void NSUserDefaults::setBool(bool value, const std::string& key) { setObject(PlistValue(value), key); }

void NSUserDefaults::removeObjectForKey(const std::string& key) {
  std::optional<PlistValue> old;
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    auto it = impl_->values.find(key);
    if (it == impl_->values.end() || !it->second.user) return;
    old.swap(it->second.user);
    if (!it->second.registered) impl_->values.erase(it);
    impl_->pending[key].whole = true;
    impl_->durablePending = true;
  }
  old.reset();
  impl_->flush(false);
  impl_->notify(key);
}

void NSUserDefaults::setObjectLazily(PlistValue value, const std::string& key) {
  std::optional<PlistValue> old;  // released after the lock
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    auto it = impl_->values.find(key);
    if (value.isNull()) {
      if (it == impl_->values.end() || !it->second.user) return;
      old.swap(it->second.user);
      if (!it->second.registered) impl_->values.erase(it);
    } else {
      auto& slot = impl_->values[key].user;
      old.swap(slot);
      slot.emplace(std::move(value));
    }
    impl_->pending[key].whole = true;
  }
  old.reset();
  impl_->markLazyDirty();
  impl_->notify(key);
}

void NSUserDefaults::setDictionaryEntryLazily(PlistValue value, const std::string& entry, const std::string& key) {
  std::optional<PlistValue> old;  // released after the lock
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    auto& slot = impl_->values[key].user;
    Impl::Pending& pending = impl_->pending[key];
    if (!slot) {
      slot.emplace(PlistDict{});  // the file may hold one with other processes' entries
    } else if (!slot->is<PlistDict>()) {
      old.swap(slot);
      slot.emplace(PlistDict{});
      pending.whole = true;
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
    if (!pending.whole) pending.entries.insert(entry);
  }
  old.reset();
  impl_->markLazyDirty();
  impl_->notify(key);
}

void NSUserDefaults::removeDictionaryEntriesLazily(const std::vector<std::string>& entries, const std::string& key) {
  PlistDict removed;  // released after the lock
  {
    std::unique_lock<WriterPreferringLock> lock(impl_->dataMutex);
    auto it = impl_->values.find(key);
    if (it == impl_->values.end() || !it->second.user) return;
    PlistDict* dict = it->second.user->get<PlistDict>();
    if (!dict) return;
    Impl::Pending& pending = impl_->pending[key];
    for (const auto& entry : entries) {
      auto node = dict->extract(entry);
      if (node.empty()) continue;
      if (!pending.whole) pending.entries.insert(entry);
      removed.insert(std::move(node));
    }
    if (removed.empty() && !pending.whole && pending.entries.empty()) impl_->pending.erase(key);
  }
  if (removed.empty()) return;
  impl_->markLazyDirty();
  impl_->notify(key);
}

PlistDict NSUserDefaults::persistentDomain() const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  PlistDict out;
  for (const auto& [key, slot] : impl_->values) {
    if (slot.user) out.emplace(key, *slot.user);
  }
  return out;
}

bool NSUserDefaults::fileIsUsable() const {
  std::lock_guard<std::mutex> lock(impl_->fileMutex);
  return !impl_->fileUnusable;
}

bool NSUserDefaults::synchronize() { return impl_->flush(false); }

void NSUserDefaults::reload() {
  // Changes still pending belong to the file they were made for.
  impl_->flush(false);
  std::string path = impl_->computePath();
  PlistDict loaded = impl_->load(path);
  impl_->changeAndNotify([&] {
    impl_->setUserValuesLocked(std::move(loaded));
    impl_->filePath = path;
    impl_->pending.clear();
    impl_->durablePending = false;
  });
  std::lock_guard<std::mutex> lock(impl_->fileMutex);
  impl_->lastWriteFailed = false;
}

std::string NSUserDefaults::path() const {
  std::shared_lock<WriterPreferringLock> lock(impl_->dataMutex);
  return impl_->filePath;
}

std::uint64_t NSUserDefaults::fileWriteCount() const { return impl_->writes.load(); }

NSUserDefaults::Token NSUserDefaults::addObserverForKey(const std::string& key,
                                                         std::function<void(const std::string& key)> observer) {
  auto entry = std::make_shared<Impl::Observer>();
  entry->key = key;
  entry->call = std::move(observer);
  std::lock_guard<std::mutex> lock(impl_->observerMutex);
  Token token = impl_->nextToken++;
  impl_->observers.emplace(token, std::move(entry));
  return token;
}

void NSUserDefaults::removeObserver(Token token) {
  std::shared_ptr<Impl::Observer> entry;
  {
    std::lock_guard<std::mutex> lock(impl_->observerMutex);
    auto it = impl_->observers.find(token);
    if (it == impl_->observers.end()) return;
    entry = std::move(it->second);
    impl_->observers.erase(it);
  }
  // Calls already running on other threads finish first; one on this thread (an observer
  // removing itself) cannot be waited for and is never repeated.
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(entry->mutex);
  entry->removed = true;
  entry->idle.wait(lock, [&] {
    return std::all_of(entry->callers.begin(), entry->callers.end(), [&](std::thread::id t) { return t == self; });
  });
}
