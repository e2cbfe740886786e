// The avatar record, the registry's merge rule and notifications, the start sequence with a
// real disk cache, the upload completion and the delegate.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "TestEnvironment.h"
#include "core/MRVAvatarLoader.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVSourceTable.h"
#include "util/MRVPluginBundle.h"

namespace {

// Fills a w×h image with a single premultiplied colour. The pixel count is multiplied as
// std::size_t rather than int.
NSImageRef solid(int w, int h, unsigned r, unsigned g, unsigned b, unsigned a = 255) {
  return imageWithPixels(w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h,
                                                            NSPremultipliedPixel(r, g, b, a)));
}

// A source whose "service" answers with `found` (or nothing), counting its lookups.
struct TestService {
  // Counts every lookUp call, including those that find nothing. It is atomic because lookups run
  // on the loader's queue while the test thread reads the count.
  std::atomic<int> lookups{0};
  // When null, lookUp reports nothing found.
  NSImageRef found;
};

// Adapts a TestService to the MRVAvatarSource interface. It shares the service with TestSource, so
// the test sets the answer and reads the lookup count through the loader.
class TestServiceSource : public MRVAvatarSource {
 public:
  explicit TestServiceSource(std::shared_ptr<TestService> service) : service_(std::move(service)) {}
  // Ignores the context and the size argument and returns a picture with only its image set.
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext&, std::size_t) const override {
    ++service_->lookups;
    if (!service_->found) return std::nullopt;
    MRVFoundPicture found;
    found.image = service_->found;
    return found;
  }

 private:
  std::shared_ptr<TestService> service_;
};

// An MRVAvatarLoader driven by a TestServiceSource. The public constructor creates a fresh
// TestService and hands it to the private one, so the loader's source and the `lookups`/`found`
// references use the same object.
class TestSource : public MRVAvatarLoader {
 public:
  TestSource(std::int32_t priority, std::string cacheIdentifier,
             std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr)
      : TestSource(std::make_shared<TestService>(), priority, std::move(cacheIdentifier), std::move(delegate)) {}
  using MRVAvatarLoader::setPriority;
  // These references point into `service_`, which keeps the service alive for the loader's
  // lifetime.
  std::atomic<int>& lookups;
  NSImageRef& found;

 private:
  TestSource(std::shared_ptr<TestService> service, std::int32_t priority, std::string cacheIdentifier,
             std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
      : MRVAvatarLoader({"Test", priority, "TestSourceQueue", cacheIdentifier.c_str(), "no_such_overlay", nullptr, true,
                         {}, false, false, nullptr, nullptr},
                        std::make_shared<TestServiceSource>(service), std::move(delegate)),
        lookups(service->lookups),
        found(service->found),
        service_(std::move(service)) {}
  std::shared_ptr<TestService> service_;
};

// Records one posted notification: its name, its object as an image, and its userInfo.
struct Posted {
  std::string name;
  NSImageRef image;
  std::map<std::string, std::string> userInfo;
};

// The avatar registry is shared across the process, so it is emptied both before and after each
// test. The temporary home isolates disk caches, and the manual clock controls cache expiry and
// bitmap idling.
class LoaderTest : public ::testing::Test {
 protected:
  ScopedTempHome home;
  ScopedManualClock clock;
  std::vector<Posted> posted;
  std::vector<NSNotificationCenter::Token> tokens;

  // Making the test thread the main thread lets pumpMainUntil run main-queue blocks here. Both
  // photo notifications are recorded into `posted`, in order.
  void SetUp() override {
    NSRunLoop::setMainThreadToCurrent();
    MRVAvatarLoader::allAvatars().removeAllAvatars();
    for (const char* name : {kMRVPhotoAvailableInMainThreadNotification, kMRVPhotoAvailableNotification})
      tokens.push_back(NSNotificationCenter::defaultCenter().addObserverForName(
          name, [this](const NSNotification& n) {
            // std::any_cast throws if a notification's object is not an NSImageRef.
            posted.push_back({n.name, std::any_cast<NSImageRef>(n.object), n.userInfo});
          }));
  }
  // The observers capture `this`, so they are removed before the fixture is destroyed.
  void TearDown() override {
    for (auto t : tokens) NSNotificationCenter::defaultCenter().removeObserver(t);
    MRVAvatarLoader::allAvatars().removeAllAvatars();
  }
  // Lets queued lookups finish and the main-queue blocks they dispatched run.
  void settle(TestSource& source) {
    // The queue must drain first, because finished lookups dispatch their results to the main run
    // loop. The run loop is then pumped until no blocks remain.
    source.loaderQueue()->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks(); }, 10));
  }
};

