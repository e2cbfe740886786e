// The address book source against vCard files in a private HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "SourceTestSupport.h"
#include "contacts/ABAddressBook.h"
#include "foundation/NSOperationQueue.h"
#include "sources/MRVAddressbookLoader.h"
#include "util/NSData+VLAdditions.h"

using namespace sourcetest;

namespace {

// Line breaks are removed so the encoded photo stays one vCard line, as card() writes it.
std::string base64Line(const NSData& data) {
  std::string text = base64EncodedString(data);
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
  return text;
}

std::string card(const std::string& name, const std::vector<std::string>& emails,
                 const std::optional<std::string>& photoLine) {
  // The card's UID is its name, and lines end in CRLF.
  std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nUID:" + name + "\r\n";
  for (const auto& e : emails) text += "EMAIL;TYPE=INTERNET:" + e + "\r\n";
  if (photoLine) text += *photoLine + "\r\n";
  return text + "END:VCARD\r\n";
}

// An inline base64 PNG as a PHOTO line.
std::string photoOf(const NSData& png) { return "PHOTO;ENCODING=b;TYPE=PNG:" + base64Line(png); }

class AddressbookLoaderTest : public SourceFixture {
 protected:
  void SetUp() override {
    SourceFixture::SetUp();
    contacts_ = home_.path() + "/contacts";
    std::filesystem::create_directories(contacts_);
    defaults().setObject(PlistValue(contacts_), "MRVAddressBookPath");
    ABAddressBook::sharedAddressBook().setRescanInterval(0);
    // The shared loader lives across tests; clearing its tried addresses and pending tags keeps an
    // earlier test from making an address look already handled.
    loader().clearCheckedAvatars();
    loader().setLoadingTags({});
  }
  static MRVAddressbookLoader& loader() { return MRVAddressbookLoader::sharedLoader(); }
  void writeCards(const std::string& file, const std::string& text) {
    std::ofstream(contacts_ + "/" + file, std::ios::binary) << text;
  }
  // Until the search ran and every photo it began was delivered, processed on the loader queue
  // and handed to the main queue.
  // An empty loadingTags is not enough: a delivery takes its tag out before it decodes the
  // photo and hands it over. The database's deliveries run on an operation queue, so every
  // queue being idle covers them.
  bool settleLoads() {
    return pumpMainUntil([&] {
      return NSOperationQueue::allQueuesIdle() && loader().loadingTags().empty() && !NSRunLoop::hasPendingBlocks();
    });
  }

  std::string contacts_;
};

TEST_F(AddressbookLoaderTest, FindsTheCardIgnoringCaseAndRegistersItsPhotoWithPriority7) {
  writeCards("people.vcf", card("Ada", {"ada@example.net"}, photoOf(pngOf(60, 90, 200, 0, 0))));
  // Mixed case against the card's lower-case address.
  const std::string address = "ADA@Example.NET";

  EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(pumpMainUntil([&] { return !recorder_.reportsFor(address).empty(); }));

  MRVAvatarRef avatar = MRVAvatarLoader::allAvatars().avatarForEmail(address);
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->priority(), 7);
  // The 60-by-90 portrait is fitted into a 100-wide square: the centre is the photo's red 200,
  // while x=10 lies in the white margin, so its green is 255 although the photo's green is 0.
  EXPECT_EQ(avatar->image()->size().width, 100);
  EXPECT_EQ(pixel(*avatar->image(), 50, 50).r, 200u);
  EXPECT_EQ(pixel(*avatar->image(), 10, 50).g, 255u);  // white margin beside the portrait
  EXPECT_TRUE(loader().cache()->hasCacheForKey(address));
  EXPECT_TRUE(loader().loadingTags().empty());
  // The address is now tried, so a second request does not start a load.
  EXPECT_FALSE(loader().loadImageForEmail(address, 100));

