#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ChildChecks.h"
#include "TestEnvironment.h"
#include "appkit/LaunchServices.h"
#include "appkit/NSWorkspace.h"

// Making mailhost the desktop's handler of the plug-in's URL scheme edits the user's
// mimeapps.list under a private HOME and XDG directories. The desktop's list of applications is
// read once per process, so the scenario runs in a fresh process (a re-executed death-test
// child) and reports what it found.

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const char* const kUserList =
    "# my handlers\n"
    "[Default Applications]\n"
    "text/html=browser.desktop\n"
    "x-scheme-handler/mirovia=someone-else.desktop\n"
    "x-scheme-handler/mailto=mailer.desktop;\n"
    "\n"
    "[Added Associations]\n"
    "image/png=viewer.desktop;editor.desktop;\n";

void runRegistration() {
  ScopedTempHome home;
  const fs::path data = fs::path(home.path()) / "data";
  const fs::path config = fs::path(home.path()) / "config";
  ScopedEnvironment env({{"XDG_DATA_HOME", data.string()},
                         {"XDG_CONFIG_HOME", config.string()},
                         {"XDG_DATA_DIRS", (fs::path(home.path()) / "none").string()}});
  // As `make install` writes it: the program by its full path (the desktop ignores an entry whose
  // program it cannot find).
  writeFile(data / "applications" / "com.apple.mail.desktop",
            "[Desktop Entry]\nType=Application\nName=mailhost\nExec=\"/bin/true\" open-url %u\n"
            "MimeType=x-scheme-handler/mirovia;\n");
  const fs::path list = config / "mimeapps.list";
  const std::string handler = "x-scheme-handler/mirovia=com.apple.mail.desktop";

  // No list and no folder yet: both are made.
  check(LSSetDefaultHandlerForURLScheme("mirovia", "com.apple.mail") == noErr, "first registration succeeds");
  check(contains(readFile(list), "[Default Applications]\n" + handler + "\n"), "a new list names mailhost");

  // The user's own list: every other line, group and comment stays; our line replaces theirs.
  writeFile(list, kUserList);
  check(LSSetDefaultHandlerForURLScheme("mirovia", "com.apple.mail") == noErr, "registration over a list");
  std::string text = readFile(list);
  for (const char* kept : {"# my handlers", "text/html=browser.desktop", "x-scheme-handler/mailto=mailer.desktop;",
                           "[Added Associations]", "image/png=viewer.desktop;editor.desktop;"}) {
    check(contains(text, kept), std::string("kept: ") + kept);
  }
  check(contains(text, handler), "mailhost became the handler");
  check(!contains(text, "someone-else.desktop"), "the earlier handler was replaced");

  // Again: nothing to change, so the file is not rewritten (a rename would give a new inode).
  const ino_t before = inodeOf(list);
  check(LSSetDefaultHandlerForURLScheme("mirovia", "com.apple.mail") == noErr, "a repeated registration succeeds");
  check(readFile(list) == text && inodeOf(list) == before, "a repeated registration leaves the list as it was");

  // Failures leave the list alone.
  struct Refused {
    const char* scheme;
    const char* identifier;
    OSStatus status;
  };
  for (const Refused& r : {Refused{"mirovia", "com.example.NotInstalled", kLSApplicationNotFoundErr},
                           Refused{"mirovia", "../applications/com.apple.mail", kLSApplicationNotFoundErr},
                           Refused{"miro via", "com.apple.mail", paramErr},
                           Refused{"mirovia]\n[Evil", "com.apple.mail", paramErr},
                           Refused{"", "com.apple.mail", paramErr}}) {
    check(LSSetDefaultHandlerForURLScheme(r.scheme, r.identifier) == r.status,
          std::string("status for ") + r.scheme + " / " + r.identifier);
    check(readFile(list) == text, std::string("untouched after ") + r.scheme + " / " + r.identifier);
  }
  const std::string damaged = "this is not a key file\n[Default Applications\n";
  writeFile(list, damaged);
  check(LSSetDefaultHandlerForURLScheme("mirovia", "com.apple.mail") == kLSUnknownErr, "a damaged list is refused");
  check(readFile(list) == damaged, "a damaged list is not overwritten");

  // A list linked from elsewhere is edited where it lives; the link stays.
  const fs::path kept = fs::path(home.path()) / "dotfiles" / "mimeapps.list";
  writeFile(kept, kUserList);
  fs::remove(list);
  fs::create_symlink(kept, list);
  check(LSSetDefaultHandlerForURLScheme("mirovia", "com.apple.mail") == noErr, "registration through a link");
  check(fs::is_symlink(list), "the link stays a link");
  check(contains(readFile(kept), handler) && contains(readFile(kept), "text/html=browser.desktop"),
        "the linked list was edited");
  finishChild();
}

