/*
 * Runs the GTK 4 side of the window toolkit. start() opens the display once and hooks the run loop
 * into GLib's default main context; it also installs the window realizer and reads the dialog
 * answers. Most helpers do nothing until gStarted is set. The run helpers turn the default GLib
 * context. savePNG and the icon helpers render through GSK into textures, and the window queries
 * walk GTK's list of toplevels. A static constructor gives windowtoolkit::install a GtkToolkit as
 * the library loads, and that GtkToolkit forwards each WindowToolkit call to these functions or to
 * the dialogs.
 */
#include "gtkui/GtkUI.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "appkit/NSImage.h"
#include "appkit/WindowToolkit.h"
#include "foundation/GLibRunLoop.h"
#include "foundation/NSLog.h"
#include "foundation/RunLoop.h"
#include "gtkui/GtkDialogs.h"
#include "gtkui/GtkRealizer.h"

namespace gtkui {
namespace {

// Set only after every start step has run, so isStarted() and the gated helpers stay off while
// start() is under way or after it failed.
bool gStarted = false;
// GTK counts a failed start as initialised, and a second gtk_init_check then answers yes
// without a display; so a failure is final for the process.
bool gNoDisplay = false;

// Answers an empty string for anything that is not a label or has no text, so callers can test
// with empty().
std::string labelOf(GtkWidget* w) {
  const char* text = nullptr;
  if (GTK_IS_LABEL(w)) text = gtk_label_get_text(GTK_LABEL(w));
  return text ? text : "";
}

// Walks depth first in child order, and a hidden widget hides its whole subtree. Labels add their
// text only when it is non-empty, but an editable adds its text even when empty, so an empty entry
// still appears as "".
void collectTexts(GtkWidget* w, std::vector<std::string>& out) {
  if (!gtk_widget_get_visible(w)) return;
  if (GTK_IS_LABEL(w)) {
    std::string t = labelOf(w);
    if (!t.empty()) out.push_back(t);
  } else if (GTK_IS_EDITABLE(w) && !GTK_IS_TEXT(w)) {
    // The return skips the editable's children: a wrapper such as an entry reports its text once
    // here, and its inner GtkText, editable too and excluded above, is not visited.
    out.push_back(gtk_editable_get_text(GTK_EDITABLE(w)));
    return;
  }
  // Labels and containers alike go on into their children.
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) collectTexts(c, out);
}

// Check buttons are tested first because in GTK 4 GtkCheckButton does not derive from GtkButton,
// so each kind needs its own label getter.
std::string buttonTitle(GtkWidget* w) {
  const char* t = nullptr;
  if (GTK_IS_CHECK_BUTTON(w)) t = gtk_check_button_get_label(GTK_CHECK_BUTTON(w));
  else if (GTK_IS_BUTTON(w)) t = gtk_button_get_label(GTK_BUTTON(w));
  if (t) return t;
  // A button whose child is a label (or a box with one) is titled by that label.
  std::vector<std::string> inner;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) collectTexts(c, inner);
  // Only the first visible text counts, so in a box holding two labels the earlier child titles
  // the button; with no text the title is empty.
  return inner.empty() ? "" : inner.front();
}

}  // namespace

// Later calls return at once: true after a success, and false for good after a display failure.
bool start() {
  if (gStarted) return true;
  if (gNoDisplay) return false;
  // GTK is started only on the thread the run loop then counts as main. When that check fails
  // nothing is recorded, so a later call runs the whole sequence again.
  NSRunLoop::setMainThreadToCurrent();
  if (!NSRunLoop::isMainThread()) return false;
  if (!gtk_init_check()) {
    NSLog("Cannot open a display; windows are not shown");
    gNoDisplay = true;
    return false;
  }
  // These three steps run before gStarted is set, so nothing gated on isStarted() sees a
  // half-started toolkit.
  glibrunloop::attachToDefaultContext();
  installWindowRealizer();
  dialogs::readAnswersFromEnvironment();
  gStarted = true;
  return true;
}

bool isStarted() { return gStarted; }

// Delegates to NSRunLoop::runUntil; the answer and the time limit are its own.
bool runUntil(const std::function<bool()>& done, double limitSeconds) {
  return NSRunLoop::runUntil(done, limitSeconds);
}

