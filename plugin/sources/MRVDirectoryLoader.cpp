#include "sources/MRVDirectoryLoader.h"

#include "appkit/NSImage.h"

MRVDirectoryLoader& MRVDirectoryLoader::sharedLoader() { return sharedLoaderOf<MRVDirectoryLoader>(); }

MRVDirectoryLoader::MRVDirectoryLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::move(delegate)) {
  setUpSource(kPriority, "MRVDirectoryLoaderQueue", "MRVOpenDirectoryCache", "addressbook_overlay");
}

std::vector<NSData> MRVDirectoryLoader::findPhotos(const std::string& email) {
  std::shared_ptr<ODNode> node = ODNode::nodeWithSession(ODSession::defaultSession(), kODNodeTypeContacts);
  std::shared_ptr<ODQuery> query =
      ODQuery::queryWithNode(node, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, kODMatchEqualTo, {email},
                             {kODAttributeTypeJPEGPhoto, kThumbnailPhotoAttribute}, 1);
  if (!query) return {};
  std::optional<std::vector<ODRecord>> records = query->resultsAllowingPartial(false);
  if (!records || records->empty()) return {};
  const ODRecord& person = records->front();
  std::vector<NSData> photos;
  for (const std::string& attribute : {kODAttributeTypeJPEGPhoto, kThumbnailPhotoAttribute})
    for (NSData& photo : person.valuesForAttribute(attribute))
      if (!photo.empty()) photos.push_back(std::move(photo));
  return photos;
}

bool MRVDirectoryLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  if (!email) return false;
  return startLookup(email, size, [this, address = *email] {
    for (const NSData& photo : findPhotos(address)) {
      if (NSImageRef picture = NSImage::imageWithData(photo, static_cast<int>(kAvatarSide))) {
        deliverFoundPicture(std::move(picture), address, address);
        return;
      }
    }
  });
}
