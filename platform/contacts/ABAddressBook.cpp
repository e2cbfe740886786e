#include "contacts/ABAddressBook.h"

#include <openssl/evp.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "foundation/NSFileManager.h"
#include "foundation/NSLog.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/TextTrim.h"

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultRescanInterval = 2.0;
// A vCard file larger than this is not read (a contacts file with photos is a few MB).
constexpr std::uintmax_t kMaxFileBytes = 64u * 1024 * 1024;


bool iequals(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool istartsWith(const std::string& s, const char* prefix) {
  std::size_t n = std::char_traits<char>::length(prefix);
  return s.size() >= n && iequals(s.substr(0, n), prefix);
}

std::string trim(const std::string& s) { return std::string(trimmedText(s)); }

std::optional<NSData> decodeBase64(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  // Some writers drop the padding; the decoder needs whole groups of four.
  while (clean.size() % 4 != 0) clean.push_back('=');
  if (clean.empty()) return std::nullopt;

  NSData out(clean.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (!ctx) return std::nullopt;
  EVP_DecodeInit(ctx);
  int written = 0, tail = 0;
  bool ok = EVP_DecodeUpdate(ctx, out.data(), &written, reinterpret_cast<const unsigned char*>(clean.data()),
                             static_cast<int>(clean.size())) >= 0 &&
            EVP_DecodeFinal(ctx, out.data() + written, &tail) >= 0;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(written + tail));
  if (out.empty()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<NSData> decodePercent(const std::string& text) {
  NSData out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<std::uint8_t>(text[i]));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// vCard text values escape "\\", ",", ";" and newlines with a backslash.
std::string unescapeText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out.push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits a structured value (N) at unescaped ";".
std::vector<std::string> splitComponents(const std::string& s) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      parts.back().push_back(s[i]);
      parts.back().push_back(s[++i]);
    } else if (s[i] == ';') {
      parts.emplace_back();
    } else {
      parts.back().push_back(s[i]);
    }
  }
  for (auto& p : parts) p = unescapeText(p);
  return parts;
}

// One content line: name, parameters (lower-cased names, values as written) and value.
struct ContentLine {
  std::string name;  // upper-cased, group removed
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;

  std::vector<std::string> param(const char* wanted) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : params)
      if (k == wanted) values.push_back(v);
    return values;
  }
};

std::optional<ContentLine> parseContentLine(const std::string& line) {
  // The name and parameters end at the first ":" outside double quotes.
  std::size_t colon = std::string::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string::npos) return std::nullopt;
  ContentLine cl;
  cl.value = line.substr(colon + 1);
  std::string head = line.substr(0, colon);

  std::vector<std::string> pieces(1);
  quoted = false;
  for (char c : head) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) pieces.emplace_back();
    else pieces.back().push_back(c);
  }
  std::string name = trim(pieces[0]);
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  if (name.empty()) return std::nullopt;
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cl.name = name;

  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    auto eq = p.find('=');
    if (eq == std::string::npos) {
      // Older cards write bare types ("PHOTO;JPEG;ENCODING=BASE64", "EMAIL;INTERNET").
      if (iequals(trim(p), "BASE64") || iequals(trim(p), "B")) cl.params.emplace_back("encoding", trim(p));
      else cl.params.emplace_back("type", trim(p));
      continue;
    }
    std::string key = asciiLowercase(trim(p.substr(0, eq)));
    // A parameter may hold several values: TYPE=work,pref or TYPE="work,pref".
    std::string value;
    bool inQuotes = false;
    auto flush = [&] {
      cl.params.emplace_back(key, trim(value));
      value.clear();
    };
    for (char c : p.substr(eq + 1)) {
      if (c == '"') inQuotes = !inQuotes;
      else if (c == ',' && (!inQuotes || key == "type")) flush();  // no type holds a comma
      else value.push_back(c);
    }
    flush();
  }
  return cl;
}

// RFC 6350 unfolding: a line break followed by one space or tab continues the line.
std::vector<std::string> unfoldLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) lines.back().append(line, 1);
    else lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

std::int64_t nextTag() {
  static std::atomic<std::int64_t> counter{0};
  return ++counter;
}

// Photo loads are decoded and delivered on a few workers, so one slow photo (the client
// decodes it during the call) holds up no other. An operation queue, so the host's "settled"
// check sees deliveries still to come.
constexpr int kDeliveryWorkers = 4;

NSOperationQueue& deliveryQueue() {
  static NSOperationQueue* queue = [] {
    auto* q = new NSOperationQueue();  // lives as long as the process
    q->setName("ABAddressBook photo delivery");
    q->setMaxConcurrentOperationCount(kDeliveryWorkers);
    return q;
  }();
  return *queue;
}

