/*
 * Connects the program's main run loop to GTK and gives windows and tests their helpers on top of
 * it. start() opens the display once, attaches the run loop as a GLib source and installs a
 * driver, so blocks and timers run inside GLib's iterations and blocks posted from other threads
 * wake it. A process-wide table, guarded by one mutex, holds scripted dialog answers and
 * screenshot paths by title, plus the titles of dialogs shown, for dialogs to consult instead of
 * waiting for a user. The rest converts pixels between NSImage representations and GDK textures,
 * renders themed icons and widgets, and walks widget trees for texts, buttons and windows.
 */
#include "appkit/GtkUI.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "appkit/GtkRealizer.h"
#include "appkit/NSImage.h"
#include "foundation/NSLog.h"
#include "foundation/RunLoop.h"

namespace gtkui {
namespace {

// Set only at the end of a successful start(); the image and window helpers below answer empty or
// null while it is false.
bool gStarted = false;
// GTK counts a failed start as initialised, and a second gtk_init_check then answers yes
// without a display; so a failure is final for the process.
bool gNoDisplay = false;

// The main run loop as a GLib source: ready when a block waits or a timer is due; otherwise
// it asks GLib to come back when the next timer is due. Blocks dispatched from other threads
// wake the GLib loop through the driver below.
gboolean runLoopPrepare(GSource*, gint* timeout) {
  // Returning TRUE with a zero time-out makes GLib dispatch this source in the current iteration
  // without sleeping.
  if (NSRunLoop::hasPendingBlocks()) {
    *timeout = 0;
    return TRUE;
  }
  double untilTimer = NSRunLoop::secondsUntilNextTimer();
  // A negative wait means no timer is scheduled, so GLib may sleep (-1) until something else wakes
  // it, such as wakeGLib from another thread.
  if (untilTimer < 0) {
    *timeout = -1;
    return FALSE;
  }
  if (untilTimer <= 0) {
    *timeout = 0;
    return TRUE;
  }
  // A timer due in under a millisecond is run a millisecond late rather than spun for.
  *timeout = static_cast<gint>(std::ceil(untilTimer * 1000.0));
  // For example, a timer 0.0004 s away gives ceil(0.4) = 1 ms; GLib calls runLoopCheck after that
  // wait.
  return FALSE;
}

// Runs after GLib's wait and must agree with runLoopPrepare: ready when a block waits, or when the
// wait left reads zero; a negative value (no timer) is not ready.
gboolean runLoopCheck(GSource*) {
  if (NSRunLoop::hasPendingBlocks()) return TRUE;
  double untilTimer = NSRunLoop::secondsUntilNextTimer();
  return untilTimer >= 0 && untilTimer <= 0;
}

// Runs one turn of the run loop; returning G_SOURCE_CONTINUE keeps the source attached for the
// rest of the process.
gboolean runLoopDispatch(GSource*, GSourceFunc, gpointer) {
  NSRunLoop::runOnce();
  return G_SOURCE_CONTINUE;
}

// Only prepare, check and dispatch are set; the source keeps no data beyond the plain GSource, so
// nothing needs finalizing.
GSourceFuncs gRunLoopFuncs = {runLoopPrepare, runLoopCheck, runLoopDispatch, nullptr, nullptr, nullptr};

void wakeGLib() { g_main_context_wakeup(nullptr); }

// Its only job is to end the blocking iteration below; G_SOURCE_REMOVE keeps it from firing a
// second time.
gboolean stopWaiting(gpointer) { return G_SOURCE_REMOVE; }

// Blocks in one GLib iteration for at most maxWaitSeconds; 0.25 s gives a 250 ms time-out source,
// and a negative value is clamped to 0, so the wait ends at once.
void iterateGLib(double maxWaitSeconds) {
  // The time-out only bounds the wait; whatever is ready runs in this turn.
  GSource* limit = g_timeout_source_new(static_cast<guint>(std::max(0.0, maxWaitSeconds) * 1000.0));
  g_source_set_callback(limit, stopWaiting, nullptr, nullptr);
  g_source_attach(limit, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  // Destroyed whether or not it fired, so a time-out left over from this turn cannot wake a later
  // iteration.
  g_source_destroy(limit);
  g_source_unref(limit);
}

// Lets the run loop wake GLib from other threads and wait through GLib when the run loop itself is
// asked to run.
const NSRunLoopDriver gDriver = {wakeGLib, iterateGLib};

// byTitle is a multimap so several answers can wait under one title; equal keys keep insertion
// order, so takeDialogAnswer hands them out first in, first out. screenshots works the same way,
// and shown only grows.
struct Answers {
  std::mutex lock;
  std::multimap<std::string, DialogAnswer> byTitle;
  std::multimap<std::string, std::string> screenshots;
  std::vector<std::string> shown;
};
Answers& answers() {
  static Answers* a = new Answers;  // process lifetime, like the windows that consult it
  return *a;
}

// "Title=Button;Other=Button" from the environment, for scripted runs of the real program.
void readAnswersFromEnvironment() {
  const char* text = std::getenv("MAILHOST_ANSWER_DIALOGS");
  if (!text) return;
  std::string all = text;
  std::size_t start = 0;
  // "Save=OK;Quit=Cancel" gives two answers. The split is at the last '=', so a title may contain
  // '=' but a button may not; empty pieces and pieces starting with '=' are skipped, and the loop
  // ends once start passes the end.
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string pair = all.substr(start, end - start);
    std::size_t eq = pair.rfind('=');
    if (eq != std::string::npos && eq > 0) {
      DialogAnswer answer;
      answer.button = pair.substr(eq + 1);
      answerDialog(pair.substr(0, eq), answer);
    }
    start = end + 1;
  }
}

std::string labelOf(GtkWidget* w) {
  const char* text = nullptr;
  if (GTK_IS_LABEL(w)) text = gtk_label_get_text(GTK_LABEL(w));
  return text ? text : "";
}

// Depth-first in child order, and a hidden widget hides its whole subtree. Labels add only
// non-empty text; an editable adds its text even when empty and is not descended into, so the text
// widget inside an entry is not reported a second time.
void collectTexts(GtkWidget* w, std::vector<std::string>& out) {
  if (!gtk_widget_get_visible(w)) return;
  if (GTK_IS_LABEL(w)) {
    std::string t = labelOf(w);
    if (!t.empty()) out.push_back(t);
  } else if (GTK_IS_EDITABLE(w) && !GTK_IS_TEXT(w)) {
    out.push_back(gtk_editable_get_text(GTK_EDITABLE(w)));
    return;
  }
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) collectTexts(c, out);
}

// Takes the button's own label when it has one, otherwise the first visible text among its
// children, or an empty string.
std::string buttonTitle(GtkWidget* w) {
  const char* t = nullptr;
  if (GTK_IS_CHECK_BUTTON(w)) t = gtk_check_button_get_label(GTK_CHECK_BUTTON(w));
  else if (GTK_IS_BUTTON(w)) t = gtk_button_get_label(GTK_BUTTON(w));
  if (t) return t;
  // A button whose child is a label (or a box with one) is titled by that label.
  std::vector<std::string> inner;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) collectTexts(c, inner);
  return inner.empty() ? "" : inner.front();
}

}  // namespace

