#include "appkit/NSAlert.h"

#include <gtk/gtk.h>

#include "appkit/GtkUI.h"
#include "foundation/NSLog.h"
#include "foundation/RunLoop.h"

namespace {

constexpr std::size_t kMaxButtons = 3;

struct ModalState {
  long result = 0;
  bool done = false;
  const NSAlert* alert = nullptr;
};

struct ButtonTag {
  ModalState* state;
  long result;
};

void buttonClicked(GtkButton*, gpointer data) {
  auto* tag = static_cast<ButtonTag*>(data);
  tag->state->result = tag->result;
  tag->state->done = true;
}

gboolean closeRequested(GtkWindow*, gpointer) {
  return TRUE;  // an alert is answered with a button, never closed away
}

struct PendingAnswer {
  GtkWidget* window;
  gtkui::DialogAnswer answer;
};

// Presses the answer's button the way a click would, once the alert is on the screen.
gboolean applyAnswer(gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  if (pending->answer.suppress) {
    if (GtkWidget* box = gtkui::findButton(pending->window, NSAlert::kSuppressionText))
      gtk_check_button_set_active(GTK_CHECK_BUTTON(box), TRUE);
  }
  if (GtkWidget* button = gtkui::findButton(pending->window, pending->answer.button)) {
    g_signal_emit_by_name(button, "clicked");
  } else {
    NSLog("No button \"%s\" in the alert; answering with its default button", pending->answer.button.c_str());
    if (GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(pending->window))) g_signal_emit_by_name(def, "clicked");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<NSAlert> NSAlert::alertWithMessageText(const std::string& messageText,
                                                       std::optional<std::string> defaultButton,
                                                       std::optional<std::string> alternateButton,
                                                       std::optional<std::string> otherButton,
                                                       const std::string& informativeText) {
  auto alert = std::make_shared<NSAlert>();
  alert->messageText_ = messageText;
  alert->informativeText_ = informativeText;
  // Each button answers its role, whichever of the others are absent.
  alert->addButton(defaultButton.value_or("OK"), NSAlertDefaultReturn);
  if (alternateButton) alert->addButton(*alternateButton, NSAlertAlternateReturn);
  if (otherButton) alert->addButton(*otherButton, NSAlertOtherReturn);
  return alert;
}

void NSAlert::addButtonWithTitle(const std::string& title) {
  addButton(title, NSAlertFirstButtonReturn + static_cast<long>(buttons_.size()));
}

void NSAlert::addButton(const std::string& title, long result) {
  if (buttons_.size() >= kMaxButtons) return;
  buttons_.push_back(title);
  results_.push_back(result);
}

bool NSAlert::canAsk(const std::string& messageText) {
  return gtkui::hasDialogAnswer(messageText) || gtkui::isStarted() || gtkui::start();
}

long NSAlert::runModal() {
  if (buttons_.empty()) addButtonWithTitle("OK");
  gtkui::recordShownDialog(messageText_);
  std::optional<gtkui::DialogAnswer> answer = gtkui::takeDialogAnswer(messageText_);

  if (!gtkui::isStarted() && !gtkui::start()) {
    // No screen to ask on: the prepared answer, else the declining (alternate) button, so a
    // run without a display never opens a page or starts anything nobody agreed to.
    std::size_t index = 0;
    if (answer) {
      for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i] == answer->button) index = i;
      suppressed_ = showsSuppression_ && answer->suppress;
    } else {
      for (std::size_t i = 0; i < results_.size(); ++i)
        if (results_[i] == NSAlertAlternateReturn) index = i;
      NSLog("No display for the alert \"%s\"; answering with \"%s\"", messageText_.c_str(),
            buttons_[index].c_str());
    }
    return results_[index];
  }

