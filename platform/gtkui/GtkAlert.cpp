// The alert on the screen: a GTK window attached to the window in use, run in a nested loop.
#include <gtk/gtk.h>

#include "appkit/NSAlert.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSLog.h"
#include "foundation/RunLoop.h"
#include "gtkui/GtkDialogs.h"
#include "gtkui/GtkUI.h"

namespace gtkui {
namespace {

// Shared by the button and Escape callbacks and the loop in runAlert. done ends the loop, and
// pressed holds the index of the button that ended it.
struct ModalState {
  std::size_t pressed = 0;
  bool done = false;
};

// Points into runAlert's stack state. The callbacks run only while runAlert waits in its loop,
// before the window is destroyed.
struct ButtonTag {
  ModalState* state;
  std::size_t index;
};

void buttonClicked(GtkButton*, gpointer data) {
  auto* tag = static_cast<ButtonTag*>(data);
  tag->state->pressed = tag->index;
  tag->state->done = true;
}

gboolean closeRequested(GtkWindow*, gpointer) {
  return TRUE;  // an alert is answered with a button, never closed away
}

struct PendingAnswer {
  GtkWidget* window;
  dialogs::DialogAnswer answer;
};

// Presses the answer's button the way a click would, once the alert is on the screen.
gboolean applyAnswer(gpointer data) {
  // This runs from an idle callback, so the alert is already presented when the answer is applied.
  auto* pending = static_cast<PendingAnswer*>(data);
  // The suppression box is found by its label, so with no box shown nothing is ticked.
  if (pending->answer.suppress) {
    if (GtkWidget* box = findButton(pending->window, NSAlert::kSuppressionText))
      gtk_check_button_set_active(GTK_CHECK_BUTTON(box), TRUE);
  }
  if (GtkWidget* button = findButton(pending->window, pending->answer.button)) {
    g_signal_emit_by_name(button, "clicked");
  } else {
    NSLog("No button \"%s\" in the alert; answering with its default button", pending->answer.button.c_str());
    // The default widget is the first button, set in runAlert.
    if (GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(pending->window))) g_signal_emit_by_name(def, "clicked");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// Builds the alert window and presents it. It then turns the GLib main context until a button or
// Escape sets state.done, and answers with that button's index and the box's state.
AlertAnswer runAlert(const AlertOnScreen& alert) {
  ModalState state;
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), alert.messageText.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // An alert run modally blocks the whole application until answered, whatever its level.
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  // Without an active window the alert has no parent and stands alone.
  if (GtkWindow* parent = activeWindow()) gtk_window_set_transient_for(GTK_WINDOW(window), parent);
  markAsDialog(GTK_WINDOW(window));
  g_signal_connect(window, "close-request", G_CALLBACK(closeRequested), nullptr);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_widget_set_margin_start(outer, 20);
  gtk_widget_set_margin_end(outer, 20);
  gtk_widget_set_margin_top(outer, 16);
  gtk_widget_set_margin_bottom(outer, 16);
  GtkWidget* iconView = nullptr;
  if (alert.icon) {
    if (GdkTexture* texture = textureForImage(*alert.icon, 64)) {
      iconView = gtk_image_new_from_paintable(GDK_PAINTABLE(texture));
      g_object_unref(texture);
    }
  }
  // Used when the alert has no icon or no texture comes from it.
  if (!iconView) iconView = gtk_image_new_from_icon_name("dialog-information");
  gtk_image_set_pixel_size(GTK_IMAGE(iconView), 64);
  gtk_widget_set_valign(iconView, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(outer), iconView);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  GtkWidget* message = gtk_label_new(alert.messageText.c_str());
  gtk_widget_add_css_class(message, "title-4");
  gtk_label_set_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 50);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_box_append(GTK_BOX(column), message);
  if (!alert.informativeText.empty()) {
    GtkWidget* info = gtk_label_new(alert.informativeText.c_str());
    gtk_label_set_wrap(GTK_LABEL(info), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(info), 50);
    gtk_label_set_xalign(GTK_LABEL(info), 0);
    gtk_box_append(GTK_BOX(column), info);
  }
  GtkWidget* check = nullptr;
  if (alert.showsSuppression) {
    check = gtk_check_button_new_with_label(NSAlert::kSuppressionText);
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check), alert.suppressed);
    gtk_box_append(GTK_BOX(column), check);
  }
  // The first button is the default one and sits at the right end, the others to its left.
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(row, GTK_ALIGN_END);
  gtk_widget_set_margin_top(row, 8);
  // The vector is sized before any pointers into it are taken and never grows, so each &tags[k]
  // stays valid.
  std::vector<ButtonTag> tags(alert.buttons.size());
  // Buttons are appended from last to first. With three buttons, the row reads 2, 1, 0 from left
  // to right, so button 0 ends at the right.
  for (std::size_t k = alert.buttons.size(); k-- > 0;) {
    tags[k] = ButtonTag{&state, k};
    GtkWidget* button = gtk_button_new_with_label(alert.buttons[k].c_str());
    g_signal_connect(button, "clicked", G_CALLBACK(buttonClicked), &tags[k]);
    if (k == 0) {
      gtk_widget_add_css_class(button, "suggested-action");
      gtk_window_set_default_widget(GTK_WINDOW(window), button);
    }
    gtk_box_append(GTK_BOX(row), button);
  }
  gtk_box_append(GTK_BOX(column), row);
  gtk_box_append(GTK_BOX(outer), column);
  // Escape presses the chosen button through the same tag as a click. An index past the buttons
  // adds no shortcut.
  if (alert.escapeButton && *alert.escapeButton < tags.size()) {
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                         gtk_callback_action_new(+[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                           auto* tag = static_cast<ButtonTag*>(data);
                           tag->state->pressed = tag->index;
                           tag->state->done = true;
                           return TRUE;
                         }, &tags[*alert.escapeButton], nullptr)));
    gtk_widget_add_controller(window, keys);
  }
  gtk_window_set_child(GTK_WINDOW(window), outer);

  // Kept alive across the nested loop: a block run inside it may drop its own last reference.
  g_object_ref(window);
  gtk_window_present(GTK_WINDOW(window));
  if (std::optional<std::string> picture = dialogs::takeDialogScreenshot(alert.messageText)) {
    // The pending work is turned before savePNG, so the presented window has a chance to draw
    // before its picture is saved.
    runUntilIdle(5);
    if (!savePNG(window, *picture)) NSLog("Cannot save the alert as %s", picture->c_str());
  }
  // pending lives on this stack frame, and its address is what the idle source receives.
  PendingAnswer pending{window, alert.answer.value_or(dialogs::DialogAnswer{})};
  if (alert.answer) g_idle_add(applyAnswer, &pending);
  {
    // Only the modal mode runs until a button is pressed: dialogs due meanwhile wait their turn.
    NSModalSession session;
    while (!state.done) g_main_context_iteration(nullptr, TRUE);
  }
  // The idle source may not have run if the loop ended first. Removing it keeps it from reading
  // pending after this frame is gone.
  if (alert.answer) g_idle_remove_by_data(&pending);

  // Without a suppression box, the alert's own suppressed value is passed back unchanged.
  AlertAnswer answer{state.pressed, alert.suppressed};
  if (check) answer.suppressed = gtk_check_button_get_active(GTK_CHECK_BUTTON(check));
  // The window is destroyed only after the modal session has closed.
  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(window);
  return answer;
}

}  // namespace gtkui