// Later calls repeat the first outcome: true once started, false for the rest of the process after
// a display failure. The calling thread is made the run loop's main thread, and GTK is not touched
// if that did not take.
bool start() {
  if (gStarted) return true;
  if (gNoDisplay) return false;
  NSRunLoop::setMainThreadToCurrent();
  if (!NSRunLoop::isMainThread()) return false;
  if (!gtk_init_check()) {
    NSLog("Cannot open a display; windows are not shown");
    gNoDisplay = true;
    return false;
  }
  // Sized as a plain GSource because its callbacks keep no per-source state.
  GSource* source = g_source_new(&gRunLoopFuncs, sizeof(GSource));
  g_source_set_name(source, "main run loop");
  // Modal loops run inside blocks and timers; the run loop must keep running in them.
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  // From here on the run loop waits and wakes through GLib rather than on its own.
  NSRunLoop::setDriver(&gDriver);
  installWindowRealizer();
  readAnswersFromEnvironment();
  gStarted = true;
  return true;
}

bool isStarted() { return gStarted; }

bool runUntil(const std::function<bool()>& done, double limitSeconds) {
  return NSRunLoop::runUntil(done, limitSeconds);
}

// True once two non-blocking GLib iterations in a row dispatched nothing while no run-loop block
// waited; false if the deadline passes first.
bool runUntilIdle(double limitSeconds) {
  using Steady = std::chrono::steady_clock;
  auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(limitSeconds));
  // Idle twice in a row: a turn that ran nothing may still have queued a layout for the next.
  int quietTurns = 0;
  while (quietTurns < 2) {
    if (Steady::now() >= deadline) return false;
    bool ran = g_main_context_iteration(nullptr, FALSE);
    quietTurns = (ran || NSRunLoop::hasPendingBlocks()) ? 0 : quietTurns + 1;
  }
  return true;
}

