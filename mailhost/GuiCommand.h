#pragma once
// `mailhost gui [MAILBOX]`: the mail application as a window (see ViewerWindow.h), and the
// single-instance hand-over that lets `mailhost open-url` reach a running window.
#include <iosfwd>
#include <string>
#include <vector>

namespace mailhost {

// The application identifier on the session bus; one `mailhost gui` owns it at a time.
inline constexpr const char* kGuiApplicationId = "org.mirovia.Mailhost";

// Runs `mailhost gui`; `args` excludes "gui". Answers the exit code.
int runGuiCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Hands the URL to a running `mailhost gui`, if there is one on the session bus. Answers
// whether it was handed over (false: no running window; the caller handles the URL itself).
bool handURLToRunningGui(const std::string& url);

// Gives the host's own preference panes their toolbar icons from the desktop's icon theme
// (needs a display).
void useDesktopIconsForHostPanes();

}  // namespace mailhost
