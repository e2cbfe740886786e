/*
 * Turns the model's windows and views into GTK 4 widgets and keeps them in step. realiseView picks
 * a widget for each view class and connects its signals to callbacks that call the model's
 * user-action methods. It records the pair in a static map and gives the view a ViewPeer, which
 * places subviews into a GtkFixed and copies model state into the widget on each change. Callbacks
 * get the raw view pointer and check it against the live-view counts that peers add and remove, so
 * a widget outliving its view does nothing. The Realizer builds a GtkWindow with a WindowPeer when
 * a window is ordered front or begins as a sheet, and destroys it on ordering out, closing or
 * destruction.
 */
#include "gtkui/GtkRealizer.h"

#include <gtk/gtk.h>

#include <map>

#include "appkit/NSCell.h"
#include "appkit/NSControl.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSView.h"
#include "appkit/NSWindow.h"
#include "gtkui/GtkUI.h"

namespace gtkui {
namespace {

// Maps each realised view to its current widget. The map is heap-allocated and never freed, so it
// is never torn down at exit while a callback could still reach it; entries leave when the
// widget's destroy signal fires.
std::map<const NSView*, GtkWidget*>& viewWidgets() {
  static auto* m = new std::map<const NSView*, GtkWidget*>;
  return *m;
}
// Maps each window on the screen to its GtkWindow, which carries the extra reference taken in
// realise; forget removes the entry and drops that reference.
std::map<const NSWindow*, GtkWidget*>& windowWidgets() {
  static auto* m = new std::map<const NSWindow*, GtkWidget*>;
  return *m;
}

// Rounds non-negative points to the nearest pixel: 10.4 gives 10 and 10.5 gives 11. Negative
// values truncate toward zero after the shift, so -0.7 gives 0.
int px(double points) { return static_cast<int>(points + 0.5); }

// Views whose widgets may still call back: a widget can outlive its view (GTK, or a screen
// reader reading the tree, holds a reference while the model already let the view go), so
// every signal and draw function asks here before it touches the view it was given.
std::map<const NSView*, int>& liveViews() {
  // A count rather than a flag, because two peers for one view coexist while realiseView replaces
  // a peer: the new one counts 1 to 2, the old one's destructor brings it back to 1, and the view
  // stays live.
  static auto* m = new std::map<const NSView*, int>;
  return *m;
}
// Takes void* so signal callbacks can pass their user data straight in; only the address is looked
// up, the view is never touched.
bool isLive(const void* view) { return liveViews().contains(static_cast<const NSView*>(view)); }

// Column titles sit in a header row above the rows, when any column has one.
constexpr double kTableHeaderHeight = 22;
// Returns 22 if any column has a non-empty title, else 0; a table with no columns has no header.
double headerHeight(const NSTableView& table) {
  for (const auto& c : table.tableColumns())
    if (!c->title().empty()) return kTableHeaderHeight;
  return 0;
}


// Draws a cell's text (or picture) where the cell says, in the widget's flipped coordinates.
void drawCell(cairo_t* cr, GtkWidget* widget, NSCell& cell, NSRect bounds) {
  // Text and image go inside the rect the cell picks within the bounds, so a cell subclass
  // controls insets and vertical placement.
  NSRect rect = cell.drawingRectForBounds(bounds);
  const KVValue& value = cell.objectValue();
  // An image value wins over the title: its first bitmap representation is scaled to fill the
  // rect, and nothing is drawn if the image is null or has no representations.
  if (const NSImageRef* image = value.get<NSImageRef>()) {
    const auto reps = *image ? (*image)->representations() : std::vector<std::shared_ptr<NSBitmapImageRep>>{};
    if (!reps.empty()) {
      const auto& rep = *reps.front();  // kept by `reps` while drawn
      // Cairo wraps the rep's pixel buffer without copying it, with a stride of 4 bytes per pixel
      // to match ARGB32, so the surface is destroyed before `reps` goes out of scope.
      cairo_surface_t* surface = cairo_image_surface_create_for_data(
          reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(rep.pixels.data())), CAIRO_FORMAT_ARGB32,
          rep.pixelsWide, rep.pixelsHigh, rep.pixelsWide * 4);
      cairo_save(cr);
      cairo_translate(cr, rect.origin.x, rect.origin.y);
      // Maps the bitmap onto the rect: a 64-pixel-wide rep in a 32-point-wide rect is scaled by
      // 0.5.
      cairo_scale(cr, rect.size.width / rep.pixelsWide, rect.size.height / rep.pixelsHigh);
      cairo_set_source_surface(cr, surface, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(surface);
    }
    return;
  }
  // An empty title draws nothing at all.
  std::string text = cell.title();
  if (text.empty()) return;
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, "Sans");
  // The point size is used as an absolute pixel size, the same as the text measurer, so measured
  // and drawn text agree.
  pango_font_description_set_absolute_size(font, cell.font().pointSize * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(layout, static_cast<int>(rect.size.width * PANGO_SCALE));
  // With ellipsizing on and no height set, Pango keeps each paragraph to one line ending in an
  // ellipsis; the word-then-character wrap mode only takes effect for a cell that wraps.
  pango_layout_set_ellipsize(layout, cell.wraps() ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout, cell.alignment() == NSCenterTextAlignment  ? PANGO_ALIGN_CENTER
                                     : cell.alignment() == NSRightTextAlignment ? PANGO_ALIGN_RIGHT
                                                                                 : PANGO_ALIGN_LEFT);
  GdkRGBA color;
  // Text takes the widget's style colour; a disabled cell is drawn at half that alpha.
  gtk_style_context_get_color(gtk_widget_get_style_context(widget), &color);
  cairo_save(cr);
  // Clips to the rect so wrapped text running past the bottom is cut off instead of spilling into
  // neighbouring cells or rows.
  cairo_rectangle(cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, cell.isEnabled() ? color.alpha : color.alpha * 0.5);
  cairo_move_to(cr, rect.origin.x, rect.origin.y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Declared ahead because ViewPeer and place call it while it constructs ViewPeer.
GtkWidget* realiseView(NSView& view);

// Keeps one view's widget in step with the model; the widget's signals call back into it.
class ViewPeer : public NSViewPeer {
 public:
  // Counts the view as live for the peer's lifetime. The weak pointers turn widget_ or container_
  // null once GTK finalises them, which refresh, placeChildren and viewDidChange check.
  ViewPeer(NSView& view, GtkWidget* widget, GtkWidget* container) : view_(&view), widget_(widget), container_(container) {
    ++liveViews()[view_];
    // Cleared by GTK when the widget goes, so a later model change never reaches a freed one.
    g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
    if (container_) g_object_add_weak_pointer(G_OBJECT(container_), reinterpret_cast<gpointer*>(&container_));
  }
  // Undoes the constructor: drops the live count (erasing it at zero) and detaches the weak
  // pointers. It also clears the widget's "view" data, so the entry's focus-leave handler finds no
  // view.
  ~ViewPeer() override {
    if (auto it = liveViews().find(view_); it != liveViews().end() && --it->second <= 0) liveViews().erase(it);
    if (widget_) {
      g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
      g_object_set_data(G_OBJECT(widget_), "view", nullptr);
    }
    if (container_) g_object_remove_weak_pointer(G_OBJECT(container_), reinterpret_cast<gpointer*>(&container_));
  }
  // Not copyable: a copy would skip the constructor's registration, yet its destructor would still
  // decrement the count and remove the weak pointers.
  ViewPeer(const ViewPeer&) = delete;
  ViewPeer& operator=(const ViewPeer&) = delete;
  void viewDidChange(NSView& view, const std::string& key) override;
  void refresh();
  void placeChildren();
  // The view this peer serves; not owned.
  NSView* view_;
  GtkWidget* widget_;
  GtkWidget* container_;  // where subviews go (a GtkFixed), or null
  // True while refresh pushes model state into the widget, so handlers that check it ignore the
  // signals GTK emits for those changes instead of sending them back to the model as user input.
  bool updating_ = false;
};

// Realises the child afresh, with a new widget and peer on every call. The widget is sized to the
// child's frame in whole pixels and put at the frame's origin in the GtkFixed.
void place(GtkWidget* fixed, NSView& child) {
  GtkWidget* w = realiseView(child);
  NSRect f = child.frame();
  gtk_widget_set_size_request(w, px(f.size.width), px(f.size.height));
  gtk_fixed_put(GTK_FIXED(fixed), w, f.origin.x, f.origin.y);
}

void ViewPeer::placeChildren() {
  // Rebuilds from scratch: every current child is removed from the GtkFixed, then each subview is
  // realised again in order.
  if (!container_ || !widget_) return;
  while (GtkWidget* c = gtk_widget_get_first_child(container_)) gtk_fixed_remove(GTK_FIXED(container_), c);
  if (auto* tabs = dynamic_cast<NSTabView*>(view_)) {
    (void)tabs;  // a tab view's pages are its items' views, placed by refresh
    return;
  }
  for (const auto& sub : view_->subviews()) place(container_, *sub);
}

void ViewPeer::refresh() {
  // Nothing to update once GTK has dropped the widget.
  if (!widget_) return;
  // Set for the whole pass so signals raised by the setters below, such as toggled or
  // notify::selected, are not taken as user input.
  updating_ = true;
  gtk_widget_set_visible(widget_, !view_->isHidden());
  gtk_widget_set_tooltip_text(widget_, view_->toolTip().empty() ? nullptr : view_->toolTip().c_str());
  if (auto* control = dynamic_cast<NSControl*>(view_)) gtk_widget_set_sensitive(widget_, control->isEnabled());
  // These casts run in the same order as in realiseView, so each view takes the branch for the
  // widget that was made for it.
  if (auto* popup = dynamic_cast<NSPopUpButton*>(view_)) {
    // Rebuilds the list from all item titles; the drop-down keeps its own reference to the model,
    // so this one is released. A negative selected index leaves whatever selection the new model
    // gives.
    GtkStringList* list = gtk_string_list_new(nullptr);
    for (const auto& item : popup->itemArray()) gtk_string_list_append(list, item->title().c_str());
    gtk_drop_down_set_model(GTK_DROP_DOWN(widget_), G_LIST_MODEL(list));
    g_object_unref(list);
    if (popup->indexOfSelectedItem() >= 0)
      gtk_drop_down_set_selected(GTK_DROP_DOWN(widget_), static_cast<guint>(popup->indexOfSelectedItem()));
  } else if (auto* button = dynamic_cast<NSButton*>(view_)) {
    // Switch and radio buttons were made as check buttons and carry a state; other buttons only
    // carry a label.
    if (GTK_IS_CHECK_BUTTON(widget_)) {
      gtk_check_button_set_label(GTK_CHECK_BUTTON(widget_), button->title().c_str());
      gtk_check_button_set_active(GTK_CHECK_BUTTON(widget_), button->state() == NSOnState);
    } else {
      gtk_button_set_label(GTK_BUTTON(widget_), button->title().c_str());
    }
  } else if (auto* field = dynamic_cast<NSTextField*>(view_)) {
    if (GTK_IS_EDITABLE(widget_)) {
      std::string text = field->stringValue();
      // Text is set only when it differs, so a refresh with an unchanged value does not reset the
      // cursor of a field being edited.
      if (text != gtk_editable_get_text(GTK_EDITABLE(widget_))) gtk_editable_set_text(GTK_EDITABLE(widget_), text.c_str());
      gtk_entry_set_placeholder_text(GTK_ENTRY(widget_), field->placeholderString().c_str());
    } else {
      // A drawn label: its text goes to screen readers as the accessible label, and a redraw makes
      // the cell paint the new value.
      gtk_accessible_update_property(GTK_ACCESSIBLE(widget_), GTK_ACCESSIBLE_PROPERTY_LABEL, field->stringValue().c_str(), -1);
      gtk_widget_queue_draw(widget_);
    }
  } else if (auto* imageView = dynamic_cast<NSImageView*>(view_)) {
    // The picture holds its own reference to the texture, so this one is released; a null image
    // clears the picture.
    GdkTexture* texture = imageView->image() ? textureForImage(*imageView->image()) : nullptr;
    gtk_picture_set_paintable(GTK_PICTURE(widget_), texture ? GDK_PAINTABLE(texture) : nullptr);
    if (texture) g_object_unref(texture);
  } else if (auto* box = dynamic_cast<NSBox*>(view_)) {
    // An empty title removes the frame's label.
    gtk_frame_set_label(GTK_FRAME(widget_), box->title().empty() ? nullptr : box->title().c_str());
  } else if (auto* tabs = dynamic_cast<NSTabView*>(view_)) {
    while (gtk_notebook_get_n_pages(GTK_NOTEBOOK(widget_)) > 0) gtk_notebook_remove_page(GTK_NOTEBOOK(widget_), -1);
    // Pages are rebuilt on every refresh: one GtkFixed per item, holding fresh realisations of
    // that item's view's subviews, with the item's label as the tab.
    for (const auto& item : tabs->tabViewItems()) {
      GtkWidget* page = gtk_fixed_new();
      if (item->view())
        for (const auto& sub : item->view()->subviews()) place(page, *sub);
      gtk_notebook_append_page(GTK_NOTEBOOK(widget_), page, gtk_label_new(item->label().c_str()));
    }
    // The selection is applied after all pages exist; a negative index leaves the notebook on its
    // default page.
    if (tabs->indexOfSelectedItem() >= 0)
      gtk_notebook_set_current_page(GTK_NOTEBOOK(widget_), static_cast<int>(tabs->indexOfSelectedItem()));
  } else if (auto* table = dynamic_cast<NSTableView*>(view_)) {
    // The scrolled window may wrap the drawing area in a GtkViewport, so this unwraps it to reach
    // the area.
    GtkWidget* area = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(widget_));
    if (GTK_IS_VIEWPORT(area)) area = gtk_viewport_get_child(GTK_VIEWPORT(area));
    // The area asks for the header plus every row so the scrolled window can scroll. For example,
    // a titled table of 10 rows at 17 points asks for 22 + 170 = 192 pixels.
    gtk_widget_set_size_request(area, -1, px(headerHeight(*table) + table->rowHeight() * static_cast<double>(table->numberOfRows())));
    // The rows are drawn, not widgets: a screen reader gets their texts as the list's label.
    std::string rows;
    // Cells are joined with ", " and rows with "; ", and empty ones are skipped: rows {A, B} and
    // {C, ""} give "A, B; C".
    for (std::int64_t row = 0; row < table->numberOfRows(); ++row) {
      std::string line;
      for (std::int64_t col = 0; col < table->numberOfColumns(); ++col) {
        std::string text = table->objectValueFor(col, row).stringValue();
        if (!text.empty()) line += (line.empty() ? "" : ", ") + text;
      }
      if (!line.empty()) rows += (rows.empty() ? "" : "; ") + line;
    }
    gtk_accessible_update_property(GTK_ACCESSIBLE(area), GTK_ACCESSIBLE_PROPERTY_LABEL, rows.c_str(), -1);
    gtk_widget_queue_draw(area);
  } else if (GTK_IS_DRAWING_AREA(widget_)) {
    gtk_widget_queue_draw(widget_);
  }
  updating_ = false;
}

// A frame change resizes the widget and, only inside a GtkFixed, moves it. A subviews change
// re-places the children, and any other key refreshes all widget state.
void ViewPeer::viewDidChange(NSView& view, const std::string& key) {
  if (!widget_) return;
  if (key == "frame") {
    NSRect f = view.frame();
    gtk_widget_set_size_request(widget_, px(f.size.width), px(f.size.height));
    // The content view sits in a GtkBox rather than a GtkFixed, so only its size follows the
    // frame.
    if (GtkWidget* parent = gtk_widget_get_parent(widget_); parent && GTK_IS_FIXED(parent))
      gtk_fixed_move(GTK_FIXED(parent), widget_, f.origin.x, f.origin.y);
    return;
  }
  if (key == "subviews") {
    placeChildren();
    return;
  }
  refresh();
}

// Returns the view's peer only while the view is live; the dynamic_cast yields null for a peer of
// another kind.
ViewPeer* peerFor(NSView* view) { return view && isLive(view) ? dynamic_cast<ViewPeer*>(view->peer()) : nullptr; }

// GTK also emits toggled when refresh sets the state. updating_ and the state comparison keep that
// from becoming a second click.
void checkToggled(GtkCheckButton* check, gpointer data) {
  auto* button = static_cast<NSButton*>(data);
  ViewPeer* peer = peerFor(button);
  if (!peer || peer->updating_) return;
  // Only a mismatch between the widget and the model counts as a click, so the model's own change
  // reported back does nothing.
  if (gtk_check_button_get_active(check) != (button->state() == NSOnState)) button->performClick();
}

// Push buttons have no state to compare, so every click on a live view goes to the model.
void buttonClicked(GtkButton*, gpointer data) {
  if (isLive(data)) static_cast<NSButton*>(data)->performClick();
}

// Runs on Enter and when focus leaves. The text goes to the model only if it differs, so leaving
// an untouched field does not send its value again.
void entryCommitted(GtkWidget* entry, gpointer data) {
  auto* field = static_cast<NSTextField*>(data);
  ViewPeer* peer = peerFor(field);
  if (!peer || peer->updating_) return;
  std::string text = gtk_editable_get_text(GTK_EDITABLE(entry));
  if (text != field->stringValue()) field->takeValueFromUser(KVValue(text));
}

// Runs on every change of the selected property. GTK_INVALID_LIST_POSITION (nothing selected) and
// the index the model already has are both ignored.
void dropDownChanged(GObject* dropDown, GParamSpec*, gpointer data) {
  auto* popup = static_cast<NSPopUpButton*>(data);
  ViewPeer* peer = peerFor(popup);
  if (!peer || peer->updating_) return;
  guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(dropDown));
  if (selected != GTK_INVALID_LIST_POSITION && static_cast<std::int64_t>(selected) != popup->indexOfSelectedItem())
    popup->chooseItemAtIndex(selected);
}

// The drawing area's whole allocation serves as the cell's bounds.
void drawTextCell(GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer data) {
  if (!isLive(data)) return;
  auto* control = static_cast<NSControl*>(data);
  drawCell(cr, GTK_WIDGET(area), *control->cell(), NSMakeRect(0, 0, width, height));
}

// Draws the header, then each row at header + row × rowHeight, tinting the selected row before its
// cells. The height argument is unused, so every row is drawn whatever the visible size.
void drawTable(GtkDrawingArea* area, cairo_t* cr, int width, int, gpointer data) {
  if (!isLive(data)) return;
  auto* table = static_cast<NSTableView*>(data);
  const double header = headerHeight(*table);
  if (header > 0) {
    cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.12);
    cairo_rectangle(cr, 0, 0, width, header);
    cairo_fill(cr);
    double x = 0;
    for (const auto& column : table->tableColumns()) {
      // Each header cell is inset by 4 on both sides and by 3 at the top; x still advances by the
      // column width when a column has no header cell.
      if (NSCell* cell = column->headerCell().get()) {
        cairo_save(cr);
        cairo_translate(cr, x + 4, 3);
        drawCell(cr, GTK_WIDGET(area), *cell, NSMakeRect(0, 0, column->width() - 8, header - 3));
        cairo_restore(cr);
      }
      x += column->width();
    }
  }
  double y = header;
  // y steps by rowHeight, so under a 22-point header with 17-point rows, row 2 starts at 22 + 34 =
  // 56.
  for (std::int64_t row = 0; row < table->numberOfRows(); ++row, y += table->rowHeight()) {
    if (row == table->selectedRow()) {
      cairo_set_source_rgba(cr, 0.21, 0.52, 0.89, 0.25);
      cairo_rectangle(cr, 0, y, width, table->rowHeight());
      cairo_fill(cr);
    }
    double x = 0;
    for (std::int64_t col = 0; col < table->numberOfColumns(); ++col) {
      double w = table->tableColumns()[static_cast<std::size_t>(col)]->width();
      // A null prepared cell leaves the column blank, but x still advances past it.
      if (NSCell* cell = table->preparedCellAtColumn(col, row)) {
        cairo_save(cr);
        cairo_translate(cr, x, y);
        drawCell(cr, GTK_WIDGET(area), *cell, NSMakeRect(0, 0, w, table->rowHeight()));
        cairo_restore(cr);
      }
      x += w;
    }
  }
}

// Maps a press to a row and a column. With a 22-point header and 17-point rows, y = 60 gives (60 -
// 22) / 17 = 2.23, truncated to row 2. Presses in the header or below the last row are ignored.
void tablePressed(GtkGestureClick* gesture, int, double x, double y, gpointer data) {
  if (!isLive(data)) return;
  auto* table = static_cast<NSTableView*>(data);
  if (y < headerHeight(*table)) return;
  auto row = static_cast<std::int64_t>((y - headerHeight(*table)) / table->rowHeight());
  if (row < 0 || row >= table->numberOfRows()) return;
  // A press to the right of every column keeps column 0.
  std::int64_t column = 0;
  double left = 0;
  for (std::int64_t c = 0; c < table->numberOfColumns(); ++c) {
    double w = table->tableColumns()[static_cast<std::size_t>(c)]->width();
    if (x >= left && x < left + w) column = c;
    left += w;
  }
  table->clickRow(row, column);
  // Redraws so the selection tint follows whatever clickRow did to the model.
  gtk_widget_queue_draw(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture)));
}

