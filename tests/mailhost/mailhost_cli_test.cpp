// The mailhost program as a user runs it: a private HOME, mailboxes the test writes, the real
// bundle, and every web service pointed at a recording server on 127.0.0.1.
#include <glib.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "MailhostProcess.h"
#include "RecordingServer.h"
#include "TestEnvironment.h"
#include "appkit/NSImage.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string message(const std::string& from, const std::string& subject) {
  std::string m;
  if (!from.empty()) m += "From: " + from + "\n";
  m += "To: me@example.org\nSubject: " + subject + "\nDate: Mon, 03 Mar 2025 09:00:00 +0000\n\nBody.\n";
  return m;
}

std::string mboxEntry(const std::string& from, const std::string& subject) {
  return "From sender@example.invalid Mon Mar  3 09:00:00 2025\n" + message(from, subject) + "\n";
}

std::string md5(const std::string& text) {
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
  std::string s(sum);
  g_free(sum);
  return s;
}

class MailhostCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.setHandler([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    auto& defaults = NSUserDefaults::standardUserDefaults();
    for (const char* key : {"MRVGravatarURL", "MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL",
                            "MRVGoogleProfilesURL", "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"}) {
      defaults.setObject(PlistValue(server_.baseURL()), key);
    }
    defaults.setObject(PlistValue(std::string("127.0.0.1:") + std::to_string(server_.port())), "MRVMailChimpAPIHost");
    defaults.setBool(false, "MRVUseCompany");
    defaults.setObject(PlistValue((fs::path(home_.path()) / "contacts").string()), "MRVAddressBookPath");
    ASSERT_TRUE(defaults.synchronize());
    fs::create_directories(fs::path(home_.path()) / "contacts");
  }

  // The start-up makes mailhost the desktop's URL handler: only ever in the private HOME.
  MailhostRun run(std::vector<std::string> args) {
    return runMailhost(args, {{"HOME", home_.path()},
                              {"XDG_CONFIG_HOME", home_.path() + "/.config"},
                              {"XDG_DATA_HOME", home_.path() + "/.local/share"}});
  }
  fs::path path(const std::string& name) const { return fs::path(home_.path()) / name; }

  ScopedTempHome home_;
  RecordingServer server_;
};

