// The picture taker on the screen: a GTK sheet with a preview, a file choice and, when a camera
// is present, a picture from it (GStreamer).
#include <gst/gst.h>
#include <gtk/gtk.h>

#include "appkit/IKPictureTaker.h"
#include "appkit/NSOpenPanel.h"
#include "appkit/NSWindow.h"
#include "appkit/WindowToolkit.h"
#include "foundation/NSLog.h"
#include "gtkui/GtkDialogs.h"
#include "gtkui/GtkRealizer.h"
#include "gtkui/GtkUI.h"

namespace gtkui {
namespace {

// The preview's side in pixels, used both for the widget's size and for the square crop shown in
// it.
constexpr int kPreviewPixels = 160;

// gst_init_check runs once, on first use, and later calls answer the stored result.
bool startGStreamer() {
  static const bool ok = gst_init_check(nullptr, nullptr, nullptr);
  return ok;
}

// One frame from the first camera, as BGRA (our premultiplied ARGB with opaque pixels).
NSImageRef captureFrame() {
  // Answers null when GStreamer does not start, the pipeline does not build, or no frame of known
  // size arrives.
  if (!startGStreamer()) return nullptr;
  GError* error = nullptr;
  // The source stops after five buffers, and only the first sample pulled is used.
  GstElement* pipeline = gst_parse_launch(
      "autovideosrc num-buffers=5 ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink sync=false", &error);
  if (!pipeline) {
    NSLog("The camera cannot be started: %s", error ? error->message : "");
    g_clear_error(&error);
    return nullptr;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstSample* sample = nullptr;
  // The appsink "pull-sample" action waits for a sample and gives none at end of stream.
  g_signal_emit_by_name(sink, "pull-sample", &sample);
  NSImageRef image;
  if (sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0;
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (w > 0 && h > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
      // The row stride is taken from the buffer size. For example, a 640×480 buffer of 1228800
      // bytes gives 2560 bytes per row.
      std::size_t stride = map.size / static_cast<std::size_t>(h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const guint8* p = map.data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
          // Bytes B, G, R are packed as 0xFFRRGGBB with alpha forced opaque, so premultiplied and
          // straight values agree. For example, 0A 14 1E gives 0xFF1E140A.
          pixels[static_cast<std::size_t>(y) * w + x] = 0xFF000000u | (p[2] << 16) | (p[1] << 8) | p[0];
        }
      gst_buffer_unmap(buffer, &map);
      image = imageWithPixels(w, h, std::move(pixels));
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return image;
}

// Owns itself. It is created by beginPictureTaker, and finish deletes it after destroying the
// window.
struct Sheet {
  std::function<void(NSImageRef)> completion;
  GtkWidget* window = nullptr;
  GtkWidget* preview = nullptr;
  NSImageRef chosen;
  bool finished = false;

  // chosen follows what the preview shows. A null image clears the preview and makes "Set" hand
  // back null.
  void show(const NSImageRef& image) {
    chosen = image;
    GdkTexture* texture = image ? textureForImage(*IKPictureTaker::squareCrop(*image, kPreviewPixels)) : nullptr;
    gtk_picture_set_paintable(GTK_PICTURE(preview), texture ? GDK_PAINTABLE(texture) : nullptr);
    if (texture) g_object_unref(texture);
  }
  // finished is set before the window is destroyed, so a finish reached during gtk_window_destroy
  // returns at once.
  void finish(bool ok) {
    if (finished) return;
    finished = true;
    NSImageRef result = ok ? chosen : nullptr;
    // The completion is moved out before delete this, so it can still be called after the sheet is
    // gone.
    auto done = std::move(completion);
    gtk_window_destroy(GTK_WINDOW(window));
    delete this;
    if (done) done(std::move(result));
  }
  // An empty preset lets the person choose. A preset registers a prepared "Open" answer for the
  // panel's title before runModal.
  void choose(const std::string& preset) {
    auto panel = NSOpenPanel::openPanel();
    panel->setTitle("Choose a Picture");
    panel->setAllowedFileTypes(NSOpenPanel::imageFileTypes());
    if (!preset.empty()) dialogs::answerDialog(panel->title(), dialogs::DialogAnswer{"Open", false, preset});
    // The preview changes only when the panel answers OK with a file that loads as an image.
    if (panel->runModal() == NSModalResponseOK && !panel->filenames().empty()) {
      if (NSImageRef image = NSImage::imageWithContentsOfFile(panel->filenames().front())) show(image);
    }
  }
};

}  // namespace

// Lists the video-source devices without starting the monitor. Any device found means a camera is
// present.
bool hasCamera() {
  if (!startGStreamer()) return false;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  GList* devices = gst_device_monitor_get_devices(monitor);
  bool found = devices != nullptr;
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  return found;
}

// Builds the sheet, shows request.input as the first choice, and presents the window. The
// completion is called once, from finish.
void beginPictureTaker(PictureTakerOnScreen request) {
  auto* sheet = new Sheet;
  sheet->completion = std::move(request.completion);
  sheet->window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(sheet->window), IKPictureTaker::kTitle);
  gtk_window_set_resizable(GTK_WINDOW(sheet->window), FALSE);
  gtk_window_set_modal(GTK_WINDOW(sheet->window), TRUE);
  // An explicit parent wins; otherwise the active window, if any, becomes the parent.
  GtkWindow* parent = request.parent ? gtkWindowFor(*request.parent) : activeWindow();
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(sheet->window), parent);
  // Closing the window counts as Cancel. TRUE stops GTK's own close, because finish destroys the
  // window itself.
  g_signal_connect(sheet->window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer d) -> gboolean {
                     static_cast<Sheet*>(d)->finish(false);
                     return TRUE;
                   }), sheet);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_start(column, 16);
  gtk_widget_set_margin_end(column, 16);
  gtk_widget_set_margin_top(column, 16);
  gtk_widget_set_margin_bottom(column, 16);
  sheet->preview = gtk_picture_new();
  gtk_widget_set_size_request(sheet->preview, kPreviewPixels, kPreviewPixels);
  gtk_box_append(GTK_BOX(column), sheet->preview);
  GtkWidget* sources = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(sources, GTK_ALIGN_CENTER);
  GtkWidget* choose = gtk_button_new_with_label(IKPictureTaker::kChooseButton);
  g_signal_connect(choose, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<Sheet*>(d)->choose({}); }), sheet);
  gtk_box_append(GTK_BOX(sources), choose);
  // The camera button is added only when hasCamera finds a device at the moment the sheet is
  // built.
  if (hasCamera()) {
    GtkWidget* camera = gtk_button_new_with_label(IKPictureTaker::kCameraButton);
    g_signal_connect(camera, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                       // A failed capture leaves the current preview and choice as they were.
                       if (NSImageRef frame = captureFrame()) static_cast<Sheet*>(d)->show(frame);
                     }), sheet);
    gtk_box_append(GTK_BOX(sources), camera);
  }
  gtk_box_append(GTK_BOX(column), sources);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(row, GTK_ALIGN_END);
  GtkWidget* cancel = gtk_button_new_with_label(IKPictureTaker::kCancelButton);
  g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<Sheet*>(d)->finish(false); }), sheet);
  GtkWidget* set = gtk_button_new_with_label(IKPictureTaker::kSetButton);
  gtk_widget_add_css_class(set, "suggested-action");
  g_signal_connect(set, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<Sheet*>(d)->finish(true); }), sheet);
  gtk_box_append(GTK_BOX(row), cancel);
  gtk_box_append(GTK_BOX(row), set);
  gtk_box_append(GTK_BOX(column), row);
  gtk_window_set_child(GTK_WINDOW(sheet->window), column);
  sheet->show(request.input);
  gtk_window_present(GTK_WINDOW(sheet->window));

  if (const std::optional<dialogs::DialogAnswer>& answer = request.answer) {
    // Answered as a person would: the file chosen through the open panel, then the button.
    if (!answer->file.empty()) sheet->choose(answer->file);
    // The button is found by its label and clicked as a person would click it. No such button
    // leaves the sheet open.
    if (GtkWidget* button = findButton(sheet->window, answer->button)) g_signal_emit_by_name(button, "clicked");
  }
}

}  // namespace gtkui
