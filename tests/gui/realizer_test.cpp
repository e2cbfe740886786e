// The model's windows realised with GTK: bound controls in step with the settings both ways,
// cells drawing where their rectangles say, sheets attached to their window, the title bar's
// close going through the model, toolbar items sending their actions, and only windows on the
// screen kept as GTK windows.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "TestEnvironment.h"
#include "appkit/NSControl.h"
#include "appkit/NSController.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"
#include "foundation/RunLoop.h"
#include "gtkui/GtkRealizer.h"
#include "gtkui/GtkUI.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a running GTK, checked in SetUp, and its own ScopedTempHome for the fixture's
// lifetime; the cell test writes its picture there.
class Realized : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtkui::start()) << "no display; run through tests/support/with-display"; }

  // Builds a window that is not yet on the screen, with a content view covering the whole frame
  // from the origin, e.g. (0, 0, 320, 160) by default; tests add views, call makeKeyAndOrderFront,
  // and only then look up GTK widgets.
  NSWindowRef window(const std::string& title, NSRect frame = NSMakeRect(0, 0, 320, 160)) {
    auto w = std::make_shared<NSWindow>();
    w->setTitle(title);
    w->setFrame(frame);
    auto content = std::make_shared<NSView>(NSMakeRect(0, 0, frame.size.width, frame.size.height));
    w->setContentView(content);
    return w;
  }
  ScopedTempHome home_;
};

// Both directions of a value binding: the registered false shows as an unchecked box, a GTK click
// writes true and turns the model button on at once, and a change made in the defaults reaches GTK
// only after the run loop turns.
TEST_F(Realized, CheckBoxAndSettingFollowEachOther) {
  auto& defaults = NSUserDefaults::standardUserDefaults();
  defaults.registerDefaults({{"MRVShowBadge", PlistValue(false)}});
  NSUserDefaultsController controller(defaults);
  NSWindowRef w = window("Badges");
  auto box = std::make_shared<NSButton>();
  box->setButtonType(NSSwitchButton);
  box->setTitle("Show badges");
  box->setFrame(NSMakeRect(20, 20, 200, 24));
  w->contentView()->addSubview(box);
  ASSERT_TRUE(box->bind(NSValueBinding, &controller, "values.MRVShowBadge"));
  w->makeKeyAndOrderFront(nullptr);

  GtkWidget* check = gtkui::widgetForView(*box);
  ASSERT_TRUE(check && GTK_IS_CHECK_BUTTON(check));
  EXPECT_STREQ(gtk_check_button_get_label(GTK_CHECK_BUTTON(check)), "Show badges");
  EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check)));

  gtk_widget_activate(check);  // a click on the GTK check box
  // Read straight after the activation, with no run-loop turn: the write from GTK to the defaults
  // happens within the click.
  EXPECT_TRUE(defaults.boolForKey("MRVShowBadge"));
  EXPECT_EQ(box->state(), NSOnState);

  defaults.setBool(false, "MRVShowBadge");  // changed elsewhere
  // This direction needs the run loop, run up to the limit of 5, before the GTK box clears.
  EXPECT_TRUE(NSRunLoop::runUntil([&] { return !gtk_check_button_get_active(GTK_CHECK_BUTTON(check)); }, 5));
  w->close();
  EXPECT_EQ(gtkui::gtkWindowFor(*w), nullptr);
}

// A cell that puts its text in the lower right quarter of the field.
class QuarterCell : public NSTextFieldCell {
 public:
  // Bounds of 400×200 give (200, 100, 200, 100), which the test expects as the lower right quarter
  // of the saved picture.
  NSRect drawingRectForBounds(NSRect b) override {
    return NSMakeRect(b.size.width / 2, b.size.height / 2, b.size.width / 2, b.size.height / 2);
  }
};

