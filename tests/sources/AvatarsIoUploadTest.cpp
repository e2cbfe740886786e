// Publishing the user's own picture at AvatarsIo, against a recording server on 127.0.0.1 that
// plays the service, the storage behind "upload_url" and the published pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "SourceTestSupport.h"
#include "sources/MRVAvatarsIoLoader.h"
#include "util/MRVTemporaryFiles.h"
#include "util/NSData+VLAdditions.h"
#include "util/NSString+VLAdditions.h"

using namespace sourcetest;
using nlohmann::json;

namespace {

// " <priority>" of the AvatarsIo row, as the delegate's events name it.
std::string avatarsIoPriority() { return " " + std::to_string(MRVSourceRowNamed("AvatarsIo").priority); }

constexpr const char* kClientA = "6a3e0b7c9d14f2e58a0c7b31";
constexpr const char* kToken = "2f6c1a9e7d3b05c48e1f7a2d9c6b3e0f5a8d2c7e1b4f9a6d3c0e8b5f2a7d1c94";
constexpr const char* kEmail = "me@example.org";

// What the loader tells its delegate, in order, on the main thread.
class RecordingDelegate : public MRVAvatarLoaderDelegate {
 public:
  void didLoadImage(NSImageRef image, const std::string& email, std::int32_t priority) override {
    EXPECT_TRUE(NSRunLoop::isMainThread());
    events.push_back("picture " + email + " " + std::to_string(priority));
    images.push_back(std::move(image));
  }
  void didUploadImageForEmail(const std::string& email, std::int32_t priority) override {
    EXPECT_TRUE(NSRunLoop::isMainThread());
    events.push_back("uploaded " + email + " " + std::to_string(priority));
    if (onUploaded) onUploaded(email);
  }
  std::vector<std::string> events;
  std::vector<NSImageRef> images;
  std::function<void(const std::string&)> onUploaded;
};

NSData stockPicture() {
  return NSDataWithContentsOfFile(std::string(MRV_BUNDLE_PATH) + "/Contents/Resources/default_avatar_64.png")
      .value_or(NSData{});
}

class AvatarsIoUploadTest : public SourceFixture {
 protected:
  // What the service answers; read by the server's thread, set before an upload starts.
  struct Service {
    std::string tokenReply;
    std::string completionReply;
    NSData picture;
  };

  void SetUp() override {
    SourceFixture::SetUp();
    defaults().setObject(PlistValue(server_.baseURL()), kMRVAvatarsIoURLKey);
    defaults().setObject(PlistValue(kClientA), kMRVAvatarsIoClientIdAKey);
    defaults().setObject(PlistValue(kToken), kMRVAvatarsIoAccessTokenKey);
    service_->picture = pngOf(40, 40, 255, 0, 0);
    service_->completionReply = json{{"data", {{"data", server_.baseURL() + "/pic/new"}}}}.dump();
    auto service = service_;
    server_.on("POST", "/v1/token", [service](const httplib::Request&, httplib::Response& res) {
      res.set_content(service->tokenReply, "application/json");
    });
    server_.on("PUT", "/storage/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    server_.on("POST", "/v1/token/.*/complete", [service](const httplib::Request&, httplib::Response& res) {
      res.set_content(service->completionReply, "application/json");
    });
    server_.on("GET", "/pic/.*", [service](const httplib::Request&, httplib::Response& res) {
      answerWith(res, service->picture);
    });
    loader_ = std::make_shared<MRVAvatarsIoLoader>(delegate_);
  }

  // A token reply of the transfer branch.
  json transferReply(const json& id = "tok42") const {
    return {{"data",
             {{"id", id},
              {"upload_info",
               {{"upload_url", server_.baseURL() + "/storage/bucket/key"},
                {"signature", "AWS AKIDEXAMPLE:c2lnbmF0dXJl"},
                {"date", "Sat, 12 Dec 2026 22:00:00 GMT"},
                {"content_type", "image/png"}}}}}};
  }

