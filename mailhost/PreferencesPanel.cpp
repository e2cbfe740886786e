/*
 * Shows the preferences controller's panes in a GTK window. Toolbar items are read from the
 * controller's window; an item whose name appears in moduleNames belongs to the preference module
 * at the same index, any other is one of the host's panes. State lives in a shared pointer, and
 * the controller's callbacks hold only weak pointers, so after destruction they do nothing; the
 * destructor also clears them. Choosing a toolbar button calls select, which builds the pane and
 * records the owner on the controller. The photos option writes the user default, and a default
 * observer brings the check box back in line however the setting changes.
 */
#include "PreferencesPanel.h"

#include <gtk/gtk.h>

#include <map>
#include <vector>

#include "HostClasses.h"
#include "ViewerWindow.h"
#include "appkit/GtkUI.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

namespace mailhost {
namespace {

// Pixel size of every toolbar icon, whether drawn from a module's image or taken from the icon
// theme.
constexpr int kToolbarIconPixels = 32;

// Icons of the host's own panes, from the desktop's icon theme.
const char* hostPaneIcon(const std::string& name) {
  static const std::map<std::string, const char*> icons = {
      {"General", "preferences-system"},       {"Accounts", "system-users"},
      {"Junk Mail", "mail-mark-junk"},         {"Fonts & Colors", "preferences-desktop-font"},
      {"Viewing", "video-display"},            {"Composing", "mail-message-new"},
      {"Signatures", "document-edit"},         {"Rules", "view-list"},
  };
  auto it = icons.find(name);
  // A host pane not in the table gets a generic icon.
  return it == icons.end() ? "preferences-other" : it->second;
}

}  // namespace

struct PreferencesPanel::State : std::enable_shared_from_this<PreferencesPanel::State> {
  PreferencesController* controller = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* toolbar = nullptr;
  GtkWidget* content = nullptr;
  GtkWidget* photosCheck = nullptr;
  std::string selected;
  std::vector<std::string> identifiers;
  NSUserDefaults::Token settingObserver = 0;
  // Set while code itself changes the check box, so photosToggled does not write the setting back.
  bool updatingCheck = false;

  RTObject* ownerNamed(const std::string& name) const {
    // The two lists are walked in step up to the shorter; null means a host pane. Example: names
    // {"Photos"} with modules {p}: "Photos" gives p, "General" gives null.
    for (std::size_t i = 0; i < controller->moduleNames.size() && i < controller->_preferenceModules.size(); ++i)
      if (controller->moduleNames[i] == name) return controller->_preferenceModules[i];
    return nullptr;
  }
  void rebuildToolbar();
  bool select(const std::string& identifier);
  GtkWidget* hostPane(const std::string& name);
  GtkWidget* modulePane(const std::string& name, RTObject* owner);
};

namespace {

void photosToggled(GtkCheckButton* check, gpointer data) {
  auto* s = static_cast<PreferencesPanel::State*>(data);
  if (s->updatingCheck) return;
  // The host's own option: the setting changes, then the lists re-read it, as the host's
  // viewers do when this preference changes.
  NSUserDefaults::standardUserDefaults().setBool(gtk_check_button_get_active(check), kShowContactPhotosKey);
  if (RTClass* cls = objc_getClass(MRVHost::kViewerPreferencesClass))
    msgSend<MRVHost::PostContactPhotoPreferenceChanged>(cls, MRVHost::selPostContactPhotoPreferenceChanged());
}

void toolbarClicked(GtkToggleButton* button, gpointer data) {
  // A group toggle also fires on the button being switched off; only the newly active one selects.
  if (!gtk_toggle_button_get_active(button)) return;
  auto* s = static_cast<PreferencesPanel::State*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "pane"));
  // When select() activates a button itself, selected already equals its pane, so this does not
  // select again.
  if (id && s->selected != id) s->select(id);
}

gboolean closeRequested(GtkWindow*, gpointer data) {
  auto* s = static_cast<PreferencesPanel::State*>(data);
  // The selected pane may keep the window open; the host's own panes never do.
  if (RTObject* owner = s->ownerNamed(s->selected)) {
    if (RTRespondsToSelector(owner, prefs::selPreferencesWindowShouldClose()) &&
        !msgSend<prefs::PreferencesWindowShouldClose>(owner, prefs::selPreferencesWindowShouldClose()))
      return TRUE;
  }
  msgSend<prefs::Close>(&s->controller->window, RT_SEL("close"));
  // Returning TRUE stops GTK's own handling of the request.
  return TRUE;  // hidden by the controller's close, kept for the next showing
}

}  // namespace