TEST_F(MailhostCommand, ViewListsDecodedSendersAndEveryMessageWithoutOne) {
  std::string mbox = mboxEntry("=?UTF-8?Q?Zo=C3=AB_M=C3=BCller?= <zoe@example.org>", "Lunch") +
                     mboxEntry("", "No sender at all") +
                     mboxEntry("=?ISO-8859-1?B?VG9t4XM=?= Ortega <tomas@example.org>", "=?UTF-8?Q?Caf=C3=A9?=") +
                     mboxEntry("Undisclosed recipients:;", "Only a group") +
                     mboxEntry("plain@example.com", "Bare address");
  writeFile(path("inbox.mbox"), mbox);

  MailhostRun r = run({"view", path("inbox.mbox").string(), "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("5 messages in " + path("inbox.mbox").string() + ", 2 without a usable sender\n"),
            std::string::npos)
      << r.out;
  // One date for all: mailbox order, names decoded from their encoded words.
  std::regex order("Zoë Müller <zoe@example.org> \\| Lunch\\n.*\\(no sender\\) \\| No sender at all\\n"
                   ".*Tomás Ortega <tomas@example.org> \\| Café\\n.*Undisclosed recipients: ; \\| Only a group\\n"
                   ".*plain@example.com \\| Bare address\\n");
  EXPECT_TRUE(std::regex_search(r.out, order)) << r.out;
}

// Mail nobody here wrote: every message is listed, newest first (or in the file's order when
// asked), the same in the page; -v names the messages without a usable sender and the bytes
// that are no message at all.
TEST_F(MailhostCommand, ViewListsEveryMessageNewestFirst) {
  auto entry = [](const std::string& headers) {
    return "From someone Mon Mar  3 09:00:00 2025\n" + headers + "\nBody.\n\n";
  };
  writeFile(path("odd.mbox"),
            entry("From: Old Friend <old@example.org>\nSubject: oldest\nDate: Mon, 03 Mar 2025 09:00:00 +0000\n") +
                entry("Subject: no From line\nDate: Wed, 05 Mar 2025 09:00:00 +0000\n") +
                entry("From: <>\nSubject: empty address\nDate: Thu, 06 Mar 2025 09:00:00 +0000\n") +
                entry("From: foo\nSubject: just foo\nDate: Fri, 07 Mar 2025 09:00:00 +0000\n") +
                entry("From: MAILER DAEMON <>\nSubject: bounce\nDate: Sat, 08 Mar 2025 09:00:00 +0000\n") +
                entry("From: Latin \xE9t\xE9 <latin@example.org>\nSubject: =?UTF-8?Q?broken=ZZ?= caf\xE9\n"
                      "Date: Sun, 09 Mar 2025 09:00:00 +0000\n") +
                entry("From: Folder <fold@example.org>\nSubject: folded\n\twith a tab\nDate: Tue, 04 Mar 2025 09:00:00 "
                      "+0000\n") +
                entry("From: Undated <undated@example.org>\nSubject: no date\n"));
  const std::string newestFirst[] = {"| broken=ZZ caf", "| bounce", "| just foo", "| empty address", "| no From line",
                                     "| folded with a tab", "| oldest", "| no date"};

  MailhostRun r = run({"-v", "view", path("odd.mbox").string(), "--html", path("odd.html").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("8 messages in " + path("odd.mbox").string() + ", 4 without a usable sender\n"), std::string::npos)
      << r.out;
  std::size_t at = 0;
  for (const std::string& row : newestFirst) {
    const std::size_t found = r.out.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << " after " << at << "\n" << r.out;
    at = found;
  }
  EXPECT_NE(r.out.find("[-      ] (no sender) | no From line\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[-      ] foo | just foo\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\t'), std::string::npos);
  EXPECT_TRUE(g_utf8_validate(r.out.data(), static_cast<gssize>(r.out.size()), nullptr)) << r.out;
  for (const char* named : {"mailhost: no usable sender: (no sender) | no From line\n", "mailhost: no usable sender: foo | just foo\n"})
    EXPECT_NE(r.err.find(named), std::string::npos) << named << "\n" << r.err;
  const std::string page = readFile(path("odd.html"));
  EXPECT_LT(page.find("bounce"), page.find("oldest"));
  EXPECT_LT(page.find("oldest"), page.find("no date"));
  EXPECT_NE(page.find("<bdi class=\"sender\">(no sender)</bdi>"), std::string::npos);

  MailhostRun inFileOrder = run({"view", path("odd.mbox").string(), "--sort=file"});
  ASSERT_EQ(inFileOrder.exitCode, 0) << inFileOrder.err;
  EXPECT_LT(inFileOrder.out.find("| oldest"), inFileOrder.out.find("| no From line"));
  EXPECT_LT(inFileOrder.out.find("| folded with a tab"), inFileOrder.out.find("| no date"));
  EXPECT_EQ(run({"view", path("odd.mbox").string(), "--sort=size"}).exitCode, 2);
}

// A sender's text must not reach the terminal as control sequences (colours, cursor moves,
// window titles), whether written raw or hidden in encoded words.
// Bidirectional controls (here U+202E, U+2066 and U+200F) would reorder the rest of the line.
TEST_F(MailhostCommand, ViewShowsControlCharactersInMailTextAsReplacements) {
  writeFile(path("inbox.mbox"),
            mboxEntry("=?UTF-8?Q?Eve=1B=5D0=3Bowned=07_=C2=9B2J?= <eve@example.org>", "\x1b[31mred\x1b[0m \x7f done") +
                mboxEntry("=?UTF-8?Q?Mallory_=E2=80=AEfdp.exe=E2=81=A6x=E2=80=8F?= <mallory@example.org>",
                          "=?UTF-8?Q?=D8=9Cinvoice_=E2=80=ADtxt.js?="));

  MailhostRun r = run({"view", path("inbox.mbox").string(), "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (char c : {'\x1b', '\x07', '\x7f'}) EXPECT_EQ(r.out.find(c), std::string::npos) << int(c) << "\n" << r.out;
  for (const char* control : {"\xC2\x9B", "\u202E", "\u202D", "\u2066", "\u200F", "\u061C"})
    EXPECT_EQ(r.out.find(control), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Eve\uFFFD]0;owned\uFFFD \uFFFD2J <eve@example.org> | \uFFFD[31mred\uFFFD[0m \uFFFD done\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Mallory \uFFFDfdp.exe\uFFFDx\uFFFD <mallory@example.org> | \uFFFDinvoice \uFFFDtxt.js\n"),
            std::string::npos)
      << r.out;
}

TEST_F(MailhostCommand, ViewReadsAMaildirAndNamesWhatIsNoMessage) {
  writeFile(path("Mail/cur/1700000002.M2.host:2,S"), message("Second Sender <second@example.com>", "Later"));
  writeFile(path("Mail/new/1700000001.M1.host"), message("First Sender <first@example.com>", "Earlier"));
  writeFile(path("Mail/new/1700000003.M3.host"), "\x01\x02 not a message at all");
  writeFile(path("Mail/tmp/1700000000.M0.host"), message("Unfinished <tmp@example.com>", "Still arriving"));
  writeFile(path("Mail/.Sub/cur/1700000004.M4.host"), message("Sub Folder <sub@example.com>", "In a sub-folder"));
  fs::create_directories(path("Mail/cur/stray-directory"));

  MailhostRun r = run({"view", path("Mail").string(), "--timeout", "20", "-v"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // One date for both: delivery order.
  auto first = r.out.find("First Sender <first@example.com> | Earlier");
  auto second = r.out.find("Second Sender <second@example.com> | Later");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_NE(r.out.find("2 messages in " + path("Mail").string() + "; 1 piece skipped, not a message\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("mailhost: skipped, not a message: new/1700000003.M3.host\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Unfinished"), std::string::npos) << "tmp/ holds mail still being delivered";
  EXPECT_EQ(r.out.find("Sub Folder"), std::string::npos) << "a sub-folder is a mailbox of its own";
}

TEST_F(MailhostCommand, FailuresExitWithTheirOwnCodeAndOneLine) {
  writeFile(path("inbox.mbox"), mboxEntry("A <a@example.com>", "Hello"));
  writeFile(path("notes.txt"), "Just some notes, not a mailbox.\n");
  fs::create_directories(path("plain-dir"));
  fs::create_directories(path("Empty.mailbundle"));
  const std::string infoStart =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleExecutable</key><string>Mirovia.so</string>";
  writeFile(path("NoPrincipal.mailbundle/Contents/Info.plist"), infoStart + "</dict></plist>\n");
  writeFile(path("NoCode.mailbundle/Contents/Info.plist"),
            infoStart + "<key>NSPrincipalClass</key><string>MRVBundle</string></dict></plist>\n");
  // The real plug-in code under a principal class name that it does not define.
  writeFile(path("Unknown.mailbundle/Contents/Info.plist"),
            infoStart + "<key>NSPrincipalClass</key><string>NoSuchBundleClass</string></dict></plist>\n");
  fs::create_directories(path("Unknown.mailbundle/Contents/Linux"));
  fs::copy_file(fs::path(MRV_BUNDLE_PATH) / "Contents/Linux/Mirovia.so", path("Unknown.mailbundle/Contents/Linux/Mirovia.so"));

  const std::string mbox = path("inbox.mbox").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"view", path("missing.mbox").string()}, 3, "cannot read mailbox"},
      {{"view", path("plain-dir").string()}, 3, "not a Maildir"},
      {{"view", path("notes.txt").string()}, 3, "not an mbox mailbox"},
      {{"view", mbox, "--bundle", path("nowhere.mailbundle").string()}, 4, "no bundle at"},
      {{"view", mbox, "--bundle", path("Empty.mailbundle").string()}, 4, "no readable Contents/Info.plist"},
      {{"view", mbox, "--bundle", path("NoCode.mailbundle").string()}, 5, "executable is missing"},
      {{"view", mbox, "--bundle", path("NoPrincipal.mailbundle").string()}, 6, "names no principal class"},
      {{"open-url", "mailto:x@example.org", "--bundle", path("Unknown.mailbundle").string()}, 6,
       "principal class NoSuchBundleClass is not known"},
      {{}, 2, "usage: mailhost [-v] COMMAND"},
      {{"view"}, 2, "view needs one MAILBOX"},
      {{"view", mbox, "--timeout", "soon"}, 2, "--timeout needs a positive number"},
      {{"view", mbox, "--timeout=0"}, 2, "--timeout needs a positive number"},
      {{"view", mbox, "--html"}, 2, "--html needs a value"},
      {{"view", mbox, "--colour"}, 2, "unknown option --colour (see mailhost view --help)"},
      {{"--frobnicate", "view", mbox}, 2, "unknown option --frobnicate"},
      {{"fly"}, 2, "unknown command fly"},
      {{"view", path("fifo").string()}, 3, "not a mailbox (a FIFO)"},
      {{"view", "/dev/zero"}, 3, "not a mailbox (a device)"},
      // The page is checked before the mailbox is even read.
      {{"view", path("missing.mbox").string(), "--html", path("no-such-dir/page.html").string()}, 7,
       "cannot write the page to"},
      {{"view", mbox, "--html=" + path("plain-dir").string()}, 7, "it is a directory"},
  };
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    MailhostRun r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    // Every message is one of ours; the bare usage is the overview itself.
    if (!c.args.empty()) {
      EXPECT_EQ(r.err.rfind("mailhost: ", 0), 0u) << shown << "\n" << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(path("no-such-dir")));

  MailhostRun help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* code : {"  3  the mailbox", "  4  no bundle", "  5  the bundle's code", "  6  the bundle names",
                           "  7  the HTML page", "  8  --timeout ran out"})
    EXPECT_NE(help.out.find(code), std::string::npos) << code;
}

TEST_F(MailhostCommand, EveryCommandHasHelpAndTheProgramAVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {
      {{"view", "--help"}, "usage: mailhost view MAILBOX"},
      {{"view", "-h", "ignored.mbox"}, "usage: mailhost view MAILBOX"},
      {{"help", "view"}, "usage: mailhost view MAILBOX"},
      {{"open-url", "--help"}, "usage: mailhost open-url URL"},
      {{"load-bundle", "--help"}, "usage: mailhost load-bundle"},
      {{"defaults", "--help"}, "usage: mailhost defaults read"},
      {{"gui", "--help"}, "usage: mailhost gui [MAILBOX] [URL...]"},
      {{"help", "gui"}, "usage: mailhost gui [MAILBOX] [URL...]"},
      {{"help"}, "usage: mailhost [-v] COMMAND"},
      {{"--version"}, "mailhost 1."},
  };
  for (const auto& c : cases) {
    MailhostRun r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << c.args[0] << "\n" << r.out;
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

// The plug-in's log lines go to the system log; -v also shows them on standard error.
TEST_F(MailhostCommand, PluginLogLinesReachStandardErrorOnlyWhenVerbose) {
  MailhostRun quiet = run({"load-bundle"});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v", "load-bundle"}, {"load-bundle", "--verbose"}}) {
    MailhostRun verbose = run(args);
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("] Loaded Bundle Mirovia\n"), std::string::npos) << verbose.err;
  }
}

// The plug-in's own URLs stay with the plug-in ("refresh" forgets every cached picture); every
// other URL reaches the host's handler unchanged.
TEST_F(MailhostCommand, OpenURLRefreshForgetsCachedPicturesAndOtherURLsReachTheHost) {
  // A cached Gravatar picture, and this version already started once (so starting clears nothing).
  const fs::path cached = path("Library/Caches/com.velorim.mirovia/MRVGravatarCache/x@example.org");
  auto& defaults = NSUserDefaults::standardUserDefaults();
  defaults.setObject(PlistValue(std::string(MRV_VERSION)), "VLMRVVersion");
  struct Case {
    std::string url;
    bool reachesHost;
    bool forgets;
  } cases[] = {
      {"mailto:someone@example.org", true, false},
      {"message://%3Cid@example.org%3E", true, false},
      {"mirovia://Refresh", false, false},
      {"MIROVIA://refresh?now=1", false, true},
  };
  for (const auto& c : cases) {
    writeFile(cached, "picture");
    defaults.setObject(PlistValue(PlistDict{{"x@example.org", PlistValue(NSDate::dateWithTimeIntervalSinceNow(3600))}}),
                       "MRVGravatarCache");
    ASSERT_TRUE(defaults.synchronize());
    MailhostRun r = run({"open-url", c.url, "--timeout", "20"});
    EXPECT_EQ(r.exitCode, 0) << c.url << "\n" << r.err;
    EXPECT_EQ(r.out.find("mailhost: received URL " + c.url + "\n") != std::string::npos, c.reachesHost)
        << c.url << "\n" << r.out;
    EXPECT_EQ(!fs::exists(cached), c.forgets) << c.url;
  }
}

TEST_F(MailhostCommand, DefaultsWriteReadDeleteRoundTrip) {
  struct Case {
    std::vector<std::string> value;
    PlistValue stored;
    std::string printed;
  } cases[] = {
      {{"-bool", "YES"}, PlistValue(true), "1"},
      {{"-bool", "false"}, PlistValue(false), "0"},
      {{"-int", "-42"}, PlistValue(std::int64_t{-42}), "-42"},
      {{"-string", "42"}, PlistValue(std::string("42")), "42"},
      {{"NO"}, PlistValue(false), "0"},
      {{"300"}, PlistValue(std::int64_t{300}), "300"},
      {{"hello world"}, PlistValue(std::string("hello world")), "\"hello world\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"defaults", "write", "MailhostTestKey"};
    args.insert(args.end(), c.value.begin(), c.value.end());
    MailhostRun w = run(args);
    ASSERT_EQ(w.exitCode, 0) << c.value.back() << "\n" << w.err;

    auto file = PlistFromFile(path("Library/Preferences/com.apple.mail.plist").string());
    ASSERT_TRUE(file && file->is<PlistDict>());
    EXPECT_EQ(file->get<PlistDict>()->at("MailhostTestKey"), c.stored) << c.value.back();

    MailhostRun r = run({"defaults", "read", "MailhostTestKey"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.printed + "\n");
  }

  MailhostRun all = run({"defaults", "read"});
  EXPECT_NE(all.out.find("MailhostTestKey = \"hello world\";"), std::string::npos) << all.out;

  EXPECT_EQ(run({"defaults", "delete", "MailhostTestKey"}).exitCode, 0);
  MailhostRun gone = run({"defaults", "read", "MailhostTestKey"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_NE(gone.err.find("mailhost: no setting named MailhostTestKey"), std::string::npos) << gone.err;
  MailhostRun deleteAgain = run({"defaults", "delete", "MailhostTestKey"});
  EXPECT_EQ(deleteAgain.exitCode, 1);
  EXPECT_EQ(deleteAgain.err, "mailhost: no setting named MailhostTestKey\n");

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"defaults", "write", "K", "-int", "seven"}, {"defaults", "write", "K", "-date", "x"}, {"defaults", "write"}})
    EXPECT_EQ(run(bad).exitCode, 2) << bad.back();
}

// Known keys are the bundle's registered defaults and the platform's own setting.
TEST_F(MailhostCommand, DefaultsKnowTheRegisteredSettings) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"read", "MRVShowBadge"}, 0, "0\n", "MRVShowBadge is not set; that is its registered default"},
      {{"read", "PlatformSystemVersionMinor"}, 0, "15\n", "registered default"},
      {{"read", "MRVShowBadeg"}, 1, "", "no setting named MRVShowBadeg; did you mean MRVShowBadge?"},
      {{"write", "MRVShowBadeg", "-bool", "YES"}, 0, "", "warning: nothing reads MRVShowBadeg; did you mean MRVShowBadge?"},
      {{"write", "PlatformSystemVersionMinor", "nine"}, 2, "", "PlatformSystemVersionMinor takes an integer, not \"nine\""},
      {{"write", "MRVShowBadge", "-string", "yes"}, 2, "", "MRVShowBadge takes a boolean (-bool), not a string"},
      {{"write", "MRVShowBadge", "-int", "1"}, 2, "", "MRVShowBadge takes a boolean (-bool), not an integer"},
      {{"write", "MRVUseFlickr", "perhaps"}, 2, "", "MRVUseFlickr takes a boolean"},
      // Without a type option the text is read as the key's type.
      {{"write", "PlatformSystemVersionMinor", "9"}, 0, "", ""},
      {{"read", "PlatformSystemVersionMinor"}, 0, "9\n", ""},
      {{"write", "MRVShowBadge", "yes"}, 0, "", ""},
      {{"read", "MRVShowBadge"}, 0, "1\n", ""},
      {{"write", "MRVGravatarURL", "42"}, 0, "", ""},
      {{"read", "MRVGravatarURL"}, 0, "42\n", ""},
      // The debug log and the platform's network guard are read too.
      {{"write", "MRVDebugLog", "-bool", "YES"}, 0, "", ""},
      {{"write", "PlatformRefuseLocalNetwork", "-bool", "NO"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"defaults"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    MailhostRun r = run(args);
    std::string shown = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.exitCode, c.code) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
    }
  }
  auto file = PlistFromFile(path("Library/Preferences/com.apple.mail.plist").string());
  ASSERT_TRUE(file && file->is<PlistDict>());
  EXPECT_EQ(file->get<PlistDict>()->at("MRVGravatarURL"), PlistValue(std::string("42")));
}

TEST_F(MailhostCommand, DefaultsListingShowsDatesInISOAndCacheIndexesOnlyWhenAsked) {
  auto& defaults = NSUserDefaults::standardUserDefaults();
  defaults.setObject(PlistValue(PlistDict{{"a@example.com", PlistValue(NSDate{1797710400})}}), "MRVGravatarCache");
  defaults.setObject(PlistValue(NSDate{0}), "MailhostTestDate");
  ASSERT_TRUE(defaults.synchronize());

  MailhostRun listing = run({"defaults", "read"});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_NE(listing.out.find("MailhostTestDate = 1970-01-01T00:00:00Z;"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("MRVGravatarCache"), std::string::npos) << listing.out;

  MailhostRun all = run({"defaults", "read", "--all"});
  EXPECT_NE(all.out.find("a@example.com = 2026-12-19T20:00:00Z;"), std::string::npos) << all.out;
  MailhostRun one = run({"defaults", "read", "MRVGravatarCache"});
  EXPECT_NE(one.out.find("2026-12-19T20:00:00Z"), std::string::npos) << one.out;
}

// Several processes write the settings file at once: each one's change survives, and a host
// that is running (this process's store, with bookkeeping of its own to write) keeps them too.
TEST_F(MailhostCommand, ParallelDefaultsWritesAllSurvive) {
  constexpr int kWriters = 20;
  std::vector<MailhostRun> runs(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] { runs[i] = run({"defaults", "write", "ParallelKey" + std::to_string(i), "-int", std::to_string(i)}); });
  }
  for (auto& t : writers) t.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(runs[i].exitCode, 0) << i << ": " << runs[i].err;

  auto& host = NSUserDefaults::standardUserDefaults();
  host.setDictionaryEntryLazily(PlistValue(NSDate{1.8e9}), "a@example.com", "MRVGravatarCache");
  ASSERT_TRUE(host.synchronize());

  auto file = PlistFromFile(path("Library/Preferences/com.apple.mail.plist").string());
  ASSERT_TRUE(file && file->is<PlistDict>());
  const PlistDict& onDisk = *file->get<PlistDict>();
  for (int i = 0; i < kWriters; ++i) {
    auto it = onDisk.find("ParallelKey" + std::to_string(i));
    ASSERT_NE(it, onDisk.end()) << i;
    EXPECT_EQ(it->second, PlistValue(i));
  }
  EXPECT_EQ(onDisk.at("MRVGravatarCache"), PlistValue(PlistDict{{"a@example.com", NSDate{1.8e9}}}));
  EXPECT_EQ(onDisk.at("MRVUseCompany"), PlistValue(false));  // written by SetUp before them all
  EXPECT_EQ(host.integerForKey("ParallelKey7"), 7);
}

// The whole road of one picture: the list asks, the plug-in's source finds a picture on the
// (local) picture service, the host is told and redraws the rows, and the list and page name
// the source that won.
TEST_F(MailhostCommand, ViewShowsAPictureFoundAfterTheFirstDrawingAndWritesThePage) {
  const std::string withPicture = "pictured@example.com";
  const NSData png = [] {
    std::vector<std::uint32_t> pixels(120 * 120, NSPremultipliedPixel(30, 120, 200, 255));
    return imageWithPixels(120, 120, std::move(pixels))->PNGRepresentation();
  }();
  const std::string hash = md5(withPicture);
  server_.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find(hash) != std::string::npos && req.path.find("/avatar/") != std::string::npos) {
      res.set_content(std::string(png.begin(), png.end()), "image/png");
    } else {
      res.status = 404;
    }
  });
  writeFile(path("inbox.mbox"), mboxEntry("Pictured Person <" + withPicture + ">", "Has a picture") +
                                    mboxEntry("=?UTF-8?Q?=E2=80=AEevil?= <unknown@example.com>",
                                              "Re: <b>bold</b> & \"quotes\"") +
                                    mboxEntry("Pictured Person <" + withPicture + ">", "Again"));

  MailhostRun r = runMailhost({"view", path("inbox.mbox").string(), "--html", path("page.html").string()},
                              {{"HOME", home_.path()}, {"TZ", "UTC"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("[Gravatar] Pictured Person <pictured@example.com> | Has a picture"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[-       ] \uFFFDevil <unknown@example.com>"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("mailhost: wrote " + path("page.html").string() + "\n"), std::string::npos) << r.err;

  std::string page = readFile(path("page.html"));
  // One embedded copy for both rows that show the picture.
  std::regex embedded("data:image/png;base64,");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), embedded), std::sregex_iterator()), 1) << page;
  std::regex pictured("<span class=\"photo (p0)\" role=\"img\" aria-label=\"picture from Gravatar\"></span>");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), pictured), std::sregex_iterator()), 2);
  EXPECT_NE(page.find(".p0{background-image:url(data:image/png;base64,"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"date\">2025-03-03 09:00</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"source\">Gravatar</td>"), std::string::npos);
  EXPECT_NE(page.find("<svg class=\"photo placeholder\""), std::string::npos);
  EXPECT_NE(page.find("<bdi class=\"sender\">\u202Eevil</bdi>"), std::string::npos);
  EXPECT_NE(page.find("Re: &lt;b&gt;bold&lt;/b&gt; &amp; &quot;quotes&quot;"), std::string::npos);
  EXPECT_EQ(page.find("<b>bold"), std::string::npos);
}