// Connected to each realised widget's destroy signal, with the view as data.
void widgetDestroyed(GtkWidget* widget, gpointer data) {
  // The view may be gone already: it is only a key here. A view realised again since keeps
  // its newer widget.
  auto it = viewWidgets().find(static_cast<NSView*>(data));
  if (it != viewWidgets().end() && it->second == widget) viewWidgets().erase(it);
}

// Builds a new widget on every call. It picks the GTK type by view class, most specific first, and
// hooks the signals with the raw view as user data. It then tags the widget with the view, records
// it and installs a fresh ViewPeer in place of any earlier one. A plain view becomes a GtkFixed
// that is also its subview container.
GtkWidget* realiseView(NSView& view) {
  GtkWidget* widget = nullptr;
  GtkWidget* container = nullptr;
  if (auto* popup = dynamic_cast<NSPopUpButton*>(&view)) {
    widget = gtk_drop_down_new(nullptr, nullptr);
    g_signal_connect(widget, "notify::selected", G_CALLBACK(dropDownChanged), popup);
  } else if (auto* button = dynamic_cast<NSButton*>(&view)) {
    // A button with no button cell is treated as a push button.
    NSButtonType type = button->buttonCell() ? button->buttonCell()->buttonType() : NSMomentaryPushInButton;
    if (type == NSSwitchButton || type == NSRadioButton) {
      widget = gtk_check_button_new();
      g_signal_connect(widget, "toggled", G_CALLBACK(checkToggled), button);
    } else {
      widget = gtk_button_new();
      g_signal_connect(widget, "clicked", G_CALLBACK(buttonClicked), button);
    }
  } else if (auto* field = dynamic_cast<NSTextField*>(&view)) {
    // Editable fields become entries, with hidden text for secure fields; fields that cannot be
    // edited are drawn by their cell.
    if (field->isEditable()) {
      widget = gtk_entry_new();
      if (dynamic_cast<NSSecureTextField*>(field)) gtk_entry_set_visibility(GTK_ENTRY(widget), FALSE);
      g_signal_connect(widget, "activate", G_CALLBACK(entryCommitted), field);
      GtkEventController* focus = gtk_event_controller_focus_new();
      // The swapped connection passes the entry first. The view comes from the "view" data, which
      // the peer's destructor clears, so a field whose peer is gone is skipped even before
      // entryCommitted checks liveness.
      g_signal_connect_swapped(focus, "leave", G_CALLBACK(+[](GtkWidget* entry, gpointer) {
                                 if (auto* f = static_cast<NSTextField*>(g_object_get_data(G_OBJECT(entry), "view")))
                                   entryCommitted(entry, f);
                               }),
                               widget);
      gtk_widget_add_controller(widget, focus);
    } else {
      // Drawn by its cell, read by a screen reader as the label it is.
      widget = GTK_WIDGET(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_LABEL, nullptr));
      gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(widget), drawTextCell, field, nullptr);
    }
  } else if (dynamic_cast<NSImageView*>(&view)) {
    widget = gtk_picture_new();
    gtk_picture_set_can_shrink(GTK_PICTURE(widget), TRUE);
    // The tooltip becomes the picture's accessible label once, here; refresh does not update it.
    if (!view.toolTip().empty())
      gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, view.toolTip().c_str(), -1);
  } else if (dynamic_cast<NSBox*>(&view)) {
    widget = gtk_frame_new(nullptr);
    // A box's subviews go into a GtkFixed placed inside the frame.
    container = gtk_fixed_new();
    gtk_frame_set_child(GTK_FRAME(widget), container);
  } else if (dynamic_cast<NSTabView*>(&view)) {
    widget = gtk_notebook_new();
  } else if (auto* table = dynamic_cast<NSTableView*>(&view)) {
    widget = gtk_scrolled_window_new();
    // All rows are painted on one drawing area with the list role for screen readers; clicks reach
    // tablePressed through a gesture controller.
    GtkWidget* area = GTK_WIDGET(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_LIST, nullptr));
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), drawTable, table, nullptr);
    GtkGesture* click = gtk_gesture_click_new();
    g_signal_connect(click, "pressed", G_CALLBACK(tablePressed), table);
    gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(click));
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(widget), area);
  } else if (auto* control = dynamic_cast<NSControl*>(&view)) {
    widget = gtk_drawing_area_new();  // any other control: its cell draws it
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(widget), drawTextCell, control, nullptr);
  } else {
    widget = container = gtk_fixed_new();
  }
  // This data is what the entry's focus-leave handler reads, and what the peer's destructor
  // clears.
  g_object_set_data(G_OBJECT(widget), "view", &view);
  g_signal_connect(widget, "destroy", G_CALLBACK(widgetDestroyed), &view);
  // Overwrites any older widget for the view; when that older widget is destroyed, widgetDestroyed
  // leaves this entry alone.
  viewWidgets()[&view] = widget;
  auto peer = std::make_shared<ViewPeer>(view, widget, container);
  view.setPeer(peer);
  // The peer is set on the view before filling, so signals raised during placeChildren and refresh
  // find it through peerFor and see updating_.
  peer->placeChildren();
  peer->refresh();
  return widget;
}

