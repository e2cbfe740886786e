// The mailhost program as a user runs it: a private HOME, mailboxes the test writes, the real
// bundle, and every web service pointed at a recording server on 127.0.0.1.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

  MailhostRun run(std::vector<std::string> args) { return runMailhost(args, {{"HOME", home_.path()}}); }
  fs::path path(const std::string& name) const { return fs::path(home_.path()) / name; }

  ScopedTempHome home_;
  RecordingServer server_;
};

TEST_F(MailhostCommand, ViewListsDecodedSendersAndSkipsMalformedMessages) {
  std::string mbox = mboxEntry("=?UTF-8?Q?Zo=C3=AB_M=C3=BCller?= <zoe@example.org>", "Lunch") +
                     mboxEntry("", "No sender at all") +
                     mboxEntry("=?ISO-8859-1?B?VG9t4XM=?= Ortega <tomas@example.org>", "=?UTF-8?Q?Caf=C3=A9?=") +
                     mboxEntry("Undisclosed recipients:;", "Only a group") +
                     mboxEntry("plain@example.com", "Bare address");
  writeFile(path("inbox.mbox"), mbox);

  MailhostRun r = run({"view", path("inbox.mbox").string(), "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("3 messages in " + path("inbox.mbox").string() + ", 2 malformed messages skipped"),
            std::string::npos)
      << r.out;
  // In mailbox order, names decoded from their encoded words.
  std::regex order("Zoë Müller <zoe@example.org> \\| Lunch\\n.*Tomás Ortega <tomas@example.org> \\| Café\\n"
                   ".*plain@example.com \\| Bare address\\n");
  EXPECT_TRUE(std::regex_search(r.out, order)) << r.out;
  EXPECT_EQ(r.out.find("Only a group"), std::string::npos);
}

// A sender's text must not reach the terminal as control sequences (colours, cursor moves,
// window titles), whether written raw or hidden in encoded words.
TEST_F(MailhostCommand, ViewShowsControlCharactersInMailTextAsReplacements) {
  writeFile(path("inbox.mbox"),
            mboxEntry("=?UTF-8?Q?Eve=1B=5D0=3Bowned=07_=C2=9B2J?= <eve@example.org>", "\x1b[31mred\x1b[0m \x7f done"));

  MailhostRun r = run({"view", path("inbox.mbox").string(), "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (char c : {'\x1b', '\x07', '\x7f'}) EXPECT_EQ(r.out.find(c), std::string::npos) << int(c) << "\n" << r.out;
  EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Eve\uFFFD]0;owned\uFFFD \uFFFD2J <eve@example.org> | \uFFFD[31mred\uFFFD[0m \uFFFD done\n"),
            std::string::npos)
      << r.out;
}

TEST_F(MailhostCommand, ViewReadsAMaildirInDeliveryOrder) {
  writeFile(path("Mail/cur/1700000002.M2.host:2,S"), message("Second Sender <second@example.com>", "Later"));
  writeFile(path("Mail/new/1700000001.M1.host"), message("First Sender <first@example.com>", "Earlier"));
  writeFile(path("Mail/new/1700000003.M3.host"), "\x01\x02 not a message at all");
  writeFile(path("Mail/tmp/1700000000.M0.host"), message("Unfinished <tmp@example.com>", "Still arriving"));
  fs::create_directories(path("Mail/tmp"));

  MailhostRun r = run({"view", path("Mail").string(), "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto first = r.out.find("First Sender <first@example.com> | Earlier");
  auto second = r.out.find("Second Sender <second@example.com> | Later");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_NE(r.out.find("2 messages in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 malformed message skipped"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Unfinished"), std::string::npos) << "tmp/ holds mail still being delivered";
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
      {{}, 2, "usage: mailhost view"},
      {{"view"}, 2, "view needs one MAILBOX"},
      {{"view", mbox, "--timeout", "soon"}, 2, "--timeout needs a positive number"},
      {{"view", mbox, "--html"}, 2, "--html needs a value"},
      {{"fly"}, 2, "unknown command fly"},
      {{"view", mbox, "--html", path("no-such-dir/page.html").string()}, 7, "cannot write"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    MailhostRun r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
  }

  MailhostRun help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* code : {"  3  the mailbox", "  4  no bundle", "  5  the bundle's code", "  6  the bundle names"})
    EXPECT_NE(help.out.find(code), std::string::npos) << code;
}

// The plug-in does not handle any URL scheme yet, so every URL, its own scheme included,
// reaches the host's handler unchanged.
TEST_F(MailhostCommand, OpenURLReachesTheHostHandler) {
  struct Case {
    std::string url;
    bool reachesHost;
  } cases[] = {
      {"mailto:someone@example.org", true},
      {"message://%3Cid@example.org%3E", true},
      {"mirovia://refresh", true},
  };
  for (const auto& c : cases) {
    MailhostRun r = run({"open-url", c.url, "--timeout", "20"});
    EXPECT_EQ(r.exitCode, 0) << c.url << "\n" << r.err;
    EXPECT_EQ(r.out.find("mailhost: received URL " + c.url + "\n") != std::string::npos, c.reachesHost)
        << c.url << "\n" << r.out;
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
  EXPECT_NE(gone.err.find("(com.apple.mail, MailhostTestKey) does not exist"), std::string::npos) << gone.err;
  EXPECT_EQ(run({"defaults", "delete", "MailhostTestKey"}).exitCode, 1);

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"defaults", "write", "K", "-int", "seven"}, {"defaults", "write", "K", "-date", "x"}, {"defaults", "write"}})
    EXPECT_EQ(run(bad).exitCode, 2) << bad.back();
}

// The whole road of one picture: the list asks, the plug-in's source finds a picture on the
// (local) picture service, the host is told and redraws the row, and the page shows it.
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

TEST_F(MailhostCommand, ViewShowsAPictureFoundAfterTheFirstDrawingAndWritesThePage) {
  const std::string withPicture = "pictured@example.com";
  const NSData png = [] {
    std::vector<std::uint32_t> pixels(120 * 120, NSPremultipliedPixel(30, 120, 200, 255));
    return NSImageWithPixels(120, 120, std::move(pixels))->PNGRepresentation();
  }();
  const std::string hash = md5(withPicture);
  server_.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find(hash) != std::string::npos) {
      res.set_content(std::string(png.begin(), png.end()), "image/png");
    } else {
      res.status = 404;
    }
  });
  writeFile(path("inbox.mbox"), mboxEntry("Pictured Person <" + withPicture + ">", "Has a picture") +
                                    mboxEntry("Nobody Known <unknown@example.com>", "Re: <b>bold</b> & \"quotes\""));

  MailhostRun r = run({"view", path("inbox.mbox").string(), "--html", path("page.html").string(), "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("[picture] Pictured Person <pictured@example.com>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[       ] Nobody Known <unknown@example.com>"), std::string::npos) << r.out;

  std::string page = readFile(path("page.html"));
  EXPECT_EQ(std::regex_search(page, std::regex("<img[^>]*width=\"48\" height=\"48\"[^>]*src=\"data:image/png;base64,")),
            true);
  EXPECT_NE(page.find("<svg class=\"photo placeholder\""), std::string::npos);
  EXPECT_NE(page.find("Re: &lt;b&gt;bold&lt;/b&gt; &amp; &quot;quotes&quot;"), std::string::npos);
  EXPECT_EQ(page.find("<b>bold"), std::string::npos);
}

}  // namespace
