#pragma once
// The contacts database: person cards read from vCard files (versions 3.0 and 4.0, *.vcf, several
// cards per file) under the directory its user configures (ABConfiguration; by default
// ~/.local/share/contacts; a leading "~" is the home directory), searched recursively. Cards
// are indexed in memory by e-mail address; the index follows changes of the files and of the
// configured directory; a file that cannot be read is left out (and reported once to the
// configured debug log), never fatal to the rest. Searches are safe from any number of
// threads. Photos are delivered asynchronously on the database's few delivery workers, so a
// client that takes long over one photo delays no other; deliveries keep no order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSData.h"

inline const std::string kABEmailProperty = "Email";
inline const std::string kABFirstNameProperty = "First";
inline const std::string kABLastNameProperty = "Last";

// Search comparisons, numbered as on the platform. Equality, exact or ignoring case, is what
// this database answers; other comparisons match nothing.
enum : int {
  kABEqual = 0,
  kABNotEqual = 1,
  kABLessThan = 2,
  kABLessThanOrEqual = 3,
  kABGreaterThan = 4,
  kABGreaterThanOrEqual = 5,
  kABEqualCaseInsensitive = 6,
  kABContainsSubString = 7,
  kABContainsSubStringCaseInsensitive = 8,
  kABPrefixMatch = 9,
  kABPrefixMatchCaseInsensitive = 10,
};

struct ABSearchElement {
  std::string property;
  std::optional<std::string> label;  // none: any label (vCard TYPE, compared ignoring case)
  std::optional<std::string> key;    // none: the property has no keys (e-mail has none)
  std::string value;
  int comparison = kABEqual;
};

// Receives photo data of a person. Called on one of the contacts database's delivery workers.
class ABImageClient {
 public:
  virtual ~ABImageClient() = default;
  // `data` is none when the card has no photo or its photo cannot be read.
  virtual void consumeImageData(std::optional<NSData> data, std::int64_t tag) = 0;
};

class ABPerson {
 public:
  struct Email {
    std::string address;             // as written on the card
    std::vector<std::string> types;  // TYPE parameters, lower-cased ("work", "home", "pref")
  };
  // How the card carries its photo: inline base64, percent-encoded text of a data: URI, or a
  // reference to elsewhere (a remote or file URI), which is never followed.
  enum class PhotoEncoding { None, Base64, Percent, Reference };

  static ABSearchElement searchElementForProperty(const std::string& property,
                                                  const std::optional<std::string>& label,
                                                  const std::optional<std::string>& key,
                                                  const std::string& value, int comparison);

  const std::vector<Email>& emails() const { return emails_; }
  const std::string& firstName() const { return firstName_; }
  const std::string& lastName() const { return lastName_; }
  const std::string& formattedName() const { return formattedName_; }
  const std::string& uid() const { return uid_; }
  // The file the card was read from and its position among the file's cards (0-based).
  const std::string& sourcePath() const { return sourcePath_; }
  std::size_t positionInFile() const { return position_; }
  bool hasPhoto() const { return photoEncoding_ == PhotoEncoding::Base64 || photoEncoding_ == PhotoEncoding::Percent; }

  // The photo bytes, decoded now; none when there is no photo or it cannot be decoded.
  std::optional<NSData> imageData() const;

  // Starts loading the photo and answers a tag (unique in the process) at once. The client's
  // consumeImageData is called later, on a delivery worker, with the data (or none) and that
  // tag. The client is kept until then.
  std::int64_t beginLoadingImageDataForClient(std::shared_ptr<ABImageClient> client) const;

 private:
  friend struct ABVCardParser;
  std::vector<Email> emails_;
  std::string firstName_, lastName_, formattedName_, uid_;
  std::string sourcePath_;
  std::size_t position_ = 0;
  PhotoEncoding photoEncoding_ = PhotoEncoding::None;
  std::string photo_;  // the encoded photo text (base64 or percent-encoded)
};

// Reads every card of one vCard file's text, in order; `path` is recorded in the cards. Cards
// without END, or with no BEGIN, are dropped; nothing in the text is fatal.
std::vector<std::shared_ptr<ABPerson>> ABPeopleFromVCardText(const std::string& text,
                                                            const std::string& path = "");

// What the program using the database hands it. Both may be empty.
struct ABConfiguration {
  // The directory as configured, read whenever the database checks it (none or empty: the
  // default directory).
  std::function<std::optional<std::string>()> directorySetting;
  // Where debug lines go (empty: nowhere).
  std::function<void(const std::string&)> debugLog;
};

class ABAddressBook {
 public:
  static ABAddressBook& sharedAddressBook();
  // Replaces the configuration of every database of the process (any thread).
  static void setConfiguration(ABConfiguration configuration);

  // People matching the element, in a stable order: by file path, then by position in the
  // file. Only the e-mail property with equality (exact or ignoring case) matches anything.
  std::vector<std::shared_ptr<ABPerson>> recordsMatchingSearchElement(const ABSearchElement& element);
  // Every indexed card (cards with at least one e-mail address), in the same order.
  std::vector<std::shared_ptr<ABPerson>> people();

  // The directory the database reads now: the configured one, or the default, with "~"
  // expanded; a relative one is taken from the home directory.
  static std::string directoryPath();
  // How often (real seconds) the files are checked for changes; 0 checks at every search.
  // A change of the directory setting or of HOME is noticed at once regardless.
  void setRescanInterval(double seconds);
  double rescanInterval() const;
  // Drops the index; the next search reads the files again.
  void reload();

  ABAddressBook();
  ~ABAddressBook();
  ABAddressBook(const ABAddressBook&) = delete;
  ABAddressBook& operator=(const ABAddressBook&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Case folding used for address comparison (full Unicode case folding; ASCII fast path).
std::string ABFoldCase(const std::string& text);