// ---- windows ----

class WindowPeer : public NSWindowPeer {
 public:
  // Holds the GtkWindow without owning it; the extra reference belongs to the Realizer.
  explicit WindowPeer(GtkWidget* window) : window_(window) {}
  void windowDidChange(NSWindow& window, const std::string& key) override;
  void build(NSWindow& window);
  GtkWidget* window_;
};

// The item pointer is the one from the toolbar's item list at the time build ran.
void toolbarItemClicked(GtkButton* button, gpointer data) {
  auto* item = static_cast<NSToolbarItem*>(data);
  (void)button;
  item->performAction();
}

// Replaces the window's whole child. It holds a vertical box with an optional row of flat toggle
// buttons for a visible toolbar and a separator, then the realised content view at its frame size.
// Each rebuild realises the content anew.
void WindowPeer::build(NSWindow& window) {
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (const NSToolbarRef& toolbar = window.toolbar(); toolbar && toolbar->isVisible()) {
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
    gtk_widget_add_css_class(bar, "toolbar");
    for (const auto& item : toolbar->items()) {
      GtkWidget* button = gtk_toggle_button_new();
      gtk_widget_add_css_class(button, "flat");
      GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
      if (item->image()) {
        if (GdkTexture* texture = textureForImage(*item->image(), 32)) {
          GtkWidget* icon = gtk_image_new_from_paintable(GDK_PAINTABLE(texture));
          gtk_image_set_pixel_size(GTK_IMAGE(icon), 32);
          gtk_box_append(GTK_BOX(column), icon);
          g_object_unref(texture);
        }
      }
      // Each button shows a 32-pixel icon when the image converts to a texture, and the item's
      // label, or its identifier when the label is empty.
      gtk_box_append(GTK_BOX(column), gtk_label_new((item->label().empty() ? item->itemIdentifier() : item->label()).c_str()));
      gtk_button_set_child(GTK_BUTTON(button), column);
      // The button whose identifier matches the toolbar's selected one starts pressed.
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), item->itemIdentifier() == toolbar->selectedItemIdentifier());
      gtk_widget_set_sensitive(button, item->isEnabled());
      g_signal_connect(button, "clicked", G_CALLBACK(toolbarItemClicked), item.get());
      gtk_box_append(GTK_BOX(bar), button);
    }
    gtk_box_append(GTK_BOX(outer), bar);
    gtk_box_append(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  }
  if (const NSViewRef& content = window.contentView()) {
    GtkWidget* w = realiseView(*content);
    NSRect f = content->frame();
    gtk_widget_set_size_request(w, px(f.size.width), px(f.size.height));
    gtk_box_append(GTK_BOX(outer), w);
  }
  gtk_window_set_child(GTK_WINDOW(window_), outer);
}