// A contact's picture outranks a picture service's, and each row names the source it shows.
TEST_F(MailhostCommand, EachRowNamesTheSourceThatWon) {
  const NSData blue = imageWithPixels(64, 64, std::vector<std::uint32_t>(64 * 64, NSPremultipliedPixel(0, 0, 200, 255)))
                          ->PNGRepresentation();
  const NSData red = imageWithPixels(64, 64, std::vector<std::uint32_t>(64 * 64, NSPremultipliedPixel(200, 0, 0, 255)))
                         ->PNGRepresentation();
  gchar* photo = g_base64_encode(red.data(), red.size());
  writeFile(path("contacts/both.vcf"), std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Both Places\r\n"
                                                   "EMAIL;TYPE=INTERNET:both@example.com\r\nPHOTO;ENCODING=b;TYPE=PNG:") +
                                           photo + "\r\nEND:VCARD\r\n");
  g_free(photo);
  const std::string gravatarOnly = md5("gravatar@example.com"), both = md5("both@example.com");
  server_.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/avatar/" + gravatarOnly) != std::string::npos || req.path.find("/avatar/" + both) != std::string::npos) {
      res.set_content(std::string(blue.begin(), blue.end()), "image/png");
    } else {
      res.status = 404;
    }
  });
  writeFile(path("inbox.mbox"), mboxEntry("Both Places <both@example.com>", "One") +
                                    mboxEntry("Only Gravatar <gravatar@example.com>", "Two"));
  ASSERT_EQ(run({"defaults", "write", "MRVShowBadge", "-bool", "YES"}).exitCode, 0);

  MailhostRun r = run({"view", path("inbox.mbox").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("[Address Book] Both Places <both@example.com> | One\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Gravatar    ] Only Gravatar <gravatar@example.com> | Two\n"), std::string::npos) << r.out;
}

