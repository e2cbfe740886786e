#pragma once
// The desktop's record of which application opens which URL scheme, kept the freedesktop way:
// an application is a desktop entry "<bundle identifier>.desktop" in the XDG application
// directories (as NSWorkspace finds it), and the user's choice of handler is the line
// "x-scheme-handler/<scheme>=<desktop entry>" in the "[Default Applications]" group of
// $XDG_CONFIG_HOME/mimeapps.list (~/.config/mimeapps.list).
//
// Threads: any thread; two processes writing the list at once may each win, but neither ever
// leaves a half-written file.
#include <cstddef>
#include <cstdint>
#include <string>

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;
inline constexpr OSStatus kLSUnknownErr = -10810;
inline constexpr OSStatus kLSApplicationNotFoundErr = -10814;

// Whether the user's handler lists (mimeapps.list and <desktop>-mimeapps.list for each desktop
// of $XDG_CURRENT_DESKTOP, in $XDG_CONFIG_HOME and the older $XDG_DATA_HOME/applications) are
// absent or regular files of at most
// kHandlerListMaxBytes. GIO reads them whole and blocking whenever it looks up an application or
// a handler: a FIFO or a device there would hang the caller, a huge file costs seconds and
// memory. Such lookups are skipped otherwise (one log line per process).
inline constexpr std::size_t kHandlerListMaxBytes = 1024 * 1024;
bool handlerListsAreSafeToRead();

// Makes the application with that bundle identifier the user's default handler of URLs of
// `scheme`. The list is replaced atomically (through a link, the file it names) with the mode it
// had, keeps every other line, group and comment, and is not rewritten when it already says so.
// Answers noErr; paramErr for a text that is no URL scheme; kLSApplicationNotFoundErr when no
// desktop entry has that identifier; kLSUnknownErr when a list is not safe to read (above) or
// cannot be read as a list (it is then left alone), or cannot be written.
OSStatus LSSetDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleIdentifier);