// The field fills the window; once GTK has given it its full width and drawn it, the saved
// picture's inked pixels must all start inside the cell's rectangle.
TEST_F(Realized, TextCellDrawsInsideTheRectangleItComputes) {
  NSWindowRef w = window("Cells", NSMakeRect(0, 0, 400, 200));
  auto field = std::make_shared<NSTextField>();
  field->setCell(std::make_shared<QuarterCell>());
  field->setEditable(false);
  field->setStringValue("MMMM");
  field->setFrame(NSMakeRect(0, 0, 400, 200));
  w->contentView()->addSubview(field);
  w->makeKeyAndOrderFront(nullptr);
  GtkWidget* widget = gtkui::widgetForView(*field);
  ASSERT_NE(widget, nullptr);
  ASSERT_TRUE(NSRunLoop::runUntil([&] { return gtk_widget_get_width(widget) == 400; }, 5));
  gtkui::runUntilIdle(5);

  fs::path png = fs::path(home_.path()) / "cell.png";
  ASSERT_TRUE(gtkui::savePNG(widget, png.string()));
  NSImageRef image = NSImage::imageWithContentsOfFile(png.string());
  ASSERT_NE(image, nullptr);
  const auto& rep = *image->representations().front();
  // The box starts inside out, minima at the far edges and maxima at -1, so the first inked pixel
  // sets all four, and a maxX still at -1 means nothing was drawn.
  int minX = rep.pixelsWide;
  int minY = rep.pixelsHigh;
  int maxX = -1;
  int maxY = -1;
  for (int y = 0; y < rep.pixelsHigh; ++y)
    for (int x = 0; x < rep.pixelsWide; ++x)
      if ((rep.pixelAt(x, y) >> 24) > 128) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
  ASSERT_GE(maxX, 0) << "the text was drawn";
  // Whatever the font, every inked pixel lies in the cell's rectangle (scale: widget pixels).
  double scale = rep.pixelsWide / 400.0;
  EXPECT_GE(minX, static_cast<int>(200 * scale) - 1);
  EXPECT_GE(minY, static_cast<int>(100 * scale) - 1);
  w->close();
}

// A sheet becomes a modal GTK window transient for its parent's; ending it calls the handler with
// the code at once and drops its GTK window. The title bar's close asks the model each time.
TEST_F(Realized, SheetAttachesToItsWindowAndTitleBarCloseGoesThroughTheModel) {
  NSWindowRef parent = window("Parent");
  parent->makeKeyAndOrderFront(nullptr);
  NSWindowRef sheet = window("Sheet", NSMakeRect(0, 0, 200, 100));
  std::optional<std::int64_t> ended;
  parent->beginSheet(sheet, [&](std::int64_t code) { ended = code; });
  GtkWindow* g = gtkui::gtkWindowFor(*sheet);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(g), gtkui::gtkWindowFor(*parent));
  EXPECT_TRUE(gtk_window_get_modal(g));
  parent->endSheet(sheet.get(), NSModalResponseOK);
  EXPECT_EQ(ended, std::optional<std::int64_t>(NSModalResponseOK));
  EXPECT_EQ(gtkui::gtkWindowFor(*sheet), nullptr);

  int asked = 0;
  // ++asked > 1 refuses the first ask (asked 1) and allows the second (asked 2), so asked ending
  // at 2 shows each GTK close asked the model once.
  parent->shouldClose = [&](NSWindow&) { return ++asked > 1; };
  gtk_window_close(gtkui::gtkWindowFor(*parent));  // refused by the model the first time
  EXPECT_FALSE(parent->isClosed());
  gtk_window_close(gtkui::gtkWindowFor(*parent));
  EXPECT_TRUE(parent->isClosed());
  EXPECT_EQ(asked, 2);
}

// The action is a plain function of the runtime's method shape with nowhere else to keep state, so
// it counts into this global, zeroed just before the click.
int gToolbarActions = 0;
void toolbarAction(RTObject*, SEL, RTObject*) { ++gToolbarActions; }

