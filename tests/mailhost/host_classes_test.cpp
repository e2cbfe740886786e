// The host's own classes, used through the runtime as the plug-in uses them.
#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <regex>

#include "HostClasses.h"
#include "HtmlPage.h"
#include "Mailbox.h"
#include "MessageList.h"
#include "TestEnvironment.h"
#include "foundation/NSAppleEventDescriptor.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

using namespace mailhost;

namespace {

// A 100×100 image filled with a single premultiplied colour; red varies so pictures differ in
// content as well as identity.
NSImageRef picture(unsigned red) {
  return imageWithPixels(100, 100, std::vector<std::uint32_t>(100 * 100, NSPremultipliedPixel(red, 10, 10, 255)));
}

// Asks through one of the three lookup selectors. Variant 0 is the full form with a name, size 48
// and fetch state, 1 passes only the fetch state, and anything else passes the address alone.
// msgSend dispatches by the object's class, so a patched class answers.
NSImageRef lookUp(RTObject* manager, int variant, const std::string& address) {
  std::uint64_t fetchState = 0;
  switch (variant) {
    case 0:
      return msgSend<MRVHost::ImageForMailAddressFull>(manager, MRVHost::selImageForMailAddressFull(), address,
                                                       std::string("Name"), std::uint64_t{48}, false, &fetchState);
    case 1:
      return msgSend<MRVHost::ImageForMailAddressFetchState>(manager, MRVHost::selImageForMailAddressFetchState(),
                                                             address, &fetchState);
    default:
      return msgSend<MRVHost::ImageForMailAddress>(manager, MRVHost::selImageForMailAddress(), address);
  }
}

TEST(HostAddressManager, OwnLookupsAnswerWhatTheCacheOperationsStored) {
  AddressManager manager;
  NSImageRef a = picture(200);
  NSImageRef b = picture(100);

  for (int variant = 0; variant < 3; ++variant) EXPECT_EQ(lookUp(&manager, variant, "a@example.com"), nullptr);

  // a is stored through the long cache call and b through the short one; both must be visible to
  // every lookup variant.
  msgSend<MRVHost::SetCachedImage>(&manager, MRVHost::selSetCachedImage(), a, std::string("a@example.com"),
                                   std::string("A"), std::uint64_t{48}, false);
  msgSend<MRVHost::CacheImage>(&manager, MRVHost::selCacheImage(), b, std::string("b@example.com"));
  for (int variant = 0; variant < 3; ++variant) {
    // The very object handed over, not a copy.
    EXPECT_EQ(lookUp(&manager, variant, "a@example.com"), a) << variant;
    EXPECT_EQ(lookUp(&manager, variant, "b@example.com"), b) << variant;
    // Matching is on the exact address string, so a differently cased address misses.
    EXPECT_EQ(lookUp(&manager, variant, "A@example.com"), nullptr) << "addresses are kept as given";
  }

  // A later picture replaces the earlier one.
  msgSend<MRVHost::CacheImage>(&manager, MRVHost::selCacheImage(), b, std::string("a@example.com"));
  // Caching b under a's address replaces a for that address.
  EXPECT_EQ(lookUp(&manager, 2, "a@example.com"), b);
}

// One message per address, each with an empty name and the same subject.
std::vector<MailMessage> messages(std::initializer_list<const char*> addresses) {
  std::vector<MailMessage> out;
  for (const char* a : addresses) out.push_back(MailMessage{a, "", "Subject"});
  return out;
}

// Pumps the main run loop until the list has no drawing in progress; false means pumpMainUntil
// gave up first.
bool drawn(MessageList& list) {
  return pumpMainUntil([&] { return !list.isDrawing(); }, 10);
}

TEST(HostMessageList, PhotoNotificationRedrawsOnlyThatAddressAndReloadRedrawsAll) {
  // Makes this thread the main one, so the run loop that drawn pumps serves the list's main-thread
  // work.
  NSRunLoop::setMainThreadToCurrent();
  AddressManager manager;
  MessageViewer viewer(messages({"a@example.com", "b@example.com", "a@example.com", "c@example.com"}), &manager);
  MessageList& list = viewer.list();

  // The first drawing goes through the table view like every redraw.
  RTObject* tableView = msgSend<MRVHost::TableView>(
      msgSend<MRVHost::TableManager>(&viewer, MRVHost::selTableManager()), MRVHost::selTableView());
  msgSend<MRVHost::ReloadData>(tableView, MRVHost::selReloadData());
  ASSERT_TRUE(drawn(list));
  // Nothing is cached yet, so every row draws exactly once and shows no picture.
  for (const auto& row : list.rows()) {
    EXPECT_EQ(row.draws, 1);
    EXPECT_EQ(row.picture, nullptr);
  }

  NSImageRef a = picture(220);
  // Both a and c get a picture, but only a is announced. The posted object is the picture, and the
  // Email entry names the address.
  manager.setCachedImage(a, "a@example.com");
  manager.setCachedImage(picture(20), "c@example.com");
  NSNotificationCenter::defaultCenter().postNotificationName("PhotoAvailableNotification", a,
                                                             {{"Email", "a@example.com"}});
  ASSERT_TRUE(drawn(list));
  auto rows = list.rows();
  // Rows 0 and 2 both belong to a, so both are redrawn with the stored object. Rows 1 and 3 are
  // not redrawn, which leaves only two rows with a picture.
  EXPECT_EQ(rows[0].draws, 2);
  EXPECT_EQ(rows[0].picture, a);
  EXPECT_EQ(rows[2].draws, 2);
  EXPECT_EQ(rows[2].picture, a);
  EXPECT_EQ(rows[1].draws, 1);
  EXPECT_EQ(rows[3].draws, 1);
  EXPECT_EQ(rows[3].picture, nullptr) << "c's row was not redrawn, so it still shows the placeholder";
  EXPECT_EQ(list.rowsWithPicture(), 2u);

  // Other notifications and ones without an address redraw nothing.
  NSNotificationCenter::defaultCenter().postNotificationName("PhotoAvailableNotification", a, {});
  NSNotificationCenter::defaultCenter().postNotificationName("SomethingElse", a, {{"Email", "b@example.com"}});
  ASSERT_TRUE(drawn(list));
  EXPECT_EQ(list.rows()[1].draws, 1);

  msgSend<MRVHost::ReloadData>(tableView, MRVHost::selReloadData());
  ASSERT_TRUE(drawn(list));
  rows = list.rows();
  // Rows 0 and 2 already stood at two draws, so "at least two" covers every row after the reload.
  // The reload also picks up c's cached picture, which makes three rows with a picture, since b
  // has none.
  for (const auto& row : rows) EXPECT_GE(row.draws, 2);
  EXPECT_NE(rows[3].picture, nullptr);
  EXPECT_EQ(list.rowsWithPicture(), 3u);
}

TEST(HostMessageList, DrawingAsksThroughTheRuntimeSoAnExchangedLookupAnswers) {
  NSRunLoop::setMainThreadToCurrent();
  // A class of its own, so the patch touches no other test's address manager.
  RTClass* patched = objc_createClass(objc_getClass(MRVHost::kAddressManagerClass), "PatchedAddressManagerForTest");
  ASSERT_NE(patched, nullptr);
  // Static, so the captureless lambdas below, which convert to plain function pointers, can reach
  // them.
  static NSImageRef replacement = picture(90);
  static std::vector<std::uint64_t> sizes;
  MRVHost::ImpOf<MRVHost::ImageForMailAddressFull> imp =
      [](RTObject*, SEL, const std::string&, const std::string&, std::uint64_t size, bool, std::uint64_t*) {
        sizes.push_back(size);
        return replacement;
      };
  class_addMethod(patched, MRVHost::selImageForMailAddressFull(), imp);
  AddressManager manager;
  object_setClass(&manager, patched);

  MessageList list(messages({"x@example.com"}), &manager, 2);
  list.redrawAll();
  // The row shows what the added method returned, so drawing dispatched through the runtime. That
  // method was asked for size 48 exactly once, and no errors were recorded.
  ASSERT_TRUE(drawn(list));
  EXPECT_EQ(list.rows()[0].picture, replacement);
  EXPECT_EQ(sizes, std::vector<std::uint64_t>{48});
  EXPECT_TRUE(list.errors().empty());
}

// The selected message's header and From field ask with the two other lookups, as the host's
// message view does, and ask again when a picture for the sender is announced.
TEST(HostMessageList, MessageViewAsksTheHeaderAndFieldLookupsAndAgainOnAnnouncement) {
  NSRunLoop::setMainThreadToCurrent();
  RTClass* patched = objc_createClass(objc_getClass(MRVHost::kAddressManagerClass), "ViewAddressManagerForTest");
  ASSERT_NE(patched, nullptr);
  // The record is shared between the lookups and the final comparison, so every access takes this
  // lock.
  static std::mutex callsLock;
  static std::vector<std::string> calls;
  static NSImageRef headerPicture = picture(40), fieldPicture = picture(80);
  MRVHost::ImpOf<MRVHost::ImageForMailAddressFetchState> header = [](RTObject*, SEL, const std::string& a,
                                                                      std::uint64_t*) {
    std::lock_guard<std::mutex> g(callsLock);
    calls.push_back("header " + a);
    return headerPicture;
  };
  MRVHost::ImpOf<MRVHost::ImageForMailAddress> field = [](RTObject*, SEL, const std::string& a) {
    std::lock_guard<std::mutex> g(callsLock);
    calls.push_back("field " + a);
    return fieldPicture;
  };
  class_addMethod(patched, MRVHost::selImageForMailAddressFetchState(), header);
  class_addMethod(patched, MRVHost::selImageForMailAddress(), field);
  AddressManager manager;
  object_setClass(&manager, patched);

  MessageViewer viewer(messages({"first@example.com", "second@example.com"}), &manager);
  // Opening the viewer selects the first message, which asks the header lookup and then the field
  // lookup once each for its sender.
  ASSERT_TRUE(drawn(viewer.list()));
  MessageList::MessageView view = viewer.list().messageView();
  EXPECT_EQ(view.selected, 0u);
  EXPECT_EQ(view.headerPicture, headerPicture);
  EXPECT_EQ(view.fieldPicture, fieldPicture);

  // An announcement for another address leaves the message view alone; one for the sender
  // asks both again.
  for (const char* address : {"second@example.com", "first@example.com"})
    NSNotificationCenter::defaultCenter().postNotificationName("PhotoAvailableNotification", headerPicture,
                                                               {{"Email", address}});
  ASSERT_TRUE(drawn(viewer.list()));
  // Held through the comparison, so a late lookup cannot change the record while it is being
  // checked.
  std::lock_guard<std::mutex> g(callsLock);
  EXPECT_EQ(calls, (std::vector<std::string>{"header first@example.com", "field first@example.com",
                                             "header first@example.com", "field first@example.com"}));
}

TEST(HostApplication, AnswersViewersAccountsAndRecordsURLs) {
  ScopedTempHome home;
  MailApplication app;
  MessageViewer& viewer = app.addViewer(messages({"a@example.com"}));

  auto viewers = msgSend<MRVHost::MessageViewers>(&app, MRVHost::selMessageViewers());
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(viewers[0], &viewer);

  // Nothing set: no account, and no address made up.
  auto accounts = msgSend<MRVHost::Accounts>(&app, MRVHost::selAccounts());
  EXPECT_TRUE(accounts.empty());
  NSUserDefaults::standardUserDefaults().setObject(PlistValue("owner@example.net"), "MailhostAccountAddress");
  // The single-address key yields one account whose first address is that value.
  accounts = msgSend<MRVHost::Accounts>(&app, MRVHost::selAccounts());
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(msgSend<MRVHost::FirstEmailAddress>(accounts[0], MRVHost::selFirstEmailAddress()),
            std::optional<std::string>("owner@example.net"));

  // Several addresses named: one account each, in order; an empty one has no address.
  NSUserDefaults::standardUserDefaults().setObject(
      PlistValue(PlistArray{PlistValue("a@example.net"), PlistValue(""), PlistValue("c@example.net")}),
      "MailhostAccountAddresses");
  // Once MailhostAccountAddresses is set it decides the accounts, even though the single key is
  // still set. An array gives one account per entry, in order, and an empty entry gives an account
  // without an address.
  accounts = msgSend<MRVHost::Accounts>(&app, MRVHost::selAccounts());
  ASSERT_EQ(accounts.size(), 3u);
  std::vector<std::optional<std::string>> addresses;
  for (RTObject* a : accounts) addresses.push_back(msgSend<MRVHost::FirstEmailAddress>(a, MRVHost::selFirstEmailAddress()));
  EXPECT_EQ(addresses, (std::vector<std::optional<std::string>>{"a@example.net", std::nullopt, "c@example.net"}));
  NSUserDefaults::standardUserDefaults().setObject(PlistValue("x@example.net, y@example.net"), "MailhostAccountAddresses");
  accounts = msgSend<MRVHost::Accounts>(&app, MRVHost::selAccounts());
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(msgSend<MRVHost::FirstEmailAddress>(accounts[1], MRVHost::selFirstEmailAddress()),
            std::optional<std::string>("y@example.net"));

  // The place it names for adding addresses is the preferences pane with the Add button.
  const std::string place = msgSend<MRVHost::AccountsPreferencesName>(&app, MRVHost::selAccountsPreferencesName());
  PreferencesWindow& window = *PreferencesController::shared().window;
  // The pane name the application returns must open a preferences pane that holds a button titled
  // "Add".
  ASSERT_TRUE(window.showPane(place)) << place;
  const auto& controls = window.contentView()->subviews();
  EXPECT_TRUE(std::any_of(controls.begin(), controls.end(), [](const NSViewRef& v) {
    auto* button = dynamic_cast<NSButton*>(v.get());
    return button && button->title() == "Add";
  })) << place;

  NSAppleEventDescriptor event = NSAppleEventDescriptor::getURLEvent("mailto:x@example.org");
  NSAppleEventDescriptor reply;
  // A URL event is recorded by its direct-object string, in arrival order.
  msgSend<MRVHost::HandleGURLAppleEvent>(&app, MRVHost::selHandleGURLAppleEvent(), &event, &reply);
  EXPECT_EQ(app.receivedURLs(), std::vector<std::string>{"mailto:x@example.org"});
  EXPECT_EQ(reply.paramDescriptorForKeyword(keyDirectObject), nullptr) << "the reply is left alone";
}

TEST(HostMailBundle, RegisterBundleRemembersTheBundlesAnswers) {
  // Registration must come first so that the host's bundle class exists to be subclassed.
  registerHostClasses();
  RTClass* cls = objc_createClass(objc_getClass(MRVHost::kMailBundleClass), "TestBundleForRegistration");
  ASSERT_NE(cls, nullptr);
  MRVHost::ImpOf<MRVHost::HasPreferencesPanel> has = [](RTObject*, SEL) { return true; };
  MRVHost::ImpOf<MRVHost::PreferencesPanelName> panel = [](RTObject*, SEL) { return std::string("TestPane"); };
  // Added on the metaclass, because registration asks these questions of the class itself.
  class_addMethod(object_getClass(cls), MRVHost::selHasPreferencesPanel(), has);
  class_addMethod(object_getClass(cls), MRVHost::selPreferencesPanelName(), panel);

  // Registration asks the class its answers and keeps them, with the newest entry at the back.
  msgSendClass<MRVHost::RegisterBundle>(cls, MRVHost::selRegisterBundle());
  auto bundles = registeredBundles();
  ASSERT_FALSE(bundles.empty());
  const RegisteredBundle& b = bundles.back();
  EXPECT_EQ(b.bundleClass, cls);
  EXPECT_TRUE(b.hasPreferencesPanel);
  EXPECT_EQ(b.preferencesPanelName, "TestPane");
  EXPECT_EQ(b.preferencesOwnerClassName, "") << "a question the bundle does not answer is not asked";
}

TEST(HostPreferences, SharedControllerOffersModulesAndToolbarThroughTheRuntime) {
  RTClass* cls = objc_getClass(MRVHost::kPreferencesClass);
  registerHostClasses();
  // Looked up again after registration, since the class may not have existed before it.
  cls = objc_getClass(MRVHost::kPreferencesClass);
  RTObject* controller = msgSendClass<MRVHost::SharedPreferences>(cls, MRVHost::selSharedPreferences());
  ASSERT_NE(controller, nullptr);
  // A second call returns the same controller, so the controller is shared.
  EXPECT_EQ(msgSendClass<MRVHost::SharedPreferences>(cls, MRVHost::selSharedPreferences()), controller);

  // Found by name, as the plug-in reads them. The "@" type encoding marks the panel as an object
  // reference.
  RTIvar* modulesIvar = class_getInstanceVariable(controller->isa, "_preferenceModules");
  RTIvar* panelIvar = class_getInstanceVariable(controller->isa, "_preferencesPanel");
  ASSERT_NE(modulesIvar, nullptr);
  ASSERT_NE(panelIvar, nullptr);
  EXPECT_STREQ(ivar_getTypeEncoding(panelIvar), "@");

  RTObject pane(RTRootClass());
  // A pointer straight into the controller's vector, so an addition shows up without another
  // lookup.
  auto* modules = object_ivarPointer<std::vector<RTObject*>>(controller, modulesIvar);
  const std::size_t before = modules->size();
  // addPreferenceNamed:owner: appends the owner object itself, not a copy.
  msgSend<prefs::AddPreferenceNamed>(controller, RT_SEL("addPreferenceNamed:owner:"), std::string("Pane"), &pane);
  ASSERT_EQ(modules->size(), before + 1);
  EXPECT_EQ(modules->back(), &pane);

  RTObject* window = object_getIvar<RTObject*>(controller, panelIvar);
  RTObject* toolbar = msgSend<prefs::Toolbar>(window, RT_SEL("toolbar"));
  auto items = msgSend<prefs::Items>(toolbar, RT_SEL("items"));
  // Inserting at an index equal to the item count appends, so the new item ends up last.
  msgSend<prefs::InsertItem>(toolbar, RT_SEL("insertItemWithItemIdentifier:atIndex:"), std::string("Pane"),
                             static_cast<std::int64_t>(items.size()));
  auto after = msgSend<prefs::Items>(toolbar, RT_SEL("items"));
  ASSERT_EQ(after.size(), items.size() + 1);
  EXPECT_EQ(msgSend<prefs::ItemIdentifier>(after.back(), RT_SEL("itemIdentifier")), "Pane");

  // Showing the panel for the owner makes the shared window visible, and closing it through the
  // runtime hides it again.
  msgSend<prefs::ShowPreferencesPanelForOwner>(controller, RT_SEL("showPreferencesPanelForOwner:"), &pane);
  EXPECT_TRUE(PreferencesController::shared().window->isVisible());
  msgSend<prefs::Close>(window, RT_SEL("close"));
  EXPECT_FALSE(PreferencesController::shared().window->isVisible());
}

TEST(HostPage, ShowsPicturesAtListSizeAndEscapesMailText) {
  std::vector<RowSnapshot> rows = {
      {MailMessage{"a@example.com", "<script>alert(1)</script>", "Tom & Jerry"}, picture(200), 2},
      {MailMessage{"b@example.com", "", ""}, nullptr, 1},
  };
  // The first row's picture is embedded as a base64 PNG data URL in CSS class p0 and drawn at the
  // 48-pixel list size. Its label names the source. The title, sender and subject are
  // HTML-escaped, so markup from a mail appears as text.
  std::string page = renderHtmlPage("Inbox <mine>", rows, {"Gravatar", ""});
  EXPECT_NE(page.find(".photo{display:block;width:48px;height:48px;background-size:48px 48px}"), std::string::npos);
  EXPECT_NE(page.find(".p0{background-image:url(data:image/png;base64,iVBOR"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"photo p0\" role=\"img\" aria-label=\"picture from Gravatar\">"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("Tom &amp; Jerry"), std::string::npos);
  EXPECT_NE(page.find("Inbox &lt;mine&gt;"), std::string::npos);
  // The row without a picture shows the placeholder and falls back to the address as its name.
  EXPECT_NE(page.find("<svg class=\"photo placeholder\""), std::string::npos);
  EXPECT_NE(page.find("<bdi class=\"sender\">b@example.com</bdi>"), std::string::npos);
}

}  // namespace