// The plug-in names the source of each picture it announces: the column is right also when the
// source's cache folder cannot be used, and for an address too long to be a plain file name.
TEST_F(MailhostCommand, TheSourceIsNamedWithoutACacheFileAndForLongAddresses) {
  const NSData blue = imageWithPixels(64, 64, std::vector<std::uint32_t>(64 * 64, NSPremultipliedPixel(0, 0, 200, 255)))
                          ->PNGRepresentation();
  server_.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/avatar/") != std::string::npos) return res.set_content(std::string(blue.begin(), blue.end()), "image/png");
    res.status = 404;
  });
  const std::string longAddress = std::string(230, 'l') + "@example.com";
  writeFile(path("inbox.mbox"), mboxEntry("Long <" + longAddress + ">", "One") + mboxEntry("Short <s@example.com>", "Two"));
  for (bool cacheUsable : {true, false}) {
    SCOPED_TRACE(cacheUsable ? "with a cache" : "without a cache");
    const fs::path cache = path("Library/Caches/com.velorim.mirovia/MRVGravatarCache");
    fs::remove_all(cache);
    if (!cacheUsable) writeFile(cache, "in the way");
    MailhostRun r = run({"view", path("inbox.mbox").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("[Gravatar] Long <" + longAddress + "> | One\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[Gravatar] Short <s@example.com> | Two\n"), std::string::npos) << r.out;
  }
}

