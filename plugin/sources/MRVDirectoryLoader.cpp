/*
 * Supplies directory photos to the avatar loader. DirectorySource adapts findPhotos to the
 * MRVAvatarSource interface, and MRVDirectoryLoader builds an MRVAvatarLoader around that source
 * and offers a shared instance. findPhotos runs one query against the contacts node of the default
 * directory session for the person whose e-mail address equals the given one, asking for at most
 * one record. It gathers that record's non-empty jpegPhoto values before its thumbnailPhoto
 * values, and lookUp decodes them in that order.
 */
#include "sources/MRVDirectoryLoader.h"

#include "appkit/NSImage.h"

namespace {

class DirectorySource : public MRVAvatarSource {
 public:
  MRVSourceInfo info() const override {
    // The priority is taken from MRVDirectoryLoader::kPriority, so the loader and its source
    // report the same value.
    return {MRVDirectoryLoader::kPriority, "MRVDirectoryLoaderQueue", "MRVOpenDirectoryCache", "addressbook_overlay",
            "Directory"};
  }
  // The first of the person's photos that decodes (a broken jpegPhoto leaves the thumbnail).
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    for (const NSData& photo :
         MRVDirectoryLoader::findPhotos(context.email(), [&context](const std::string& why) { context.note(why); })) {
      // Cancellation is checked before each decode, so a cancelled lookup stops between photos
      // even when more remain.
      if (context.isCancelled()) return std::nullopt;
      // Photos are decoded at kAvatarSide; one that does not decode is skipped and the next is
      // tried.
      if (NSImageRef picture = NSImage::imageWithData(photo, static_cast<int>(MRVAvatarLoader::kAvatarSide))) {
        MRVFoundPicture found;
        found.image = std::move(picture);
        return found;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

MRVDirectoryLoader& MRVDirectoryLoader::sharedLoader() { return sharedLoaderOf<MRVDirectoryLoader>(); }

MRVDirectoryLoader::MRVDirectoryLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::make_shared<DirectorySource>(), std::move(delegate)) {}

std::vector<NSData> MRVDirectoryLoader::findPhotos(const std::string& email,
                                                   const std::function<void(const std::string&)>& note) {
  // Passes the reason to note when one is given and answers no photos, so every failure path ends
  // the same way.
  auto ended = [&note](const std::string& why) -> std::vector<NSData> {
    if (note) note(why);
    return {};
  };
  std::shared_ptr<ODNode> node = ODNode::nodeWithSession(ODSession::defaultSession(), kODNodeTypeContacts);
  // The address goes in as a match value with an equality match, and the final 1 limits the reply
  // to one record.
  std::shared_ptr<ODQuery> query =
      ODQuery::queryWithNode(node, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, kODMatchEqualTo, {email},
                             {kODAttributeTypeJPEGPhoto, kThumbnailPhotoAttribute}, 1);
  if (!query) return ended("the directory query could not be built");
  NSError error;
  // Passing false refuses partial results, so the query answers either complete records or no
  // records with an error.
  std::optional<std::vector<ODRecord>> records = query->resultsAllowingPartial(false, &error);
  // The error texts are libldap's and ours; they never hold the password.
  if (!records) return ended("the directory failed: " + error.localizedDescription);
  if (records->empty()) return ended("nobody in the directory has this address");
  const ODRecord& person = records->front();
  std::vector<NSData> photos;
  // jpegPhoto values are collected before thumbnailPhoto values, and empty values are dropped.
  for (const std::string& attribute : {kODAttributeTypeJPEGPhoto, kThumbnailPhotoAttribute})
    for (NSData& photo : person.valuesForAttribute(attribute))
      if (!photo.empty()) photos.push_back(std::move(photo));
  return photos;
}