// A FIFO, a device or a huge file where the list should be is never read (GIO would block on
// it or read it whole): the lookups that would read it are skipped and the file stays. A list
// linked from elsewhere keeps its mode when it is rewritten.
void runUnsafeLists() {
  alarm(20);  // a read that blocks would otherwise hang the test run
  ScopedTempHome home;
  const fs::path data = fs::path(home.path()) / "data";
  const fs::path config = fs::path(home.path()) / "config";
  ScopedEnvironment env({{"XDG_DATA_HOME", data.string()},
                         {"XDG_CONFIG_HOME", config.string()},
                         {"XDG_DATA_DIRS", (fs::path(home.path()) / "none").string()}});
  writeFile(data / "applications" / "com.apple.mail.desktop",
            "[Desktop Entry]\nType=Application\nName=mailhost\nExec=\"/bin/true\" open-url %u\n");
  const fs::path list = config / "mimeapps.list";
  fs::create_directories(config);
  check(::mkfifo(list.c_str(), 0600) == 0, "a FIFO as the list");
  check(!handlerListsAreSafeToRead(), "a FIFO is not safe to read");
  check(LSSetDefaultHandlerForURLScheme("mirovia", "com.apple.mail") == kLSUnknownErr, "no registration over a FIFO");
  check(!NSWorkspace::sharedWorkspace().absolutePathForAppBundleWithIdentifier("com.apple.mail"),
        "no application lookup beside a FIFO");
  check(fs::is_fifo(list), "the FIFO stays");

  fs::remove(list);
  const std::string huge = std::string("[Default Applications]\n") + std::string(kHandlerListMaxBytes, '#');
  writeFile(list, huge);
  check(LSSetDefaultHandlerForURLScheme("mirovia", "com.apple.mail") == kLSUnknownErr, "no registration over a huge list");
  check(readFile(list) == huge, "the huge list is untouched");

  const fs::path kept = fs::path(home.path()) / "dotfiles" / "mimeapps.list";
  writeFile(kept, kUserList);
  ::chmod(kept.c_str(), 0600);
  fs::remove(list);
  fs::create_symlink(kept, list);
  check(handlerListsAreSafeToRead(), "a link to a small list is safe");
  check(LSSetDefaultHandlerForURLScheme("mirovia", "com.apple.mail") == noErr, "registration through a link");
  struct stat st {};
  check(::stat(kept.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600, "the target keeps mode 0600");
  check(fs::is_symlink(list) && contains(readFile(kept), "x-scheme-handler/mirovia=com.apple.mail.desktop"),
        "the target was rewritten, the link stays");

  // The lists of the current desktops are GIO's to read too.
  ScopedEnvironment desktop({{"XDG_CURRENT_DESKTOP", std::string("Test:GNOME")}});
  check(::mkfifo((config / "gnome-mimeapps.list").c_str(), 0600) == 0, "a FIFO as the desktop's list");
  check(!handlerListsAreSafeToRead(), "a desktop's FIFO is not safe to read");
  finishChild();
}

}  // namespace

TEST(URLSchemeRegistration, ListsThatAreNoSmallRegularFileAreLeftAloneAndModesKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runUnsafeLists(), ::testing::ExitedWithCode(0), "");
}

TEST(URLSchemeRegistration, EditsTheUsersMimeappsListKeepingEverythingElse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runRegistration(), ::testing::ExitedWithCode(0), "");
}