#ifdef MRV_EXAMPLE_WEB_PATH
// What `make demo` shows: the example mailbox against the example web, each source winning
// where it should (contacts over AvatarsIo over Gravatar, and Flickr, Google+ and Facebook for
// the people only they know), with no other network.
TEST_F(MailhostCommand, TheExampleMailboxShowsEverySourceAgainstTheExampleWeb) {
  gchar* argv[] = {const_cast<gchar*>(MRV_EXAMPLE_WEB_PATH), nullptr};
  GPid pid = 0;
  gint in = -1, out = -1;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &in,
                                       &out, nullptr, nullptr));
  std::string url;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') url += c;
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  fs::copy(fs::path(MRV_SOURCE_DIR) / "examples/contacts", path("contacts"), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"MRVGravatarURL", url + "/gravatar"}, {"MRVAvatarsIoURL", url + "/avatarsio"},
           {"MRVFlickrAPIURL", url + "/flickr"}, {"MRVFlickrWebURL", url + "/flickr"},
           {"MRVGoogleProfilesURL", url + "/profiles"}, {"MRVGooglePlusURL", url + "/plus"},
           {"MRVFacebookURL", url + "/facebook"}, {"MRVFacebookGraphURL", url + "/graph"}}) {
    ASSERT_EQ(run({"defaults", "write", key, "-string", value}).exitCode, 0);
  }
  for (const char* key : {"MRVUseCompany", "MRVUseFlickr", "MRVUseGooglePlus", "MRVUseFacebook"}) {
    ASSERT_EQ(run({"defaults", "write", key, "-bool", "YES"}).exitCode, 0);
  }

  MailhostRun r = runMailhost({"view", (fs::path(MRV_SOURCE_DIR) / "examples/inbox.mbox").string()},
                              {{"HOME", home_.path()}, {"http_proxy", url}, {"no_proxy", "127.0.0.1"}});
  ::close(in);  // the server stops when its input closes
  ::close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* row : {"[Address Book] Ana Lima", "[Address Book] Kenji Watanabe", "[Gravatar    ] Tom\u00e1s Ortega",
                          "[AvatarsIo   ] Olu Adeyemi", "[AvatarsIo   ] Marta Kowalska", "[Flickr      ] In\u00eas Duarte",
                          "[Google+     ] Hana Novak", "[Facebook    ] Femi Bello"}) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
  }
