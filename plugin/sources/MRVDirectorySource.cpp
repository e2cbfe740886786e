/*
 * Provides a directory photo source that takes its directory from the settings at each lookup.
 * lookUp builds an ODConfiguration with MRVDirectoryConfiguration, runs MRVDirectoryFindPhotos,
 * and decodes the first photo that will decode. MRVDirectoryConfiguration reads the URL, base DN,
 * bind DN and both flags, and fetches a password only when a bind DN is set, preferring the secret
 * store over the plain setting. MRVDirectoryFindPhotos queries the contacts node of a session made
 * from that configuration for one person with the address. It answers jpegPhoto values before
 * thumbnailPhoto values and can hand back the query's error.
 */
#include "sources/MRVDirectorySource.h"

#include "appkit/NSImage.h"
#include "core/MRVAvatarLoader.h"
#include "util/MRVSecretStore.h"

namespace {

class DirectorySource : public MRVAvatarSource {
 public:
  // The first of the person's photos that decodes (a broken jpegPhoto leaves the thumbnail).
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    // The configuration is rebuilt on every lookup, so changed settings apply from the next lookup
    // on.
    const ODConfiguration directory = MRVDirectoryConfiguration(context.settings());
    for (const NSData& photo :
         MRVDirectoryFindPhotos(directory, context.email(), [&context](const std::string& why) { context.note(why); })) {
      if (context.isCancelled()) return std::nullopt;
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

std::shared_ptr<const MRVAvatarSource> MRVMakeDirectorySource() { return std::make_shared<DirectorySource>(); }

ODConfiguration MRVDirectoryConfiguration(const MRVSettings& settings) {
  ODConfiguration c;
  c.url = settings.text(kMRVDirectoryURLKey).value_or("");
  c.baseDN = settings.text(kMRVDirectoryBaseDNKey).value_or("");
  c.bindDN = settings.text(kMRVDirectoryBindDNKey).value_or("");
  c.startTLS = settings.flag(kMRVDirectoryStartTLSKey);
  c.allowPlainBind = settings.flag(kMRVDirectoryAllowPlainBindKey);
  // Without a bind DN, neither the secret store nor the password setting is read, and bindPassword
  // keeps its default.
  if (!c.bindDN.empty()) {
    std::optional<std::string> stored = MRVDirectoryPasswordFromSecretStore(c.url, c.bindDN);
    // A password in the store wins even when it is empty; the setting is used only when the store
    // has no entry at all.
    c.bindPassword = stored ? std::move(*stored) : settings.text(kMRVDirectoryBindPasswordKey).value_or("");
  }
  return c;
}

std::vector<NSData> MRVDirectoryFindPhotos(const ODConfiguration& directory, const std::string& email,
                                           const std::function<void(const std::string&)>& note, NSError* error) {
  auto ended = [&note](const std::string& why) -> std::vector<NSData> {
    if (note) note(why);
    return {};
  };
  std::shared_ptr<ODNode> node =
      ODNode::nodeWithSession(ODSession::sessionWithConfiguration(directory), kODNodeTypeContacts);
  std::shared_ptr<ODQuery> query =
      ODQuery::queryWithNode(node, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, kODMatchEqualTo, {email},
                             {kODAttributeTypeJPEGPhoto, kMRVThumbnailPhotoAttribute}, 1);
  if (!query) return ended("the directory query could not be built");
  NSError failure;
  std::optional<std::vector<ODRecord>> records = query->resultsAllowingPartial(false, &failure);
  // error is written after every query run, successful or not, so the caller sees the query's
  // outcome either way. It stays untouched when the query could not be built.
  if (error) *error = failure;
  // The error texts are libldap's and ours; they never hold the password.
  if (!records) return ended("the directory failed: " + failure.localizedDescription);
  if (records->empty()) return ended("nobody in the directory has this address");
  const ODRecord& person = records->front();
  std::vector<NSData> photos;
  for (const std::string& attribute : {kODAttributeTypeJPEGPhoto, kMRVThumbnailPhotoAttribute})
    for (NSData& photo : person.valuesForAttribute(attribute))
      if (!photo.empty()) photos.push_back(std::move(photo));
  return photos;
}
