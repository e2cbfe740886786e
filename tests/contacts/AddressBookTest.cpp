// The contacts database reading vCard files from a private HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "TestEnvironment.h"
#include "contacts/ABAddressBook.h"
#include "foundation/NSLog.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"

namespace {

namespace fs = std::filesystem;

// 21 bytes with a PNG signature, a zero byte and high bytes, and their base64 form.
const NSData kPhoto = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0x10,
                       0x20, 0x7f, 0x80, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
// The folded-line test below splits this string at offsets 5, 10 and 20 and expects the parser to
// join the pieces back into `kPhoto`.
const std::string kPhotoBase64 = "iVBORw0KGgoA/xAgf4BBQkNERUZH";

// Builds a version 3.0 card with CRLF line ends. The last name is `name` and the first name is
// always "Given". `extra` lines go just before END and must end in their own CRLF.
std::string card(const std::string& name, const std::string& email, const std::string& extra = "") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nN:" + name + ";Given;;;\r\nFN:" + name + "\r\nEMAIL;TYPE=INTERNET:" + email +
         "\r\n" + extra + "END:VCARD\r\n";
}

class AddressBookTest : public ::testing::Test {
 protected:
  // A rescan interval of 0 makes every search look at the files again, which the change-following
  // tests rely on. `dir_` is where the database looks when no directory is configured.
  void SetUp() override {
    book().setRescanInterval(0);
    dir_ = home_.path() + "/.local/share/contacts";
  }
  // The address book is a process-wide singleton, so its interval is set back for whatever runs
  // after this fixture.
  void TearDown() override { book().setRescanInterval(2.0); }

  static ABAddressBook& book() { return ABAddressBook::sharedAddressBook(); }

