// Pictures published at the Gravatar avatar service, asked for by the MD5 of the normalised
// address: <MRVGravatarURL>/avatar/<MD5Email>?s=<size>&d=404. Without a configured service
// there is nobody to ask.
#include "core/MRVAvatarSource.h"
#include "util/NSString+VLAdditions.h"

namespace {

class GravatarSource : public MRVAvatarSource {
 public:
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext& context, std::size_t) const override {
    std::optional<std::string> base = context.textSetting("MRVGravatarURL");
    if (!base) return std::nullopt;
    std::optional<NSData> body = context.fetchPicture(*base + "/avatar/" + MD5Email(context.email()) +
                                                      "?s=" + std::to_string(context.size()) + "&d=404");
    if (!body) return std::nullopt;
    return MRVFoundPicture::withBytes(std::move(*body));
  }
};

}  // namespace

std::shared_ptr<const MRVAvatarSource> MRVMakeGravatarSource() { return std::make_shared<GravatarSource>(); }
