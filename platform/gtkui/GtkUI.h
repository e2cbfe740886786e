#pragma once
// The window toolkit underneath the stand-in AppKit: GTK 4 on the GLib main loop, in its own
// library (libmrvgtk), which installs itself as the model's toolkit (appkit/WindowToolkit.h)
// when it is loaded. Starting it attaches the main run loop to the GLib main loop
// (foundation/GLibRunLoop.h), so timers and main-queue blocks keep running while windows are
// up, inside nested modal loops too, and every NSRunLoop::runUntil turns the GLib loop
// (windows stay responsive while anyone waits).
//
// Also here: saving a window as a PNG, and what tests read of the screen (dialogs, texts,
// buttons). Dialogs are answered by title through dialogs::answerDialog (WindowToolkit.h).
//
// Threads: everything here runs on the main thread, except the run loop's wake-up, which any
// thread may trigger through dispatch_async_main.
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GdkTexture GdkTexture;
typedef struct _GIcon GIcon;
class NSImage;

namespace gtkui {

// Starts GTK once, on the calling thread, which becomes the main thread. Answers false when
// no display can be opened (the model then keeps working without windows).
bool start();
// True once start() succeeded.
bool isStarted();

// Runs the GLib main loop (and with it the main run loop) until `done` answers true or
// `limitSeconds` of real time pass. Answers whether `done` held.
bool runUntil(const std::function<bool()>& done, double limitSeconds);
// Runs until nothing is left to do right now: no main-queue block, no pending redraw or
// layout of any window. Answers false when `limitSeconds` passed first.
bool runUntilIdle(double limitSeconds);

// Draws the widget (a window: with its decorations) as it is now and writes it as a PNG file.
// The widget must be realised (shown). Answers false when it cannot be drawn or written.
bool savePNG(GtkWidget* widget, const std::string& path);

// The image as a GTK texture: the representation closest to `pixels` wide (any, when 0).
// Null for an image without pixels. The caller owns the reference. Any thread.
GdkTexture* textureForImage(const NSImage& image, int pixels = 0);

// An icon of the desktop's icon theme drawn at `pixels` (PNG or SVG alike), or null when the
// theme has none or GTK is not started.
std::shared_ptr<NSImage> iconImage(GIcon* icon, int pixels);
std::shared_ptr<NSImage> iconImage(const std::string& iconName, int pixels);

// The window the user works in now (the newest visible one), or null: dialogs attach to it.
GtkWindow* activeWindow();

// The dialogs on the screen now (visible windows attached to another: alerts, panels, sheets
// and windows standing above the one they came from), oldest first; the last is in front.
std::vector<GtkWindow*> visibleDialogs();
// Counts the window as a dialog even when no window was there to attach it to.
void markAsDialog(GtkWindow* window);

// The application comes to the front: its newest visible window is presented to the user
// (`activateIgnoringOtherApps:` of the application object). Nothing without windows.
void activateApplication();

// Text of every label, button and check box under `widget`, depth first (what the user reads).
std::vector<std::string> visibleTexts(GtkWidget* widget);
// The first button or check button under `widget` whose label is `title`, or null.
GtkWidget* findButton(GtkWidget* widget, const std::string& title);

}  // namespace gtkui