// Title and level are applied in place; a new content view or toolbar rebuilds the window's child.
void WindowPeer::windowDidChange(NSWindow& window, const std::string& key) {
  if (key == "title") {
    gtk_window_set_title(GTK_WINDOW(window_), window.title().c_str());
  } else if (key == "level") {
    // A level above normal keeps the window above the one it came from (transient), without
    // blocking other windows; only a sheet is modal.
    if (window.level() > NSNormalWindowLevel && !gtk_window_get_transient_for(GTK_WINDOW(window_))) {
      // A window already transient keeps its first parent; otherwise the active window is used
      // only if it is a different window.
      if (GtkWindow* active = activeWindow(); active && active != GTK_WINDOW(window_))
        gtk_window_set_transient_for(GTK_WINDOW(window_), active);
    }
    // Modal exactly while the window is a sheet.
    gtk_window_set_modal(GTK_WINDOW(window_), window.sheetParent() != nullptr);
  } else if (key == "contentView" || key == "toolbar") {
    build(window);
  }
}

// Returns TRUE so GTK never closes the window on its own.
gboolean closeRequested(GtkWindow*, gpointer data) {
  // The model decides: its close (or a refusal) comes back through the realiser.
  static_cast<NSWindow*>(data)->performClose(nullptr);
  return TRUE;
}