bool runUntilIdle(double limitSeconds) {
  using Steady = std::chrono::steady_clock;
  // Converts fractional seconds to the steady clock's ticks, e.g. 0.25 becomes 250 ms. The steady
  // clock keeps changes to the wall clock from moving the deadline.
  auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(limitSeconds));
  // Idle twice in a row: a turn that ran nothing may still have queued a layout for the next.
  int quietTurns = 0;
  // Answers true only after two non-blocking iterations in a row that dispatched nothing while no
  // main-queue block waited. Any activity resets the count to 0.
  while (quietTurns < 2) {
    // The deadline is checked before each iteration, so a zero or negative limit answers false
    // without turning the loop at all.
    if (Steady::now() >= deadline) return false;
    // FALSE makes the iteration non-blocking: it dispatches what is ready and answers whether
    // anything ran.
    bool ran = g_main_context_iteration(nullptr, FALSE);
    quietTurns = (ran || NSRunLoop::hasPendingBlocks()) ? 0 : quietTurns + 1;
  }
  return true;
}

bool savePNG(GtkWidget* widget, const std::string& path) {
  // An unrealised widget has no native surface or renderer yet, so it cannot be drawn.
  if (!widget || !gtk_widget_get_realized(widget)) return false;
  int width = gtk_widget_get_width(widget);
  int height = gtk_widget_get_height(widget);
  GtkNative* native = gtk_widget_get_native(widget);
  GskRenderer* renderer = native ? gtk_native_get_renderer(native) : nullptr;
  // The renderer of the widget's native window draws the capture. A zero-sized widget has nothing
  // to render.
  if (width <= 0 || height <= 0 || !renderer) return false;
  // The widget paintable records the widget as it looks now. The snapshot is freed into a render
  // node, which is null when nothing was drawn.
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  bool saved = false;
  if (node) {
    // Bounds start at the origin with the widget's size, e.g. a 400×300 window gives a 400×300
    // texture.
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    // Success needs both a rendered texture and a written file. Every object made here is released
    // on each path.
    saved = texture && gdk_texture_save_to_png(texture, path.c_str());
    if (texture) g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return saved;
}

// Uses no GTK display state, so no started toolkit is needed.
GdkTexture* textureForImage(const NSImage& image, int pixels) {
  const NSBitmapImageRep* best = nullptr;
  const auto reps = image.representations();  // held while the pixels are copied
  for (const auto& rep : reps) {
    if (!rep || rep->pixelsWide <= 0 || rep->pixelsHigh <= 0) continue;
    // With pixels 0 the first usable representation is kept. Otherwise the width nearest to pixels
    // wins, and ties go to the earlier one: for widths 16, 32 and 64 with pixels 40, the distances
    // 24, 8 and 24 pick the 32-wide one.
    if (!best || (pixels > 0 && std::abs(rep->pixelsWide - pixels) < std::abs(best->pixelsWide - pixels))) best = rep.get();
  }
  if (!best) return nullptr;
  // Our pixels are premultiplied ARGB in native byte order, which GDK calls its default format.
  GBytes* bytes = g_bytes_new(best->pixels.data(), best->pixels.size() * sizeof(std::uint32_t));
  GdkTexture* texture = gdk_memory_texture_new(best->pixelsWide, best->pixelsHigh, GDK_MEMORY_DEFAULT, bytes,
                                               static_cast<gsize>(best->pixelsWide) * 4);
  // The texture keeps its own reference to the bytes; this drops ours.
  g_bytes_unref(bytes);
  return texture;
}

std::shared_ptr<NSImage> iconImage(GIcon* icon, int pixels) {
  // The theme lookup needs the default display, which exists only after start().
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
  // A Cairo renderer realised without a surface renders off screen, apart from any window.
  GskRenderer* renderer = gsk_cairo_renderer_new();
  std::shared_ptr<NSImage> image;
  if (gsk_renderer_realize(renderer, nullptr, nullptr)) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(pixels), static_cast<float>(pixels));
    if (GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds)) {
      auto rep = std::make_shared<NSBitmapImageRep>();
      rep->pixelsWide = gdk_texture_get_width(texture);
      rep->pixelsHigh = gdk_texture_get_height(texture);
      // Sized from the texture's own width and height, one 32-bit word per pixel, rather than from
      // the requested size.
      rep->pixels.resize(static_cast<std::size_t>(rep->pixelsWide) * rep->pixelsHigh);
      // Downloaded as premultiplied ARGB in native order, as our images keep their pixels.
      gdk_texture_download(texture, reinterpret_cast<guchar*>(rep->pixels.data()),
                           static_cast<gsize>(rep->pixelsWide) * 4);
      image = std::make_shared<NSImage>(std::vector<std::shared_ptr<NSBitmapImageRep>>{rep},
                                        NSMakeSize(rep->pixelsWide, rep->pixelsHigh));
      g_object_unref(texture);
    }
    // The renderer is unrealised only when realising succeeded. The renderer and the node are
    // released either way.
    gsk_renderer_unrealize(renderer);
  }
  g_object_unref(renderer);
  gsk_render_node_unref(node);
  return image;
}