// Renders the widget at its current size with its own window's renderer and writes that texture as
// a PNG. False for an unrealized or zero-sized widget, a widget without a renderer, or a failed
// render or write.
bool savePNG(GtkWidget* widget, const std::string& path) {
  if (!widget || !gtk_widget_get_realized(widget)) return false;
  int width = gtk_widget_get_width(widget);
  int height = gtk_widget_get_height(widget);
  GtkNative* native = gtk_widget_get_native(widget);
  GskRenderer* renderer = native ? gtk_native_get_renderer(native) : nullptr;
  if (width <= 0 || height <= 0 || !renderer) return false;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  bool saved = false;
  if (node) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    saved = texture && gdk_texture_save_to_png(texture, path.c_str());
    if (texture) g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return saved;
}

// Queues the answer behind any earlier ones under the same title.
void answerDialog(const std::string& title, DialogAnswer answer) {
  std::lock_guard<std::mutex> lock(answers().lock);
  answers().byTitle.emplace(title, std::move(answer));
}

// Removes and returns the oldest answer under the title, or nothing if none waits.
std::optional<DialogAnswer> takeDialogAnswer(const std::string& title) {
  std::lock_guard<std::mutex> lock(answers().lock);
  auto it = answers().byTitle.find(title);
  if (it == answers().byTitle.end()) return std::nullopt;
  DialogAnswer a = std::move(it->second);
  answers().byTitle.erase(it);
  return a;
}

bool hasDialogAnswer(const std::string& title) {
  std::lock_guard<std::mutex> lock(answers().lock);
  return answers().byTitle.contains(title);
}

void screenshotDialog(const std::string& title, const std::string& path) {
  std::lock_guard<std::mutex> lock(answers().lock);
  answers().screenshots.emplace(title, path);
}

// Removes and returns the oldest screenshot path under the title, as takeDialogAnswer does for
// answers.
std::optional<std::string> takeDialogScreenshot(const std::string& title) {
  std::lock_guard<std::mutex> lock(answers().lock);
  auto it = answers().screenshots.find(title);
  if (it == answers().screenshots.end()) return std::nullopt;
  std::string path = std::move(it->second);
  answers().screenshots.erase(it);
  return path;
}

// Returns a copy made under the lock, so callers can read it while other threads record more.
std::vector<std::string> shownDialogTitles() {
  std::lock_guard<std::mutex> lock(answers().lock);
  return answers().shown;
}

void recordShownDialog(const std::string& title) {
  std::lock_guard<std::mutex> lock(answers().lock);
  answers().shown.push_back(title);
}

// Picks the representation whose width is closest to pixels, or the first valid one when pixels is
// 0 or less; ties keep the earlier one, so with widths 32 and 64 and pixels 48 both differ by 16
// and 32 is used. Null if no representation has a positive size.
GdkTexture* textureForImage(const NSImage& image, int pixels) {
  const NSBitmapImageRep* best = nullptr;
  const auto reps = image.representations();  // held while the pixels are copied
  for (const auto& rep : reps) {
    if (!rep || rep->pixelsWide <= 0 || rep->pixelsHigh <= 0) continue;
    if (!best || (pixels > 0 && std::abs(rep->pixelsWide - pixels) < std::abs(best->pixelsWide - pixels))) best = rep.get();
  }
  if (!best) return nullptr;
  // Our pixels are premultiplied ARGB in native byte order, which GDK calls its default format.
  GBytes* bytes = g_bytes_new(best->pixels.data(), best->pixels.size() * sizeof(std::uint32_t));
  GdkTexture* texture = gdk_memory_texture_new(best->pixelsWide, best->pixelsHigh, GDK_MEMORY_DEFAULT, bytes,
                                               static_cast<gsize>(best->pixelsWide) * 4);
  g_bytes_unref(bytes);
  return texture;
}

