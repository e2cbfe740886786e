// The module as Evolution uses it: loaded from its module folder, extending a real photo cache
// whose client cache talks to the accounts registry of a private D-Bus session (run through
// tests/evolution/with-session), answering addresses from a recording server and the contacts.
#include <gtest/gtest.h>
#include <libebackend/libebackend.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "EvolutionCalls.h"
#include "RecordingServer.h"
#include "appkit/NSImage.h"
#include "foundation/NSUserDefaults.h"
#include "host/MRVHostInterface.h"
#include "runtime/Runtime.h"
#include "util/NSString+VLAdditions.h"

namespace {

// The two colours must differ so that the centre pixel shows which source's picture won.
constexpr std::uint32_t kRed = 0xffd02020;
constexpr std::uint32_t kBlue = 0xff2040d0;
// The upper bound, in seconds, for each wait on the main loop.
constexpr double kLimitSeconds = 30;

// The default picture is 120×120, while the tests expect 100×100 back, so the size of an answer
// shows the picture went through the pipeline.
NSData pngOfColour(std::uint32_t argb, int side = 120) {
  return imageWithPixels(side, side, std::vector<std::uint32_t>(static_cast<std::size_t>(side) * side, argb))
      ->PNGRepresentation();
}

std::string base64(const NSData& data) {
  // g_base64_encode returns a newly allocated string, which is copied and then freed.
  gchar* text = g_base64_encode(data.data(), data.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Turns the GLib main loop (Evolution's) until `done` holds, bounded by real time.
bool turnMainLoopUntil(const std::function<bool()>& done, double limitSeconds = kLimitSeconds) {
  // The deadline is in microseconds: the default 30 s gives now + 30,000,000.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(limitSeconds * G_USEC_PER_SEC);
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    // A 50 ms timeout makes the blocking iteration wake at least that often, so done() and the
    // deadline are checked again even when no other event arrives; the timeout removes itself and
    // is destroyed each round.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

// What the photo cache answered for one request.
struct Answer {
  bool done = false;
  bool found = false;
  // Owned by the Answer and freed in its destructor.
  GError* error = nullptr;
  // Stays null when no picture came back.
  NSImageRef picture;
  ~Answer() { g_clear_error(&error); }
};

void photoAnswered(GObject* cache, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  GInputStream* stream = nullptr;
  // found is true only when the finish call succeeds and a stream was handed over.
  answer->found = evolution_test_get_photo_finish(cache, result, &stream, &answer->error) && stream;
  if (stream) {
    NSData bytes;
    guint8 buffer[4096];
    gssize n;
    // The stream is read to its end in 4 KiB chunks; a read error ends the loop just as end of
    // stream does.
    while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
    answer->picture = NSImage::imageWithData(bytes);
    g_object_unref(stream);
  }
  // done is set last, so a waiter that sees it also sees found, error and picture filled in.
  answer->done = true;
}

// One process, one Evolution: the module is loaded and the photo cache made once.
class EvolutionPhotoSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* home = g_getenv("HOME");
    ASSERT_TRUE(home && g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        << "run through tests/evolution/with-session (a private HOME and D-Bus session)";
    server_ = new RecordingServer();
    NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
    // Gravatar lookups go to the recording server, and contacts are read from a folder under the
    // private HOME that addContact writes to.
    defaults.setObject(PlistValue(server_->baseURL()), "MRVGravatarURL");
    defaults.setObject(PlistValue(std::string(home) + "/contacts"), "MRVAddressBookPath");
    // Only the contacts and the recording server answer: the other sources would go out.
    for (const char* key : {"MRVUseAvatarsIo", "MRVUseBIMI", "MRVUseCompany", "MRVUseLibravatar", "MRVUseDirectory",
                            "MRVUseFlickr", "MRVUseGooglePlus", "MRVUseFacebook"})
      defaults.setBool(false, key);
    g_setenv("MIROVIA_BUNDLE", MRV_BUNDLE_PATH, TRUE);

    // As Evolution starts: every module of the folder loaded, then its objects made.
    modules_ = e_module_load_all_in_directory(MRV_EVOLUTION_MODULES_PATH);
    ASSERT_NE(modules_, nullptr) << "no module in " << MRV_EVOLUTION_MODULES_PATH;
    GError* error = nullptr;
    registry_ = e_source_registry_new_sync(nullptr, &error);
    ASSERT_NE(registry_, nullptr) << (error ? error->message : "no registry");
    // The cache is made after the modules are loaded and the registry exists.
    cache_ = evolution_test_photo_cache_new(registry_);
  }

  static void TearDownTestSuite() {
    // The engine keeps the module's host for the process; only what the test made goes.
    if (cache_) g_object_unref(cache_);
    cache_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(cache_, nullptr); }

  // Serves `address` at the Gravatar path with a picture of the colour.
  static void serveGravatar(const std::string& address, std::uint32_t argb) {
    const NSData png = pngOfColour(argb);
    // The path is /avatar/ followed by the MD5 of the address. The PNG is captured by value, so
    // the handler keeps its own copy.
    server_->on("GET", "/avatar/" + MD5Email(address), [png](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(png.begin(), png.end()), "image/png");
    });
  }

  static void addContact(const std::string& address, std::uint32_t argb) {
    const std::string folder = std::string(g_getenv("HOME")) + "/contacts";
    std::filesystem::create_directories(folder);
    // One vCard file per address, with the PNG inline as base64, in the folder named by
    // MRVAddressBookPath.
    std::ofstream card(folder + "/" + address + ".vcf");
    card << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Someone\r\nEMAIL:" << address
         << "\r\nPHOTO;ENCODING=b;TYPE=PNG:" << base64(pngOfColour(argb)) << "\r\nEND:VCARD\r\n";
  }

  static std::size_t requestsFor(const std::string& address) {
    std::size_t n = 0;
    // Counts only requests for this address's avatar path, so several tests can share one server.
    for (const auto& r : server_->requests()) n += r.path == "/avatar/" + MD5Email(address);
    return n;
  }

  // Asks the photo cache as the message preview does and waits for the answer.
  static void ask(const std::string& address, Answer& answer, GCancellable* cancellable = nullptr) {
    // Returns at once; answer must outlive the callback, so callers wait on the main loop before
    // it goes out of scope.
    evolution_test_get_photo(cache_, address.c_str(), cancellable, photoAnswered, &answer);
  }

  static inline RecordingServer* server_ = nullptr;
  static inline GList* modules_ = nullptr;
  static inline ESourceRegistry* registry_ = nullptr;
  static inline EPhotoCache* cache_ = nullptr;
};

// Reads the middle pixel of the first representation: for 100×100, pixelAt(50, 50).
std::uint32_t centre(const NSImageRef& picture) {
  const NSBitmapImageRep& rep = *picture->representations().front();
  return rep.pixelAt(rep.pixelsWide / 2, rep.pixelsHigh / 2);
}

TEST_F(EvolutionPhotoSourceTest, AnswersTheWinningPictureOfEachAddressOrNone) {
  struct Case {
    const char* address;
    std::optional<std::uint32_t> gravatar;
    std::optional<std::uint32_t> contact;
    std::optional<std::uint32_t> shown;  // nullopt: "none"
  };
  const Case cases[] = {
      {"gravatar-only@example.org", kRed, std::nullopt, kRed},
      {"contact-only@example.org", std::nullopt, kBlue, kBlue},
      // The contacts outrank Gravatar: the merge keeps their picture.
      {"both@example.org", kRed, kBlue, kBlue},
      {"nobody@example.org", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.gravatar) serveGravatar(c.address, *c.gravatar);
    if (c.contact) addContact(c.address, *c.contact);
  }
  // std::map keeps each Answer at a fixed address, which the pending callbacks rely on. All four
  // requests are started before the loop turns.
  std::map<std::string, Answer> answers;
  for (const Case& c : cases) ask(c.address, answers[c.address]);
  ASSERT_TRUE(turnMainLoopUntil([&] {
    for (auto& [address, a] : answers)
      if (!a.done) return false;
    return true;
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Answer& a = answers[c.address];
    ASSERT_EQ(a.error, nullptr) << a.error->message;
    EXPECT_EQ(a.found, c.shown.has_value());
    if (!c.shown) {
      EXPECT_EQ(a.picture, nullptr);
      // For "nobody" the recording server saw exactly one request before the answer was "none".
      EXPECT_EQ(requestsFor(c.address), 1u) << "the only web source was asked once before \"none\"";
      continue;
    }
    ASSERT_NE(a.picture, nullptr);
    const NSBitmapImageRep& rep = *a.picture->representations().front();
    EXPECT_EQ(rep.pixelsWide, 100);
    EXPECT_EQ(rep.pixelsHigh, 100);
    EXPECT_EQ(centre(a.picture), *c.shown);
  }
}

// After Evolution's own copy is removed, the second answer still has the same colour and the
// request count stays at 1, so the module answered from its own cache.
TEST_F(EvolutionPhotoSourceTest, AnAddressAskedAgainIsAnsweredFromTheCacheWithoutANewRequest) {
  const std::string address = "again@example.org";
  serveGravatar(address, kRed);
  Answer first;
  ask(address, first);
  ASSERT_TRUE(turnMainLoopUntil([&] { return first.done; }));
  ASSERT_NE(first.picture, nullptr);
  ASSERT_EQ(requestsFor(address), 1u);

  // Evolution's own copy forgotten, so the question reaches the module again.
  evolution_test_remove_photo(cache_, address.c_str());
  Answer second;
  ask(address, second);
  ASSERT_TRUE(turnMainLoopUntil([&] { return second.done; }));
  ASSERT_NE(second.picture, nullptr);
  EXPECT_EQ(centre(second.picture), kRed);
  EXPECT_EQ(requestsFor(address), 1u);
}

TEST_F(EvolutionPhotoSourceTest, ACancelledRequestStopsWaitingWhileTheServiceStillWorks) {
  const std::string address = "slow@example.org";
  // holdUntilReleased keeps the avatar request open until release() is called.
  server_->on("GET", "/avatar/" + MD5Email(address), server_->holdUntilReleased());
  GCancellable* cancellable = g_cancellable_new();
  Answer answer;
  ask(address, answer, cancellable);
  // Cancellation only happens once the server has seen the request, so it cancels a request
  // already in flight.
  ASSERT_TRUE(turnMainLoopUntil([&] { return requestsFor(address) == 1; }));
  EXPECT_FALSE(answer.done);

  g_cancellable_cancel(cancellable);
  // The answer must arrive within 5 s and carry G_IO_ERROR_CANCELLED, while the held request is
  // still open on the server.
  EXPECT_TRUE(turnMainLoopUntil([&] { return answer.done; }, 5));
  EXPECT_FALSE(answer.found);
  ASSERT_NE(answer.error, nullptr);
  EXPECT_TRUE(g_error_matches(answer.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << answer.error->message;
  // Releasing the request lets the held handler finish before the next test.
  server_->release();
  g_object_unref(cancellable);
}

TEST_F(EvolutionPhotoSourceTest, TheUsersOwnAddressesAreEvolutionsMailIdentities) {
  ESource* identity = e_source_new(nullptr, nullptr, nullptr);
  e_source_set_display_name(identity, "Work");
  auto* extension =
      static_cast<ESourceMailIdentity*>(e_source_get_extension(identity, E_SOURCE_EXTENSION_MAIL_IDENTITY));
  e_source_mail_identity_set_address(extension, "me@example.org");
  GError* error = nullptr;
  ASSERT_TRUE(e_source_registry_commit_source_sync(registry_, identity, nullptr, &error))
      << (error ? error->message : "");
  // Committing is not enough: the test waits until the registry can return the new source by UID
  // before asking the host.
  ASSERT_TRUE(turnMainLoopUntil([&] {
    ESource* known = e_source_registry_ref_source(registry_, e_source_get_uid(identity));
    if (known) g_object_unref(known);
    return known != nullptr;
  }));

  // What the plug-in asks the host: the accounts, and each account's address.
  std::vector<std::string> addresses;
  // Each account reports its first e-mail address, and accounts without one are skipped.
  for (RTObject* account : msgSend<MRVHost::Accounts>(NSApp(), MRVHost::selAccounts()))
    if (auto a = msgSend<MRVHost::FirstEmailAddress>(account, MRVHost::selFirstEmailAddress())) addresses.push_back(*a);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "me@example.org"), addresses.end());
  // The identity is removed again so it does not stay in the shared registry for other tests.
  e_source_remove_sync(identity, nullptr, nullptr);
  g_object_unref(identity);
}

}  // namespace