  ModalState state;
  state.alert = this;
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), messageText_.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // An alert run modally blocks the whole application until answered, whatever its level.
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  if (GtkWindow* parent = gtkui::activeWindow()) gtk_window_set_transient_for(GTK_WINDOW(window), parent);
  gtkui::markAsDialog(GTK_WINDOW(window));
  g_signal_connect(window, "close-request", G_CALLBACK(closeRequested), nullptr);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_widget_set_margin_start(outer, 20);
  gtk_widget_set_margin_end(outer, 20);
  gtk_widget_set_margin_top(outer, 16);
  gtk_widget_set_margin_bottom(outer, 16);
  GtkWidget* iconView = nullptr;
  if (icon_) {
    if (GdkTexture* texture = gtkui::textureForImage(*icon_, 64)) {
      iconView = gtk_image_new_from_paintable(GDK_PAINTABLE(texture));
      g_object_unref(texture);
    }
  }
  if (!iconView) iconView = gtk_image_new_from_icon_name("dialog-information");
  gtk_image_set_pixel_size(GTK_IMAGE(iconView), 64);
  gtk_widget_set_valign(iconView, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(outer), iconView);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  GtkWidget* message = gtk_label_new(messageText_.c_str());
  gtk_widget_add_css_class(message, "title-4");
  gtk_label_set_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 50);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_box_append(GTK_BOX(column), message);
  if (!informativeText_.empty()) {
    GtkWidget* info = gtk_label_new(informativeText_.c_str());
    gtk_label_set_wrap(GTK_LABEL(info), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(info), 50);
    gtk_label_set_xalign(GTK_LABEL(info), 0);
    gtk_box_append(GTK_BOX(column), info);
  }
  GtkWidget* check = nullptr;
  if (showsSuppression_) {
    check = gtk_check_button_new_with_label(kSuppressionText);
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check), suppressed_);
    gtk_box_append(GTK_BOX(column), check);
  }
  // The first button is the default one and sits at the right end, the others to its left.
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(row, GTK_ALIGN_END);
  gtk_widget_set_margin_top(row, 8);
  std::vector<ButtonTag> tags(buttons_.size());
  for (std::size_t k = buttons_.size(); k-- > 0;) {
    tags[k] = ButtonTag{&state, results_[k]};
    GtkWidget* button = gtk_button_new_with_label(buttons_[k].c_str());
    g_signal_connect(button, "clicked", G_CALLBACK(buttonClicked), &tags[k]);
    if (k == 0) {
      gtk_widget_add_css_class(button, "suggested-action");
      gtk_window_set_default_widget(GTK_WINDOW(window), button);
    }
    gtk_box_append(GTK_BOX(row), button);
  }
  gtk_box_append(GTK_BOX(column), row);
  gtk_box_append(GTK_BOX(outer), column);
  // Escape presses the declining button (the alternate one, else "Cancel"; a lone button).
  std::optional<std::size_t> escape;
  for (std::size_t k = 0; k < buttons_.size(); ++k) {
    if (results_[k] == NSAlertAlternateReturn) escape = k;
    else if (!escape && buttons_[k] == "Cancel") escape = k;
  }
  if (!escape && buttons_.size() == 1) escape = 0;
  if (escape) {
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                         gtk_callback_action_new(+[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                           auto* tag = static_cast<ButtonTag*>(data);
                           tag->state->result = tag->result;
                           tag->state->done = true;
                           return TRUE;
                         }, &tags[*escape], nullptr)));
    gtk_widget_add_controller(window, keys);
  }
  gtk_window_set_child(GTK_WINDOW(window), outer);

  // Kept alive across the nested loop: a block run inside it may drop its own last reference.
  g_object_ref(window);
  gtk_window_present(GTK_WINDOW(window));
  if (std::optional<std::string> picture = gtkui::takeDialogScreenshot(messageText_)) {
    gtkui::runUntilIdle(5);
    if (!gtkui::savePNG(window, *picture)) NSLog("Cannot save the alert as %s", picture->c_str());
  }
  PendingAnswer pending{window, answer.value_or(gtkui::DialogAnswer{})};
  if (answer) g_idle_add(applyAnswer, &pending);
  {
    // Only the modal mode runs until a button is pressed: dialogs due meanwhile wait their turn.
    NSModalSession session;
    while (!state.done) g_main_context_iteration(nullptr, TRUE);
  }
  if (answer) g_idle_remove_by_data(&pending);

  if (check) suppressed_ = gtk_check_button_get_active(GTK_CHECK_BUTTON(check));
  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(window);
  return state.result;
}
