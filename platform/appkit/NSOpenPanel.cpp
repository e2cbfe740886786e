/*
 * Runs a one-file open chooser and reports the result through a stored completion.
 * beginSheetModalForWindow first takes any prepared answer for the panel's title; without a
 * started toolkit it settles at once from that answer, otherwise it hands the request to the
 * toolkit, whose callback later reaches finish. finish is the single exit: it sets the chosen
 * path, turns an OK without a path into Cancel and calls the completion. runModal wraps this in a
 * nested loop that spins until the completion has run.
 */
#include "appkit/NSOpenPanel.h"

#include <algorithm>

#include "appkit/WindowToolkit.h"
#include "foundation/NSLog.h"

namespace {

// An empty list allows every file; otherwise the text after the last dot is compared lowercased on
// both sides, so "Photo.JPG" matches "jpg" and "a.tar.gz" is checked as "gz".
bool hasAllowedType(const std::string& path, const std::vector<std::string>& types) {
  if (types.empty()) return true;
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string t : types) {
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == ext) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<NSOpenPanel> NSOpenPanel::openPanel() { return std::make_shared<NSOpenPanel>(); }

std::vector<std::string> NSOpenPanel::imageFileTypes() {
  return {"png", "jpg", "jpeg", "gif", "tif", "tiff", "webp", "bmp", "ico"};
}

void NSOpenPanel::finish(long result, const std::string& path) {
  chosen_.clear();
  if (result == NSModalResponseOK && !path.empty()) chosen_.push_back(path);
  if (result == NSModalResponseOK && chosen_.empty()) result = NSModalResponseCancel;
  // Both are moved out before the call, so the panel stays alive until this returns and a
  // completion that starts the panel again keeps its new completion.
  auto completion = std::move(completion_);
  auto self = std::move(keepAlive_);  // released when this call returns
  session_.reset();
  if (completion) completion(result);
}

void NSOpenPanel::beginSheetModalForWindow(NSWindow* window, std::function<void(long)> completion) {
  completion_ = std::move(completion);
  keepAlive_ = shared_from_this();
  dialogs::recordShownDialog(title_);
  std::optional<dialogs::DialogAnswer> answer = dialogs::takeDialogAnswer(title_);

  WindowToolkit* toolkit = windowtoolkit::started();
  if (!toolkit) {
    if (!answer) NSLog("No display for the panel \"%s\"; cancelled", title_.c_str());
    bool ok = answer && answer->button != "Cancel" && hasAllowedType(answer->file, types_);
    finish(ok ? NSModalResponseOK : NSModalResponseCancel, ok ? answer->file : std::string());
    return;
  }

  session_ = std::make_unique<NSModalSession>();
  OpenPanelOnScreen shown;
  shown.title = title_;
  shown.fileTypes = types_;
  shown.parent = window;
  shown.answer = std::move(answer);
  shown.completion = [panel = shared_from_this()](std::optional<std::string> path) {
    bool ok = path && hasAllowedType(*path, panel->types_);
    panel->finish(ok ? NSModalResponseOK : NSModalResponseCancel, ok ? *path : std::string());
  };
  toolkit->beginOpenPanel(std::move(shown));
}

long NSOpenPanel::runModal() {
  long result = NSModalResponseCancel;
  bool done = false;
  beginSheetModalForWindow(nullptr, [&](long r) {
    result = r;
    done = true;
  });
  // Without a toolkit the panel has answered already.
  if (!done) {
    if (WindowToolkit* toolkit = windowtoolkit::ifStarted()) toolkit->runModalUntil([&] { return done; });
  }
  return result;
}