#if __has_include("company/MRVFaviconLoader.h")
  for (const char* row : {"] Northwind Traders Billing", "] Bluefin Outfitters", "] Helpdesk"}) {
    EXPECT_NE(r.out.find(std::string("[Company icon") + row), std::string::npos) << row << "\n" << r.out;
  }
#endif
  EXPECT_NE(r.out.find("[-           ] Me Myself"), std::string::npos) << r.out;
}
#endif

// A run cut off by --timeout says so, shows what it has and exits with its own code.
TEST_F(MailhostCommand, ViewCutOffByTheTimeoutSaysSoAndExitsWithItsCode) {
  // Shared with the handler: a request that arrives after this test returned (the server is
  // stopped only by the fixture) must still find it.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  server_.setHandler([gate](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->changed.wait(hold, [&] { return gate->released; });
    res.status = 404;
  });
  writeFile(path("inbox.mbox"), mboxEntry("Slow Service <slow@example.com>", "Waiting"));

  MailhostRun r = run({"view", path("inbox.mbox").string(), "--timeout=0.5"});
  {
    std::lock_guard<std::mutex> hold(gate->lock);
    gate->released = true;
  }
  gate->changed.notify_all();
  EXPECT_EQ(r.exitCode, 8) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("mailhost: stopped waiting after 0.5 s with [1-9][0-9]* lookups? still "
                                                  "running; the list is incomplete\n")))
      << r.err;
  EXPECT_NE(r.out.find("Slow Service <slow@example.com> | Waiting"), std::string::npos) << r.out;
}

}  // namespace

