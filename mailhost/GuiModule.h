#pragma once
// The window side of mailhost lives in a module of its own (libmailhostgui.so, linking GTK 4
// through mrvgtk), loaded only by the commands that show windows; everything else starts
// without a window toolkit. Also here: the single-instance hand-over to a running window,
// which speaks D-Bus (GIO) and needs no toolkit.
//
// Threads: main thread.
#include <iosfwd>
#include <string>
#include <vector>

namespace mailhost {

// The application identifier on the session bus; one `mailhost gui` owns it at a time.
inline constexpr const char* kGuiApplicationId = "org.mirovia.Mailhost";

// The module's file name, and the entry it exports (C linkage, so it is found by name).
inline constexpr const char* kGuiModuleFile = "libmailhostgui.so";
inline constexpr const char* kGuiEntryName = "mailhost_run_gui";
using GuiEntry = int (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Loads the window module (beside the library holding this code: the build tree's mailhost/
// folder, or the installed lib/mirovia/) and runs `mailhost gui` in it; `args` excludes "gui".
// Answers the exit code; a module that cannot be loaded is said on `err`.
int runGuiFromModule(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Hands the URL to a running `mailhost gui`, if there is one on the session bus. Answers
// whether it was handed over (false: no running window; the caller handles the URL itself).
bool handURLToRunningGui(const std::string& url);

// Without a session bus GLib would start one of its own (and leave it running); a missing bus
// simply means no single instance and no notifications.
bool hasSessionBus();
// The D-Bus object path of an application identifier ("a.b.C" -> "/a/b/C").
std::string objectPathFor(const std::string& id);

}  // namespace mailhost
