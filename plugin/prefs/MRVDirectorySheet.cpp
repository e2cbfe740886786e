/*
 * Runs the directory settings sheet. create loads the interface with the sheet as owner, and fill
 * then copies the stored configuration into controls found by identifier. shown reads the controls
 * back. test queries on a detached thread and posts the described result to the main queue. save
 * stores a typed password, then writes the settings, forgets the directory source and ends the
 * sheet. testing_ is shared by test and its completion.
 */
#include "prefs/MRVDirectorySheet.h"

#include <thread>

#include "appkit/NSControl.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVSourceTable.h"
#include "sources/MRVDirectorySource.h"
#include "util/MRVPluginBundle.h"
#include "util/MRVSecretStore.h"

namespace {

// Field identifiers in the interface file.
constexpr const char* kServerField = "server";
constexpr const char* kBaseField = "base";
constexpr const char* kBindNameField = "bindName";
constexpr const char* kPasswordField = "password";
constexpr const char* kStartTLSBox = "startTLS";
constexpr const char* kAllowPlainBox = "allowPlainBind";
constexpr const char* kAnswerText = "answer";

// Looks the text up in the plug-in bundle, using the interface name as the table. Without a
// bundle, or with no translation, the English text is used.
std::string localized(const std::string& english) {
  auto bundle = MRVPluginBundle();
  return bundle ? bundle->localizedStringForKey(english, english, MRVDirectorySheet::kNibName) : english;
}

// "%@" in a translated text replaced by `value`.
std::string withValue(const std::string& english, const std::string& value) {
  std::string text = localized(english);
  // Only the first "%@" is replaced. Text without one comes back unchanged.
  if (std::size_t at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// A receiver that is not a sheet gives null, so the action does nothing.
MRVDirectorySheet* sheetOf(RTObject* self) { return dynamic_cast<MRVDirectorySheet*>(self); }

// Each member function gets its own plain function, which class_addMethod can take.
template <void (MRVDirectorySheet::*Action)(RTObject*)>
void rtAction(RTObject* self, SEL, RTObject* sender) {
  if (auto* s = sheetOf(self)) (s->*Action)(sender);
}

}  // namespace

RTClass* MRVDirectorySheet::runtimeClass() {
  static RTClass* const cls = [] {
    RTClass* c = NSRegisterObjectClass<MRVDirectorySheet>("MRVDirectorySheet", NSObject::runtimeClass());
    class_addMethod(c, RT_SEL("saveDirectory:"), &rtAction<&MRVDirectorySheet::save>);
    class_addMethod(c, RT_SEL("cancelDirectory:"), &rtAction<&MRVDirectorySheet::cancel>);
    class_addMethod(c, RT_SEL("testDirectory:"), &rtAction<&MRVDirectorySheet::test>);
    return c;
  }();
  return cls;
}

// Setting isa makes the runtime send the registered actions to this object.
MRVDirectorySheet::MRVDirectorySheet() { isa = runtimeClass(); }

std::shared_ptr<MRVDirectorySheet> MRVDirectorySheet::create() {
  auto sheet = std::make_shared<MRVDirectorySheet>();
  auto bundle = MRVPluginBundle();
  // Answers null when there is no bundle, the interface fails to load, or no window was set. fill
  // needs the window, because controls are found through it.
  if (!bundle || !bundle->loadNibNamed(kNibName, sheet.get(), &sheet->topLevelObjects_) || !sheet->window_)
    return nullptr;
  sheet->fill();
  return sheet;
}

const KVPropertyTable& MRVDirectorySheet::keyValueProperties() const {
  using S = MRVDirectorySheet;
  // Chains a "window" key onto NSObject's properties; window_ is read and written through it.
  static const KVPropertyTable table(
      &NSObject::keyValueProperties(),
      {{"window", KVReadWrite<S>(
                      KVKind::Object, [](const S& s) { return s.window_; },
                      [](S& s, const KVValue& v) { s.window_ = v.object<NSWindow>(); })}});
  return table;
}

NSControl* MRVDirectorySheet::control(const char* identifier) const {
  // A missing window, missing content, or a view that is not a control all give null.
  NSView* content = window_ ? window_->contentView().get() : nullptr;
  return content ? dynamic_cast<NSControl*>(content->viewWithIdentifier(identifier)) : nullptr;
}

std::string MRVDirectorySheet::answer() const {
  NSControl* c = control(kAnswerText);
  return c ? c->stringValue() : std::string();
}

void MRVDirectorySheet::setAnswer(const std::string& text) {
  if (NSControl* c = control(kAnswerText)) c->setStringValue(text);
}

void MRVDirectorySheet::fill() {
  const MRVSettings settings;
  const ODConfiguration now = MRVDirectoryConfiguration(settings);
  auto set = [this](const char* id, const std::string& text) {
    if (NSControl* c = control(id)) c->setStringValue(text);
  };
  set(kServerField, now.url);
  set(kBaseField, now.baseDN);
  set(kBindNameField, now.bindDN);
  // The password is never shown; an empty field keeps the one stored.
  set(kPasswordField, "");
  if (auto* box = dynamic_cast<NSButton*>(control(kStartTLSBox))) box->setState(now.startTLS ? NSOnState : NSOffState);
  if (auto* box = dynamic_cast<NSButton*>(control(kAllowPlainBox)))
    box->setState(now.allowPlainBind ? NSOnState : NSOffState);
  setAnswer("");
}

ODConfiguration MRVDirectorySheet::shown() const {
  auto text = [this](const char* id) {
    NSControl* c = control(id);
    return c ? c->stringValue() : std::string();
  };
  auto ticked = [this](const char* id) {
    auto* box = dynamic_cast<NSButton*>(control(id));
    return box && box->state() == NSOnState;
  };
  ODConfiguration c;
  c.url = text(kServerField);
  c.baseDN = text(kBaseField);
  c.bindDN = text(kBindNameField);
  c.startTLS = ticked(kStartTLSBox);
  c.allowPlainBind = ticked(kAllowPlainBox);
  c.bindPassword = text(kPasswordField);
  // With an empty field and a bind name, the password kept in the secret store is used, then the
  // settings' copy, then "". Without a bind name the password stays empty.
  if (c.bindPassword.empty() && !c.bindDN.empty()) {
    // The one already kept for this server and name (or the settings' fallback).
    c.bindPassword = MRVDirectoryPasswordFromSecretStore(c.url, c.bindDN)
                         .value_or(MRVSettings().text(kMRVDirectoryBindPasswordKey).value_or(""));
  }
  return c;
}

std::string MRVDirectorySheet::describe(const std::optional<std::size_t>& people, const NSError& error) {
  if (people) {
    // The query stops at kMostPeopleCounted, so 1000 results read as "at least 1000".
    if (*people >= static_cast<std::size_t>(kMostPeopleCounted))
      return withValue("The directory answered: it found at least %@ people.", std::to_string(kMostPeopleCounted));
    // Exactly 1 takes the singular. 0 reads "found 0 people".
    if (*people == 1) return localized("The directory answered: it found 1 person.");
    return withValue("The directory answered: it found %@ people.", std::to_string(*people));
  }
  // The error is consulted only when no count came back.
  switch (error.code) {
    case kODErrorNodeNotConfigured:
      return localized("Enter the server address, beginning with ldap:// or ldaps://.");
    case kODErrorCredentialsInvalid:
      return localized("The directory refused the bind: the bind name or the password is wrong.");
    case kODErrorCredentialsNotEncrypted:
      return localized(
          "The password was not sent: the connection is not encrypted. Use ldaps:// or StartTLS, or allow "
          "unencrypted passwords.");
    case kODErrorNodeConnectionFailed:
    case kODErrorQueryTimeout:
      return withValue("The directory could not be reached (%@).", error.localizedDescription);
    default:
      return withValue("The directory did not answer the search (%@).", error.localizedDescription);
  }
}

void MRVDirectorySheet::test(RTObject*) {
  // A second Test is ignored until the completion clears testing_.
  if (testing_) return;
  testing_ = true;
  setAnswer(localized("Asking the directory…"));
  // A weak pointer keeps the thread from holding the sheet alive. shown() is evaluated here, on
  // the main thread, before the thread starts.
  std::weak_ptr<MRVDirectorySheet> weak = std::static_pointer_cast<MRVDirectorySheet>(shared_from_this());
  std::thread([weak, directory = shown()] {
    auto node = ODNode::nodeWithSession(ODSession::sessionWithConfiguration(directory), kODNodeTypeContacts);
    auto query = ODQuery::queryWithNode(node, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, kODMatchAny, {},
                                        {}, kMostPeopleCounted);
    NSError error;
    std::optional<std::size_t> people;
    // A null query or failed results leave people empty, so describe uses the error. Partial
    // results still count.
    if (query) {
      if (auto records = query->resultsAllowingPartial(true, &error)) people = records->size();
    }
    dispatch_async_main([weak, people, error] {
      auto sheet = weak.lock();
      // A sheet that is gone drops the answer.
      if (!sheet) return;
      sheet->testing_ = false;
      sheet->setAnswer(describe(people, error));
    });
  }).detach();
}

void MRVDirectorySheet::save(RTObject*) {
  const ODConfiguration c = shown();
  // This reads the field itself, not c.bindPassword, which shown may fill with the stored
  // password. Only a newly typed password is stored.
  const std::string typed = [this] {
    NSControl* field = control(kPasswordField);
    return field ? field->stringValue() : std::string();
  }();
  if (!typed.empty()) {
    std::string problem;
    // On refusal nothing is written and the sheet stays open.
    if (!MRVStoreDirectoryPassword(c.url, c.bindDN, typed, &problem)) {
      setAnswer(withValue("The password was not saved: the secret store refused it (%@).", problem));
      return;
    }
  }
  NSUserDefaults& defaults = NSUserDefaults::standardUserDefaults();
  defaults.setObject(PlistValue(c.url), kMRVDirectoryURLKey);
  defaults.setObject(PlistValue(c.baseDN), kMRVDirectoryBaseDNKey);
  defaults.setObject(PlistValue(c.bindDN), kMRVDirectoryBindDNKey);
  defaults.setBool(c.startTLS, kMRVDirectoryStartTLSKey);
  defaults.setBool(c.allowPlainBind, kMRVDirectoryAllowPlainBindKey);
  // Once the secret store keeps it, no copy stays readable in the settings file.
  if (!typed.empty()) defaults.setObject(PlistValue(std::string()), kMRVDirectoryBindPasswordKey);
  // The directory's cached and checked pictures are dropped, so lookups ask the directory again
  // with the new settings.
  MRVForgetSource(MRVSourceRowNamed("Directory"));
  end();
}

void MRVDirectorySheet::cancel(RTObject*) { end(); }

void MRVDirectorySheet::end() {
  if (window_) {
    // An attached sheet is ended by its parent. A free-standing window is hidden.
    if (NSWindow* parent = window_->sheetParent()) {
      parent->endSheet(window_.get());
    } else {
      window_->orderOut(this);
    }
  }
}