// The cases show that the domain is the text after a single '@' and is empty when nothing follows
// it. It is nullopt when there is no '@' or more than one.
TEST(MRVAvatar, DomainForEmail) {
  struct Case { const char* email; std::optional<std::string> domain; };
  const Case cases[] = {
      {"a@example.com", "example.com"}, {"a@", ""}, {"@b", "b"}, {"a", std::nullopt},
      {"a@b@c", std::nullopt}, {"", std::nullopt}, {"@", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MRVAvatar::domainForEmail(c.email), c.domain) << c.email;
  // The address is neither trimmed nor lower-cased, so the domain keeps its trailing space. A null
  // image is accepted.
  auto avatar = MRVAvatar::avatarWithImage(nullptr, "Someone@Example.com ", 3);
  EXPECT_EQ(avatar->email(), "Someone@Example.com ");  // kept exactly as given
  EXPECT_EQ(avatar->emailDomain(), "Example.com ");
  auto empty = MRVAvatar::emptyAvatarForEmail("x@y");
  // An empty avatar has priority -1 and no image. The start-sequence test uses this to recognise
  // an address that was tried but found nothing.
  EXPECT_EQ(empty->priority(), -1);
  EXPECT_EQ(empty->image(), nullptr);
  EXPECT_EQ(empty->emailDomain(), "y");
}

// An arrival replaces the registered picture when its priority is greater than or equal to the
// current one, and each replacement posts a pair of notifications. For {0, 7, 3, 7}: 0 is kept (1
// pair), 7 replaces it (2), 3 is dropped, and the equal 7 replaces again (3 pairs), ending with
// arrival index 3.
TEST_F(LoaderTest, MergeRuleKeepsTheHighestPriorityAndPostsOnlyWhenKept) {
  struct Case {
    std::vector<std::int32_t> arrivals;
    std::int32_t registered;
    std::size_t keptIndex;  // which arrival's picture the registry ends with
    std::size_t posts;      // pairs of notifications
  };
  const Case cases[] = {
      {{4, 1}, 4, 0, 1},       // lower after higher is dropped silently
      {{1, 4}, 4, 1, 2},       // higher replaces lower, posted twice
      {{4, 4}, 4, 1, 2},       // equal: the later arrival wins
      {{0, 7, 3, 7}, 7, 3, 3},
      {{-5, -6}, -5, 0, 1},    // signed comparison
      {{-1, 0}, 0, 1, 2},
  };
  // A single loader serves all cases, while the shared registry and the recorded notifications are
  // reset for each case.
  MRVAvatarLoader loader;
  for (const auto& c : cases) {
    MRVAvatarLoader::allAvatars().removeAllAvatars();
    posted.clear();
    std::vector<NSImageRef> pictures;
    for (auto p : c.arrivals) {
      pictures.push_back(solid(2, 2, 10, 20, 30));
      loader.didLoadImage(pictures.back(), "a@example.com", p);
    }
    auto avatar = MRVAvatarLoader::allAvatars().avatarForEmail("a@example.com");
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->priority(), c.registered);
    EXPECT_EQ(avatar->image(), pictures[c.keptIndex]);
    EXPECT_EQ(MRVAvatarLoader::allAvatars().imageForEmail("a@example.com"), pictures[c.keptIndex]);
    EXPECT_EQ(posted.size(), 2 * c.posts);
    // All arrivals use one address, so the registry never holds more than one entry.
    EXPECT_EQ(MRVAvatarLoader::allAvatars().count(), 1u);
  }
}