  // `trunc` makes a rewrite replace the whole file. `binary` keeps the CRLF and raw bytes exactly
  // as written.
  void write(const std::string& relative, const std::string& text) {
    fs::path path = fs::path(dir_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // Searches the email property only, with an optional label filter; `lastName()` of each match is
  // what `names()` collects.
  static std::vector<std::shared_ptr<ABPerson>> find(const std::string& address, int comparison = kABEqualCaseInsensitive,
                                                     std::optional<std::string> label = std::nullopt) {
    auto element = ABPerson::searchElementForProperty(kABEmailProperty, label, std::nullopt, address, comparison);
    return book().recordsMatchingSearchElement(element);
  }

  static std::vector<std::string> names(const std::vector<std::shared_ptr<ABPerson>>& people) {
    std::vector<std::string> out;
    for (const auto& p : people) out.push_back(p->lastName());
    return out;
  }

  ScopedTempHome home_;
  std::string dir_;
};

// Expected: case-insensitive matching uses full case folding, so "Straße" matches "strasse" and
// "JÖRG" matches "jörg". `kABEqual` is exact, and labels match without regard to case. Only whole
// addresses match, and a substring comparison finds nothing.
TEST_F(AddressBookTest, FindsAddressesIgnoringLetterCase) {
  write("people.vcf", card("Ada", "Ada.Lovelace@Example.COM", "EMAIL;TYPE=work,pref:ada@work.example\r\n") +
                          card("Jos", "JÖRG.Straße@Beispiel.de") + card("Eve", "eve@example.com"));
  struct Case {
    std::string query;
    int comparison;
    std::optional<std::string> label;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ada.lovelace@example.com", kABEqualCaseInsensitive, std::nullopt, {"Ada"}},
      {"ADA.LOVELACE@EXAMPLE.COM", kABEqualCaseInsensitive, std::nullopt, {"Ada"}},
      {"ada@WORK.example", kABEqualCaseInsensitive, std::nullopt, {"Ada"}},
      {"jörg.strasse@beispiel.de", kABEqualCaseInsensitive, std::nullopt, {"Jos"}},  // full case folding
      {"Ada.Lovelace@Example.COM", kABEqual, std::nullopt, {"Ada"}},
      {"ada.lovelace@example.com", kABEqual, std::nullopt, {}},
      {"ada@work.example", kABEqualCaseInsensitive, std::string("WORK"), {"Ada"}},
      {"ada.lovelace@example.com", kABEqualCaseInsensitive, std::string("work"), {}},
      {"ada", kABEqualCaseInsensitive, std::nullopt, {}},
      {"lovelace@example.com", kABEqualCaseInsensitive, std::nullopt, {}},
      {"eve@example.com", kABContainsSubString, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " comparison " + std::to_string(c.comparison));
    EXPECT_EQ(names(find(c.query, c.comparison, c.label)), c.expected);
  }
  // Every card has the first name "Given", yet a first-name search is expected to find none.
  EXPECT_TRUE(book().recordsMatchingSearchElement(
                        ABPerson::searchElementForProperty(kABFirstNameProperty, std::nullopt, std::nullopt, "Given",
                                                           kABEqualCaseInsensitive))
                  .empty());
}

// Expected order: by file path, with "b.vcf" before "sub/c.vcf", then by position inside the file.
// Files not ending in ".vcf" are ignored.
TEST_F(AddressBookTest, SeveralCardsWithOneAddressComeInPathThenFileOrder) {
  // Written out of order on purpose; the order must not depend on the directory listing.
  write("sub/c.vcf", card("Fourth", "shared@example.com"));
  write("b.vcf", card("Third", "SHARED@example.com"));
  write("a.vcf", card("First", "shared@example.com") + card("Other", "other@example.com") +
                     card("Second", "Shared@Example.com"));
  write("a.txt", card("NotACardFile", "shared@example.com"));
  for (int round = 0; round < 2; ++round) {
    auto found = find("shared@example.com");
    EXPECT_EQ(names(found), (std::vector<std::string>{"First", "Second", "Third", "Fourth"}));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[1]->sourcePath(), dir_ + "/a.vcf");
    // Positions count every card in the file from zero: First 0, Other 1, Second 2.
    EXPECT_EQ(found[1]->positionInFile(), 2u);
    // The second round repeats the search after a full reload, so the order must survive a
    // rebuild.
    book().reload();
  }
}

TEST_F(AddressBookTest, ReadsPhotosOfBothVersionsAndFoldedLines) {
  // 3.0 inline base64 folded over CRLF lines; 4.0 data: URI folded over LF lines; an older
  // writer's bare parameters; a photo that is only a reference to elsewhere.
  std::string folded30 = "PHOTO;ENCODING=b;TYPE=PNG:" + kPhotoBase64.substr(0, 10) + "\r\n " +
                         kPhotoBase64.substr(10, 10) + "\r\n\t" + kPhotoBase64.substr(20) + "\r\n";
  write("v3.vcf", card("Three", "three@example.com", folded30));
  write("v4.vcf", "BEGIN:VCARD\nVERSION:4.0\nFN:Four\nN:Four;F;;;\nEMAIL;TYPE=home:fo\n ur@example.com\n"
                  "PHOTO:data:image/png;base64," + kPhotoBase64.substr(0, 5) + "\n " + kPhotoBase64.substr(5) +
                  "\nEND:VCARD\n");
  write("v21.vcf", card("Old", "old@example.com", "PHOTO;PNG;BASE64:\r\n " + kPhotoBase64 + "\r\n"));
  write("pct.vcf", card("Pct", "pct@example.com", "PHOTO:data:text/plain,hello%20there\r\n"));
  // A photo given only as a URI reference is not fetched: the card is expected to report no photo
  // and no data.
  write("ref.vcf", card("Ref", "ref@example.com", "PHOTO;VALUE=uri:http://127.0.0.1:1/photo.jpg\r\n"));
  // A group prefix ("item1.") and a quoted type list; the "pref" label search below must still
  // find this address.
  write("group.vcf", card("Grp", "x@example.com", "item1.EMAIL;type=\"work,pref\":grouped@example.com\r\n"));

  for (const std::string address : {"three@example.com", "four@example.com", "old@example.com"}) {
    SCOPED_TRACE(address);
    auto found = find(address);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0]->hasPhoto());
    EXPECT_EQ(found[0]->imageData(), kPhoto);
  }
  auto four = find("four@example.com");
  ASSERT_EQ(four.size(), 1u);
  // The first name comes from the second component of N.
  EXPECT_EQ(four[0]->firstName(), "F");
  EXPECT_EQ(four[0]->emails().at(0).types, std::vector<std::string>{"home"});

  auto pct = find("pct@example.com");
  ASSERT_EQ(pct.size(), 1u);
  EXPECT_EQ(pct[0]->imageData(), dataFromString("hello there"));

  auto ref = find("ref@example.com");
  ASSERT_EQ(ref.size(), 1u);
  EXPECT_FALSE(ref[0]->hasPhoto());
  EXPECT_FALSE(ref[0]->imageData());

  auto grouped = find("grouped@example.com", kABEqualCaseInsensitive, std::string("pref"));
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0]->lastName(), "Grp");
}

