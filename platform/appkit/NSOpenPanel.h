#pragma once
// Choosing a file to open: the window toolkit's file chooser, as a sheet of the window in use
// (attached to it and modal to it) or on its own. One file; the allowed types are file name
// extensions ("png", "jpg"...), matched without regard to case. Without a toolkit or display
// the panel takes its prepared answer (dialogs::answerDialog) or cancels at once.
//
// Threads: main thread only. The completion runs on the main thread once the user answered.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSWindow.h"  // NSModalResponseOK, NSModalResponseCancel
#include "foundation/RunLoop.h"

class NSOpenPanel : public std::enable_shared_from_this<NSOpenPanel> {
 public:
  static std::shared_ptr<NSOpenPanel> openPanel();

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::vector<std::string>& allowedFileTypes() const { return types_; }
  void setAllowedFileTypes(std::vector<std::string> types) { types_ = std::move(types); }
  bool allowsMultipleSelection() const { return false; }
  // The image types the platform decodes.
  static std::vector<std::string> imageFileTypes();

  // Shows the panel attached to `window` (the window in use when null) and calls
  // `completion` with the result when the user answers. The panel stays alive until then.
  void beginSheetModalForWindow(NSWindow* window, std::function<void(long result)> completion);
  // Shows the panel and waits for the answer in a nested main loop.
  long runModal();
  // The chosen file's path (one at most), after an OK.
  const std::vector<std::string>& filenames() const { return chosen_; }

 private:
  void finish(long result, const std::string& path);

  std::string title_ = "Open";
  std::vector<std::string> types_;
  std::vector<std::string> chosen_;
  std::function<void(long)> completion_;
  std::shared_ptr<NSOpenPanel> keepAlive_;
  std::unique_ptr<NSModalSession> session_;  // while the chooser is on the screen
};