TEST_F(LoaderTest, NotificationsInOrderWithThePictureAndTheAddress) {
  MRVAvatarLoader loader;
  NSImageRef picture = solid(2, 2, 1, 2, 3);
  loader.didLoadImage(picture, "Some.One@Example.com", 2);
  ASSERT_EQ(posted.size(), 2u);
  // The main-thread notification is posted before the plain one.
  EXPECT_EQ(posted[0].name, "PhotoAvailableNotification_inMainThread_");
  EXPECT_EQ(posted[1].name, "PhotoAvailableNotification");
  for (const auto& p : posted) {
    EXPECT_EQ(p.image, picture);  // the very same object
    EXPECT_EQ(p.userInfo, (std::map<std::string, std::string>{{"Email", "Some.One@Example.com"}}));
  }
  // The registry key is the address exactly as given.
  EXPECT_FALSE(MRVAvatarLoader::allAvatars().contains("some.one@example.com"));
}

// A null picture leaves the registry empty and posts nothing.
TEST_F(LoaderTest, MissingPictureIsIgnored) {
  MRVAvatarLoader loader;
  loader.didLoadImage(nullptr, "a@b", 3);
  EXPECT_EQ(MRVAvatarLoader::allAvatars().count(), 0u);
  EXPECT_TRUE(posted.empty());
}

// `answersLoad` and `answersUpload` control what the respondsTo methods report, and the delegate
// records the arguments of every call it receives.
struct RecordingDelegate : MRVAvatarLoaderDelegate {
  bool answersLoad = true, answersUpload = true;
  std::vector<std::tuple<NSImageRef, std::string, std::int32_t>> loads;
  std::vector<std::pair<std::string, std::int32_t>> uploads;
  void didLoadImage(NSImageRef i, const std::string& e, std::int32_t p) override { loads.emplace_back(i, e, p); }
  void didUploadImageForEmail(const std::string& e, std::int32_t p) override { uploads.emplace_back(e, p); }
  bool respondsToDidLoadImage() const override { return answersLoad; }
  bool respondsToDidUploadImage() const override { return answersUpload; }
};

// The delegate receives the priority passed in (9), not the loader's own 5. It also receives the
// same image object, and the registry and notifications are left untouched.
TEST_F(LoaderTest, DelegateReceivesResultsInsteadOfTheRegistry) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto loader = std::make_shared<TestSource>(5, "DelegateCache", delegate);
  NSImageRef picture = solid(2, 2, 0, 0, 0);
  loader->didLoadImage(picture, "me@example.com", 9);
  ASSERT_EQ(delegate->loads.size(), 1u);
  EXPECT_EQ(delegate->loads[0], std::make_tuple(picture, std::string("me@example.com"), 9));
  EXPECT_EQ(MRVAvatarLoader::allAvatars().count(), 0u);
  EXPECT_TRUE(posted.empty());

  // A delegate that does not answer an operation counts as no delegate for it.
  delegate->answersLoad = false;
  // With `answersLoad` false, the call falls back to the registry path and posts both
  // notifications.
  loader->didLoadImage(picture, "me@example.com", 9);
  EXPECT_EQ(delegate->loads.size(), 1u);
  EXPECT_EQ(MRVAvatarLoader::allAvatars().imageForEmail("me@example.com"), picture);
  EXPECT_EQ(posted.size(), 2u);
}

