// Formats not decoded yet.
#include "appkit/ImageCodecs.h"
namespace mrv::image {
// Each answers an empty list whatever the input, the same result a decoder gives on failure, so
// these formats never decode.
RepList decodeJPEG(const std::uint8_t*, std::size_t, int) { return {}; }
RepList decodeGIF(const std::uint8_t*, std::size_t) { return {}; }
RepList decodeWebP(const std::uint8_t*, std::size_t) { return {}; }
RepList decodeBMP(const std::uint8_t*, std::size_t) { return {}; }
RepList decodeICO(const std::uint8_t*, std::size_t) { return {}; }
}  // namespace mrv::image