std::mutex gConfigurationLock;  // guards gConfiguration only; held for a pointer copy
std::shared_ptr<const ABConfiguration> gConfiguration = std::make_shared<ABConfiguration>();

std::shared_ptr<const ABConfiguration> configuration() {
  std::lock_guard<std::mutex> lock(gConfigurationLock);
  return gConfiguration;
}

// Reads a whole file of at most `limit` bytes; none when it cannot be read (an I/O error, a file
// that is not regular or has grown past the limit). Never blocks on a FIFO, never throws.
std::optional<std::string> readSmallFile(const std::string& path, std::uintmax_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text->size() + static_cast<std::size_t>(n) > limit) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string ABFoldCase(const std::string& text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return asciiLowercase(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return asciiLowercase(text);
  std::string out(text.size() * 3 + 16, '\0');
  int32_t n = ucasemap_utf8FoldCase(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                    static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  // Bytes that are not UTF-8 are compared as they stand, letters folded in ASCII only.
  if (U_FAILURE(status)) return asciiLowercase(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct ABVCardParser {
  static std::vector<std::shared_ptr<ABPerson>> parse(const std::string& text, const std::string& path) {
    std::vector<std::shared_ptr<ABPerson>> people;
    std::shared_ptr<ABPerson> card;
    std::size_t position = 0;
    for (const auto& line : unfoldLines(text)) {
      auto cl = parseContentLine(line);
      if (!cl) continue;
      if (cl->name == "BEGIN" && iequals(trim(cl->value), "VCARD")) {
        card = std::make_shared<ABPerson>();  // an unfinished card before it is dropped
        continue;
      }
      if (!card) continue;
      if (cl->name == "END" && iequals(trim(cl->value), "VCARD")) {
        card->sourcePath_ = path;
        card->position_ = position++;
        people.push_back(std::move(card));
        card.reset();
        continue;
      }
      apply(*card, *cl);
    }
    return people;
  }

  static void apply(ABPerson& p, const ContentLine& cl) {
    if (cl.name == "EMAIL") {
      std::string address = trim(unescapeText(cl.value));
      if (address.empty()) return;
      ABPerson::Email email{address, {}};
      for (const auto& t : cl.param("type")) email.types.push_back(asciiLowercase(t));
      p.emails_.push_back(std::move(email));
    } else if (cl.name == "N") {
      auto parts = splitComponents(cl.value);
      p.lastName_ = trim(parts[0]);
      if (parts.size() > 1) p.firstName_ = trim(parts[1]);
    } else if (cl.name == "FN") {
      p.formattedName_ = trim(unescapeText(cl.value));
    } else if (cl.name == "UID") {
      p.uid_ = trim(cl.value);
    } else if (cl.name == "PHOTO" && p.photoEncoding_ == ABPerson::PhotoEncoding::None) {
      setPhoto(p, cl);
    }
  }

  static void setPhoto(ABPerson& p, const ContentLine& cl) {
    for (const auto& e : cl.param("encoding")) {
      if (iequals(e, "b") || iequals(e, "base64")) {
        p.photoEncoding_ = ABPerson::PhotoEncoding::Base64;
        p.photo_ = cl.value;
        return;
      }
    }
    std::string value = trim(cl.value);
    if (istartsWith(value, "data:")) {
      // data:[<media type>][;base64],<data>
      auto comma = value.find(',');
      if (comma == std::string::npos) return;
      std::string meta = value.substr(5, comma - 5);
      bool base64 = meta.size() >= 7 && iequals(meta.substr(meta.size() - 7), ";base64");
      p.photoEncoding_ = base64 ? ABPerson::PhotoEncoding::Base64 : ABPerson::PhotoEncoding::Percent;
      p.photo_ = value.substr(comma + 1);
      return;
    }
    if (!value.empty()) p.photoEncoding_ = ABPerson::PhotoEncoding::Reference;
  }
};

std::vector<std::shared_ptr<ABPerson>> ABPeopleFromVCardText(const std::string& text, const std::string& path) {
  return ABVCardParser::parse(text, path);
}

ABSearchElement ABPerson::searchElementForProperty(const std::string& property, const std::optional<std::string>& label,
                                                   const std::optional<std::string>& key, const std::string& value,
                                                   int comparison) {
  return ABSearchElement{property, label, key, value, comparison};
}

std::optional<NSData> ABPerson::imageData() const {
  switch (photoEncoding_) {
    case PhotoEncoding::Base64: return decodeBase64(photo_);
    case PhotoEncoding::Percent: return decodePercent(photo_);
    default: return std::nullopt;
  }
}

std::int64_t ABPerson::beginLoadingImageDataForClient(std::shared_ptr<ABImageClient> client) const {
  std::int64_t tag = nextTag();
  if (!client) return tag;
  // The card's photo text is copied so the load does not depend on the index staying alive.
  auto encoding = photoEncoding_;
  auto photo = photo_;
  deliveryQueue().addOperationWithBlock([client = std::move(client), tag, encoding, photo = std::move(photo)] {
    std::optional<NSData> data;
    if (encoding == PhotoEncoding::Base64) data = decodeBase64(photo);
    else if (encoding == PhotoEncoding::Percent) data = decodePercent(photo);
    client->consumeImageData(std::move(data), tag);
  });
  return tag;
}

// ---- The index ----

namespace {

struct Index {
  std::string root;
  std::uint64_t signature = 0;
  std::vector<std::shared_ptr<ABPerson>> people;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ABPerson>>> byFoldedAddress;
};

void mix(std::uint64_t& h, const void* data, std::size_t n) {
  // FNV-1a: only has to tell one state of the directory from the next.
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
}

bool isVCardFile(const fs::path& path) { return iequals(path.extension().string(), ".vcf"); }

struct FileEntry {
  std::string path;
  std::uintmax_t size = 0;
};

// Walks the directory tree: the .vcf files in path order and a signature of the tree (every
// directory's and file's name and modification time, and every file's size).
std::uint64_t scan(const std::string& root, std::vector<FileEntry>* files) {
  std::uint64_t h = 1469598103934665603ull;
  std::error_code ec;
  auto note = [&](const std::string& path, std::uintmax_t size, fs::file_time_type mtime) {
    mix(h, path.data(), path.size() + 1);
    mix(h, &size, sizeof size);
    auto ticks = mtime.time_since_epoch().count();
    mix(h, &ticks, sizeof ticks);
  };
  if (!fs::is_directory(root, ec)) {
    mix(h, "missing", 7);
    return h;
  }
  note(root, 0, fs::last_write_time(root, ec));
  std::vector<FileEntry> found;
  std::vector<std::pair<std::string, std::uint64_t>> entries;  // sorted before hashing
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code e2;
    auto mtime = entry.last_write_time(e2);
    std::uint64_t stamp = static_cast<std::uint64_t>(mtime.time_since_epoch().count());
    if (entry.is_directory(e2)) {
      entries.emplace_back(entry.path().string() + "/", stamp);
    } else if (entry.is_regular_file(e2) && isVCardFile(entry.path())) {
      auto size = entry.file_size(e2);
      if (e2) continue;
      entries.emplace_back(entry.path().string(), stamp ^ (static_cast<std::uint64_t>(size) * 0x9E3779B97F4A7C15ull));
      if (size <= kMaxFileBytes) found.push_back(FileEntry{entry.path().string(), size});
    }
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [path, stamp] : entries) {
    mix(h, path.data(), path.size() + 1);
    mix(h, &stamp, sizeof stamp);
  }
  if (files) {
    std::sort(found.begin(), found.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    *files = std::move(found);
  }
  return h;
}

// Each unreadable file is reported once per process, not at every rescan.
// (A contacts directory is the user's own, and a file that cannot be read there is not news on
// every start: only the debug log hears of it.)
void reportUnreadable(const std::string& path) {
  std::shared_ptr<const ABConfiguration> c = configuration();
  if (!c->debugLog) return;
  static std::mutex mutex;  // guards `reported` only
  static auto* reported = new std::unordered_set<std::string>;  // workers may rebuild during exit
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported->insert(path).second) return;
  }
  c->debugLog("Contacts: skipped " + path + ": it cannot be read");
}

std::shared_ptr<const Index> buildIndex(const std::string& root) {
  auto index = std::make_shared<Index>();
  index->root = root;
  std::vector<FileEntry> files;
  index->signature = scan(root, &files);
  for (const auto& file : files) {
    // A file that cannot be read is left out; the rest of the index is still published.
    std::optional<std::string> text = readSmallFile(file.path, kMaxFileBytes);
    if (!text) {
      reportUnreadable(file.path);
      continue;
    }
    for (auto& person : ABPeopleFromVCardText(*text, file.path)) {
      if (person->emails().empty()) continue;  // nothing could ever find it
      std::vector<std::string> keys;
      for (const auto& email : person->emails()) {
        auto key = ABFoldCase(email.address);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
      }
      for (auto& key : keys) index->byFoldedAddress[key].push_back(person);
      index->people.push_back(std::move(person));
    }
  }
  return index;
}

bool emailMatches(const ABPerson::Email& email, const ABSearchElement& element, const std::string& folded) {
  if (element.label) {
    auto wanted = asciiLowercase(*element.label);
    if (std::find(email.types.begin(), email.types.end(), wanted) == email.types.end()) return false;
  }
  if (element.comparison == kABEqual) return email.address == element.value;
  return ABFoldCase(email.address) == folded;
}

}  // namespace

struct ABAddressBook::Impl {
  std::mutex indexMutex;  // guards `index` only; held for a pointer copy
  std::shared_ptr<const Index> index;
  std::mutex buildMutex;  // one thread scans and builds at a time
  std::atomic<double> rescanInterval{kDefaultRescanInterval};
  std::atomic<std::int64_t> lastCheckNanos{0};

  static std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::shared_ptr<const Index> snapshot() {
    std::lock_guard<std::mutex> lock(indexMutex);
    return index;
  }
  void publish(std::shared_ptr<const Index> fresh) {
    std::lock_guard<std::mutex> lock(indexMutex);
    index = std::move(fresh);
  }

  // The index for the directory in use now, rebuilt when the directory changed (at once) or
  // its files changed (noticed at most once per rescan interval).
  std::shared_ptr<const Index> current() {
    std::string root = ABAddressBook::directoryPath();
    auto idx = snapshot();
    if (!idx || idx->root != root) {
      std::lock_guard<std::mutex> build(buildMutex);
      idx = snapshot();
      if (!idx || idx->root != root) {
        idx = buildIndex(root);
        publish(idx);
        lastCheckNanos = nowNanos();
      }
      return idx;
    }
    auto interval = static_cast<std::int64_t>(rescanInterval.load() * 1e9);
    if (nowNanos() - lastCheckNanos.load() < interval) return idx;
    // Only one searcher checks the files; the others go on with the index they have.
    std::unique_lock<std::mutex> build(buildMutex, std::try_to_lock);
    if (!build.owns_lock()) return idx;
    idx = snapshot();
    if (!idx || idx->root != root || scan(root, nullptr) != idx->signature) {
      idx = buildIndex(root);
      publish(idx);
    }
    lastCheckNanos = nowNanos();
    return idx;
  }
};

ABAddressBook::ABAddressBook() : impl_(std::make_unique<Impl>()) {}
ABAddressBook::~ABAddressBook() = default;

ABAddressBook& ABAddressBook::sharedAddressBook() {
  static ABAddressBook* shared = new ABAddressBook();  // lives as long as the process
  return *shared;
}

void ABAddressBook::setConfiguration(ABConfiguration replacement) {
  auto fresh = std::make_shared<const ABConfiguration>(std::move(replacement));
  std::lock_guard<std::mutex> lock(gConfigurationLock);
  gConfiguration.swap(fresh);
}

std::string ABAddressBook::directoryPath() {
  std::shared_ptr<const ABConfiguration> c = configuration();
  std::optional<std::string> setting = c->directorySetting ? c->directorySetting() : std::nullopt;
  std::string path = setting && !setting->empty() ? *setting : "~/.local/share/contacts";
  if (path == "~" || path.rfind("~/", 0) == 0) return NSHomeDirectory() + path.substr(1);
  // A relative setting is taken from the home directory, not from wherever the host was started.
  if (path[0] != '/') return joinPath(NSHomeDirectory(), path);
  return path;
}

std::vector<std::shared_ptr<ABPerson>> ABAddressBook::recordsMatchingSearchElement(const ABSearchElement& element) {
  if (element.property != kABEmailProperty || element.key) return {};
  if (element.comparison != kABEqual && element.comparison != kABEqualCaseInsensitive) return {};
  auto idx = impl_->current();
  std::string folded = ABFoldCase(element.value);
  auto it = idx->byFoldedAddress.find(folded);
  if (it == idx->byFoldedAddress.end()) return {};
  if (!element.label && element.comparison == kABEqualCaseInsensitive) return it->second;
  std::vector<std::shared_ptr<ABPerson>> matches;
  for (const auto& person : it->second) {
    const auto& emails = person->emails();
    if (std::any_of(emails.begin(), emails.end(), [&](const auto& e) { return emailMatches(e, element, folded); }))
      matches.push_back(person);
  }
  return matches;
}

std::vector<std::shared_ptr<ABPerson>> ABAddressBook::people() { return impl_->current()->people; }

void ABAddressBook::setRescanInterval(double seconds) { impl_->rescanInterval = std::max(0.0, seconds); }
double ABAddressBook::rescanInterval() const { return impl_->rescanInterval; }

void ABAddressBook::reload() {
  std::lock_guard<std::mutex> build(impl_->buildMutex);
  impl_->publish(nullptr);
}