TEST_F(AddressBookTest, MalformedCardsAreSkippedOrHaveNoPhoto) {
  // Expected: a bad photo keeps its card without data. A card cut off by a new BEGIN, or by the
  // end of the file, is dropped. Lines outside any card are ignored.
  write("broken.vcf",
        card("BadPhoto", "bad@example.com", "PHOTO;ENCODING=b:iVBO*w0K==GgoA\r\n") +
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:NoEmail;;;;\r\nEND:VCARD\r\n" +
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Unfinished;;;;\r\nEMAIL:cut@example.com\r\n" +  // no END, then a new card
            card("AfterCut", "after@example.com") +
            "END:VCARD\r\nEMAIL:stray@example.com\r\nnot a content line\r\n" +
            "BEGIN:VCARD\r\nN:Last;;;;\r\nEMAIL:eof@example.com\r\n");  // ends without END
  static const char junk[] = "\0\xff\xfe BEGIN:VCARD\n\n\n:::;;;\n";
  // `sizeof junk - 1` keeps the leading zero byte that a plain C-string would cut off.
  write("junk.vcf", std::string(junk, sizeof junk - 1));

  auto bad = find("bad@example.com");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_FALSE(bad[0]->imageData());
  for (const char* gone : {"cut@example.com", "stray@example.com", "eof@example.com"}) EXPECT_TRUE(find(gone).empty()) << gone;
  EXPECT_EQ(names(find("after@example.com")), std::vector<std::string>{"AfterCut"});
  // `people()` is expected to hold only the two complete cards that have an address; the card
  // without EMAIL is absent.
  EXPECT_EQ(names(book().people()), (std::vector<std::string>{"BadPhoto", "AfterCut"}));
}

// With an interval of 0 each search sees new nested files, in-place rewrites and removals.
TEST_F(AddressBookTest, FollowsChangesOfTheFilesAndOfTheSetting) {
  write("a.vcf", card("A", "a@example.com"));
  EXPECT_EQ(find("new@example.com").size(), 0u);

  write("deeper/new.vcf", card("New", "new@example.com"));
  EXPECT_EQ(names(find("new@example.com")), std::vector<std::string>{"New"});

  write("a.vcf", card("A", "renamed@example.com"));  // rewritten in place
  EXPECT_TRUE(find("a@example.com").empty());
  EXPECT_EQ(names(find("renamed@example.com")), std::vector<std::string>{"A"});

  fs::remove(fs::path(dir_) / "deeper/new.vcf");
  EXPECT_TRUE(find("new@example.com").empty());

  // Another configured directory is read at once, whatever the rescan interval.
  book().setRescanInterval(3600);
  fs::create_directories(home_.path() + "/Elsewhere");
  std::ofstream(home_.path() + "/Elsewhere/x.vcf") << card("Else", "else@example.com");
  // Held by `shared_ptr` so the configuration's getter sees the later assignment of a relative
  // path.
  auto configured = std::make_shared<std::optional<std::string>>("~/Elsewhere");
  ABAddressBook::setConfiguration({[configured] { return *configured; }, nullptr});
  // A "~/" path is expected to expand to the temporary HOME, and the bare "Elsewhere" below to
  // resolve against it too.
  EXPECT_EQ(ABAddressBook::directoryPath(), home_.path() + "/Elsewhere");
  *configured = "Elsewhere";
  EXPECT_EQ(ABAddressBook::directoryPath(), home_.path() + "/Elsewhere");
  EXPECT_EQ(names(find("else@example.com")), std::vector<std::string>{"Else"});
  EXPECT_TRUE(find("renamed@example.com").empty());
  // Resetting the configuration puts later tests back on the default directory.
  ABAddressBook::setConfiguration({});
}

// Collects deliveries; the test waits on it with a bound.
struct CollectingClient : ABImageClient {
  struct Delivery {
    std::optional<NSData> data;
    std::int64_t tag;
    std::thread::id thread;
    bool onMain;
  };
  // Records under the lock, then notifies after releasing it, so `waitFor` can wake and take the
  // lock.
  void consumeImageData(std::optional<NSData> data, std::int64_t tag) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      deliveries.push_back({std::move(data), tag, std::this_thread::get_id(), NSRunLoop::isMainThread()});
    }
    changed.notify_all();
  }
  // The wait is bounded at ten seconds and returns a copy that may be shorter than `n`; callers
  // assert the size.
  std::vector<Delivery> waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return deliveries.size() >= n; });
    return deliveries;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;
};

