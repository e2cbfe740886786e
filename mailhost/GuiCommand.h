#pragma once
// `mailhost gui [MAILBOX]`: the mail application as a window (see ViewerWindow.h). This is the
// window module (libmailhostgui.so), which mailhost loads for this command only (GuiModule.h);
// a second `mailhost gui` hands its mailbox and links over to the running one.
#include <iosfwd>
#include <string>
#include <vector>

namespace mailhost {

// Runs `mailhost gui`; `args` excludes "gui". Answers the exit code.
int runGuiCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Gives the host's own preference panes their toolbar icons from the desktop's icon theme
// (needs a display).
void useDesktopIconsForHostPanes();

}  // namespace mailhost

// The module's entry (GuiModule.h names it), which runs runGuiCommand.
extern "C" int mailhost_run_gui(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