GtkWidget* PreferencesPanel::State::hostPane(const std::string& name) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  // Only the viewing pane has the check box; other host panes clear photosCheck so the setting
  // observer leaves it alone.
  if (name == kViewingPaneName) {
    photosCheck = gtk_check_button_new_with_label(kShowContactPhotosLabel);
    updatingCheck = true;
    gtk_check_button_set_active(GTK_CHECK_BUTTON(photosCheck), showsContactPhotos());
    updatingCheck = false;
    g_signal_connect(photosCheck, "toggled", G_CALLBACK(photosToggled), this);
    gtk_box_append(GTK_BOX(box), photosCheck);
  } else {
    photosCheck = nullptr;
    GtkWidget* note = gtk_label_new("mailhost keeps no settings of its own here.");
    gtk_widget_add_css_class(note, "dim-label");
    gtk_box_append(GTK_BOX(box), note);
  }
  return box;
}

GtkWidget* PreferencesPanel::State::modulePane(const std::string& name, RTObject* owner) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  std::string nib;
  if (RTRespondsToSelector(owner, prefs::selPreferencesNibName()))
    nib = msgSend<prefs::PreferencesNibName>(owner, prefs::selPreferencesNibName());
  GtkWidget* label = gtk_label_new((name + " (" + (nib.empty() ? "no interface file" : nib) + ")").c_str());
  gtk_box_append(GTK_BOX(box), label);
  return box;
}

// Every button is removed and rebuilt from the controller's current toolbar items; the first
// button leads the toggle group.
void PreferencesPanel::State::rebuildToolbar() {
  identifiers.clear();
  for (RTObject* item : controller->window.toolbar().items())
    identifiers.push_back(msgSend<prefs::ItemIdentifier>(item, RT_SEL("itemIdentifier")));
  while (GtkWidget* child = gtk_widget_get_first_child(toolbar)) gtk_box_remove(GTK_BOX(toolbar), child);
  GtkToggleButton* group = nullptr;
  for (const auto& id : identifiers) {
    GtkWidget* button = gtk_toggle_button_new();
    gtk_widget_add_css_class(button, "flat");
    g_object_set_data_full(G_OBJECT(button), "pane", g_strdup(id.c_str()), g_free);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    GtkWidget* icon = nullptr;
    if (RTObject* owner = ownerNamed(id)) {
      if (RTRespondsToSelector(owner, prefs::selImageForPreferenceNamed())) {
        if (NSImageRef image = msgSend<prefs::ImageForPreferenceNamed>(owner, prefs::selImageForPreferenceNamed(), id)) {
          if (GdkTexture* texture = gtkui::textureForImage(*image, kToolbarIconPixels)) {
            icon = gtk_image_new_from_paintable(GDK_PAINTABLE(texture));
            g_object_unref(texture);
          }
        }
      }
      // A module without a usable image gets the generic add-on icon.
      if (!icon) icon = gtk_image_new_from_icon_name("application-x-addon");
    } else {
      icon = gtk_image_new_from_icon_name(hostPaneIcon(id));
    }
    gtk_image_set_pixel_size(GTK_IMAGE(icon), kToolbarIconPixels);
    gtk_box_append(GTK_BOX(column), icon);
    gtk_box_append(GTK_BOX(column), gtk_label_new(id.c_str()));
    gtk_button_set_child(GTK_BUTTON(button), column);
    if (group) gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(button), group);
    else group = GTK_TOGGLE_BUTTON(button);
    // The active state is set before the signal is connected, so building the toolbar triggers no
    // selection.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), id == selected);
    g_signal_connect(button, "toggled", G_CALLBACK(toolbarClicked), this);
    gtk_box_append(GTK_BOX(toolbar), button);
  }
}

