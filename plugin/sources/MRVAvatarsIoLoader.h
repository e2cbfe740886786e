#pragma once
// Pictures published at the AvatarsIo service under the MD5 of the normalised address, in the
// namespaces of the plug-in's two client identifiers; both are asked. The base URL
// and the identifiers are the settings MRVAvatarsIoURL, MRVAvatarsIoClientIdA and
// MRVAvatarsIoClientIdB, read per request. Each namespace is its own lookup: client A's first,
// then client B's.
//
// The same class publishes the user's own picture (uploadImageFile) in client A's namespace,
// with the access token of the setting MRVAvatarsIoAccessToken.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/MRVAvatarLoader.h"
#include "foundation/NSData.h"

inline constexpr const char* kMRVAvatarsIoURLKey = "MRVAvatarsIoURL";
inline constexpr const char* kMRVAvatarsIoClientIdAKey = "MRVAvatarsIoClientIdA";
inline constexpr const char* kMRVAvatarsIoClientIdBKey = "MRVAvatarsIoClientIdB";
inline constexpr const char* kMRVAvatarsIoAccessTokenKey = "MRVAvatarsIoAccessToken";

// What an upload does with the file it was given once it has ended.
enum class MRVUploadedFile {
  Keep,            // a file the user chose: never touched
  RemoveWhenDone,  // a file of MRVTemporaryPictureDirectory (util/MRVTemporaryFiles.h)
};

class MRVAvatarsIoLoader : public MRVAvatarLoader {
 public:

  static MRVAvatarsIoLoader& sharedLoader();
  explicit MRVAvatarsIoLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  // <MRVAvatarsIoURL>/<clientId>/<MD5Email><query>, or nullopt when no base URL is set.
  static std::optional<std::string> pictureURL(const MRVSettings& settings, const std::string& clientId,
                                               const std::string& email, const std::string& query);

  // Whether `body` is byte for byte one of the service's stock pictures (the bundle resources
  // "default_avatar_32.png" and "default_avatar_64.png"; a missing resource matches nothing).
  bool isStockPicture(const NSData& body) const;

  // Publishes the picture file at `path` as the picture of `email`. Returns at once; the work
  // is one operation on the loader queue. Nothing happens for an empty path or address, or
  // when nothing exists at the path now.
  //   1. The file is read whole (a regular file of at most kMaxUploadFileBytes, opened without
  //      waiting, so a FIFO or device ends the upload) and announced: POST <MRVAvatarsIoURL>
  //      /v1/token with {"data":{"filename","md5","size" (bytes / 1024),"path" (MD5Email)}}.
  //      No reply, an empty one or one that is not JSON: the upload ends with no notice.
  //   2. A reply whose "data"."upload_info" is an object (transfer branch): PUT of the bytes to
  //      its "upload_url" with its "signature", "date" and "content_type" as the Authorization,
  //      Date and Content-Type headers, plus "x-amz-acl: public-read" (the URL layer sends only
  //      http and https, and refuses a request whose headers hold a line break); then
  //      POST <base>/v1/token/<"data"."id">/complete, the id a string or number (anything
  //      else: no completion request); then the completion reply's "data"."data" with
  //      "?size=medium" is fetched. A picture there that is not a stock picture and decodes is
  //      stored in the cache and reported through didLoadImage; then, whatever happened in this
  //      branch, didUploadImageForEmail. Both on the main queue, in that order.
  //   3. Any other JSON reply (known-file branch): the address leaves this loader's tried
  //      addresses and the avatar registry at once (on the loader queue); then "data"."url"
  //      with "?size=medium" is fetched, stored and reported as above. No didUploadImageForEmail.
  // Failures end silently; nothing is logged or retried. Every request of the upload gives up
  // after uploadTimeoutInterval seconds.
  //
  // With MRVUploadedFile::RemoveWhenDone the file is removed (MRVRemoveTemporaryPictureFile,
  // which touches nothing outside the private directory) when the upload has ended, whichever
  // way: also when it does nothing, when the token request fails and when the loader goes
  // away before the operation ran. So a caller writing a temporary file needs no notice to
  // clean up: there is none when the token request fails.
  void uploadImageFile(const std::string& path, const std::string& email,
                       MRVUploadedFile afterwards = MRVUploadedFile::Keep);

  // Files larger than this are not uploaded (the upload ends silently): a picture for an
  // avatar is far smaller, and the whole file is held in memory while it is sent.
  static constexpr std::size_t kMaxUploadFileBytes = 16 * 1024 * 1024;
  // Time-out of each request of an upload; the platform's default unless changed.
  double uploadTimeoutInterval() const { return uploadTimeoutInterval_.load(); }
  void setUploadTimeoutInterval(double seconds) { uploadTimeoutInterval_.store(seconds); }

 private:
  explicit MRVAvatarsIoLoader(std::shared_ptr<const class AvatarsIoSource> source,
                              std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
  std::shared_ptr<const class AvatarsIoSource> source_;
  std::atomic<double> uploadTimeoutInterval_{60.0};
};
