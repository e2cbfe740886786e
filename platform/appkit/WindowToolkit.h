#pragma once
// The seam between the interface model and a window toolkit. The model (windows, views,
// cells, alerts, panels as objects; interface files) links no toolkit, so the engine can live
// in a program with another toolkit or none. A toolkit library (libmrvgtk: GTK 4) installs
// itself here when it is loaded; the model's modal things then ask it to put them on the
// screen, with plain descriptions of what to show, and keep their own rules (result codes,
// allowed types, cropping) to themselves.
//
// With no toolkit installed, or none that can open a display, nothing is shown: alerts and
// panels take the answer prepared for them (dialogs::answerDialog), else decline or cancel,
// exactly as they do without a display; windows stay models.
//
// Also here: the table of dialog answers, with which a test (or a scripted run) answers a
// dialog by its title without a person, and the record of the dialogs shown.
//
// Threads: the toolkit is installed once, before the main thread uses it; everything it does
// runs on the main thread. The answer table may be used from any thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSImage.h"

class NSWindow;

namespace dialogs {

// A dialog answer known in advance: when a dialog whose title (the alert's message text, the
// panel's title) matches is shown, the answer is given as if clicked. `button` is the title of
// the button to press; `suppress` ticks the dialog's "do not show again" check box first;
// `file` is the file an open panel chooses.
struct DialogAnswer {
  std::string button;
  bool suppress = false;
  std::string file;
};
void answerDialog(const std::string& title, DialogAnswer answer);
// The answer waiting for `title`, taken out of the table (each answer is used once).
std::optional<DialogAnswer> takeDialogAnswer(const std::string& title);
// Whether an answer waits for `title` (it stays in the table).
bool hasDialogAnswer(const std::string& title);
// Reads MAILHOST_ANSWER_DIALOGS ("Title=Button;Other title=Button") into the table, for
// scripted runs of the real program. The toolkit does it when it starts.
void readAnswersFromEnvironment();
// Saves the next alert titled `title` as a PNG file at `path` once it is drawn (before any
// prepared answer is given), for pictures of what the user is asked. Each request is used once.
void screenshotDialog(const std::string& title, const std::string& path);
std::optional<std::string> takeDialogScreenshot(const std::string& title);
// Titles of the dialogs shown so far, in order (tests read what the user was asked).
std::vector<std::string> shownDialogTitles();
void recordShownDialog(const std::string& title);

}  // namespace dialogs

// An alert as the toolkit shows it: the first button is the default one; `escapeButton` is
// the one Escape presses (none: Escape does nothing).
struct AlertOnScreen {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  std::optional<std::size_t> escapeButton;
  NSImageRef icon;
  bool showsSuppression = false;
  bool suppressed = false;
  std::optional<dialogs::DialogAnswer> answer;  // pressed as a person would, once shown
};
struct AlertAnswer {
  std::size_t button = 0;
  bool suppressed = false;
};

// A file chooser for one file; `completion` gets the chosen path, or none when cancelled.
struct OpenPanelOnScreen {
  std::string title;
  std::vector<std::string> fileTypes;  // name extensions; empty: any file
  NSWindow* parent = nullptr;          // the window in use when null
  std::optional<dialogs::DialogAnswer> answer;
  std::function<void(std::optional<std::string> path)> completion;
};

// The picture taker's sheet; `completion` gets the picture the user set, or none.
struct PictureTakerOnScreen {
  NSImageRef input;
  NSWindow* parent = nullptr;
  std::optional<dialogs::DialogAnswer> answer;
  std::function<void(NSImageRef chosen)> completion;
};

class WindowToolkit {
 public:
  virtual ~WindowToolkit() = default;

  // Opens the display once, on the calling thread, which becomes the main thread. False when
  // none can be opened (final for the process).
  virtual bool start() = 0;
  virtual bool isStarted() const = 0;

  // Shows the alert and waits in a nested loop (the main run loop keeps running) for a button.
  virtual AlertAnswer runAlert(const AlertOnScreen& alert) = 0;
  // Shows the chooser and returns; the completion runs once the user answered.
  virtual void beginOpenPanel(OpenPanelOnScreen panel) = 0;
  // Turns the toolkit's loop until `done` answers true (for the modal forms of sheets).
  virtual void runModalUntil(const std::function<bool()>& done) = 0;
  // Shows the picture taker's sheet and returns; the completion runs once the user answered.
  virtual void beginPictureTaker(PictureTakerOnScreen sheet) = 0;
  virtual bool hasCamera() = 0;
  // The desktop's icon for the file (by its content type) at `pixels`, or null.
  virtual NSImageRef iconForFile(const std::string& path, int pixels) = 0;
  // The application comes to the front: its newest visible window is presented.
  virtual void activateApplication() = 0;
};

namespace windowtoolkit {

// Installs the toolkit for the process (a toolkit library does it when loaded); the toolkit
// lives until the process ends.
void install(WindowToolkit* toolkit);
// The installed toolkit, started or not; null when none is installed.
WindowToolkit* installed();
// The installed toolkit, started; null when none is installed or it cannot open a display.
WindowToolkit* started();
// The installed toolkit if it was started already; never starts it.
WindowToolkit* ifStarted();

}  // namespace windowtoolkit