class Realizer : public NSWindowRealizer {
 public:
  // Returns the existing GtkWindow when the window is already on the screen, ignoring parent, so a
  // second order-front only presents it. Otherwise it creates, configures and builds a new one.
  GtkWidget* realise(NSWindow& window, GtkWindow* parent) {
    auto it = windowWidgets().find(&window);
    if (it != windowWidgets().end()) return it->second;
    GtkWidget* w = gtk_window_new();
    // Sinks and keeps a reference so the window lives until forget destroys it and drops the
    // reference.
    g_object_ref_sink(w);
    gtk_window_set_title(GTK_WINDOW(w), window.title().c_str());
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(w), parent);
    // A sheet is modal to its parent; a window above normal level only stays above the
    // window in use and blocks nothing.
    gtk_window_set_modal(GTK_WINDOW(w), parent != nullptr);
    // Sheets and windows above normal level are marked as dialogs and get an Escape shortcut.
    if (parent || window.level() > NSNormalWindowLevel) {
      markAsDialog(GTK_WINDOW(w));
      // Escape closes a sheet or a dialog window as its close button would.
      GtkEventController* keys = gtk_shortcut_controller_new();
      gtk_shortcut_controller_add_shortcut(
          GTK_SHORTCUT_CONTROLLER(keys),
          gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                           gtk_callback_action_new(+[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                             // Routed to the model like the close button, so the model may refuse.
                             static_cast<NSWindow*>(data)->performClose(nullptr);
                             return TRUE;
                           }, &window, nullptr)));
      gtk_widget_add_controller(w, keys);
    }
    // A raised window with no parent is put above whichever window is active at this moment.
    if (!parent && window.level() > NSNormalWindowLevel) {
      if (GtkWindow* active = activeWindow()) gtk_window_set_transient_for(GTK_WINDOW(w), active);
    }
    g_signal_connect(w, "close-request", G_CALLBACK(closeRequested), &window);
    // The peer builds the content before it is set on the window and before the map entry exists.
    auto peer = std::make_shared<WindowPeer>(w);
    peer->build(window);
    window.setPeer(peer);
    windowWidgets()[&window] = w;
    return w;
  }
  // Removes the map entry first and detaches the peer, then destroys the GtkWindow and drops
  // realise's reference. A window not on the screen is skipped, so order-out, close and destroy
  // may each call it in turn.
  void forget(NSWindow& window) {
    auto it = windowWidgets().find(&window);
    if (it == windowWidgets().end()) return;
    GtkWidget* w = it->second;
    windowWidgets().erase(it);
    window.setPeer(nullptr);
    gtk_window_destroy(GTK_WINDOW(w));
    g_object_unref(w);
  }

  void windowWillOrderFront(NSWindow& window) override {
    gtk_window_present(GTK_WINDOW(realise(window, nullptr)));
  }
  // A window off the screen leaves GTK altogether, and is realised anew when it comes back.
  // A hidden GtkWindow would stay in GTK's list of toplevels, and GTK's accessibility root
  // (4.8) answers a screen reader's "child at index" past the visible windows, which a window
  // hiding between the reader's count and its question produces, with the last toplevel of
  // that list; a hidden one has no object path on the bus then, and building the answer
  // crashes. With only visible windows in the list, the answer is a window on the screen.
  void windowDidOrderOut(NSWindow& window) override { forget(window); }
  void windowWillClose(NSWindow& window) override { forget(window); }
  void windowWillBeDestroyed(NSWindow& window) override { forget(window); }
  // The parent is realised or found first, so the sheet can be made transient for it and modal.
  void sheetDidBegin(NSWindow& parent, NSWindow& sheet) override {
    GtkWidget* p = realise(parent, nullptr);
    gtk_window_present(GTK_WINDOW(realise(sheet, GTK_WINDOW(p))));
  }
  // Only the sheet leaves the screen; the parent stays.
  void sheetDidEnd(NSWindow&, NSWindow& sheet) override { forget(sheet); }
};

}  // namespace