TEST_F(AddressBookTest, PhotosArriveOnTheDatabasesWorkersWithTheirTags) {
  // Making the test thread the main thread gives `onMain` meaning: false shows deliveries do not
  // come through the main run loop.
  NSRunLoop::setMainThreadToCurrent();
  write("p.vcf", card("WithPhoto", "photo@example.com", "PHOTO;ENCODING=b:" + kPhotoBase64 + "\r\n") +
                     card("NoPhoto", "plain@example.com"));
  auto client = std::make_shared<CollectingClient>();
  std::int64_t tags[2] = {0, 0};
  std::thread::id caller;
  // Loads are started on a separate thread that is joined before waiting, so deliveries can be
  // shown to come from neither that thread nor the test thread.
  std::thread([&] {
    caller = std::this_thread::get_id();
    tags[0] = find("photo@example.com").at(0)->beginLoadingImageDataForClient(client);
    tags[1] = find("plain@example.com").at(0)->beginLoadingImageDataForClient(client);
  }).join();
  EXPECT_NE(tags[0], tags[1]);

  auto got = client->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // Deliveries keep no order; each carries its own tag.
  if (got[0].tag != tags[0]) std::swap(got[0], got[1]);
  EXPECT_EQ(got[0].tag, tags[0]);
  EXPECT_EQ(got[0].data, kPhoto);
  EXPECT_EQ(got[1].tag, tags[1]);
  // The card without a photo is still expected to get one delivery, with no data.
  EXPECT_FALSE(got[1].data);
  for (const auto& d : got) {
    EXPECT_NE(d.thread, caller);
    EXPECT_NE(d.thread, std::this_thread::get_id());
    EXPECT_FALSE(d.onMain);
  }
}

TEST_F(AddressBookTest, AClientSlowOverOnePhotoDelaysNoOther) {
  write("p.vcf", card("Slow", "slow@example.com", "PHOTO;ENCODING=b:" + kPhotoBase64 + "\r\n") +
                     card("Quick", "quick@example.com", "PHOTO;ENCODING=b:" + kPhotoBase64 + "\r\n"));
  // The first delivery does not return until the second has arrived: on a single delivery
  // thread the second would wait behind it and the bounded wait would run out.
  struct BlockingClient : ABImageClient {
    std::int64_t slowTag = -1;
    std::mutex mutex;
    std::condition_variable changed;
    bool quickArrived = false, slowSawQuick = false, slowDone = false;
    void consumeImageData(std::optional<NSData>, std::int64_t tag) override {
      std::unique_lock<std::mutex> lock(mutex);
      if (tag == slowTag) {
        slowSawQuick = changed.wait_for(lock, std::chrono::seconds(10), [&] { return quickArrived; });
        slowDone = true;
      } else {
        quickArrived = true;
      }
      changed.notify_all();
    }
  };
  auto client = std::make_shared<BlockingClient>();
  {
    // `slowTag` is assigned while the mutex is held, so a delivery that arrives early blocks in
    // `consumeImageData` until the tag is known; otherwise it would be taken for the quick one.
    std::lock_guard<std::mutex> lock(client->mutex);
    client->slowTag = find("slow@example.com").at(0)->beginLoadingImageDataForClient(client);
  }
  find("quick@example.com").at(0)->beginLoadingImageDataForClient(client);
  std::unique_lock<std::mutex> lock(client->mutex);
  // Twenty seconds covers the slow delivery's own ten-second wait for the quick one.
  ASSERT_TRUE(client->changed.wait_for(lock, std::chrono::seconds(20), [&] { return client->slowDone; }));
  EXPECT_TRUE(client->slowSawQuick);
}

TEST_F(AddressBookTest, AnUnreadableFileIsSkippedAndReportedOnceInTheDebugLog) {
  write("a.vcf", card("Before", "before@example.com"));
  write("c.vcf", card("After", "after@example.com"));
  // A regular file whose every read fails with an I/O error.
  fs::create_directories(dir_);
  fs::create_symlink("/proc/self/mem", fs::path(dir_) / "b.vcf");
  std::vector<std::string> lines;
  std::mutex linesMutex;
  auto debugLog = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line);
  };
  auto countSkips = [&] {
    std::lock_guard<std::mutex> lock(linesMutex);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("b.vcf") != std::string::npos; });
  };

  // Even with the unreadable file in place, the files on either side must still be read.
  book().reload();
  EXPECT_EQ(names(find("before@example.com")), std::vector<std::string>{"Before"});
  EXPECT_EQ(names(find("after@example.com")), std::vector<std::string>{"After"});
  EXPECT_EQ(countSkips(), 0) << "quiet unless the debug log is on";

  // From here on, skips go to `debugLog`, which writes into the locals above; the reset before
  // counting means it is not called again after that point.
  ABAddressBook::setConfiguration({nullptr, debugLog});
  book().reload();
  EXPECT_EQ(names(find("after@example.com")), std::vector<std::string>{"After"});
  // Writing a new file makes the next search rebuild the index, which is the second build with the
  // debug log on.
  write("d.vcf", card("Later", "later@example.com"));  // a change makes the next search rebuild
  EXPECT_EQ(names(find("later@example.com")), std::vector<std::string>{"Later"});
  ABAddressBook::setConfiguration({});
  EXPECT_EQ(countSkips(), 1) << "reported once, though the index was built twice with the debug log on";
}

}  // namespace