  std::string writeFile(const std::string& name, const NSData& bytes) const {
    const std::string path = home_.path() + "/" + name;
    EXPECT_TRUE(NSDataWriteToFile(bytes, path, true));
    return path;
  }

  // "<method> <path>" of every request, in arrival order.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : server_.requests()) lines.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return lines;
  }

  RecordedRequest requestTo(const std::string& method, const std::string& pathPrefix) const {
    for (const auto& r : server_.requests())
      if (r.method == method && r.path.rfind(pathPrefix, 0) == 0) return r;
    ADD_FAILURE() << "no " << method << " " << pathPrefix;
    return {};
  }

  bool upload(const std::string& path, const std::string& email = kEmail,
              MRVUploadedFile afterwards = MRVUploadedFile::Keep) {
    loader_->uploadImageFile(path, email, afterwards);
    return settle(*loader_);
  }

  std::shared_ptr<Service> service_ = std::make_shared<Service>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<MRVAvatarsIoLoader> loader_;
};

TEST_F(AvatarsIoUploadTest, TransferBranchPutsCompletesFetchesAndReportsThePictureBeforeTheEnd) {
  service_->tokenReply = transferReply().dump();
  const NSData file = pngOf(64, 64, 0, 0, 255);
  const std::string path = writeFile("portrait.png", file);
  // The address was looked up before; the end notice must find it forgotten.
  loader_->checkedAvatars().insertIfAbsent(kEmail, MRVAvatar::emptyAvatarForEmail(kEmail));
  bool triedAtTheEnd = true;
  delegate_->onUploaded = [&](const std::string& email) { triedAtTheEnd = loader_->hasTriedEmail(email); };

  ASSERT_TRUE(upload(path));

  EXPECT_EQ(requestLines(), (std::vector<std::string>{"POST /v1/token", "PUT /storage/bucket/key",
                                                      "POST /v1/token/tok42/complete", "GET /pic/new?size=medium"}));
  const RecordedRequest token = requestTo("POST", "/v1/token");
  EXPECT_EQ(token.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(token.header("x-client_id"), kClientA);
  EXPECT_EQ(token.header("Authorization"), std::string("OAuth ") + kToken);
  const json announced = {{"data",
                           {{"filename", "portrait.png"},
                            {"md5", MD5HexDigest(file)},
                            {"size", file.size() / 1024},
                            {"path", MD5Email(kEmail)}}}};
  EXPECT_EQ(token.body, announced.dump());  // compact

  const RecordedRequest put = requestTo("PUT", "/storage/");
  EXPECT_EQ(put.header("Authorization"), "AWS AKIDEXAMPLE:c2lnbmF0dXJl");
  EXPECT_EQ(put.header("Date"), "Sat, 12 Dec 2026 22:00:00 GMT");
  EXPECT_EQ(put.header("Content-Type"), "image/png");
  EXPECT_EQ(put.header("x-amz-acl"), "public-read");
  EXPECT_FALSE(put.hasHeader("x-client_id"));
  EXPECT_EQ(put.body, NSStringFromData(file));

  const RecordedRequest completion = requestTo("POST", "/v1/token/tok42/");
  EXPECT_EQ(completion.header("x-client_id"), kClientA);
  EXPECT_EQ(completion.header("Authorization"), std::string("OAuth ") + kToken);
  EXPECT_TRUE(completion.body.empty());
  // Nothing else of substance: a form type on a request without a body would be false.
  EXPECT_FALSE(completion.hasHeader("Content-Type"));
  expectPlainGet(requestTo("GET", "/pic/new"));

  EXPECT_EQ(delegate_->events, (std::vector<std::string>{std::string("picture ") + kEmail + avatarsIoPriority(),
                                                         std::string("uploaded ") + kEmail + avatarsIoPriority()}));
  ASSERT_EQ(delegate_->images.size(), 1u);
  EXPECT_EQ(delegate_->images[0]->size().width, 100);
  EXPECT_EQ(pixel(*delegate_->images[0], 50, 50).r, 255u);
  EXPECT_FALSE(triedAtTheEnd);
  EXPECT_TRUE(loader_->cache()->hasCacheForKey(kEmail));
  // The delegate got everything: the registry was not touched and nothing was posted.
  EXPECT_FALSE(MRVAvatarLoader::allAvatars().avatarForEmail(kEmail));
  EXPECT_TRUE(recorder_.reports().empty());
}

TEST_F(AvatarsIoUploadTest, TheSizeIsAnnouncedInWholeUnitsOf1024Bytes) {
  service_->tokenReply = "{}";
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0}, {1023, 0}, {1024, 1}, {2047, 1}, {2048, 2}, {2049, 2}};
  for (const auto& [length, units] : cases) {
    SCOPED_TRACE(length);
    server_.clearRequests();
    const NSData bytes(length, 'x');
    ASSERT_TRUE(upload(writeFile("file-" + std::to_string(length), bytes)));
    ASSERT_EQ(server_.requestCount(), 1u);
    const json body = json::parse(server_.requests()[0].body);
    EXPECT_EQ(body["data"]["size"], units);
    EXPECT_EQ(body["data"]["md5"], MD5HexDigest(bytes));
    EXPECT_EQ(body["data"]["filename"], "file-" + std::to_string(length));
  }
}