// An identifier not on the toolbar is refused with false and changes nothing.
bool PreferencesPanel::State::select(const std::string& identifier) {
  bool known = false;
  for (const auto& id : identifiers) known = known || id == identifier;
  if (!known) return false;
  selected = identifier;
  GtkWidget* pane;
  if (RTObject* owner = ownerNamed(identifier)) {
    // The module is told it will be displayed before its pane is built.
    if (RTRespondsToSelector(owner, prefs::selWillBeDisplayed()))
      msgSend<prefs::WillBeDisplayed>(owner, prefs::selWillBeDisplayed());
    pane = modulePane(identifier, owner);
    controller->selectedOwner = owner;
  } else {
    pane = hostPane(identifier);
    controller->selectedOwner = nullptr;
  }
  gtk_widget_set_margin_start(pane, 24);
  gtk_widget_set_margin_end(pane, 24);
  gtk_widget_set_margin_top(pane, 20);
  gtk_widget_set_margin_bottom(pane, 20);
  // The content box holds one pane at a time; the old one is removed first.
  if (GtkWidget* old = gtk_widget_get_first_child(content)) gtk_box_remove(GTK_BOX(content), old);
  gtk_box_append(GTK_BOX(content), pane);
  gtk_window_set_title(GTK_WINDOW(window), identifier.c_str());
  // Brings the toolbar in line when the selection came from code rather than a click.
  for (GtkWidget* b = gtk_widget_get_first_child(toolbar); b; b = gtk_widget_get_next_sibling(b)) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(b), "pane"));
    if (id && identifier == id && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b)))
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), TRUE);
  }
  return true;
}

PreferencesPanel::PreferencesPanel(PreferencesController& controller) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.controller = &controller;
  s.window = gtk_window_new();
  // The sunk reference keeps the window alive while hidden, until the destructor releases it.
  g_object_ref_sink(s.window);
  gtk_window_set_resizable(GTK_WINDOW(s.window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(s.window), 640, -1);
  g_signal_connect(s.window, "close-request", G_CALLBACK(closeRequested), &s);
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  s.toolbar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  gtk_widget_add_css_class(s.toolbar, "toolbar");
  gtk_box_append(GTK_BOX(outer), s.toolbar);
  gtk_box_append(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  s.content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(s.content, -1, 160);
  gtk_box_append(GTK_BOX(outer), s.content);
  gtk_window_set_child(GTK_WINDOW(s.window), outer);
  s.rebuildToolbar();

  std::weak_ptr<State> weak = state_;
  controller.window.toolbar().onChange = [weak] {
    if (auto self = weak.lock()) self->rebuildToolbar();
  };
  controller.window.onVisibilityChanged = [weak](bool visible) {
    auto self = weak.lock();
    if (!self) return;
    if (visible) {
      self->rebuildToolbar();
      // The pane asked for, else the one shown last, else the host's own pane with settings.
      std::string pane = self->selected;
      for (std::size_t i = 0; i < self->controller->_preferenceModules.size(); ++i)
        if (self->controller->_preferenceModules[i] == self->controller->selectedOwner &&
            i < self->controller->moduleNames.size())
          pane = self->controller->moduleNames[i];
      if (pane.empty()) pane = kViewingPaneName;
      self->select(pane);
      gtk_window_present(GTK_WINDOW(self->window));
    } else {
      gtk_widget_set_visible(self->window, FALSE);
    }
  };
  // The option follows the setting however it changes (another window, `mailhost defaults`).
  s.settingObserver = NSUserDefaults::standardUserDefaults().addObserverForKey(
      kShowContactPhotosKey, [weak](const std::string&) {
        // The change may be reported on any thread, so the check box is updated on the main
        // thread, where the weak pointer is checked again.
        dispatch_async_main([weak] {
          auto self = weak.lock();
          if (!self || !self->photosCheck) return;
          bool shown = showsContactPhotos();
          // Nothing is set when the box already shows the setting.
          if (gtk_check_button_get_active(GTK_CHECK_BUTTON(self->photosCheck)) == shown) return;
          self->updatingCheck = true;
          gtk_check_button_set_active(GTK_CHECK_BUTTON(self->photosCheck), shown);
          self->updatingCheck = false;
        });
      });
}

PreferencesPanel::~PreferencesPanel() {
  // The observer and controller callbacks are dropped before the window is destroyed and released.
  NSUserDefaults::standardUserDefaults().removeObserver(state_->settingObserver);
  state_->controller->window.toolbar().onChange = nullptr;
  state_->controller->window.onVisibilityChanged = nullptr;
  gtk_window_destroy(GTK_WINDOW(state_->window));
  g_object_unref(state_->window);
}

GtkWidget* PreferencesPanel::window() const { return state_->window; }
bool PreferencesPanel::selectPane(const std::string& identifier) { return state_->select(identifier); }
std::string PreferencesPanel::selectedPane() const { return state_->selected; }

}  // namespace mailhost
