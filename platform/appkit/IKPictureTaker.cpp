/*
 * Hands out one shared picture taker and runs its sheet. The scripted dialog answer for the
 * sheet's title is taken first; when no window toolkit has started, it alone decides the result,
 * otherwise it travels with the sheet the toolkit shows. Either way the chosen picture is cut to a
 * centred square no larger than maxSize_ and kept as output_ before the completion hears OK or
 * Cancel.
 */
#include "appkit/IKPictureTaker.h"

#include <algorithm>

#include "appkit/NSWindow.h"
#include "appkit/WindowToolkit.h"

std::shared_ptr<IKPictureTaker> IKPictureTaker::pictureTaker() {
  // One taker for the process (main thread only), as the desktop has one picture well.
  // Kept until exit without being destroyed, so no exit-time order matters.
  static const auto* const shared = new std::shared_ptr<IKPictureTaker>(std::make_shared<IKPictureTaker>());
  return *shared;
}

bool IKPictureTaker::hasCamera() {
  WindowToolkit* toolkit = windowtoolkit::installed();
  return toolkit && toolkit->hasCamera();
}

// Uses the largest representation by area and scales it so its shorter side fills the output,
// centred: 300 x 200 with maxPixels 100 gives side 200, scale 0.5, a 150 x 100 drawing at x = -25,
// so 25 pixels are cut from each side.
NSImageRef IKPictureTaker::squareCrop(const NSImage& image, int maxPixels) {
  const auto& reps = image.representations();
  if (reps.empty()) return nullptr;
  const NSBitmapImageRep* best = reps.front().get();
  for (const auto& r : reps)
    if (r->pixelsWide * r->pixelsHigh > best->pixelsWide * best->pixelsHigh) best = r.get();
  int side = std::min(best->pixelsWide, best->pixelsHigh);
  if (side <= 0) return nullptr;
  int out = maxPixels > 0 ? std::min(side, maxPixels) : side;
  NSImageRef result = NSImage::imageWithSize(NSMakeSize(out, out));
  if (!result) return nullptr;
  NSGraphicsContext context(*result);
  context.setImageInterpolation(NSImageInterpolation::High);
  // The picture is drawn so that its centre square fills the output.
  double scale = static_cast<double>(out) / side;
  double w = best->pixelsWide * scale, h = best->pixelsHigh * scale;
  auto single = imageWithPixels(best->pixelsWide, best->pixelsHigh, best->pixels);
  context.drawImage(*single, NSMakeRect((out - w) / 2, (out - h) / 2, w, h), NSCompositingOperation::Copy, 1.0);
  return result;
}

void IKPictureTaker::beginPictureTakerSheetForWindow(NSWindow* parentWindow, std::function<void(long)> completion) {
  // Cleared first, so a cancelled or failed pick leaves no earlier picture behind.
  output_ = nullptr;
  // Recorded before the answer is taken, so the sheet is counted as shown even when the script
  // answers it.
  dialogs::recordShownDialog(kTitle);
  std::optional<dialogs::DialogAnswer> answer = dialogs::takeDialogAnswer(kTitle);
  WindowToolkit* toolkit = windowtoolkit::started();
  if (!toolkit) {
    bool ok = answer && answer->button == kSetButton && !answer->file.empty();
    NSImageRef image = ok ? NSImage::imageWithContentsOfFile(answer->file) : nullptr;
    output_ = image ? squareCrop(*image, maxSize_) : nullptr;
    if (completion) completion(output_ ? NSModalResponseOK : NSModalResponseCancel);
    return;
  }
  PictureTakerOnScreen sheet;
  sheet.input = input_;
  sheet.parent = parentWindow;
  sheet.answer = std::move(answer);
  // The taker captures itself through shared_from_this, so it stays alive until the toolkit calls
  // back with the chosen picture.
  sheet.completion = [taker = shared_from_this(), completion = std::move(completion)](NSImageRef chosen) {
    taker->output_ = chosen ? squareCrop(*chosen, taker->maxSize_) : nullptr;
    if (completion) completion(taker->output_ ? NSModalResponseOK : NSModalResponseCancel);
  };
  toolkit->beginPictureTaker(std::move(sheet));
}