namespace {

std::string manySenders(int count) {
  std::string mbox;
  for (int i = 0; i < count; ++i)
    mbox += mboxEntry("Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@example.com>", "Hello " + std::to_string(i));
  return mbox;
}

}  // namespace

// The page never replaces mail: not the mailbox by any name or link, not a file of the Maildir,
// and not a file that is no page unless forced. Each refusal leaves every byte where it was.
TEST_F(MailhostCommand, ThePageIsNeverWrittenOverMail) {
  const std::string mail = mboxEntry("A Sender <a@example.com>", "Keep me");
  writeFile(path("inbox.mbox"), mail);
  fs::create_hard_link(path("inbox.mbox"), path("hard-link.mbox"));
  fs::create_symlink(path("inbox.mbox"), path("sym-link.html"));
  const std::string stored = message("In Maildir <m@example.com>", "Stored");
  writeFile(path("Mail/cur/1700000001.M1.host:2,S"), stored);
  fs::create_directories(path("Mail/new"));
  fs::create_hard_link(path("Mail/cur/1700000001.M1.host:2,S"), path("linked-message"));
  writeFile(path("notes.txt"), "My own notes.\n");

  const std::string mbox = path("inbox.mbox").string(), maildir = path("Mail").string();
  struct Case {
    std::string mailbox, page, why;
  } cases[] = {
      {mbox, mbox, "it is the mailbox being viewed"},
      {mbox, path("hard-link.mbox").string(), "it is the mailbox being viewed"},
      {mbox, path("sym-link.html").string(), "it is the mailbox being viewed"},
      {mbox, path("./inbox.mbox").string(), "it is the mailbox being viewed"},
      {maildir, path("Mail/cur/1700000001.M1.host:2,S").string(), "it is inside the Maildir being viewed"},
      {maildir, path("Mail/new/page.html").string(), "it is inside the Maildir being viewed"},
      {maildir, path("linked-message").string(), "it is a message of the Maildir being viewed (by another path or link)"},
      {mbox, path("notes.txt").string(), "it exists and is not an HTML page (--force writes over it)"},
  };
  for (const auto& c : cases) {
    MailhostRun r = run({"view", c.mailbox, "--html", c.page});
    EXPECT_EQ(r.exitCode, 7) << c.page << "\n" << r.err;
    EXPECT_EQ(r.err, "mailhost: cannot write the page to " + c.page + ": " + c.why + "\n") << c.page;
  }
  EXPECT_EQ(readFile(path("inbox.mbox")), mail);
  EXPECT_EQ(readFile(path("Mail/cur/1700000001.M1.host:2,S")), stored);
  EXPECT_EQ(readFile(path("notes.txt")), "My own notes.\n");
  EXPECT_FALSE(fs::exists(path("Mail/new/page.html")));

  // Forced, a file that is no page is replaced; an earlier page needs no force; a link to a
  // page stays a link to the new page. No temporary file is left behind.
  MailhostRun forced = run({"view", mbox, "--html", path("notes.txt").string(), "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(readFile(path("notes.txt")).rfind("<!DOCTYPE html>", 0), 0u);
  writeFile(path("pages/old.html"), "<!doctype html><title>old</title>");
  fs::create_symlink(path("pages/old.html"), path("current.html"));
  MailhostRun again = run({"view", mbox, "--html", path("current.html").string()});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(fs::is_symlink(path("current.html")));
  EXPECT_NE(readFile(path("pages/old.html")).find("Keep me"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(path("pages")), fs::directory_iterator()), 1);
  EXPECT_EQ(readFile(path("inbox.mbox")), mail);
}

// Every picture service unreachable in the three ways a network fails: a name that does not
// resolve, a port that refuses, and a server that accepts and never answers. The run settles
// without a time-out per address (the never-answering server sees the first few lookups only),
// names each service and why, and counts every lookup.
TEST_F(MailhostCommand, ViewNamesTheServicesThatCouldNotBeReachedAndDoesNotWaitForEachAddress) {
  constexpr int kSenders = 40;  // far more than the drawing pool and a loader queue's width
  writeFile(path("inbox.mbox"), manySenders(kSenders));
  RecordingServer silent;
  silent.setHandler(silent.holdUntilReleased());
  ASSERT_EQ(run({"defaults", "write", "MRVGravatarURL", "-string", "http://gravatar.invalid"}).exitCode, 0);
  ASSERT_EQ(run({"defaults", "write", "MRVAvatarsIoURL", "-string", "http://127.0.0.1:" + std::to_string(refusingPort())})
                .exitCode,
            0);
  ASSERT_EQ(run({"defaults", "write", "MRVUseFlickr", "-bool", "YES"}).exitCode, 0);
  ASSERT_EQ(run({"defaults", "write", "MRVFlickrAPIURL", "-string", silent.baseURL()}).exitCode, 0);
  ASSERT_EQ(run({"defaults", "write", "PlatformLongestURLTimeout", "-float", "0.5"}).exitCode, 0);

  MailhostRun r = run({"view", path("inbox.mbox").string()});
  silent.release();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* said : {"mailhost: could not reach Gravatar: could not resolve host\n",
                           "mailhost: could not reach AvatarsIo: could not connect\n",
                           "mailhost: could not reach Flickr: timed out\n"})
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
  // A loader queue runs five lookups at once: those wait out the time-out, the rest fail at once.
  EXPECT_LE(silent.requestCount(), 10u) << "a time-out per address";
  std::smatch done;
  ASSERT_TRUE(std::regex_search(r.err, done, std::regex("lookups: ([0-9]+) done, 0 running; not reached: "))) << r.err;
  EXPECT_GE(std::stoi(done[1]), 2 * kSenders) << r.err;
  EXPECT_NE(r.out.find("[-      ] Sender 7 <sender7@example.com> | Hello 7\n"), std::string::npos) << r.out;
}

// Ctrl-C while lookups hang: the list so far, the page, "interrupted", exit code 130. A second
// Ctrl-C ends at once.
TEST_F(MailhostCommand, InterruptedViewKeepsTheWork) {
  writeFile(path("inbox.mbox"), manySenders(3));
  RecordingServer first, second;
  first.setHandler(first.holdUntilReleased());
  second.setHandler(second.holdUntilReleased());
  const std::map<std::string, std::string> env{{"HOME", home_.path()},
                                               {"XDG_CONFIG_HOME", home_.path() + "/.config"},
                                               {"XDG_DATA_HOME", home_.path() + "/.local/share"}};

  ASSERT_EQ(run({"defaults", "write", "MRVGravatarURL", "-string", first.baseURL()}).exitCode, 0);
  MailhostRun once = runMailhostInterrupted({"view", path("inbox.mbox").string(), "--html", path("page.html").string()},
                                            env, [&] { return first.requestCount() > 0; }, 1);
  first.release();
  EXPECT_EQ(once.exitCode, 130) << once.err;
  EXPECT_NE(once.out.find("3 messages in"), std::string::npos) << once.out;
  EXPECT_NE(once.out.find("Sender 2 <sender2@example.com> | Hello 2"), std::string::npos) << once.out;
  EXPECT_NE(once.err.find("mailhost: wrote " + path("page.html").string() + "\n"), std::string::npos) << once.err;
  EXPECT_TRUE(std::regex_search(once.err, std::regex("mailhost: interrupted with [0-9]+ lookups? still running; the list is incomplete\n")))
      << once.err;
  ASSERT_GE(once.err.size(), 22u);
  EXPECT_EQ(once.err.substr(once.err.size() - 22), "mailhost: interrupted\n");
  EXPECT_NE(readFile(path("page.html")).find("Hello 1"), std::string::npos);

  ASSERT_EQ(run({"defaults", "write", "MRVGravatarURL", "-string", second.baseURL()}).exitCode, 0);
  MailhostRun twice = runMailhostInterrupted({"view", path("inbox.mbox").string()}, env,
                                             [&] { return second.requestCount() > 0; }, 2);
  second.release();
  EXPECT_EQ(twice.exitCode, 130) << twice.err;
  EXPECT_NE(twice.err.find("mailhost: interrupted\n"), std::string::npos) << twice.err;
}

// Lookups done count the lookups, however many rows the drawing pool works through (here far
// more rows than senders, so most drawings end while the list is still being queued).
TEST_F(MailhostCommand, ProgressCountsEveryLookupOnAMailboxLargerThanTheDrawingPool) {
  std::string mbox;
  for (int i = 0; i < 3000; ++i)
    mbox += mboxEntry("Sender " + std::to_string(i % 10) + " <sender" + std::to_string(i % 10) + "@example.com>", "Hi");
  writeFile(path("big.mbox"), mbox);

  MailhostRun r = run({"view", path("big.mbox").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("3000 messages in"), std::string::npos);
  std::smatch done;
  ASSERT_TRUE(std::regex_search(r.err, done, std::regex("3000 rows, 0 with a picture; lookups: ([0-9]+) done, 0 running"))) << r.err;
  // Ten senders, each asked at least once.
  EXPECT_GE(std::stoi(done[1]), 10) << r.err;
  EXPECT_LT(std::stoi(done[1]), 3000) << "drawings are not lookups: " << r.err;
}