// A reply without "upload_info": the address is forgotten at once, then the service's picture
// is fetched; no transfer, no completion, no end notice. An error reply takes the same branch.
TEST_F(AvatarsIoUploadTest, KnownFileBranchForgetsTheAddressAndFetchesTheServicesPicture) {
  struct Case {
    std::string name;
    json reply;
    std::vector<std::string> requests;
    std::vector<std::string> events;
  };
  const std::string base = server_.baseURL();
  const std::vector<Case> cases = {
      {"known", {{"data", {{"url", base + "/pic/known"}}}}, {"POST /v1/token", "GET /pic/known?size=medium"},
       {std::string("picture ") + kEmail + avatarsIoPriority()}},
      {"error", {{"error", "invalid token"}}, {"POST /v1/token"}, {}},
      {"list", json::array({1, 2}), {"POST /v1/token"}, {}},
      {"data-not-object", {{"data", 5}}, {"POST /v1/token"}, {}},
      {"upload-info-not-object", {{"data", {{"upload_info", "x"}}}}, {"POST /v1/token"}, {}},
      {"url-not-string", {{"data", {{"url", {{"href", base}}}}}}, {"POST /v1/token"}, {}},
  };
  const std::string path = writeFile("me.png", pngOf(8, 8, 1, 2, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    delegate_->events.clear();
    service_->tokenReply = c.reply.dump();
    loader_->checkedAvatars().insertIfAbsent(kEmail, MRVAvatar::emptyAvatarForEmail(kEmail));
    MRVAvatarLoader::allAvatars().mergeImage(NSImage::imageWithData(pngOf(8, 8, 9, 9, 9)), kEmail, 7);

    ASSERT_TRUE(upload(path));
    EXPECT_EQ(requestLines(), c.requests);
    EXPECT_EQ(delegate_->events, c.events);
    EXPECT_FALSE(loader_->hasTriedEmail(kEmail));
    EXPECT_FALSE(MRVAvatarLoader::allAvatars().avatarForEmail(kEmail));
  }
}

// Replies that are no JSON end the upload after the token request, with no notice and nothing
// forgotten.
TEST_F(AvatarsIoUploadTest, ATokenRequestThatFailsEndsTheUploadSilently) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""}, {"html", "<html><body>502 Bad Gateway</body></html>"}, {"truncated", "{\"data\":{"}};
  const std::string path = writeFile("me.png", pngOf(8, 8, 1, 2, 3));
  loader_->checkedAvatars().insertIfAbsent(kEmail, MRVAvatar::emptyAvatarForEmail(kEmail));
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    server_.clearRequests();
    service_->tokenReply = reply;
    ASSERT_TRUE(upload(path));
    EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /v1/token"});
  }
  // Nobody listening at all.
  {
    RecordingServer closed;
    defaults().setObject(PlistValue(closed.baseURL()), kMRVAvatarsIoURLKey);
  }
  ASSERT_TRUE(upload(path));
  EXPECT_TRUE(delegate_->events.empty());
  EXPECT_TRUE(loader_->hasTriedEmail(kEmail));
}

