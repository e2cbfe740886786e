// The pieces of mailhost's command line that need no process: option parsing, the bundle
// search path, the names of the picture sources and the misspelt-key suggestion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "BundleLoader.h"
#include "CommandLine.h"
#include "KnownSettings.h"
#include "PictureSources.h"
#include "host/MRVBundle.h"
#include "TerminalText.h"
#include "TestEnvironment.h"

namespace {

using namespace mailhost;

// An option takes a value unless its second field is false, so --flag is the only one here that
// takes none.
const std::vector<OptionSpec> kOptions = {{"--html"}, {"--timeout"}, {"--flag", false}};

TEST(CommandLine, AcceptsBothValueFormsAndEndOfOptions) {
  // Covers --name=value, split at the first '=' only so the value keeps "a=b.html", and --name
  // value. Also covers the short -v switch and "--", after which everything is positional, even
  // "--html".
  CommandLine line = parseCommandLine({"box", "--html=a=b.html", "--timeout", "5", "-v", "--flag", "--", "--html"},
                                      kOptions);
  EXPECT_EQ(line.positional, (std::vector<std::string>{"box", "--html"}));
  EXPECT_EQ(line.value("--html"), "a=b.html");
  EXPECT_EQ(line.value("--timeout"), "5");
  // A flag given without a value reads back as an empty string.
  EXPECT_EQ(line.value("--flag"), "");
  EXPECT_TRUE(line.verbose);
  EXPECT_FALSE(line.help);
  // A lone "-" counts as positional, not as an option. "--html=" yields an empty value, whereas a
  // bare --html at the end is an error.
  EXPECT_EQ(parseCommandLine({"-"}, kOptions).positional, std::vector<std::string>{"-"});
  EXPECT_EQ(parseCommandLine({"--html="}, kOptions).value("--html"), "");
}

TEST(CommandLine, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--colour"}, "unknown option --colour"},
      {{"--colour=red"}, "unknown option --colour"},
      {{"-x"}, "unknown option -x"},
      {{"--html"}, "--html needs a value"},
      {{"--flag=yes"}, "--flag takes no value"},
  };
  for (const auto& c : cases) {
    try {
      parseCommandLine(c.args, kOptions);
      // Reached only if parsing did not throw; every row must raise UsageError with exactly its
      // message.
      ADD_FAILURE() << c.args[0] << " was accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.message, c.message);
    }
  }
  // The seconds value must be a finite number above zero with no unit. Zero, negatives, words,
  // suffixes, inf, nan and the empty string all throw.
  for (const char* bad : {"0", "-1", "soon", "5s", "inf", "nan", ""}) EXPECT_THROW(parseSeconds("--timeout", bad), UsageError) << bad;
  EXPECT_DOUBLE_EQ(parseSeconds("--timeout", "2.5"), 2.5);
}

// Sets a variable for its scope, or removes it when value is null. On destruction it restores the
// earlier value, or the variable's absence. name_ keeps the caller's pointer, so the name must
// outlive the object; the literals used here do.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BundleSearch, BesideTheProgramThenTheXdgDataDirectoriesThenTheBuildPath) {
  ScopedTempHome home;
  EnvironmentVariable bundle("MIROVIA_BUNDLE", nullptr);
  {
    EnvironmentVariable dataHome("XDG_DATA_HOME", "/data/home");
    EnvironmentVariable dataDirs("XDG_DATA_DIRS", "/one:relative/ignored::/two");
    // With both XDG variables set, the order is: two places relative to the program, then
    // XDG_DATA_HOME, then each absolute entry of XDG_DATA_DIRS, then the build-tree bundle. The
    // relative and empty entries are dropped, which leaves six places.
    std::vector<std::string> places = bundleSearchPath();
    ASSERT_EQ(places.size(), 6u);
    EXPECT_TRUE(places[0].ends_with("/Mirovia.mailbundle"));
    EXPECT_TRUE(places[1].ends_with("/share/mirovia/Mirovia.mailbundle"));
    EXPECT_EQ(std::vector<std::string>(places.begin() + 2, places.end()),
              (std::vector<std::string>{"/data/home/mirovia/Mirovia.mailbundle", "/one/mirovia/Mirovia.mailbundle",
                                        "/two/mirovia/Mirovia.mailbundle", MRV_BUNDLE_PATH}));
  }
  EnvironmentVariable dataHome("XDG_DATA_HOME", nullptr);
  EnvironmentVariable dataDirs("XDG_DATA_DIRS", nullptr);
  // With both variables unset, the XDG defaults apply: ~/.local/share for the data home, then
  // /usr/local/share and /usr/share for the data directories.
  std::vector<std::string> places = bundleSearchPath();
  EXPECT_EQ(std::vector<std::string>(places.begin() + 2, places.end()),
            (std::vector<std::string>{home.path() + "/.local/share/mirovia/Mirovia.mailbundle",
                                      "/usr/local/share/mirovia/Mirovia.mailbundle",
                                      "/usr/share/mirovia/Mirovia.mailbundle", MRV_BUNDLE_PATH}));

  // The first place that holds a bundle wins; an installed one is found in the data home.
  const std::string installed = home.path() + "/.local/share/mirovia/Mirovia.mailbundle";
  // Copying the build's Info.plist is what makes this data-home folder count as a bundle.
  std::filesystem::create_directories(installed + "/Contents");
  std::filesystem::copy_file(std::string(MRV_BUNDLE_PATH) + "/Contents/Info.plist", installed + "/Contents/Info.plist");
  const std::string chosen = chooseBundlePath("");
  // Either answer passes, because the place beside the program comes first and may already hold a
  // bundle in the build tree.
  EXPECT_TRUE(chosen == places[0] || chosen == installed) << chosen;
  // A path given explicitly is returned unchanged, without consulting the search places.
  EXPECT_EQ(chooseBundlePath("/given"), "/given");
}

