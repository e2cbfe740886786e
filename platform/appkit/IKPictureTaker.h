#pragma once
// The picture taker: a sheet where the user chooses a picture file or, when a camera is
// present, takes a picture with it (GStreamer), sees it cropped to a square, and sets it. The
// output is the centre square of the picture, no larger than the largest output size.
// Without a camera the camera choice is simply absent. The sheet is the window toolkit's
// (appkit/WindowToolkit.h); without one the taker sets the prepared answer's file, or cancels.
//
// Threads: main thread only; the camera runs on GStreamer's threads and hands its frame over.
#include <functional>
#include <memory>
#include <string>

#include "appkit/NSImage.h"

class NSWindow;

class IKPictureTaker : public std::enable_shared_from_this<IKPictureTaker> {
 public:
  static constexpr const char* kTitle = "Picture";
  static constexpr const char* kChooseButton = "Choose\u2026";
  static constexpr const char* kCameraButton = "Take Picture";
  static constexpr const char* kSetButton = "Set";
  static constexpr const char* kCancelButton = "Cancel";

  // The shared taker: it keeps its input image and size until they are set again.
  static std::shared_ptr<IKPictureTaker> pictureTaker();

  // The picture shown when the sheet opens (none: an empty well).
  void setInputImage(NSImageRef image) { input_ = std::move(image); }
  const NSImageRef& inputImage() const { return input_; }
  // The largest output size in pixels (square); 0: the picture's own size.
  void setOutputImageMaxSize(int pixels) { maxSize_ = pixels; }
  int outputImageMaxSize() const { return maxSize_; }

  // True when a camera is present (then the sheet offers to take a picture); the toolkit asks
  // GStreamer, so false without a toolkit.
  static bool hasCamera();

  // Shows the sheet on `window` (the window in use when null); `completion` gets
  // NSModalResponseOK with `outputImage` set, or NSModalResponseCancel.
  void beginPictureTakerSheetForWindow(NSWindow* window, std::function<void(long returnCode)> completion);
  const NSImageRef& outputImage() const { return output_; }

  // The centre square of `image`, scaled down to at most `maxPixels` (0: no limit).
  static NSImageRef squareCrop(const NSImage& image, int maxPixels);

 private:
  NSImageRef input_, output_;
  int maxSize_ = 512;
};