  // Cached: after the tried addresses are forgotten the photo comes from the disk cache, even
  // though the card is gone.
  std::filesystem::remove(contacts_ + "/people.vcf");
  // Both the tried set and the avatar store are cleared, and the card is gone, so only the disk
  // cache can supply the second report.
  loader().clearCheckedAvatars();
  MRVAvatarLoader::allAvatars().removeAllAvatars();
  EXPECT_TRUE(loader().loadImageForEmail(address, 100));
  ASSERT_TRUE(pumpMainUntil([&] { return recorder_.reportsFor(address).size() == 2; }));
  EXPECT_EQ(MRVAvatarLoader::allAvatars().avatarForEmail(address)->priority(), 7);
}

TEST_F(AddressbookLoaderTest, OfTwoCardsWithTheAddressOnlyTheFirstPhotoIsLoaded) {
  writeCards("a.vcf", card("First", {"twin@example.net"}, photoOf(pngOf(20, 20, 255, 0, 0))));
  writeCards("b.vcf", card("Second", {"Twin@Example.net"}, photoOf(pngOf(20, 20, 0, 255, 0))));
  ASSERT_TRUE(loader().loadImageForEmail("twin@example.net", 100));
  ASSERT_TRUE(settleLoads());
  const auto reports = recorder_.reportsFor("twin@example.net");
  // Only the first card's red photo is reported; the second card's green one never is.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(pixel(*reports[0].image, 50, 50).r, 255u);
  EXPECT_EQ(pixel(*reports[0].image, 50, 50).g, 0u);
}

// Each of these ends silently: nothing reported, nothing cached, the address stays tried.
TEST_F(AddressbookLoaderTest, CardsWithoutAUsablePhotoEndSilently) {
  const NSData png = pngOf(20, 20, 1, 2, 3);
  std::string text;
  text += card("NoPhoto", {"nophoto@example.net"}, std::nullopt);
  text += card("BrokenBase64", {"broken@example.net"}, "PHOTO;ENCODING=b;TYPE=PNG:!!!*** not base64 ***");
  // 300 'q' bytes are valid base64 but no image; the next card holds the first half of a PNG, the
  // remote one is a URI, not inline data.
  text += card("NotAnImage", {"text@example.net"}, "PHOTO;ENCODING=b;TYPE=PNG:" + base64Line(dataFromString(std::string(300, 'q'))));
  text += card("Truncated", {"truncated@example.net"},
               "PHOTO;ENCODING=b;TYPE=PNG:" + base64Line(NSData(png.begin(), png.begin() + png.size() / 2)));
  text += card("Remote", {"remote@example.net"}, "PHOTO;VALUE=uri:http://127.0.0.1:9/photo.png");
  text += card("NoEmail", {}, photoOf(png));
  writeCards("bad.vcf", text);

  const std::vector<std::string> addresses = {"nophoto@example.net", "broken@example.net", "text@example.net",
                                              "truncated@example.net", "remote@example.net", "NoEmail",
                                              "nobody@example.net"};
  for (const auto& a : addresses) EXPECT_TRUE(loader().loadImageForEmail(a, 100)) << a;
  ASSERT_TRUE(settleLoads());
  EXPECT_TRUE(recorder_.reports().empty());
  for (const auto& a : addresses) {
    EXPECT_FALSE(loader().cache()->hasCacheForKey(a)) << a;
    // Nothing was found, yet each address stays tried and a new request does not start.
    EXPECT_FALSE(loader().loadImageForEmail(a, 100)) << a;
  }
}

TEST_F(AddressbookLoaderTest, OnlyDeliveriesOfPendingTagsAreUsedAndOnlyOnce) {
  const NSData png = pngOf(30, 30, 0, 0, 250);
  // Tags map to addresses; deliveries are fed directly, without a search.
  loader().setLoadingTags({{-41, "pending@example.net"}});

  // An unknown tag is ignored, and the repeat is too, because the first delivery of -41 removed
  // that tag.
  loader().consumeImageData(png, -42);  // a tag this loader never began
  loader().consumeImageData(png, -41);
  loader().consumeImageData(png, -41);  // the same tag again
  ASSERT_TRUE(settleLoads());

  EXPECT_EQ(recorder_.reportsFor("pending@example.net").size(), 1u);
  EXPECT_EQ(recorder_.reports().size(), 1u);
  EXPECT_TRUE(loader().loadingTags().empty());
  EXPECT_EQ(MRVAvatarLoader::allAvatars().avatarForEmail("pending@example.net")->priority(), 7);

  // A pending tag whose delivery carries no photo is used up without a report.
  loader().setLoadingTags({{-43, "empty@example.net"}});
  // A delivery without data still removes its tag.
  loader().consumeImageData(std::nullopt, -43);
  EXPECT_TRUE(loader().loadingTags().empty());
  // Waits until the main queue is empty, so a report, had one been queued, would have arrived.
  ASSERT_TRUE(pumpMainUntil([&] { return !NSRunLoop::hasPendingBlocks(); }));
  EXPECT_TRUE(recorder_.reportsFor("empty@example.net").empty());
}

