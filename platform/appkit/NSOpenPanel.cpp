#include "appkit/NSOpenPanel.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "appkit/GtkRealizer.h"
#include "appkit/GtkUI.h"
#include "foundation/NSLog.h"

// The file chooser dialog is what GTK's native chooser shows on a desktop without a portal;
// using it directly lets a test answer it through its real widgets.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// A prepared answer waits this long at most for the chooser to show its file.
constexpr guint kAnswerPollMs = 10;
constexpr int kAnswerTurns = 500;

struct SheetContext {
  std::shared_ptr<NSOpenPanel> panel;
};

bool hasAllowedType(const std::string& path, const std::vector<std::string>& types) {
  if (types.empty()) return true;
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string t : types) {
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == ext) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<NSOpenPanel> NSOpenPanel::openPanel() { return std::make_shared<NSOpenPanel>(); }

std::vector<std::string> NSOpenPanel::imageFileTypes() {
  return {"png", "jpg", "jpeg", "gif", "tif", "tiff", "webp", "bmp", "ico"};
}

void NSOpenPanel::finish(long result, const std::string& path) {
  chosen_.clear();
  if (result == NSModalResponseOK && !path.empty()) chosen_.push_back(path);
  if (result == NSModalResponseOK && chosen_.empty()) result = NSModalResponseCancel;
  auto completion = std::move(completion_);
  auto self = std::move(keepAlive_);  // released when this call returns
  session_.reset();
  if (completion) completion(result);
}

void NSOpenPanel::beginSheetModalForWindow(NSWindow* window, std::function<void(long)> completion) {
  completion_ = std::move(completion);
  keepAlive_ = shared_from_this();
  gtkui::recordShownDialog(title_);
  std::optional<gtkui::DialogAnswer> answer = gtkui::takeDialogAnswer(title_);

  if (!gtkui::isStarted() && !gtkui::start()) {
    if (!answer) NSLog("No display for the panel \"%s\"; cancelled", title_.c_str());
    bool ok = answer && answer->button != "Cancel" && hasAllowedType(answer->file, types_);
    finish(ok ? NSModalResponseOK : NSModalResponseCancel, ok ? answer->file : std::string());
    return;
  }

  GtkWindow* parent = window ? gtkui::gtkWindowFor(*window) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title_.c_str(), parent ? parent : gtkui::activeWindow(),
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  if (!types_.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Images");
    for (const auto& t : types_) {
      gtk_file_filter_add_suffix(filter, t.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    g_object_unref(filter);
  }
  session_ = std::make_unique<NSModalSession>();
  auto* context = new SheetContext{shared_from_this()};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     auto* ctx = static_cast<SheetContext*>(data);
                     std::string path;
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
                     auto panel = std::move(ctx->panel);
                     delete ctx;
                     bool ok = response == GTK_RESPONSE_ACCEPT && hasAllowedType(path, panel->allowedFileTypes());
                     panel->finish(ok ? NSModalResponseOK : NSModalResponseCancel, ok ? path : std::string());
                   }),
                   context);
  gtk_window_present(GTK_WINDOW(dialog));
  if (answer) {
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

long NSOpenPanel::runModal() {
  long result = NSModalResponseCancel;
  bool done = false;
  beginSheetModalForWindow(nullptr, [&](long r) {
    result = r;
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return result;
}

G_GNUC_END_IGNORE_DEPRECATIONS