// Where the completion request goes depends on the token identifier; without a usable one
// there is nothing to complete, but the end notice still comes.
TEST_F(AvatarsIoUploadTest, TheTokenIdentifierGoesIntoTheCompletionPathAsText) {
  struct Case {
    json id;
    std::string completionTarget;  // "" when no completion request is made
  };
  const std::vector<Case> cases = {
      {"tok42", "/v1/token/tok42/complete"},
      {4711, "/v1/token/4711/complete"},
      {"a/b?c", "/v1/token/a%2Fb%3Fc/complete"},
      {json::object({{"nested", 1}}), ""},
      {json::array({1}), ""},
      {nullptr, ""},
      {"..", ""},
  };
  const std::string path = writeFile("me.png", pngOf(8, 8, 1, 2, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    server_.clearRequests();
    delegate_->events.clear();
    service_->tokenReply = transferReply(c.id).dump();
    ASSERT_TRUE(upload(path));
    std::vector<std::string> completions;
    for (const auto& r : server_.requests())
      if (r.method == "POST" && r.path != "/v1/token") completions.push_back(r.target);
    EXPECT_EQ(completions, c.completionTarget.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{c.completionTarget});
    ASSERT_FALSE(delegate_->events.empty());
    EXPECT_EQ(delegate_->events.back(), std::string("uploaded ") + kEmail + avatarsIoPriority());
  }
}

// A published picture that is a stock picture, does not decode or is missing: no picture, but
// the end of the transfer is still reported.
TEST_F(AvatarsIoUploadTest, NoUsablePublishedPictureStillEndsTheTransfer) {
  const NSData stock = stockPicture();
  ASSERT_GT(stock.size(), 20u);
  struct Case {
    std::string name;
    NSData picture;
    std::string completionReply;
  };
  const std::string location = json{{"data", {{"data", server_.baseURL() + "/pic/new"}}}}.dump();
  const std::vector<Case> cases = {
      {"stock", stock, location},
      {"not-a-picture", dataFromString("<html>not here</html> and some more text"), location},
      {"short-picture-bytes", NSData(5, 'x'), location},
      {"no-location", pngOf(8, 8, 1, 2, 3), "{\"data\":{}}"},
      {"completion-not-json", pngOf(8, 8, 1, 2, 3), "OK"},
  };
  service_->tokenReply = transferReply().dump();
  const std::string path = writeFile("me.png", pngOf(8, 8, 1, 2, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_->events.clear();
    service_->picture = c.picture;
    service_->completionReply = c.completionReply;
    ASSERT_TRUE(upload(path));
    EXPECT_EQ(delegate_->events, std::vector<std::string>{std::string("uploaded ") + kEmail + avatarsIoPriority()});
    EXPECT_FALSE(loader_->cache()->hasCacheForKey(kEmail));
  }
  // In the known-file branch a stock picture ends the upload with no notice at all.
  delegate_->events.clear();
  service_->picture = stock;
  service_->tokenReply = json{{"data", {{"url", server_.baseURL() + "/pic/known"}}}}.dump();
  ASSERT_TRUE(upload(path));
  EXPECT_TRUE(delegate_->events.empty());
}

// The service names the storage: the transfer goes there only over http or https, and only
// when none of the service's header values carries a line break that would add a header.
TEST_F(AvatarsIoUploadTest, TheTransferStaysOnHttpAndRefusesHeadersWithLineBreaks) {
  struct Case {
    std::string name;
    std::string uploadURL;
    std::string signature;
    bool putArrives;
  };
  const std::string storage = server_.baseURL() + "/storage/bucket/key";
  const std::vector<Case> cases = {
      {"plain", storage, "AWS k:s", true},
      {"file-scheme", "file:///etc/passwd", "AWS k:s", false},
      {"ftp-scheme", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x", "AWS k:s", false},
      {"crlf-in-signature", storage, "AWS k:s\r\nX-Injected: yes", false},
      {"lf-in-signature", storage, "AWS k:s\nX-Injected: yes", false},
      {"crlf-in-url", storage + "\r\nX-Injected: yes", "AWS k:s", false},
  };
  const std::string path = writeFile("me.png", pngOf(8, 8, 1, 2, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    delegate_->events.clear();
    json reply = transferReply();
    reply["data"]["upload_info"]["upload_url"] = c.uploadURL;
    reply["data"]["upload_info"]["signature"] = c.signature;
    service_->tokenReply = reply.dump();
    ASSERT_TRUE(upload(path));
    std::size_t puts = 0;
    for (const auto& r : server_.requests()) {
      puts += r.method == "PUT";
      EXPECT_FALSE(r.hasHeader("X-Injected"));
    }
    EXPECT_EQ(puts, c.putArrives ? 1u : 0u);
    // The rest of the exchange goes on as for a transfer whose answer was not examined.
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{std::string("picture ") + kEmail + avatarsIoPriority(),
                                                           std::string("uploaded ") + kEmail + avatarsIoPriority()}));
  }
}

TEST_F(AvatarsIoUploadTest, ACompletionThatNeverAnswersTimesOutAndTheEndIsStillReported) {
  service_->tokenReply = transferReply().dump();
  server_.on("POST", "/v1/token/.*/complete", server_.holdUntilReleased());
  loader_->setUploadTimeoutInterval(1.0);
  ASSERT_TRUE(upload(writeFile("me.png", pngOf(8, 8, 1, 2, 3))));
  EXPECT_EQ(delegate_->events, std::vector<std::string>{std::string("uploaded ") + kEmail + avatarsIoPriority()});
  server_.release();
}

// Files the upload refuses before it asks anything: the loader queue is never held.
TEST_F(AvatarsIoUploadTest, FilesThatAreNotSmallRegularFilesAreNotAnnounced) {
  service_->tokenReply = "{}";
  const std::string fifo = home_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = home_.path() + "/folder";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // Sparse: 200 MB that take no room on the disk.
  const std::string huge = home_.path() + "/huge.tiff";
  { std::ofstream(huge).put('x'); }
  ASSERT_EQ(::truncate(huge.c_str(), 200L * 1024 * 1024), 0);
  const std::string justOver = home_.path() + "/just-over.tiff";
  { std::ofstream(justOver).put('x'); }
  ASSERT_EQ(::truncate(justOver.c_str(), static_cast<off_t>(MRVAvatarsIoLoader::kMaxUploadFileBytes + 1)), 0);
  const std::string unreadable = writeFile("unreadable.png", pngOf(8, 8, 1, 2, 3));
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fifo", fifo}, {"directory", directory}, {"200 MB", huge}, {"over the limit", justOver},
      {"missing", home_.path() + "/missing.png"}, {"no path", ""}};
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(upload(path));
    EXPECT_EQ(server_.requestCount(), 0u);
  }
  // Root reads any file; everyone else is refused this one.
  ASSERT_TRUE(upload(unreadable));
  EXPECT_EQ(server_.requestCount(), ::geteuid() == 0 ? 1u : 0u);
  server_.clearRequests();
  // No address: nothing either. And a file of exactly the limit is announced.
  ASSERT_TRUE(upload(writeFile("me.png", pngOf(8, 8, 1, 2, 3)), ""));
  EXPECT_EQ(server_.requestCount(), 0u);
  ASSERT_EQ(::truncate(justOver.c_str(), static_cast<off_t>(MRVAvatarsIoLoader::kMaxUploadFileBytes)), 0);
  ASSERT_TRUE(upload(justOver));
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_TRUE(delegate_->events.empty());
}

