// Strings tables: the text format, its encodings and escapes, broken pieces, and the bundle
// lookup by preferred language with the English fallback.
#include "foundation/StringsTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "TestEnvironment.h"
#include "foundation/NSBundle.h"

namespace fs = std::filesystem;

namespace {

// Sets the language variables for one test and puts the old values back.
class ScopedLanguage {
 public:
  // For each of the four variables, the constructor saves the current value (nullopt when unset).
  // It then sets the value given in the map, or unsets the variable when the map does not name it,
  // so nothing from the outer environment leaks into the test.
  explicit ScopedLanguage(std::map<std::string, std::optional<std::string>> values) {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(var);
      saved_[var] = old ? std::optional<std::string>(old) : std::nullopt;
      auto it = values.find(var);
      set(var, it == values.end() ? std::nullopt : it->second);
    }
  }
  // Restores every saved variable, unsetting those that were unset before.
  ~ScopedLanguage() {
    for (const auto& [var, value] : saved_) set(var.c_str(), value);
  }

 private:
  static void set(const char* var, const std::optional<std::string>& value) {
    // A present value overwrites the variable, and nullopt removes it.
    if (value) setenv(var, value->c_str(), 1);
    else unsetenv(var);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes the byte order mark, then each 16-bit code unit as two bytes in the chosen order. A
// character beyond 16 bits is already two surrogate units in a u16string, so it comes out as a
// pair.
std::string utf16(const std::u16string& text, bool little) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t c : text) {
    char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    out += little ? lo : hi;
    out += little ? hi : lo;
  }
  return out;
}

// All four encodings must decode to the same two-entry table. The UTF-16 cases also carry a block
// comment that the UTF-8 ones lack, so comments must leave no trace in the table.
TEST(StringsTable, ReadsTheFormatInEveryEncoding) {
  struct Case {
    const char* what;
    std::string bytes;
    NSStringsTable expected;
  };
  const std::u16string text = u"/* c */\n\"Sources\" = \"Quellen\";\n\"Größe\" = \"Size \U0001F600\";\n";
  const NSStringsTable decoded{{"Sources", "Quellen"}, {"Größe", "Size \xF0\x9F\x98\x80"}};
  // A key alone maps to itself. \U takes exactly four hex digits, and two surrogate escapes
  // combine into one character. Octal \101 gives 'A'. When a key is repeated, the later value
  // replaces the earlier one.
  const std::vector<Case> cases = {
      {"UTF-8", "\"Sources\" = \"Quellen\";\n\"Größe\" = \"Size \xF0\x9F\x98\x80\";", decoded},
      {"UTF-8 with BOM", "\xEF\xBB\xBF\"Sources\" = \"Quellen\";\"Größe\"=\"Size \xF0\x9F\x98\x80\";", decoded},
      {"UTF-16LE with BOM", utf16(text, true), decoded},
      {"UTF-16BE with BOM", utf16(text, false), decoded},
      {"comments and unquoted words", "// line\n/* block\n */ key_1 = value.2; \"a\"=b;", {{"key_1", "value.2"}, {"a", "b"}}},
      {"key only", "\"Only\";", {{"Only", "Only"}}},
      {"escapes", R"("e" = "q\" b\\ n\n t\t u\U00e9 pair\UD83D\UDE00 oct\101";)",
       {{"e", "q\" b\\ n\n t\t u\xC3\xA9 pair\xF0\x9F\x98\x80 octA"}}},
      {"last entry wins", "\"k\" = \"1\"; \"k\" = \"2\";", {{"k", "2"}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    auto table = NSParseStringsTable(c.bytes, c.what);
    ASSERT_TRUE(table) << c.what;
    EXPECT_EQ(*table, c.expected) << c.what;
  }
}

// A broken entry is dropped and parsing carries on with later entries, so the table still comes
// back. The first log line names the table and, where given, the line on which the fault was
// found.
TEST(StringsTable, BrokenEntriesAreSkippedWithTheirLine) {
  struct Case {
    const char* what;
    std::string bytes;
    NSStringsTable kept;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"missing semicolon", "\"a\" = \"1\"\n\"b\" = \"2\";\n\"c\" = \"3\";", {{"b", "2"}, {"c", "3"}},
       "line 1: expected \";\""},
      {"bad escape", "\"a\" = \"x\\q\";\n\"b\" = \"2\";", {{"b", "2"}}, "line 1: unknown escape \\q"},
      {"short unicode escape", "\"ok\" = \"1\";\n\"a\" = \"\\U12\";", {{"ok", "1"}}, "line 2: \\U needs four hex digits"},
      {"lone surrogate", "\"a\" = \"\\UD83D\";\"b\"=\"2\";", {{"b", "2"}}, "lone UTF-16 surrogate"},
      {"unterminated", "\"ok\" = \"1\";\n\"a\" = \"never ends", {{"ok", "1"}}, "line 2: unterminated text"},
      {"missing value", "\"a\" = ;\"b\" = \"2\";", {{"b", "2"}}, "unexpected character ';'"},
      {"ends inside an entry", "\"a\" =", {}, "the file ends inside an entry"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The name passed here is the one that must appear in the log prefix checked below.
    auto table = NSParseStringsTable(c.bytes, "T.strings");
    ASSERT_TRUE(table) << c.what;
    EXPECT_EQ(*table, c.kept) << c.what;
    ASSERT_FALSE(log.lines().empty()) << c.what;
    EXPECT_NE(log.lines()[0].find("Strings table T.strings: "), std::string::npos) << c.what;
    EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << c.what << ": " << log.lines()[0];
  }
}

// These faults spoil the whole input, so no table is returned and exactly one log line names the
// file. The explicit lengths keep the embedded zero bytes, which the const char* constructor would
// cut at.
TEST(StringsTable, TextInOtherEncodingsGivesNoTable) {
  for (std::string bytes : {std::string("\"a\" = \"caf\xE9\";"),            // Latin-1
                            std::string("\xFF\xFE\x22"),                      // UTF-16 cut in half
                            std::string("\xFF\xFE\x00\xD8\x41\x00", 6),       // broken surrogate
                            std::string("\"a\" = \"x\0y\";", 12)}) {          // a NUL inside
    LogCapture log;
    EXPECT_FALSE(NSParseStringsTable(bytes, "Odd.strings"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Strings table Odd.strings: "), std::string::npos);
  }
}

// Writes four language folders under Contents/Resources before the bundle is opened. The French
// table is UTF-16LE, so lookup must decode whatever encoding a table uses.
class BundleStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(home_.path()) / "Strings.bundle";
    write("en.lproj/Pane.strings", "\"Hello\" = \"Hello\"; \"Only English\" = \"Only English (en)\";");
    write("de.lproj/Pane.strings", "\"Hello\" = \"Hallo\";");
    write("de_AT.lproj/Pane.strings", "\"Hello\" = \"Servus\";");
    write("fr.lproj/Pane.strings", utf16(u"\"Hello\" = \"Bonjour\";", true));
    bundle_ = NSBundle::bundleWithPath(root_.string());
  }
  // Creates missing parent folders and writes in binary mode, so the UTF-16 bytes reach the file
  // unchanged.
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root_ / "Contents/Resources" / rel).parent_path());
    std::ofstream(root_ / "Contents/Resources" / rel, std::ios::binary) << bytes;
  }
  ScopedTempHome home_;
  fs::path root_;
  std::shared_ptr<NSBundle> bundle_;
};