TEST_F(Realized, ToolbarItemsAreButtonsThatSendTheirAction) {
  // The class lives in the process-wide runtime, so a second run of this test in the same process
  // finds it instead of creating it again.
  RTClass* cls = objc_getClass("ToolbarTarget");
  if (!cls) {
    cls = objc_createClass(RTRootClass(), "ToolbarTarget");
    class_addMethod(cls, RT_SEL("choosePane:"), &toolbarAction);
  }
  RTObject target(cls);
  NSWindowRef w = window("Preferences");
  auto toolbar = std::make_shared<NSToolbar>("prefs");
  toolbar->insertItemWithItemIdentifier("General", 0);
  toolbar->insertItemWithItemIdentifier("Mirovia", 1);
  toolbar->items()[1]->setTarget(&target);
  toolbar->items()[1]->setAction(RT_SEL("choosePane:"));
  w->setToolbar(toolbar);
  w->makeKeyAndOrderFront(nullptr);
  GtkWidget* button = gtkui::findButton(GTK_WIDGET(gtkui::gtkWindowFor(*w)), "Mirovia");
  ASSERT_NE(button, nullptr);
  gToolbarActions = 0;
  g_signal_emit_by_name(button, "clicked");
  EXPECT_EQ(gToolbarActions, 1);
  w->close();
}

// GTK's toplevels as a screen reader's view of the application is built from them: which of
// them are visible, in GTK's order.
std::vector<bool> toplevelsVisible() {
  // g_list_model_get_item returns a new reference, so each window is released once its visibility
  // is read.
  std::vector<bool> out;
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n; ++i) {
    auto* w = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    out.push_back(gtk_widget_get_visible(w));
    g_object_unref(w);
  }
  return out;
}

// Of three shown windows, one ordered out and one let go must leave no GTK toplevel, and the
// ordered-out one, shown again, must get a check box that reads and writes the current setting.
TEST_F(Realized, OnlyWindowsOnTheScreenAreGtkWindowsAndOneComesBackWorking) {
  auto& defaults = NSUserDefaults::standardUserDefaults();
  NSUserDefaultsController controller(defaults);
  NSWindowRef kept = window("Kept");
  NSWindowRef hidden = window("Hidden");
  auto box = std::make_shared<NSButton>();
  box->setButtonType(NSSwitchButton);
  box->setTitle("Show badges");
  box->setFrame(NSMakeRect(20, 20, 200, 24));
  hidden->contentView()->addSubview(box);
  ASSERT_TRUE(box->bind(NSValueBinding, &controller, "values.MRVShowBadge"));
  auto dropped = std::make_shared<NSWindow>();
  dropped->setTitle("Dropped");
  for (const auto& w : {kept, hidden, dropped}) w->makeKeyAndOrderFront(nullptr);
  const std::size_t before = toplevelsVisible().size();

  // Ordered out, and let go without being closed: neither stays behind as a hidden window.
  hidden->orderOut(nullptr);
  GtkWindow* droppedWindow = gtkui::gtkWindowFor(*dropped);
  ASSERT_NE(droppedWindow, nullptr);
  // GTK sets droppedWindow to null when that window object is finalised, so the check below tells
  // a destroyed window from a hidden one.
  g_object_add_weak_pointer(G_OBJECT(droppedWindow), reinterpret_cast<gpointer*>(&droppedWindow));
  dropped.reset();
  EXPECT_EQ(droppedWindow, nullptr) << "the GTK window of a window that is gone was kept";
  EXPECT_EQ(gtkui::gtkWindowFor(*hidden), nullptr);
  const std::vector<bool> visible = toplevelsVisible();
  EXPECT_EQ(visible.size(), before - 2);
  EXPECT_TRUE(std::all_of(visible.begin(), visible.end(), [](bool v) { return v; }));

  // Back on the screen, its controls are in step with the model again.
  defaults.setBool(true, "MRVShowBadge");
  hidden->makeKeyAndOrderFront(nullptr);
  GtkWidget* check = gtkui::widgetForView(*box);
  ASSERT_TRUE(check && GTK_IS_CHECK_BUTTON(check));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(gtkui::gtkWindowFor(*hidden))));
  EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check)));
  gtk_widget_activate(check);
  EXPECT_FALSE(defaults.boolForKey("MRVShowBadge"));
  kept->close();
  hidden->close();
}

}  // namespace
