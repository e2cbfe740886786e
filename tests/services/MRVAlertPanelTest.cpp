// The plug-in's alert panels: what the alert holds, which result each button gives, and the
// "do not show again" box kept per title. Dialogs are answered by title in advance, so no
// person (and no display) is needed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSUserDefaults.h"
#include "services/MRVAlertPanel.h"

namespace {

class MRVAlertPanelTest : public ::testing::Test {
 protected:
  // Counts every showing of `title` in the process-wide record, so earlier tests in the same
  // process are counted too.
  static std::size_t shownCount(const std::string& title) {
    std::size_t n = 0;
    for (const std::string& t : dialogs::shownDialogTitles()) n += t == title;
    return n;
  }
  static void answer(const std::string& title, const std::string& button, bool suppress = false) {
    // The answer is registered before the panel runs, so the panel returns at once with this
    // button. `suppress` says whether the "do not show again" box counts as ticked.
    dialogs::answerDialog(title, dialogs::DialogAnswer{button, suppress, ""});
  }

  ScopedTempHome home_;
};

TEST_F(MRVAlertPanelTest, TheMessageIsFilledOnceSoPercentSignsInArgumentsStayLiteral) {
  // The format "%@" is filled once with the argument. Percent sequences inside the argument are
  // copied as they are and never read as a format.
  auto alert = MRVMakeAlertPanel("Title", "%@", "OK", std::nullopt, std::nullopt, {"Only 5%d left, 100%% sure %@"});
  EXPECT_EQ(alert->informativeText(), "Only 5%d left, 100%% sure %@");
  auto filled = MRVMakeAlertPanel("Title", "%@ of %@: 100%%", "OK", std::nullopt, std::nullopt, {"3", "4"});
  // In the format itself, "%%" becomes a single '%'.
  EXPECT_EQ(filled->informativeText(), "3 of 4: 100%");
}

TEST_F(MRVAlertPanelTest, TheAlertCarriesTheTitleTheButtonsThePluginIconAndThePopUpMenuLevel) {
  auto alert = MRVMakeAlertPanel("Welcome", "%@", "Yes", "Not now", "Other", {"Text"});
  EXPECT_EQ(alert->messageText(), "Welcome");
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Yes", "Not now", "Other"}));
  ASSERT_NE(alert->icon(), nullptr);
  EXPECT_GT(alert->icon()->size().width, 0);
  EXPECT_EQ(alert->level(), CGWindowLevelForKey(11));
  EXPECT_GT(alert->level(), CGWindowLevelForKey(10));  // above modal panels
  // A plain panel has no suppression box.
  EXPECT_FALSE(alert->showsSuppressionButton());

  // Buttons given as nullopt are left out, so only "OK" remains.
  auto single = MRVMakeAlertPanel("Note", "%@", "OK", std::nullopt, std::nullopt, {"Text"});
  EXPECT_EQ(single->buttonTitles(), (std::vector<std::string>{"OK"}));
}

TEST_F(MRVAlertPanelTest, EachButtonAnswersItsRole) {
  struct Case {
    MRVAlertButton alternate, other;
    std::string pressed;
    long result;
  };
  // The default button gives 1, the alternate gives 0 and the other gives -1, also when the
  // alternate is missing. Both variants must give the same result.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "OK", 1},
      {"Later", "Use my Contact Image", "OK", 1},
      {"Later", "Use my Contact Image", "Later", 0},
      {"Later", "Use my Contact Image", "Use my Contact Image", -1},
      {std::nullopt, "Other", "Other", -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own title, so answers and show counts of different cases do not mix.
    const std::string title = "Roles " + std::to_string(n++);
    answer(title, c.pressed);
    EXPECT_EQ(MRVRunAlertPanel(title, "%@", "OK", c.alternate, c.other, {"Text"}), c.result) << title;
    answer(title + " boxed", c.pressed);
    EXPECT_EQ(MRVRunAlertPanelWithCheckbox(title + " boxed", "%@", "OK", c.alternate, c.other, {"Text"}), c.result)
        << title;
    // The boxed run uses the " boxed" title, so this title was shown only once.
    EXPECT_EQ(shownCount(title), 1u);
  }
}

TEST_F(MRVAlertPanelTest, ATickedBoxSkipsEveryLaterAlertOfThatTitleOnly) {
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  const std::string title = "Reminder (English)";
  answer(title, "Later", /*suppress=*/true);
  // A ticked box stores true under the alert's title, used directly as the key in the defaults.
  EXPECT_EQ(MRVRunAlertPanelWithCheckbox(title, "%@", "Yes", "Later", std::nullopt, {"Text"}), 0);
  EXPECT_TRUE(defaults.boolForKey(title));
  EXPECT_EQ(shownCount(title), 1u);

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(MRVRunAlertPanelWithCheckbox(title, "%@", "Yes", "Later", std::nullopt, {"Text"}), -2);
  EXPECT_EQ(shownCount(title), 1u);

  // The same alert under another title (another language) is its own key and shows again.
  const std::string translated = "Erinnerung (Deutsch)";
  answer(translated, "Ja");
  // The German title is a different key, so the stored English choice does not hide it.
  EXPECT_EQ(MRVRunAlertPanelWithCheckbox(translated, "%@", "Ja", "Später", std::nullopt, {"Text"}), 1);
  EXPECT_EQ(shownCount(translated), 1u);
  // The plain variant never consults the box.
  answer(title, "Yes");
  // The plain variant ignores the stored key and shows the panel.
  EXPECT_EQ(MRVRunAlertPanel(title, "%@", "Yes", "Later", std::nullopt, {"Text"}), 1);
}

TEST_F(MRVAlertPanelTest, AnUntickedBoxWritesNoWhicheverButtonWasPressed) {
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  // For either button, an unticked box stores a bool false under the title, not a missing value.
  for (const std::string button : {"Yes", "Later"}) {
    const std::string title = "Unticked " + button;
    ASSERT_FALSE(defaults.objectForKey(title).has_value());
    answer(title, button);
    MRVRunAlertPanelWithCheckbox(title, "%@", "Yes", "Later", std::nullopt, {"Text"});
    std::optional<PlistValue> stored = defaults.objectForKey(title);
    ASSERT_TRUE(stored.has_value()) << title;
    ASSERT_NE(stored->get<bool>(), nullptr) << title;
    EXPECT_FALSE(*stored->get<bool>()) << title;
  }
}

}  // namespace
