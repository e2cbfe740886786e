#pragma once
// A Secret Service of the test process's own: a private D-Bus session bus and a
// gnome-keyring-daemon on it with an unlocked login keyring, started on the first call and
// stopped when the process exits. GDBus keeps the first session bus it connects to for the life
// of the process, so the first call must come before anything talks to the session bus.
#include <string>

// Answers whether the keyring was started; `problem` says why not. It takes its name on the bus
// a moment later: callers retry their first request for a while.
bool usePrivateKeyring(std::string* problem = nullptr);