TEST(PictureSources, CacheIdentifiersGetThePluginsNamesForTheirSources) {
  MRVPluginLoad();
  // With the plug-in's bundle class, the namer uses the plug-in's names for known sources.
  // Otherwise, as the rows show, it drops the "MRV" prefix and the "Cache" suffix, so
  // "MRVGooglePlusCache" becomes "GooglePlus". A bare "Cache" stays "Cache" rather than becoming
  // empty.
  const PictureSourceNamer withPlugin("", MRVBundleClass());
  const PictureSourceNamer withoutPlugin("", nullptr);
  struct Case {
    const char* identifier;
    const char* name;          // as the plug-in names the source
    const char* withoutPlugin;  // the identifier, shortened
  } cases[] = {{"MRVAddressbookCache", "Address Book", "Addressbook"}, {"MRVGravatarCache", "Gravatar", "Gravatar"},
               {"MRVFaviconCache", "Company icon", "Favicon"},       {"MRVGooglePlusCache", "Google+", "GooglePlus"},
               {"MRVDirectoryCache", "Directory", "Directory"},      {"OtherCache", "Other", "Other"},
               {"Cache", "Cache", "Cache"}};
  for (const auto& c : cases) {
    EXPECT_EQ(withPlugin.nameOfCache(c.identifier), c.name) << c.identifier;
    EXPECT_EQ(withoutPlugin.nameOfCache(c.identifier), c.withoutPlugin) << c.identifier;
  }
}

TEST(KnownSettingsTest, SuggestsOnlyNearKeys) {
  // The keys come from the bundle at MRV_BUNDLE_PATH. A close misspelling or a difference in case
  // gets the real key; a distant word like "Colour" gets none.
  KnownSettings known = KnownSettings::load(MRV_BUNDLE_PATH);
  EXPECT_EQ(known.nearestKey("MRVShowBadeg"), "MRVShowBadge");
  EXPECT_EQ(known.nearestKey("mrvshowbadge"), "MRVShowBadge");
  EXPECT_EQ(known.nearestKey("PlatformSystemVersionMinr"), "PlatformSystemVersionMinor");
  EXPECT_EQ(known.nearestKey("Colour"), std::nullopt);
  EXPECT_EQ(known.registeredDefault("MRVUseCompany"), PlistValue(true));
  EXPECT_EQ(known.registeredDefault("MRVDebugLog"), PlistValue(false));
  EXPECT_EQ(known.registeredDefault("PlatformRefuseLocalNetwork"), PlistValue(true));
  // mailhost's own settings are known too; its list of accounts has no single default.
  EXPECT_EQ(known.registeredDefault("MailhostShowContactPhotos"), PlistValue(true));
  // Known, yet it has no registered default, so registeredDefault answers nullopt.
  EXPECT_TRUE(known.isKnown("MailhostAccountAddresses"));
  EXPECT_EQ(known.registeredDefault("MailhostAccountAddresses"), std::nullopt);
  EXPECT_EQ(known.nearestKey("MailhostAccountAdresses"), "MailhostAccountAddresses");
  // Only the dictionary holding a date counts as a cache index; an empty dictionary and one
  // holding a string do not.
  EXPECT_FALSE(KnownSettings::isCacheIndex(PlistValue(PlistDict{})));
  EXPECT_FALSE(KnownSettings::isCacheIndex(PlistValue(PlistDict{{"a", PlistValue(std::string("x"))}})));
  EXPECT_TRUE(KnownSettings::isCacheIndex(PlistValue(PlistDict{{"a", PlistValue(NSDate{1})}})));
}

TEST(TerminalTextTest, ReplacesControlsAndKeepsOtherText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain Zoë 日本", "plain Zoë 日本"},
      {"a\u202Eb\u202Ac\u2066d\u2069e\u200Ef\u200Fg\u061Ch", "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf\uFFFDg\uFFFDh"},
      {"\x1b[1m\x7f\xC2\x85", "\uFFFD[1m\uFFFD\uFFFD"},
      // Separators and invisible characters; the joiners of scripts and emoji stay.
      {"a\u2028b\u2029c\uFEFFd\u200Be\u2060f", "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf"},
      {"\U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u0634", "\U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u0634"},
      // Neighbours of the controls in the same blocks stay.
      {"\u2010\u2065\u206A\u2027\u202A", "\u2010\u2065\u206A\u2027\uFFFD"},
      {"\xE2\x80", "\xE2\x80"},  // a truncated sequence is left to the terminal's own decoding
  };
  // Each bidi override, isolate or mark, escape, DEL and C1 control, line or paragraph separator,
  // BOM, zero-width space and word joiner becomes one U+FFFD. The zero-width joiner and non-joiner
  // in emoji and Persian text stay, as do neighbouring code points.
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