// The first load records the address in `checkedAvatars`. Another loader then registers a picture
// at priority 7, and the upload completion removes that registry entry anyway, leaving other
// addresses in place.
TEST_F(LoaderTest, UploadCompletionForgetsTheAddressWhicheverSourceDeliveredIt) {
  auto loader = std::make_shared<TestSource>(5, "UploadCache");
  ASSERT_TRUE(loader->loadImageForEmail("me@example.com", 64));
  settle(*loader);
  MRVAvatarLoader other;
  other.didLoadImage(solid(2, 2, 0, 0, 0), "me@example.com", 7);  // another source's picture
  other.didLoadImage(solid(2, 2, 0, 0, 0), "else@example.com", 7);

  loader->didUploadImageForEmail("me@example.com", 5);
  EXPECT_FALSE(loader->checkedAvatars().contains("me@example.com"));
  EXPECT_FALSE(MRVAvatarLoader::allAvatars().contains("me@example.com"));
  EXPECT_TRUE(MRVAvatarLoader::allAvatars().contains("else@example.com"));

  // With a delegate: it gets the loader's own priority and the registry stays.
  auto delegate = std::make_shared<RecordingDelegate>();
  loader->setDelegate(delegate);
  other.didLoadImage(solid(2, 2, 0, 0, 0), "me@example.com", 7);
  ASSERT_TRUE(loader->loadImageForEmail("me@example.com", 64));
  loader->didUploadImageForEmail("me@example.com", 123);
  EXPECT_FALSE(loader->checkedAvatars().contains("me@example.com"));
  ASSERT_EQ(delegate->uploads.size(), 1u);
  // The delegate receives the loader's own priority, 5, not the 123 passed to
  // didUploadImageForEmail.
  EXPECT_EQ(delegate->uploads[0], std::make_pair(std::string("me@example.com"), 5));
  EXPECT_TRUE(MRVAvatarLoader::allAvatars().contains("me@example.com"));
  settle(*loader);
}

// A missing address is rejected without queueing anything. Once an address has been tried, even
// with nothing found, it is not looked up again until clearCheckedAvatars empties the record.
TEST_F(LoaderTest, StartSequenceLooksAnAddressUpOnceUntilCleared) {
  auto source = std::make_shared<TestSource>(4, "StartCache");
  EXPECT_FALSE(source->loadImageForEmail(std::nullopt, 64));

  EXPECT_TRUE(source->loadImageForEmail("nobody@example.com", 64));  // queued, finds nothing
  settle(*source);
  EXPECT_EQ(source->lookups, 1);
  EXPECT_EQ(source->checkedAvatars().avatarForEmail("nobody@example.com")->priority(), -1);
  EXPECT_FALSE(source->loadImageForEmail("nobody@example.com", 64));  // tried, although nothing found
  settle(*source);
  EXPECT_EQ(source->lookups, 1);

  source->clearCheckedAvatars();
  EXPECT_EQ(source->checkedAvatars().count(), 0u);
  EXPECT_TRUE(source->loadImageForEmail("nobody@example.com", 64));
  settle(*source);
  EXPECT_EQ(source->lookups, 2);
}

TEST_F(LoaderTest, FoundPictureIsResizedCachedForAWeekAndMerged) {
  NSUserDefaults::standardUserDefaults().setObject(PlistValue(9), "PlatformSystemVersionMinor");
  auto source = std::make_shared<TestSource>(4, "FoundCache");
  // The 300×150 found picture is registered as 100×100, at the source's priority of 4.
  source->found = solid(300, 150, 0, 0, 255);
  ASSERT_TRUE(source->loadImageForEmail("found@example.com", 64));
  settle(*source);

  NSImageRef registered = MRVAvatarLoader::allAvatars().imageForEmail("found@example.com");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->size(), NSMakeSize(100, 100));
  EXPECT_EQ(MRVAvatarLoader::allAvatars().avatarForEmail("found@example.com")->priority(), 4);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].image, registered);

  auto cache = source->cache();
  EXPECT_TRUE(cache->hasCacheForKey("found@example.com"));
  // Found pictures expire from the disk cache 604800 seconds (7 × 86400, one week) after the
  // clock's current time.
  EXPECT_EQ(cache->expiryDateForKey("found@example.com")->timeIntervalSince1970, clock.now() + 604800);
  // The cache stores the TIFF bytes of the resized image that was registered, not the original.
  EXPECT_EQ(cache->dataForKey("found@example.com"), registered->TIFFRepresentation());
}