// A temporary picture file is removed when its upload has ended, however it ended; a file the
// user chose, or one outside the private directory, is never touched.
TEST_F(AvatarsIoUploadTest, TemporaryFilesAreRemovedWhenTheUploadHasEnded) {
  ScopedEnvironment env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", home_.path()}});
  struct Case {
    std::string name;
    std::string tokenReply;
    bool temporary;
    MRVUploadedFile afterwards;
    bool remains;
  };
  const std::vector<Case> cases = {
      {"transfer", transferReply().dump(), true, MRVUploadedFile::RemoveWhenDone, false},
      {"known-file", "{}", true, MRVUploadedFile::RemoveWhenDone, false},
      {"token-fails", "not json", true, MRVUploadedFile::RemoveWhenDone, false},
      {"kept", transferReply().dump(), true, MRVUploadedFile::Keep, true},
      {"outside-the-directory", transferReply().dump(), false, MRVUploadedFile::RemoveWhenDone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->tokenReply = c.tokenReply;
    std::string path = home_.path() + "/chosen.png";
    if (c.temporary) {
      std::optional<std::string> temporary = MRVTemporaryPictureFilePath(kEmail);
      ASSERT_TRUE(temporary);
      path = *temporary;
    }
    ASSERT_TRUE(NSDataWriteToFile(pngOf(8, 8, 1, 2, 3), path, true));
    ASSERT_TRUE(upload(path, kEmail, c.afterwards));
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.remains);
  }
  // No address: the upload does nothing, and the file goes all the same.
  const std::string path = *MRVTemporaryPictureFilePath(kEmail);
  ASSERT_TRUE(NSDataWriteToFile(pngOf(8, 8, 1, 2, 3), path, true));
  server_.clearRequests();
  loader_->uploadImageFile(path, "", MRVUploadedFile::RemoveWhenDone);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(server_.requestCount(), 0u);
}

