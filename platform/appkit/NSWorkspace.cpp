#include "appkit/NSWorkspace.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <cstring>

#include "appkit/GtkUI.h"
#include "foundation/NSLog.h"

namespace {

constexpr int kIconPixels = 64;

// The texture's pixels as an image (premultiplied ARGB, as our images keep them).
NSImageRef imageFromTexture(GdkTexture* texture) {
  int w = gdk_texture_get_width(texture);
  int h = gdk_texture_get_height(texture);
  if (w <= 0 || h <= 0) return nullptr;
  auto rep = std::make_shared<NSBitmapImageRep>();
  rep->pixelsWide = w;
  rep->pixelsHigh = h;
  rep->pixels.resize(static_cast<std::size_t>(w) * h);
  gdk_texture_download(texture, reinterpret_cast<guchar*>(rep->pixels.data()), static_cast<gsize>(w) * 4);
  return std::make_shared<NSImage>(std::vector<std::shared_ptr<NSBitmapImageRep>>{rep},
                                   NSMakeSize(w, h));
}

}  // namespace

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace;
  return *workspace;
}

bool NSWorkspace::openURL(const NSURL& url) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.absoluteString().c_str(), nullptr, &error);
  if (!ok) {
    NSLog("Cannot open %s: %s", url.absoluteString().c_str(), error ? error->message : "no handler");
    g_clear_error(&error);
  }
  return ok;
}

std::optional<std::string> NSWorkspace::absolutePathForAppBundleWithIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos) return std::nullopt;
  std::string desktopId = identifier + ".desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new(desktopId.c_str());
  if (!info) return std::nullopt;
  std::optional<std::string> path;
  if (const char* file = g_desktop_app_info_get_filename(info)) path = file;
  g_object_unref(info);
  return path;
}

NSImageRef NSWorkspace::iconForFile(const std::string& path) {
  if (!gtkui::isStarted() && !gtkui::start()) return nullptr;
  GIcon* icon = nullptr;
  GFile* file = g_file_new_for_path(path.c_str());
  if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr)) {
    if (GIcon* i = g_file_info_get_icon(info)) icon = G_ICON(g_object_ref(i));
    g_object_unref(info);
  }
  g_object_unref(file);
  if (!icon) icon = g_themed_icon_new("text-x-generic");

  GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
  GtkIconPaintable* paintable =
      gtk_icon_theme_lookup_by_gicon(theme, icon, kIconPixels, 1, GTK_TEXT_DIR_NONE, GTK_ICON_LOOKUP_FORCE_REGULAR);
  g_object_unref(icon);
  if (!paintable) return nullptr;
  // Drawn at the icon size whatever the theme's file format (PNG or SVG).
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(paintable), snapshot, kIconPixels, kIconPixels);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return nullptr;
  GskRenderer* renderer = gsk_cairo_renderer_new();
  NSImageRef image;
  if (gsk_renderer_realize(renderer, nullptr, nullptr)) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, kIconPixels, kIconPixels);
    if (GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds)) {
      image = imageFromTexture(texture);
      g_object_unref(texture);
    }
    gsk_renderer_unrealize(renderer);
  }
  g_object_unref(renderer);
  gsk_render_node_unref(node);
  return image;
}
