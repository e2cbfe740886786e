// The checks and the budget every decoder shares: declared sizes against their bytes, the
// process-wide memory budget of decodes in flight, and reduced-scale output by box averaging.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "appkit/ImageCodecs.h"

namespace mrv::image {
namespace {

struct Budget {
  std::mutex mutex;  // guards `inFlight` only
  std::condition_variable released;
  std::uint64_t inFlight = 0;
};

Budget& budget() {
  static Budget* shared = new Budget;  // decodes on detached threads may outlive static destruction
  return *shared;
}

// Shares this thread holds now: a nested decode (an icon entry, a WebP frame) must not wait
// for its own caller to give memory back.
thread_local int sharesHeld = 0;

}  // namespace

bool declaredSizeAllowed(std::int64_t w, std::int64_t h, std::size_t bytes, double pixelsPerByte) {
  const NSImageDecodeLimits& limits = imageDecodeLimits();
  if (w <= 0 || h <= 0 || w > limits.maxPixelDimension || h > limits.maxPixelDimension) return false;
  return static_cast<double>(w) * static_cast<double>(h) <= static_cast<double>(bytes) * pixelsPerByte;
}

int reductionFactor(std::int64_t w, std::int64_t h, int wanted) {
  if (wanted <= 0 || w <= 0 || h <= 0) return 1;
  const std::int64_t factor = std::min(w, h) / wanted;
  return static_cast<int>(std::clamp<std::int64_t>(factor, 1, 1 << 16));
}

std::optional<DecodeReservation> DecodeReservation::acquire(std::uint64_t bytes) {
  bytes = std::max<std::uint64_t>(bytes, 1);  // zero marks a share that was moved away
  const std::uint64_t limit = imageDecodeLimits().maxBytesInFlight;
  if (bytes > limit) return std::nullopt;
  Budget& b = budget();
  std::unique_lock<std::mutex> lock(b.mutex);
  if (sharesHeld > 0) {
    if (b.inFlight + bytes > limit) return std::nullopt;
  } else {
    b.released.wait(lock, [&] { return b.inFlight + bytes <= limit; });
  }
  b.inFlight += bytes;
  ++sharesHeld;
  return DecodeReservation(bytes);
}

std::uint64_t DecodeReservation::bytesInFlight() {
  std::lock_guard<std::mutex> lock(budget().mutex);
  return budget().inFlight;
}

void DecodeReservation::release() noexcept {
  if (bytes_ == 0) return;  // moved from
  Budget& b = budget();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.inFlight -= bytes_;
    --sharesHeld;
  }
  bytes_ = 0;
  b.released.notify_all();
}

RowReducer::RowReducer(std::int64_t width, std::int64_t height, int factor)
    : width_(width), height_(height), factor_(std::max(1, factor)) {
  if (width <= 0 || height <= 0) return;
  const std::int64_t outW = (width + factor_ - 1) / factor_, outH = (height + factor_ - 1) / factor_;
  rep_ = makeRep(outW, outH);
  if (rep_ && factor_ > 1) sums_.assign(static_cast<std::size_t>(outW) * 4, 0);
}

std::uint64_t RowReducer::bytesNeeded(std::int64_t width, std::int64_t height, int factor) {
  factor = std::max(1, factor);
  const auto outW = static_cast<std::uint64_t>((width + factor - 1) / factor);
  const auto outH = static_cast<std::uint64_t>((height + factor - 1) / factor);
  return outW * outH * 4 + (factor > 1 ? outW * 32 : 0);
}

void RowReducer::addRow(const std::uint32_t* pixels) {
  if (!rep_ || rowsSeen_ >= height_) return;
  if (factor_ == 1) {
    std::copy_n(pixels, width_, &rep_->pixels[static_cast<std::size_t>(rowsSeen_ * width_)]);
    ++rowsSeen_;
    return;
  }
  // Cell by cell, with the sums of one cell row in registers: this loop sees every pixel.
  std::uint64_t* cell = sums_.data();
  for (std::int64_t x0 = 0; x0 < width_; x0 += factor_, cell += 4) {
    const std::int64_t n = std::min<std::int64_t>(factor_, width_ - x0);
    std::uint64_t a = 0, r = 0, g = 0, b = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      const std::uint32_t p = pixels[x0 + k];
      a += p >> 24;
      r += (p >> 16) & 0xFF;
      g += (p >> 8) & 0xFF;
      b += p & 0xFF;
    }
    cell[0] += a;
    cell[1] += r;
    cell[2] += g;
    cell[3] += b;
  }
  ++rowsSeen_;
  if (rowsSeen_ % factor_ == 0 || rowsSeen_ == height_) flushBand();
}

void RowReducer::flushBand() {
  const std::int64_t outY = (rowsSeen_ - 1) / factor_;
  const std::int64_t bandRows = rowsSeen_ - outY * factor_;
  std::uint32_t* out = &rep_->pixels[static_cast<std::size_t>(outY * rep_->pixelsWide)];
  for (int x = 0; x < rep_->pixelsWide; ++x) {
    const std::int64_t cellW = std::min<std::int64_t>(factor_, width_ - std::int64_t{x} * factor_);
    const auto n = static_cast<std::uint64_t>(cellW * bandRows);
    std::uint64_t* cell = &sums_[static_cast<std::size_t>(x) * 4];
    // Rounding each channel the same way keeps colour within alpha (premultiplied stays valid).
    auto avg = [n](std::uint64_t sum) { return static_cast<std::uint32_t>((sum + n / 2) / n); };
    out[x] = avg(cell[0]) << 24 | avg(cell[1]) << 16 | avg(cell[2]) << 8 | avg(cell[3]);
    cell[0] = cell[1] = cell[2] = cell[3] = 0;
  }
}

std::shared_ptr<NSBitmapImageRep> RowReducer::finish() {
  if (rowsSeen_ != height_) return nullptr;
  return std::move(rep_);
}

}  // namespace mrv::image