// The user sets a new picture for the address while the first upload still runs: the file
// written for the second upload is the second upload's, and the first leaves it alone.
TEST_F(AvatarsIoUploadTest, AnUploadRemovesOnlyTheFileItWasGiven) {
  ScopedEnvironment env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", home_.path()}});
  server_.on("POST", "/v1/token", server_.holdUntilReleased());
  const std::string path = *MRVTemporaryPictureFilePath(kEmail);
  ASSERT_TRUE(NSDataWriteToFile(pngOf(8, 8, 1, 2, 3), path, true));
  loader_->uploadImageFile(path, kEmail, MRVUploadedFile::RemoveWhenDone);
  ASSERT_TRUE(server_.waitForRequests(1, 10));  // the first upload has read its file
  ASSERT_TRUE(NSDataWriteToFile(pngOf(8, 8, 4, 5, 6), path, true));
  server_.release();
  ASSERT_TRUE(settle(*loader_));
  EXPECT_EQ(NSDataWithContentsOfFile(path), pngOf(8, 8, 4, 5, 6));
  loader_->uploadImageFile(path, kEmail, MRVUploadedFile::RemoveWhenDone);
  ASSERT_TRUE(settle(*loader_));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// A loader that goes away while its upload waits on the service: the upload ends without
// touching it, and its late notices are dropped.
TEST_F(AvatarsIoUploadTest, ALoaderThatGoesAwayMidUploadDropsItsNotices) {
  service_->tokenReply = transferReply().dump();
  server_.on("POST", "/v1/token/.*/complete", server_.holdUntilReleased());
  loader_->uploadImageFile(writeFile("me.png", pngOf(8, 8, 1, 2, 3)), kEmail);
  ASSERT_TRUE(server_.waitForRequests(3, 10));
  std::thread releaser([&] { server_.release(); });
  loader_.reset();  // waits for the running upload
  releaser.join();
  ASSERT_TRUE(pumpMainUntil([] { return !NSRunLoop::hasPendingBlocks(); }, 5));
  EXPECT_TRUE(delegate_->events.empty());
}

}  // namespace
