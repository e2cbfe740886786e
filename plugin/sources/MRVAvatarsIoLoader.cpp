#include "sources/MRVAvatarsIoLoader.h"

#include <sys/stat.h>

#include <initializer_list>
#include <utility>
#include <nlohmann/json.hpp>

#include "foundation/NSFileManager.h"
#include "foundation/NSURLConnection.h"
#include "foundation/NSUserDefaults.h"
#include "host/MRVSourceTable.h"
#include "util/MRVPluginBundle.h"
#include "util/MRVTemporaryFiles.h"
#include "util/MRVURLPathSegment.h"
#include "util/NSData+VLAdditions.h"
#include "util/NSString+VLAdditions.h"

namespace {

std::optional<NSData> bundleResourceBytes(const std::string& name) {
  auto bundle = MRVPluginBundle();
  if (!bundle) return std::nullopt;
  std::optional<std::string> path = bundle->pathForResource(name, "png");
  if (!path) return std::nullopt;
  return NSDataWithContentsOfFile(*path);
}

using nlohmann::json;

// The member at the end of a key path; nullptr when a member is missing or a step on the way
// is not an object.
const json* memberAt(const json& root, std::initializer_list<const char*> path) {
  const json* at = &root;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> stringAt(const json& root, std::initializer_list<const char*> path) {
  const json* value = memberAt(root, path);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The token identifier in its text form: a string as it is, a number as written in JSON.
// Anything else (an object, a list, true, null) counts as absent.
std::optional<std::string> tokenIdText(const json& reply) {
  const json* id = memberAt(reply, {"data", "id"});
  if (!id) return std::nullopt;
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number()) return id->dump();
  return std::nullopt;
}

std::optional<json> parseJSON(const std::optional<NSData>& body) {
  if (!body || body->empty()) return std::nullopt;
  json parsed = json::parse(body->begin(), body->end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<NSData> fetch(const std::string& url, double timeout) {
  NSURLRequest request(url);
  request.timeoutInterval = timeout;
  return NSURLConnection::sendSynchronousRequest(request);
}

// Removes an upload's temporary file when the last holder lets go: when the operation has run,
// or when it is dropped unrun. Only the very file the upload was given goes: a newer picture
// for the same address, written over the name (atomically, so as a new file) for a second
// upload meanwhile, is that upload's to remove.
class TemporaryFileRemoval {
 public:
  explicit TemporaryFileRemoval(std::string path) : path_(std::move(path)) {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) identity_ = {st.st_dev, st.st_ino};
  }
  ~TemporaryFileRemoval() {
    struct stat st{};
    if (identity_ && ::lstat(path_.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == *identity_)
      MRVRemoveTemporaryPictureFile(path_);
  }
  TemporaryFileRemoval(const TemporaryFileRemoval&) = delete;
  TemporaryFileRemoval& operator=(const TemporaryFileRemoval&) = delete;

 private:
  std::string path_;
  std::optional<std::pair<dev_t, ino_t>> identity_;
};

struct UploadJob {
  std::string path;
  std::string email;
  double timeout = 60.0;
  std::shared_ptr<const AvatarsIoSource> source;
  MRVPictureSink sink;
};

void runUpload(const UploadJob& job);

}  // namespace

class AvatarsIoSource : public MRVAvatarSource {
 public:
  AvatarsIoSource()
      : stock32_(bundleResourceBytes("default_avatar_32")), stock64_(bundleResourceBytes("default_avatar_64")) {}

  std::size_t lookupCount() const override { return 2; }

  // One namespace: the medium picture, else the large one.
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t which) const override {
    const char* clientIdKey = which == 0 ? kMRVAvatarsIoClientIdAKey : kMRVAvatarsIoClientIdBKey;
    std::optional<std::string> clientId = context.textSetting(clientIdKey);
    if (!clientId) return std::nullopt;
    std::optional<std::string> medium = MRVAvatarsIoLoader::pictureURL(context.settings(), *clientId, context.email(), "?size=medium");
    if (!medium) return std::nullopt;
    std::optional<NSData> body = context.fetchPicture(*medium);
    if (!body && !context.isCancelled()) {
      if (auto large = MRVAvatarsIoLoader::pictureURL(context.settings(), *clientId, context.email(), "?size=large"))
        body = context.fetchPicture(*large);
    }
    if (!body) return std::nullopt;
    // The service answers an address without a picture with one of its stock pictures.
    if (isStockPicture(*body)) {
      context.note("the answer is the service's stock picture");
      return std::nullopt;
    }
    return MRVFoundPicture::withBytes(std::move(*body));
  }

  bool isStockPicture(const NSData& body) const {
    return (stock32_ && *stock32_ == body) || (stock64_ && *stock64_ == body);
  }

 private:
  const std::optional<NSData> stock32_;
  const std::optional<NSData> stock64_;
};

MRVAvatarsIoLoader& MRVAvatarsIoLoader::sharedLoader() { return sharedLoaderOf<MRVAvatarsIoLoader>(); }

MRVAvatarsIoLoader::MRVAvatarsIoLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarsIoLoader(std::make_shared<const AvatarsIoSource>(), std::move(delegate)) {}

MRVAvatarsIoLoader::MRVAvatarsIoLoader(std::shared_ptr<const AvatarsIoSource> source,
                                       std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(MRVSourceRowNamed("AvatarsIo"), source, std::move(delegate)), source_(std::move(source)) {}

bool MRVAvatarsIoLoader::isStockPicture(const NSData& body) const { return source_->isStockPicture(body); }

std::optional<std::string> MRVAvatarsIoLoader::pictureURL(const MRVSettings& settings, const std::string& clientId,
                                                          const std::string& email, const std::string& query) {
  std::optional<std::string> base = settings.text(kMRVAvatarsIoURLKey);
  // Without a configured service there is nobody to ask.
  if (!base) return std::nullopt;
  return *base + "/" + clientId + "/" + MD5Email(email) + query;
}

void MRVAvatarsIoLoader::uploadImageFile(const std::string& path, const std::string& email,
                                         MRVUploadedFile afterwards) {
  std::shared_ptr<TemporaryFileRemoval> removal;
  if (afterwards == MRVUploadedFile::RemoveWhenDone) removal = std::make_shared<TemporaryFileRemoval>(path);
  if (path.empty() || email.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;
  // The operation holds what it uses, never this loader, which may go away while it runs.
  UploadJob job{path, email, uploadTimeoutInterval(), source_, pictureSink()};
  MRVPictureSink sink = job.sink;
  sink.enqueue([job = std::move(job), removal = std::move(removal)]() mutable {
    runUpload(job);
    removal.reset();
  });
}

namespace {

void runUpload(const UploadJob& job) {
  std::optional<NSData> bytes = NSDataWithContentsOfRegularFile(job.path, MRVAvatarsIoLoader::kMaxUploadFileBytes);
  if (!bytes) return;
  NSUserDefaults& settings = NSUserDefaults::standardUserDefaults();
  const std::string base = settings.stringForKey(kMRVAvatarsIoURLKey).value_or("");
  // Without a configured service there is nobody to publish at.
  if (base.empty()) return;
  const std::string clientId = settings.stringForKey(kMRVAvatarsIoClientIdAKey).value_or("");
  const std::string authorization = "OAuth " + settings.stringForKey(kMRVAvatarsIoAccessTokenKey).value_or("");

  json announcement = {{"data",
                        {{"filename", finalPathComponent(job.path)},
                         {"md5", MD5HexDigest(*bytes)},
                         {"size", static_cast<std::uint64_t>(bytes->size() / 1024)},
                         {"path", MD5Email(job.email)}}}};
  NSURLRequest tokenRequest(base + "/v1/token");
  tokenRequest.HTTPMethod = "POST";
  tokenRequest.setValue("application/json; charset=utf-8", "Content-Type");
  tokenRequest.setValue(clientId, "x-client_id");
  tokenRequest.setValue(authorization, "Authorization");
  // A file name that is not UTF-8 is sent with replacement characters rather than not at all.
  tokenRequest.HTTPBody = dataFromString(announcement.dump(-1, ' ', false, json::error_handler_t::replace));
  tokenRequest.timeoutInterval = job.timeout;
  std::optional<json> token = parseJSON(NSURLConnection::sendSynchronousRequest(tokenRequest));
  if (!token) return;

  // Fetches the published picture and hands it on, unless it is a stock picture.
  auto publishedPicture = [&job](const std::string& location) {
    std::optional<NSData> body = fetch(location + "?size=medium", job.timeout);
    if (!body || job.source->isStockPicture(*body)) return;
    // Decoded, resized, badged and stored like a looked-up picture; one that does not decode
    // is dropped there.
    job.sink.deliverNow(job.email, MRVFoundPicture::withBytes(std::move(*body)));
  };

  const json* info = memberAt(*token, {"data", "upload_info"});
  if (info && info->is_object()) {
    if (std::optional<std::string> uploadURL = stringAt(*info, {"upload_url"})) {
      NSURLRequest transfer(*uploadURL);
      transfer.HTTPMethod = "PUT";
      const std::pair<const char*, const char*> fromService[] = {
          {"signature", "Authorization"}, {"date", "Date"}, {"content_type", "Content-Type"}};
      for (const auto& [member, header] : fromService) {
        if (std::optional<std::string> value = stringAt(*info, {member})) transfer.setValue(*value, header);
      }
      transfer.setValue("public-read", "x-amz-acl");
      transfer.HTTPBody = std::move(*bytes);
      transfer.timeoutInterval = job.timeout;
      // The answer is not examined: the completion request follows whatever it was.
      NSURLConnection::sendSynchronousRequest(transfer);
    }
    bytes.reset();

    std::optional<std::string> location;
    // An identifier that is not a single path segment ("", "..") names no token to complete.
    std::optional<std::string> id = tokenIdText(*token);
    if (std::optional<std::string> segment = id ? MRVEscapedPathSegment(*id) : std::nullopt) {
      NSURLRequest completion(base + "/v1/token/" + *segment + "/complete");
      completion.HTTPMethod = "POST";
      completion.setValue(clientId, "x-client_id");
      completion.setValue(authorization, "Authorization");
      completion.timeoutInterval = job.timeout;
      if (std::optional<json> reply = parseJSON(NSURLConnection::sendSynchronousRequest(completion)))
        location = stringAt(*reply, {"data", "data"});
    }
    if (location) publishedPicture(*location);
    job.sink.uploadFinished(job.email);
    return;
  }

  // The service already holds these bytes: forget the old picture now, then fetch the one it has.
  bytes.reset();
  job.sink.forgetTried(job.email);
  MRVAvatarLoader::allAvatars().removeAvatarForEmail(job.email);
  if (std::optional<std::string> url = stringAt(*token, {"data", "url"})) publishedPicture(*url);
}

}  // namespace