// Renders a themed icon at pixels x pixels and scale 1 into a one-representation NSImage. Null
// before start(), for a null icon, or when the lookup or render fails.
std::shared_ptr<NSImage> iconImage(GIcon* icon, int pixels) {
  if (!gStarted || !icon) return nullptr;
  GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
  GtkIconPaintable* paintable =
      gtk_icon_theme_lookup_by_gicon(theme, icon, pixels, 1, GTK_TEXT_DIR_NONE, GTK_ICON_LOOKUP_FORCE_REGULAR);
  if (!paintable) return nullptr;
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(paintable), snapshot, pixels, pixels);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return nullptr;
  // A Cairo renderer realized without a surface renders off-screen, so no window is needed.
  GskRenderer* renderer = gsk_cairo_renderer_new();
  std::shared_ptr<NSImage> image;
  if (gsk_renderer_realize(renderer, nullptr, nullptr)) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(pixels), static_cast<float>(pixels));
    if (GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds)) {
      auto rep = std::make_shared<NSBitmapImageRep>();
      rep->pixelsWide = gdk_texture_get_width(texture);
      rep->pixelsHigh = gdk_texture_get_height(texture);
      rep->pixels.resize(static_cast<std::size_t>(rep->pixelsWide) * rep->pixelsHigh);
      // Downloaded as premultiplied ARGB in native order, as our images keep their pixels.
      gdk_texture_download(texture, reinterpret_cast<guchar*>(rep->pixels.data()),
                           static_cast<gsize>(rep->pixelsWide) * 4);
      image = std::make_shared<NSImage>(std::vector<std::shared_ptr<NSBitmapImageRep>>{rep},
                                        NSMakeSize(rep->pixelsWide, rep->pixelsHigh));
      g_object_unref(texture);
    }
    gsk_renderer_unrealize(renderer);
  }
  g_object_unref(renderer);
  gsk_render_node_unref(node);
  return image;
}

// The GIcon is made and released here; the returned image holds its own copy of the pixels.
std::shared_ptr<NSImage> iconImage(const std::string& iconName, int pixels) {
  GIcon* icon = g_themed_icon_new(iconName.c_str());
  auto image = iconImage(icon, pixels);
  g_object_unref(icon);
  return image;
}

// Returns the last visible window that reports itself active, otherwise the first visible window,
// or null when none is visible.
GtkWindow* activeWindow() {
  if (!gStarted) return nullptr;
  GListModel* windows = gtk_window_get_toplevels();
  GtkWindow* found = nullptr;
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n; ++i) {
    auto* w = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && (!found || gtk_window_is_active(w))) found = w;
    g_object_unref(w);
  }
  return found;
}

// A window counts as a dialog when it is transient for another, is a GtkDialog, or was marked by
// markAsDialog; only visible ones are returned.
std::vector<GtkWindow*> visibleDialogs() {
  std::vector<GtkWindow*> out;
  if (!gStarted) return out;
  // GTK lists its windows in the order they were made.
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n; ++i) {
    auto* w = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
    bool dialog = gtk_window_get_transient_for(w) || GTK_IS_DIALOG(w) || g_object_get_data(G_OBJECT(w), "gtkui-dialog");
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && dialog) out.push_back(w);
    g_object_unref(w);
  }
  return out;
}

// Sets the key that visibleDialogs checks.
void markAsDialog(GtkWindow* window) { g_object_set_data(G_OBJECT(window), "gtkui-dialog", GINT_TO_POINTER(1)); }

void activateApplication() {
  if (GtkWindow* window = activeWindow()) gtk_window_present(window);
}

std::vector<std::string> visibleTexts(GtkWidget* widget) {
  std::vector<std::string> out;
  if (widget) collectTexts(widget, out);
  return out;
}

// Depth-first, returning the first match in child order; unlike visibleTexts, hidden buttons are
// searched too, though their titles come only from visible child labels.
GtkWidget* findButton(GtkWidget* widget, const std::string& title) {
  if (!widget) return nullptr;
  if ((GTK_IS_BUTTON(widget) || GTK_IS_CHECK_BUTTON(widget)) && buttonTitle(widget) == title) return widget;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = findButton(c, title)) return found;
  }
  return nullptr;
}

}  // namespace gtkui
