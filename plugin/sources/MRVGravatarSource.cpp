// Pictures published at the Gravatar avatar service, asked for by a hash of the normalised
// address: <MRVGravatarURL>/avatar/<hash>?s=<size>&d=404. The hash is MD5Email, or SHA256Email
// when MRVGravatarHash says "SHA256" (or "SHA-256", any case), which the service also answers.
// Without a configured service there is nobody to ask.
#include "core/MRVAvatarSource.h"
#include "util/NSString+VLAdditions.h"

namespace {

class GravatarSource : public MRVAvatarSource {
 public:
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    std::optional<std::string> base = context.textSetting("MRVGravatarURL");
    if (!base) return std::nullopt;
    std::string hashName = context.textSetting("MRVGravatarHash").value_or("MD5");
    std::erase(hashName, '-');
    const std::string hash = lowercaseString(hashName) == "sha256" ? SHA256Email(context.email()) : MD5Email(context.email());
    std::optional<NSData> body =
        context.fetchPicture(*base + "/avatar/" + hash + "?s=" + std::to_string(context.size()) + "&d=404");
    if (!body) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(*body));
  }
};

}  // namespace

std::shared_ptr<const MRVAvatarSource> MRVMakeGravatarSource() { return std::make_shared<GravatarSource>(); }
