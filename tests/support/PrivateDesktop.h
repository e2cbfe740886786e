#pragma once
// A desktop of the test process's own, for code that finds applications by bundle identifier
// (desktop entries) or opens URLs: private XDG data and config folders, so no application of the
// machine answers and entries a test installs stay in the run. GLib reads these folders once per
// process, so the first call must come before anything asks the workspace.
#include <string>

// Points XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CONFIG_HOME and XDG_CONFIG_DIRS at private folders
// (made once per process, removed at exit) and answers the applications folder of the data home.
const std::string& usePrivateDesktop();

// Installs (or removes) the desktop entry "<identifier>.desktop" and waits, pumping the main run
// loop with a bound, until the workspace sees the change. Answers whether it did.
bool installDesktopEntry(const std::string& identifier);
bool removeDesktopEntry(const std::string& identifier);