TEST_F(AddressbookLoaderTest, AContactPhotoReplacesAGravatarPictureButNotTheOtherWayRound) {
  // The Gravatar source is pointed at the recording server, which answers every /avatar/ path with
  // a blue 40-by-40 picture.
  defaults().setObject(PlistValue(server_.baseURL()), kMRVGravatarURLKey);
  server_.on("GET", "/avatar/.*", [](const httplib::Request&, httplib::Response& res) {
    answerWith(res, pngOf(40, 40, 0, 0, 255));
  });
  MRVAvatarLoader& gravatar = MRVSharedLoader(MRVSourceRowNamed("Gravatar"));
  gravatar.clearCheckedAvatars();
  writeCards("people.vcf", card("Up", {"up@example.net"}, photoOf(pngOf(40, 40, 255, 0, 0))) +
                               card("Down", {"down@example.net"}, photoOf(pngOf(40, 40, 255, 0, 0))));

  // Gravatar first: the contact photo replaces it and is announced.
  ASSERT_TRUE(gravatar.loadImageForEmail("up@example.net", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return recorder_.reportsFor("up@example.net").size() == 1; }));
  ASSERT_TRUE(loader().loadImageForEmail("up@example.net", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return recorder_.reportsFor("up@example.net").size() == 2; }));
  MRVAvatarRef up = MRVAvatarLoader::allAvatars().avatarForEmail("up@example.net");
  EXPECT_EQ(up->priority(), 7);
  EXPECT_EQ(pixel(*up->image(), 50, 50).r, 255u);

  // Contact photo first: the later Gravatar picture is dropped and not announced.
  ASSERT_TRUE(loader().loadImageForEmail("down@example.net", 100));
  ASSERT_TRUE(pumpMainUntil([&] { return recorder_.reportsFor("down@example.net").size() == 1; }));
  ASSERT_TRUE(gravatar.loadImageForEmail("down@example.net", 100));
  // One request per address, up and down; settle then waits until the Gravatar loader has handled
  // the second.
  ASSERT_TRUE(server_.waitForRequests(2, 10));
  ASSERT_TRUE(settle(gravatar));
  EXPECT_EQ(recorder_.reportsFor("down@example.net").size(), 1u);
  MRVAvatarRef down = MRVAvatarLoader::allAvatars().avatarForEmail("down@example.net");
  EXPECT_EQ(down->priority(), 7);
  // Still red at priority 7: the blue Gravatar picture did not replace the contact photo.
  EXPECT_EQ(pixel(*down->image(), 50, 50).r, 255u);
}

TEST_F(AddressbookLoaderTest, SearchResultsHandedToTheLoaderAreLoggedWhenThereAreAny) {
  writeCards("people.vcf", card("Grace", {"grace@example.net"}, std::nullopt));
  auto found = MRVContacts().recordsMatchingSearchElement(ABPerson::searchElementForProperty(
      kABEmailProperty, std::nullopt, std::nullopt, "grace@example.net", kABEqualCaseInsensitive));
  ASSERT_EQ(found.size(), 1u);

  LogCapture log;
  // An empty result logs nothing; one found record logs a single line naming the person.
  loader().searchOperation(nullptr, {});
  EXPECT_TRUE(log.lines().empty());
  loader().searchOperation(nullptr, found);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Grace"), std::string::npos) << log.lines()[0];
}

}  // namespace
