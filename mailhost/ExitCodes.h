#pragma once
// The exit codes of mailhost, one per kind of failure (listed in `mailhost --help`).
namespace mailhost {

enum ExitCode : int {
  kExitOK = 0,
  kExitFailure = 1,          // a command could not do its work (unknown default, settings not written)
  kExitUsage = 2,            // wrong command line
  kExitMailbox = 3,          // the mailbox cannot be read
  kExitBundleMissing = 4,    // no bundle at the path (no directory or no Contents/Info.plist)
  kExitBundleLoad = 5,       // the bundle's code cannot be loaded (executable, entry point)
  kExitPrincipalClass = 6,   // no NSPrincipalClass, or a class the runtime does not know
  kExitOutput = 7,           // the HTML page cannot be written
  kExitTimeout = 8,          // --timeout ran out before the work settled; what is shown is incomplete
};

}  // namespace mailhost