// Registers the realizer, and a measurer that lays text out with Pango in the same family and
// absolute size as drawCell.
void installWindowRealizer() {
  setWindowRealizer(std::make_shared<Realizer>());
  // Text sizes from the real fonts, so cells lay out what GTK draws.
  setTextMeasurer([](const std::string& text, const NSFont& font, double maxWidth) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, "Sans");
    pango_font_description_set_absolute_size(desc, font.pointSize * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text.c_str(), -1);
    // A zero or negative maxWidth measures unwrapped lines; otherwise text wraps at that width, by
    // words and then characters.
    if (maxWidth > 0) {
      pango_layout_set_width(layout, static_cast<int>(maxWidth * PANGO_SCALE));
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    int w = 0, h = 0;
    // Sizes come back in whole pixels and are returned as points.
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    g_object_unref(context);
    return NSMakeSize(w, h);
  });
}

// Null once the view's widget has been destroyed or was never made.
GtkWidget* widgetForView(const NSView& view) {
  auto it = viewWidgets().find(&view);
  return it == viewWidgets().end() ? nullptr : it->second;
}

// Null once the window has been forgotten or before it is first shown.
GtkWindow* gtkWindowFor(const NSWindow& window) {
  auto it = windowWidgets().find(&window);
  return it == windowWidgets().end() ? nullptr : GTK_WINDOW(it->second);
}

}  // namespace gtkui
