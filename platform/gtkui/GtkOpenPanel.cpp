// The open panel on the screen: GTK's file chooser dialog.
#include <gtk/gtk.h>

#include "appkit/NSWindow.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSLog.h"
#include "gtkui/GtkDialogs.h"
#include "gtkui/GtkRealizer.h"
#include "gtkui/GtkUI.h"

// The file chooser dialog is what GTK's native chooser shows on a desktop without a portal;
// using it directly lets a test answer it through its real widgets.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace gtkui {
namespace {

// A prepared answer waits this long at most for the chooser to show its file.
constexpr guint kAnswerPollMs = 10;
constexpr int kAnswerTurns = 500;

struct SheetContext {
  std::function<void(std::optional<std::string>)> completion;
};

}  // namespace

void beginOpenPanel(OpenPanelOnScreen panel) {
  GtkWindow* parent = panel.parent ? gtkWindowFor(*panel.parent) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(panel.title.c_str(), parent ? parent : activeWindow(),
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  if (!panel.fileTypes.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Images");
    for (const auto& t : panel.fileTypes) {
      gtk_file_filter_add_suffix(filter, t.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    g_object_unref(filter);
  }
  auto* context = new SheetContext{std::move(panel.completion)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     auto* ctx = static_cast<SheetContext*>(data);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                         if (char* p = g_file_get_path(file)) {
                           path = p;
                           g_free(p);
                         }
                         g_object_unref(file);
                       }
                     }
                     gtk_window_destroy(GTK_WINDOW(d));
                     auto completion = std::move(ctx->completion);
                     delete ctx;
                     if (completion) completion(std::move(path));
                   }),
                   context);
  gtk_window_present(GTK_WINDOW(dialog));
  if (const std::optional<dialogs::DialogAnswer>& answer = panel.answer) {
    // Chosen the way a person would: the file selected in the chooser, then its button once
    // the chooser shows the selection (it loads the folder first).
    if (answer->button == "Cancel" || answer->file.empty()) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return;
    }
    GFile* file = g_file_new_for_path(answer->file.c_str());
    gtk_file_chooser_set_file(GTK_FILE_CHOOSER(dialog), file, nullptr);
    g_object_unref(file);
    struct Pending {
      GtkWidget* dialog;
      std::string path;
      int turnsLeft;
    };
    auto* pending = new Pending{dialog, answer->file, kAnswerTurns};
    g_timeout_add(kAnswerPollMs, +[](gpointer data) -> gboolean {
      auto* p = static_cast<Pending*>(data);
      GFile* selected = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(p->dialog));
      char* path = selected ? g_file_get_path(selected) : nullptr;
      bool ready = path && p->path == path;
      g_free(path);
      if (selected) g_object_unref(selected);
      if (!ready && --p->turnsLeft > 0) return G_SOURCE_CONTINUE;
      if (!ready) NSLog("The file chooser did not select %s; cancelled", p->path.c_str());
      gtk_dialog_response(GTK_DIALOG(p->dialog), ready ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      delete p;
      return G_SOURCE_REMOVE;
    }, pending);
  }
}

}  // namespace gtkui

G_GNUC_END_IGNORE_DEPRECATIONS