std::shared_ptr<NSImage> iconImage(const std::string& iconName, int pixels) {
  // A name the theme lacks makes the lookup inside iconImage fail, giving null.
  GIcon* icon = g_themed_icon_new(iconName.c_str());
  auto image = iconImage(icon, pixels);
  g_object_unref(icon);
  return image;
}

NSImageRef iconForFile(const std::string& path, int pixels) {
  if (!gStarted) return nullptr;
  GIcon* icon = nullptr;
  GFile* file = g_file_new_for_path(path.c_str());
  // A failed query, such as a missing file, leaves icon null and falls back below. The error is
  // discarded.
  if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr)) {
    // The icon belongs to info, which is released next, so an extra reference is taken.
    if (GIcon* i = g_file_info_get_icon(info)) icon = G_ICON(g_object_ref(i));
    g_object_unref(info);
  }
  g_object_unref(file);
  // Falls back to the generic text icon when the file gives none.
  if (!icon) icon = g_themed_icon_new("text-x-generic");
  NSImageRef image = iconImage(icon, pixels);
  g_object_unref(icon);
  return image;
}

GtkWindow* activeWindow() {
  if (!gStarted) return nullptr;
  GListModel* windows = gtk_window_get_toplevels();
  GtkWindow* found = nullptr;
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n; ++i) {
    auto* w = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
    // Keeps the first visible window and replaces it with a later visible one only when GTK
    // reports that window active. Invisible windows never count.
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && (!found || gtk_window_is_active(w))) found = w;
    // g_list_model_get_item hands out a reference. Dropping it leaves the window held by GTK's
    // toplevel list, so the returned pointer is borrowed.
    g_object_unref(w);
  }
  return found;
}

std::vector<GtkWindow*> visibleDialogs() {
  std::vector<GtkWindow*> out;
  if (!gStarted) return out;
  // GTK lists its windows in the order they were made.
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n; ++i) {
    auto* w = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
    // A window counts as a dialog in three ways: it is transient for another window, it is a
    // GtkDialog, or markAsDialog tagged it.
    bool dialog = gtk_window_get_transient_for(w) || GTK_IS_DIALOG(w) || g_object_get_data(G_OBJECT(w), "gtkui-dialog");
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && dialog) out.push_back(w);
    g_object_unref(w);
  }
  return out;
}

// Only the presence of this object datum is read, by visibleDialogs.
void markAsDialog(GtkWindow* window) { g_object_set_data(G_OBJECT(window), "gtkui-dialog", GINT_TO_POINTER(1)); }

void activateApplication() {
  // gtk_window_present raises and focuses the window. With no visible window nothing happens.
  if (GtkWindow* window = activeWindow()) gtk_window_present(window);
}

std::vector<std::string> visibleTexts(GtkWidget* widget) {
  std::vector<std::string> out;
  if (widget) collectTexts(widget, out);
  return out;
}

GtkWidget* findButton(GtkWidget* widget, const std::string& title) {
  if (!widget) return nullptr;
  // Compares with the exact title. The widget itself is tested before its children, so the search
  // is depth first and an outer match wins.
  if ((GTK_IS_BUTTON(widget) || GTK_IS_CHECK_BUTTON(widget)) && buttonTitle(widget) == title) return widget;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = findButton(c, title)) return found;
  }
  return nullptr;
}

namespace {

// What the model asks of the toolkit, answered with GTK.
class GtkToolkit final : public WindowToolkit {
 public:
  bool start() override { return gtkui::start(); }
  bool isStarted() const override { return gtkui::isStarted(); }
  AlertAnswer runAlert(const AlertOnScreen& alert) override { return gtkui::runAlert(alert); }
  void beginOpenPanel(OpenPanelOnScreen panel) override { gtkui::beginOpenPanel(std::move(panel)); }
  // Iterations block, so done is checked again only after GLib has dispatched something.
  void runModalUntil(const std::function<bool()>& done) override {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
  void beginPictureTaker(PictureTakerOnScreen sheet) override { gtkui::beginPictureTaker(std::move(sheet)); }
  bool hasCamera() override { return gtkui::hasCamera(); }
  NSImageRef iconForFile(const std::string& path, int pixels) override { return gtkui::iconForFile(path, pixels); }
  void activateApplication() override { gtkui::activateApplication(); }
};

// Loading this library is what gives the model its windows: the toolkit is installed as the
// library is loaded (linked or opened), before anything can ask for it.
[[gnu::constructor]] void installToolkit() {
  // Allocated once and never deleted, so the installed pointer stays valid for the process.
  static GtkToolkit* toolkit = new GtkToolkit;  // process lifetime, like the display
  windowtoolkit::install(toolkit);
}

}  // namespace

}  // namespace gtkui