// A cache hit returns true without any lookup, but the delivery is a main-queue block. Setting the
// priority before settling therefore shows that the priority is read when the block runs.
TEST_F(LoaderTest, CachedPictureIsDeliveredOnTheMainQueueWithoutALookup) {
  auto source = std::make_shared<TestSource>(4, "HitCache");
  NSImageRef stored = solid(100, 100, 0, 255, 0);
  source->cache()->setImage(stored, "cached@example.com", 604800);

  ASSERT_TRUE(source->loadImageForEmail("cached@example.com", 64));
  // Nothing happens before the main run loop runs the delivery.
  EXPECT_FALSE(MRVAvatarLoader::allAvatars().contains("cached@example.com"));
  EXPECT_TRUE(NSRunLoop::hasPendingBlocks());
  // The delivery carries the priority the loader has when the block runs.
  source->setPriority(6);
  settle(*source);
  EXPECT_EQ(source->lookups, 0);
  auto avatar = MRVAvatarLoader::allAvatars().avatarForEmail("cached@example.com");
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->priority(), 6);
  // The picture is decoded from the cache, so it is compared by its TIFF bytes rather than as the
  // same object.
  EXPECT_EQ(avatar->image()->TIFFRepresentation(), stored->TIFFRepresentation());
  EXPECT_EQ(posted.size(), 2u);

  // An expired entry no longer counts: the source looks the address up afresh.
  clock.advance(604800);
  source->clearCheckedAvatars();
  EXPECT_TRUE(source->loadImageForEmail("cached@example.com", 64));
  settle(*source);
  EXPECT_EQ(source->lookups, 1);
}

// What the host shows for a registered picture: the picture drawn into a 48-point cell.
std::vector<std::uint32_t> drawnCell(const NSImage& picture) {
  // Draws the picture scaled into a 48×48 cell with high interpolation and SourceOver at full
  // opacity. The context's scope ends before the cell's first representation is read.
  NSImageRef cell = NSImage::imageWithSize(NSMakeSize(48, 48));
  {
    NSGraphicsContext context(*cell);
    context.setImageInterpolation(NSImageInterpolation::High);
    context.drawImage(picture, NSMakeRect(0, 0, 48, 48), NSCompositingOperation::SourceOver, 1.0);
  }
  return cell->representations().at(0)->pixels;
}