TEST_F(BundleStrings, LanguageFromTheEnvironmentWithEnglishFallback) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    const char* hello;
  };
  // LANGUAGE is tried first and then LC_ALL, LC_MESSAGES and LANG. An encoding suffix is ignored,
  // and a region folder such as de_AT beats the bare language. fr_CA falls back to fr because
  // there is no fr_CA folder. C, a language with no folder and an empty environment all end at
  // English.
  const std::vector<Case> cases = {
      {{{"LANG", "de_DE.UTF-8"}}, "Hallo"},
      {{{"LANG", "de_AT.UTF-8"}}, "Servus"},
      {{{"LANGUAGE", "fr:de"}, {"LANG", "de_DE.UTF-8"}}, "Bonjour"},
      {{{"LC_ALL", "de_DE"}, {"LANG", "fr_FR"}}, "Hallo"},
      {{{"LC_MESSAGES", "fr_CA.UTF-8"}, {"LANG", "de_DE"}}, "Bonjour"},
      {{{"LANG", "C"}}, "Hello"},
      {{{"LANG", "ja_JP.UTF-8"}}, "Hello"},
      {{}, "Hello"},
  };
  for (const auto& c : cases) {
    // Each iteration's guard is destroyed before the next one starts, so the cases do not see each
    // other's variables.
    ScopedLanguage language(c.env);
    EXPECT_EQ(bundle_->localizedStringForKey("Hello", "", "Pane"), c.hello);
  }
  ScopedLanguage german({{std::string("LANG"), std::optional<std::string>("de_DE.UTF-8")}});
  EXPECT_EQ(bundle_->localizedStringForKey("Only English", "", "Pane"), "Only English");  // the German table wins
  // A missing key returns the given value, or the key itself when that value is empty. A missing
  // table behaves the same way.
  EXPECT_EQ(bundle_->localizedStringForKey("Missing", "fallback", "Pane"), "fallback");
  EXPECT_EQ(bundle_->localizedStringForKey("Missing", "", "Pane"), "Missing");
  EXPECT_EQ(bundle_->localizedStringForKey("Hello", "", "NoSuchTable"), "Hello");
  // For de_DE.UTF-8 the preferred list is the region form and then the bare language, with the
  // encoding dropped and no English entry.
  EXPECT_EQ(NSPreferredLocalizations(), (std::vector<std::string>{"de_DE", "de"}));
}

TEST_F(BundleStrings, AChangedTableIsReadAgain) {
  ScopedLanguage german({{std::string("LANG"), std::optional<std::string>("de_DE.UTF-8")}});
  EXPECT_EQ(bundle_->localizedStringForKey("Hello", "", "Pane"), "Hallo");
  // The file is rewritten after a lookup, and the next lookup must see the new text rather than a
  // table kept from the first read.
  write("de.lproj/Pane.strings", "\"Hello\" = \"Guten Tag, liebe Leute\";");
  EXPECT_EQ(bundle_->localizedStringForKey("Hello", "", "Pane"), "Guten Tag, liebe Leute");
}

}  // namespace