// A registered picture not drawn for a while keeps only its compressed form; the registry
// still answers the very same object, and drawing it again shows exactly the same pixels.
// Both ways a picture arrives: found by a lookup, and read from the disk cache; and a found
// picture whose cache folder is refused (a link), which keeps its bytes in memory.
TEST_F(LoaderTest, APictureNotDrawnForAWhileIsHeldCompressedAndComesBackIdentical) {
  const double idle = imageResidency().idleInterval;
  struct Case {
    const char* name;
    bool fromDiskCache;
    bool folderRefused;
  };
  // The three cases cover a found picture, a picture from the disk cache, and a found picture
  // whose cache folder is a symbolic link.
  for (const Case& c : {Case{"found", false, false}, Case{"cached", true, false}, Case{"unstored", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string address = std::string(c.name) + "@example.com";
    const std::string identifier = std::string(c.name) + "ResidencyCache";
    // The per-source cache folder is the home folder's Library/Caches/<bundle identifier>/<cache
    // identifier>.
    const std::string folder = home.path() + "/Library/Caches/" + MRVBundleIdentifier() + "/" + identifier;
    // The link is created before the source is constructed, so its cache meets the link from the
    // start.
    if (c.folderRefused) {
      std::filesystem::create_directories(home.path() + "/elsewhere");
      std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
      std::filesystem::create_directory_symlink(home.path() + "/elsewhere", folder);
    }
    auto source = std::make_shared<TestSource>(4, identifier);
    NSImageRef photo = solid(100, 100, 200, 40, 90);
    if (c.fromDiskCache) {
      source->cache()->setImage(photo, address, 604800);
    } else {
      source->found = photo;
    }
    ASSERT_TRUE(source->loadImageForEmail(address, 64));
    settle(*source);
    EXPECT_EQ(source->lookups, c.fromDiskCache ? 0 : 1);
    const NSImageRef picture = MRVAvatarLoader::allAvatars().imageForEmail(address);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->hasCompressedForm());
    const std::vector<std::uint32_t> bitmap = picture->representations().at(0)->pixels;
    const std::vector<std::uint32_t> shown = drawnCell(*picture);

    // One second before the idle interval, the bitmap is still held. At exactly the interval it is
    // released; the count is at least 1 because other idle images may be released too.
    clock.advance(idle - 1);
    NSImageReleaseIdleBitmaps();
    EXPECT_TRUE(picture->isBitmapResident());
    clock.advance(1);
    EXPECT_GE(NSImageReleaseIdleBitmaps(), 1u);
    EXPECT_FALSE(picture->isBitmapResident());

    // After release, the registry still returns the same object. Drawing it rebuilds the bitmap
    // with identical pixels, and it becomes resident again.
    EXPECT_EQ(MRVAvatarLoader::allAvatars().imageForEmail(address), picture);
    EXPECT_EQ(drawnCell(*picture), shown);
    EXPECT_TRUE(picture->isBitmapResident());
    EXPECT_EQ(picture->representations().at(0)->pixels, bitmap);

    // Where the bytes were: the cache file, unless it could not be written.
    EXPECT_EQ(std::filesystem::exists(folder + "/" + address), !c.folderRefused);
    // Once the cache file is deleted and the picture idles again, a picture backed by a file is
    // left with no representations. The unstored one still holds its bytes in memory and keeps
    // them.
    std::filesystem::remove(folder + "/" + address);
    clock.advance(idle);
    EXPECT_GE(NSImageReleaseIdleBitmaps(), 1u);
    EXPECT_EQ(picture->representations().empty(), !c.folderRefused);
  }
}

// Cached bytes that do not decode as a picture count as a miss, so the service is queried once.
// clearCache then removes even an unrelated key.
TEST_F(LoaderTest, UndecodableCacheEntryFallsBackToALookupAndClearCacheEmptiesIt) {
  auto source = std::make_shared<TestSource>(4, "JunkCache");
  source->cache()->setData(dataFromString("not a picture"), "junk@example.com", 604800);
  ASSERT_TRUE(source->loadImageForEmail("junk@example.com", 64));
  settle(*source);
  EXPECT_EQ(source->lookups, 1);

  source->cache()->setImage(solid(1, 1, 0, 0, 0), "k", 604800);
  source->clearCache();
  EXPECT_FALSE(source->cache()->hasCacheForKey("k"));
}

// A plain loader has priority -1 and no cache or queue, and it refuses both a real address and a
// missing one.
TEST_F(LoaderTest, BaseLoaderWithoutCacheFindsNothing) {
  MRVAvatarLoader base;
  EXPECT_EQ(base.priority(), -1);
  EXPECT_EQ(base.cache(), nullptr);
  EXPECT_EQ(base.loaderQueue(), nullptr);
  EXPECT_FALSE(base.loadImageForEmail("a@b", 64));
  EXPECT_FALSE(base.loadImageForEmail(std::nullopt, 64));
}

// sharedLoaderOf returns the same instance for a type on every call. That instance is owned by a
// shared_ptr, so weak_from_this() is live, and it has a five-operation queue and the TestSource
// cache identifier.
TEST_F(LoaderTest, SharedLoaderIsOneInstance) {
  struct Shared : TestSource {
    Shared() : TestSource(1, "SharedCache") {}
  };
  Shared* first = &MRVAvatarLoader::sharedLoaderOf<Shared>();
  EXPECT_EQ(first, &MRVAvatarLoader::sharedLoaderOf<Shared>());
  EXPECT_FALSE(first->weak_from_this().expired());  // owned, so its blocks can hold it
  EXPECT_EQ(first->loaderQueue()->maxConcurrentOperationCount(), 5);
  EXPECT_EQ(first->loaderQueue()->name(), MRVQueueName("TestSourceQueue"));
  EXPECT_EQ(first->cache()->identifier(), "SharedCache");
}

TEST_F(LoaderTest, RegistryRemovalByPriority) {
  MRVAvatarLoader loader;
  loader.didLoadImage(solid(1, 1, 0, 0, 0), "a", 3);
  loader.didLoadImage(solid(1, 1, 0, 0, 0), "b", 3);
  loader.didLoadImage(solid(1, 1, 0, 0, 0), "c", 4);
  // Removal by priority returns the number of entries removed: two at priority 3, leaving only
  // "c".
  EXPECT_EQ(MRVAvatarLoader::allAvatars().removeAvatarsWithPriority(3), 2u);
  EXPECT_EQ(MRVAvatarLoader::allAvatars().allEmails(), std::vector<std::string>{"c"});
}

}  // namespace
