/*
 * Builds a GTK window that shows a MessageViewer's messages with each sender's picture. It adds a
 * search field that filters the list, a header and text view for the selected message, and an
 * address field with its own picture. All state lives in a shared State: GTK callbacks get a raw
 * pointer to it, while work on other threads holds only a weak pointer and hands results to the
 * main thread through dispatch_async_main. List pictures arrive through the list's row drawn
 * handler and are batched into flushArrived; header and address pictures come from ticketed
 * lookups on a queue that runs two at a time.
 */
#include "ViewerWindow.h"

#include <gtk/gtk.h>

#include <atomic>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "HostClasses.h"
#include "MessageList.h"
#include "PictureSources.h"
#include "gtkui/GtkUI.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSOperationQueue.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/RunLoop.h"
#include "host/MRVHostInterface.h"

// ---- The list model: one item per message, made when the list asks for it ----

G_BEGIN_DECLS
#define MH_TYPE_ROW_ITEM (mh_row_item_get_type())
G_DECLARE_FINAL_TYPE(MhRowItem, mh_row_item, MH, ROW_ITEM, GObject)
#define MH_TYPE_ROW_MODEL (mh_row_model_get_type())
G_DECLARE_FINAL_TYPE(MhRowModel, mh_row_model, MH, ROW_MODEL, GObject)
G_END_DECLS

struct _MhRowItem {
  GObject parent;
  // The row's position in the unfiltered model, which is also its index into State::messages.
  guint index;
};
G_DEFINE_TYPE(MhRowItem, mh_row_item, G_TYPE_OBJECT)
static void mh_row_item_class_init(MhRowItemClass*) {}
static void mh_row_item_init(MhRowItem*) {}

struct _MhRowModel {
  GObject parent;
  // Set once by the constructor before the model is wrapped; nothing here emits items-changed, so
  // the row count never changes afterwards.
  guint count;
  // Items made once and kept: the search's filter and the list ask for every row again and
  // again, and making an object each time was most of a filter pass.
  GPtrArray* items;
};
static GType mh_row_model_item_type(GListModel*) { return MH_TYPE_ROW_ITEM; }
static guint mh_row_model_n_items(GListModel* model) { return MH_ROW_MODEL(model)->count; }
// The GListModel get_item: items are made lazily and cached in `items`.
static gpointer mh_row_model_get_item(GListModel* model, guint position) {
  auto* self = MH_ROW_MODEL(model);
  // Positions past the end give nullptr, as GListModel requires.
  if (position >= self->count) return nullptr;
  // The array is created on the first request, and its free function unrefs each item when the
  // array goes.
  if (!self->items) self->items = g_ptr_array_new_full(self->count, g_object_unref);
  // Fills every item up to the requested position. Asking for position 500 first makes 501 items,
  // each with index equal to its own slot.
  while (self->items->len <= position) {
    auto* item = static_cast<MhRowItem*>(g_object_new(MH_TYPE_ROW_ITEM, nullptr));
    item->index = self->items->len;
    g_ptr_array_add(self->items, item);
  }
  // Returns a new reference for the caller; the array keeps its own.
  return g_object_ref(g_ptr_array_index(self->items, position));
}
static void mh_row_model_list_init(GListModelInterface* iface) {
  iface->get_item_type = mh_row_model_item_type;
  iface->get_n_items = mh_row_model_n_items;
  iface->get_item = mh_row_model_get_item;
}
G_DEFINE_TYPE_WITH_CODE(MhRowModel, mh_row_model, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, mh_row_model_list_init))
static void mh_row_model_finalize(GObject* object) {
  // Unreffing the array drops every cached item.
  if (auto* items = MH_ROW_MODEL(object)->items) g_ptr_array_unref(items);
  G_OBJECT_CLASS(mh_row_model_parent_class)->finalize(object);
}
static void mh_row_model_class_init(MhRowModelClass* cls) { G_OBJECT_CLASS(cls)->finalize = mh_row_model_finalize; }
// Stays null until the first get_item.
static void mh_row_model_init(MhRowModel* self) { self->items = nullptr; }

namespace mailhost {
namespace {

// Texture sizes for the list, header and address pictures; each matches the pixel size of the
// image where it is shown.
constexpr int kListPicturePoints = 48;
constexpr int kHeaderPicturePoints = 64;
constexpr int kAddressPicturePoints = 32;

// Holds one reference to a texture and drops it on destruction.
struct TextureRef {
  GdkTexture* texture = nullptr;
  TextureRef() = default;
  explicit TextureRef(GdkTexture* t) : texture(t) {}
  // A copy takes its own reference, so both copies can be destroyed independently.
  TextureRef(const TextureRef& o) : texture(o.texture ? GDK_TEXTURE(g_object_ref(o.texture)) : nullptr) {}
  // Copy-and-swap: the by-value parameter takes the old texture and unrefs it when it goes. There
  // is no move constructor, so std::move of a TextureRef copies with an extra reference that the
  // source then drops.
  TextureRef& operator=(TextureRef o) {
    std::swap(texture, o.texture);
    return *this;
  }
  ~TextureRef() {
    if (texture) g_object_unref(texture);
  }
};

// A date of 0 means none and gives an empty string, as does a time GLib cannot convert. Otherwise
// the result is local time as "YYYY-MM-DD HH:MM".
std::string formatDate(std::int64_t seconds) {
  if (seconds == 0) return std::string();
  GDateTime* date = g_date_time_new_from_unix_local(seconds);
  if (!date) return std::string();
  char* text = g_date_time_format(date, "%Y-%m-%d %H:%M");
  std::string out = text ? text : "";
  g_free(text);
  g_date_time_unref(date);
  return out;
}

// A null texture puts the placeholder icon back, so clearing a picture never leaves the old one
// showing.
void setPicture(GtkWidget* image, GdkTexture* texture, const char* placeholder) {
  if (texture) {
    gtk_image_set_from_paintable(GTK_IMAGE(image), GDK_PAINTABLE(texture));
  } else {
    gtk_image_set_from_icon_name(GTK_IMAGE(image), placeholder);
  }
}

}  // namespace

// Read on each call, so every bind and refresh uses the current setting.
bool showsContactPhotos() {
  auto& defaults = NSUserDefaults::standardUserDefaults();
  return defaults.boolForKey(kShowContactPhotosKey);
}

// Shared by the window and by the callbacks; enable_shared_from_this lets asynchronous work hold a
// weak pointer, which finds nothing once the window is gone.
struct ViewerWindow::State : std::enable_shared_from_this<ViewerWindow::State> {
  MailApplication* app = nullptr;
  MessageViewer* viewer = nullptr;
  // Copied once in the constructor; every per-row vector here is indexed the same way.
  std::vector<MailMessage> messages;  // as the list holds them; never change
  std::vector<TextureRef> pictures;   // main thread only
  std::vector<std::string> sources;   // where each shown picture came from ("" unknown); main thread
  const PictureSourceNamer* namer = nullptr;
  // The picture widget of each row on the screen now, by row: a new picture goes straight into
  // it, so the list model never changes and the list never rebinds (main thread only).
  std::unordered_map<std::size_t, GtkWidget*> boundPictures;
  // Number of rows whose texture is non-null, kept in step by flushArrived.
  std::size_t withPicture = 0;

  // Rows drawn on the list's threads, waiting for the main thread.
  std::mutex arrivedLock;
  struct Arrived {
    std::size_t index;
    TextureRef texture;
    std::string source;
  };
  // Filled on drawing threads and drained on the main thread, both under arrivedLock.
  std::vector<Arrived> arrived;
  // True while a flush is queued on the main thread and has not yet taken the batch.
  bool flushScheduled = false;

  GtkWidget* window = nullptr;
  GtkWidget* list = nullptr;
  GtkWidget* scroller = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* entryPicture = nullptr;
  GtkWidget* headerPicture = nullptr;
  GtkWidget* headerFrom = nullptr;
  GtkWidget* headerSubject = nullptr;
  GtkWidget* headerDate = nullptr;
  GtkWidget* header = nullptr;
  GtkWidget* body = nullptr;     // the selected message's text
  GtkWidget* search = nullptr;
  MhRowModel* model = nullptr;
  GtkFilterListModel* filtered = nullptr;
  GtkCustomFilter* filter = nullptr;
  std::vector<std::string> haystacks;  // per message: sender, address and subject, case-folded
  std::string query;                   // case-folded; empty shows every message
  GtkSingleSelection* selection = nullptr;
  bool closed = false;
  bool firstFrame = false;
  std::function<void()> onFirstFrame;
  std::function<void(const std::string&)> onOpen;
  std::function<void()> onQuit;
  gulong paintHandler = 0;

  NSOperationQueue lookups;
  // Incremented when a lookup is queued and decremented on the main thread when its answer
  // arrives, whether or not the answer is still current.
  std::atomic<int> lookingUp{0};
  // Each new header or address lookup takes the next ticket; an answer is applied only if its
  // ticket is still the latest.
  std::uint64_t headerTicket = 0;
  std::uint64_t addressTicket = 0;
  std::string headerAddress;
  std::string entryAddress;
  NSNotificationCenter::Token photoObserver = 0;
  NSUserDefaults::Token settingObserver = 0;

  void rowDrawn(std::size_t index, const NSImageRef& picture);
  // What a screen reader says for the row: sender, subject, date and the picture's source.
  std::string spokenRow(std::size_t index) const;
  void flushArrived();
  void lookUpHeader();
  void lookUpAddress();
  void showMessage(std::size_t index);
  void refreshAllRows();
};

// Runs on the list's drawing thread. The texture and the source name are prepared here; only the
// swap happens on the main thread.
void ViewerWindow::State::rowDrawn(std::size_t index, const NSImageRef& picture) {
  // The texture is made here, on the drawing thread; the main thread only swaps it in.
  TextureRef texture(picture ? gtkui::textureForImage(*picture, kListPicturePoints) : nullptr);
  // Named here too: the namer may look into the disk caches.
  std::string source = picture && namer && index < messages.size() ? namer->sourceOf(picture, messages[index].senderAddress)
                                                                   : std::string();
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(arrivedLock);
    arrived.push_back({index, std::move(texture), std::move(source)});
    schedule = !flushScheduled;
    flushScheduled = true;
  }
  // Only the first arrival since the last flush queues one. If three rows are drawn before the
  // main thread runs, one flush handles all three.
  if (schedule) {
    std::weak_ptr<State> weak = shared_from_this();
    dispatch_async_main([weak] {
      if (auto self = weak.lock()) self->flushArrived();
    });
  }
}

void ViewerWindow::State::flushArrived() {
  std::vector<Arrived> batch;
  {
    std::lock_guard<std::mutex> lock(arrivedLock);
    // Taking the batch and clearing the flag happen under one lock, so a row arriving after the
    // swap queues a fresh flush instead of waiting unflushed.
    batch.swap(arrived);
    flushScheduled = false;
  }
  for (auto& [index, texture, source] : batch) {
    // Indices past the message list are ignored.
    if (index >= pictures.size()) continue;
    bool had = pictures[index].texture != nullptr;
    bool has = texture.texture != nullptr;
    pictures[index] = std::move(texture);
    sources[index] = std::move(source);
    // Adjusts the count by the change. A row that had a texture and now gets none lowers it by
    // one; a row going from none to one raises it.
    withPicture = withPicture + (has ? 1 : 0) - (had ? 1 : 0);
    // Only rows on screen are updated here; others pick up their picture from `pictures` when
    // bindRow runs.
    auto bound = boundPictures.find(index);
    if (bound != boundPictures.end()) {
      setPicture(bound->second, pictures[index].texture, "avatar-default");
      // The spoken label belongs to the row box, which is the picture widget's parent.
      gtk_accessible_update_property(GTK_ACCESSIBLE(gtk_widget_get_parent(bound->second)), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                     spokenRow(index).c_str(), -1);
    }
  }
}

// Builds the label as "sender, subject, date, picture". The last part is "no picture" without a
// texture, "with picture" when the source is unknown, or "picture from" plus the source.
std::string ViewerWindow::State::spokenRow(std::size_t index) const {
  const MailMessage& m = messages[index];
  std::string picture = !pictures[index].texture ? "no picture"
                        : sources[index].empty() ? "with picture"
                                                 : "picture from " + sources[index];
  return senderLabel(m) + ", " + (m.subject.empty() ? "(no subject)" : m.subject) + ", " + formatDate(m.date) + ", " +
         picture;
}

// Only the rows on screen are touched; rows bound later read the setting in bindRow.
void ViewerWindow::State::refreshAllRows() {
  for (auto& [index, picture] : boundPictures) gtk_widget_set_visible(picture, showsContactPhotos());
}

void ViewerWindow::State::lookUpHeader() {
  // With no sender address, no lookup starts and the ticket is not advanced.
  if (headerAddress.empty()) return;
  std::uint64_t ticket = ++headerTicket;
  std::string address = headerAddress;
  RTObject* manager = &app->addressManager();
  std::weak_ptr<State> weak = shared_from_this();
  ++lookingUp;
  lookups.addOperationWithBlock([weak, ticket, address, manager] {
    // Filled by the two-argument selector; its value is not read after the call.
    std::uint64_t fetchState = 0;
    NSImageRef picture;
    // A lookup that throws leaves the picture null, so the placeholder is shown.
    try {
      picture = msgSend<MRVHost::ImageForMailAddressFetchState>(manager, MRVHost::selImageForMailAddressFetchState(),
                                                                 address, &fetchState);
    } catch (const std::exception&) {
    }
    // The texture is made on the queue's thread; the main thread only sets it.
    TextureRef texture(picture ? gtkui::textureForImage(*picture, kHeaderPicturePoints) : nullptr);
    dispatch_async_main([weak, ticket, texture] {
      auto self = weak.lock();
      if (!self) return;
      --self->lookingUp;
      // Stale answers are dropped. If one selects message A and then B, A's answer has ticket 1
      // while headerTicket is 2, so only B's picture is shown.
      if (ticket == self->headerTicket) setPicture(self->headerPicture, texture.texture, "avatar-default");
    });
  });
}

void ViewerWindow::State::lookUpAddress() {
  // The ticket advances before the empty check, so clearing the field also makes any pending
  // answers stale.
  std::uint64_t ticket = ++addressTicket;
  std::string address = entryAddress;
  if (address.empty()) {
    setPicture(entryPicture, nullptr, "avatar-default");
    return;
  }
  RTObject* manager = &app->addressManager();
  std::weak_ptr<State> weak = shared_from_this();
  ++lookingUp;
  lookups.addOperationWithBlock([weak, ticket, address, manager] {
    NSImageRef picture;
    try {
      // The one-argument selector, as an address field uses it.
      picture = msgSend<MRVHost::ImageForMailAddress>(manager, MRVHost::selImageForMailAddress(), address);
    } catch (const std::exception&) {
    }
    TextureRef texture(picture ? gtkui::textureForImage(*picture, kAddressPicturePoints) : nullptr);
    dispatch_async_main([weak, ticket, texture] {
      auto self = weak.lock();
      if (!self) return;
      --self->lookingUp;
      if (ticket == self->addressTicket) setPicture(self->entryPicture, texture.texture, "avatar-default");
    });
  });
}

// Indices past the message list are ignored.
void ViewerWindow::State::showMessage(std::size_t index) {
  if (index >= messages.size()) return;
  const MailMessage& m = messages[index];
  gtk_label_set_text(GTK_LABEL(headerFrom), senderLabel(m).c_str());
  gtk_label_set_text(GTK_LABEL(headerSubject), m.subject.empty() ? "(no subject)" : m.subject.c_str());
  gtk_label_set_text(GTK_LABEL(headerDate), formatDate(m.date).c_str());
  // The header and the text stay hidden until the first message is shown.
  gtk_widget_set_visible(header, TRUE);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(body)), m.text.c_str(), -1);
  // The body's parent is its scrolled window, which the constructor hides.
  gtk_widget_set_visible(gtk_widget_get_parent(body), TRUE);
  headerAddress = m.senderAddress;
  // The address must be stored before the lookup, which reads headerAddress.
  lookUpHeader();
}

// Both the haystacks and the query pass through here, so the search ignores case: "ANN" and "ann"
// fold to the same text.
static std::string caseFolded(const std::string& text) {
  char* folded = g_utf8_casefold(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = folded ? folded : "";
  g_free(folded);
  return out;
}

namespace {

// Builds the row as picture, then a column holding a top line (name, date) and the subject.
// bindRow finds these widgets by child order, so the two must change together.
void setupRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_margin_start(row, 8);
  gtk_widget_set_margin_end(row, 8);
  gtk_widget_set_margin_top(row, 4);
  gtk_widget_set_margin_bottom(row, 4);
  GtkWidget* picture = gtk_image_new();
  gtk_image_set_pixel_size(GTK_IMAGE(picture), kListPicturePoints);
  gtk_widget_set_size_request(picture, kListPicturePoints, kListPicturePoints);
  gtk_box_append(GTK_BOX(row), picture);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(column, TRUE);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* name = gtk_label_new(nullptr);
  gtk_widget_add_css_class(name, "heading");
  gtk_label_set_xalign(GTK_LABEL(name), 0);
  gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
  gtk_widget_set_hexpand(name, TRUE);
  GtkWidget* date = gtk_label_new(nullptr);
  gtk_widget_add_css_class(date, "dim-label");
  gtk_box_append(GTK_BOX(top), name);
  gtk_box_append(GTK_BOX(top), date);
  GtkWidget* subject = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(subject), 0);
  gtk_label_set_ellipsize(GTK_LABEL(subject), PANGO_ELLIPSIZE_END);
  gtk_box_append(GTK_BOX(column), top);
  gtk_box_append(GTK_BOX(column), subject);
  gtk_box_append(GTK_BOX(row), column);
  gtk_list_item_set_child(item, row);
}

void bindRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  auto* rowItem = MH_ROW_ITEM(gtk_list_item_get_item(item));
  // The item's index is the message index even when the list is filtered.
  std::size_t index = rowItem->index;
  if (index >= state->messages.size()) return;
  const MailMessage& m = state->messages[index];
  GtkWidget* row = gtk_list_item_get_child(item);
  GtkWidget* picture = gtk_widget_get_first_child(row);
  GtkWidget* column = gtk_widget_get_next_sibling(picture);
  GtkWidget* top = gtk_widget_get_first_child(column);
  GtkWidget* name = gtk_widget_get_first_child(top);
  GtkWidget* date = gtk_widget_get_next_sibling(name);
  GtkWidget* subject = gtk_widget_get_next_sibling(top);
  // Visibility follows the current setting each time a row is bound.
  gtk_widget_set_visible(picture, showsContactPhotos());
  setPicture(picture, state->pictures[index].texture, "avatar-default");
  // Recorded so flushArrived can put a new picture straight into this widget.
  state->boundPictures[index] = picture;
  gtk_label_set_text(GTK_LABEL(name), senderShortLabel(m).c_str());
  gtk_label_set_text(GTK_LABEL(date), formatDate(m.date).c_str());
  gtk_label_set_text(GTK_LABEL(subject), m.subject.empty() ? "(no subject)" : m.subject.c_str());
  gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, state->spokenRow(index).c_str(), -1);
  gtk_accessible_update_property(GTK_ACCESSIBLE(picture), GTK_ACCESSIBLE_PROPERTY_LABEL, "Sender picture", -1);
}

void unbindRow(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  auto* rowItem = MH_ROW_ITEM(gtk_list_item_get_item(item));
  auto it = state->boundPictures.find(rowItem->index);
  // The entry is erased only if it still points at this item's picture. If another list item has
  // since been bound to the same index, its entry is kept.
  if (it != state->boundPictures.end() && it->second == gtk_widget_get_first_child(gtk_list_item_get_child(item)))
    state->boundPictures.erase(it);
}

void selectionChanged(GtkSelectionModel* model, guint, guint, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  // A null item (nothing selected) leaves the message view as it was.
  auto* item = static_cast<MhRowItem*>(gtk_single_selection_get_selected_item(GTK_SINGLE_SELECTION(model)));
  if (item) state->showMessage(item->index);
}

gboolean matchesSearch(gpointer item, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  // An empty query keeps every row.
  if (state->query.empty()) return TRUE;
  guint index = MH_ROW_ITEM(item)->index;
  // A substring match against the case-folded sender, address, sender text and subject.
  return index < state->haystacks.size() && state->haystacks[index].find(state->query) != std::string::npos;
}

void searchChanged(GtkSearchEntry* entry, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  std::string query = caseFolded(gtk_editable_get_text(GTK_EDITABLE(entry)));
  if (query == state->query) return;
  // A longer query can only hide rows, a shorter one only show them: GTK then looks at fewer.
  GtkFilterChange change = query.find(state->query) != std::string::npos ? GTK_FILTER_CHANGE_MORE_STRICT
                           : state->query.find(query) != std::string::npos ? GTK_FILTER_CHANGE_LESS_STRICT
                                                                           : GTK_FILTER_CHANGE_DIFFERENT;
  state->query = std::move(query);
  gtk_filter_changed(GTK_FILTER(state->filter), change);
}

void searchActivated(GSimpleAction*, GVariant*, gpointer data) {
  gtk_widget_grab_focus(static_cast<ViewerWindow::State*>(data)->search);
}

// Each edit starts a lookup; the tickets make only the answer for the latest text count.
void entryChanged(GtkEditable* editable, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  state->entryAddress = gtk_editable_get_text(editable);
  state->lookUpAddress();
}

// Records the close; returning FALSE lets GTK go on and close the window.
gboolean closeRequested(GtkWindow*, gpointer data) {
  static_cast<ViewerWindow::State*>(data)->closed = true;
  return FALSE;
}

// Runs once: the handler disconnects itself and calls onFirstFrame after the first painted frame.
void afterPaint(GdkFrameClock* clock, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  if (state->firstFrame) return;
  state->firstFrame = true;
  g_signal_handler_disconnect(clock, state->paintHandler);
  state->paintHandler = 0;
  if (state->onFirstFrame) state->onFirstFrame();
}

void windowRealized(GtkWidget* widget, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  // The frame clock exists only once the window is realized, so the paint handler is connected
  // here and not in the constructor.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  if (clock && !state->firstFrame && !state->paintHandler)
    state->paintHandler = g_signal_connect(clock, "after-paint", G_CALLBACK(afterPaint), state);
}

void preferencesActivated(GSimpleAction*, GVariant*, gpointer) {
  // Asks the application object to show its preferences; nothing happens when NSApp gives null.
  if (RTObject* app = NSApp()) msgSend<MRVHost::ShowPreferencesPanel>(app, MRVHost::selShowPreferencesPanel(), nullptr);
}

void reloadActivated(GSimpleAction*, GVariant*, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  // Reaches the list's table view through the viewer's table manager and asks it to reload.
  RTObject* view = msgSend<MRVHost::TableView>(msgSend<MRVHost::TableManager>(state->viewer, MRVHost::selTableManager()),
                                               MRVHost::selTableView());
  msgSend<MRVHost::ReloadData>(view, MRVHost::selReloadData());
}

void closeActivated(GSimpleAction*, GVariant*, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  gtk_window_close(GTK_WINDOW(state->window));
}

void quitActivated(GSimpleAction* action, GVariant* parameter, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  // Without a quit handler, quitting only closes this window.
  if (state->onQuit) state->onQuit();
  else closeActivated(action, parameter, data);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The chooser is used directly (as the open panel does) so it works without a portal.
void openActivated(GSimpleAction*, GVariant*, gpointer data) {
  auto* state = static_cast<ViewerWindow::State*>(data);
  GtkWidget* chooser = gtk_file_chooser_dialog_new("Open Mailbox", GTK_WINDOW(state->window),
                                                   GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                   "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  // A Maildir is a folder: the chooser's own "Open" on a folder enters it, so folders are
  // chosen with the button below the list instead.
  gtk_file_chooser_add_choice(GTK_FILE_CHOOSER(chooser), "kind", "Open", nullptr, nullptr);
  gtk_file_chooser_remove_choice(GTK_FILE_CHOOSER(chooser), "kind");
  std::weak_ptr<ViewerWindow::State> weak = state->shared_from_this();
  // The weak pointer is placed on the heap for the signal's user data; the response handler
  // deletes it.
  auto* keep = new std::weak_ptr<ViewerWindow::State>(weak);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                     auto* w = static_cast<std::weak_ptr<ViewerWindow::State>*>(p);
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                         if (char* chosen = g_file_get_path(file)) {
                           path = chosen;
                           g_free(chosen);
                         }
                         g_object_unref(file);
                       }
                     }
                     // The dialog is destroyed before onOpen runs, and the State is locked only
                     // afterwards, so a closed viewer opens nothing.
                     gtk_window_destroy(GTK_WINDOW(d));
                     auto self = w->lock();
                     delete w;
                     if (self && !path.empty() && self->onOpen) self->onOpen(path);
                   }),
                   keep);
  gtk_window_present(GTK_WINDOW(chooser));
}
G_GNUC_END_IGNORE_DEPRECATIONS

GMenuModel* buildMenu() {
  GMenu* bar = g_menu_new();
  GMenu* mail = g_menu_new();
  g_menu_append(mail, "Preferences\u2026", "app.preferences");
  g_menu_append(mail, "Quit", "app.quit");
  g_menu_append_submenu(bar, "Mailhost", G_MENU_MODEL(mail));
  GMenu* file = g_menu_new();
  g_menu_append(file, "Open\u2026", "app.open");
  g_menu_append(file, "Close Window", "app.close");
  g_menu_append_submenu(bar, "File", G_MENU_MODEL(file));
  g_object_unref(file);
  GMenu* view = g_menu_new();
  g_menu_append(view, "Reload Message List", "app.reload");
  g_menu_append_submenu(bar, "View", G_MENU_MODEL(view));
  g_object_unref(mail);
  g_object_unref(view);
  return G_MENU_MODEL(bar);
}

}  // namespace

ViewerWindow::ViewerWindow(MailApplication& app, MessageViewer& viewer, const std::string& title,
                           const PictureSourceNamer* sources)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.app = &app;
  s.viewer = &viewer;
  s.namer = sources;
  for (const auto& row : viewer.list().rows()) s.messages.push_back(row.message);
  s.pictures.resize(s.messages.size());
  s.sources.resize(s.messages.size());
  s.haystacks.reserve(s.messages.size());
  // Fields are joined with newlines, so a query can match across two fields only if it contains a
  // newline. Sender "Ann" and subject "Bee" do not match "annbee".
  for (const auto& m : s.messages) s.haystacks.push_back(caseFolded(m.senderName + "\n" + m.senderAddress + "\n" + m.fromText + "\n" + m.subject));
  s.lookups.setName("mailhost.viewer.lookups");
  // At most two header or address lookups run at once.
  s.lookups.setMaxConcurrentOperationCount(2);

  std::weak_ptr<State> weak = state_;
  // Weak, so a row drawn after the State is gone is ignored.
  viewer.list().setRowDrawnHandler([weak](std::size_t index, const NSImageRef& picture) {
    if (auto self = weak.lock()) self->rowDrawn(index, picture);
  });

  s.window = gtk_window_new();
  // The State keeps its own reference, so the window pointer stays valid after GTK destroys the
  // window on close; the destructor releases it.
  g_object_ref_sink(s.window);
  gtk_window_set_title(GTK_WINDOW(s.window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), 900, 560);
  g_signal_connect(s.window, "close-request", G_CALLBACK(closeRequested), &s);
  g_signal_connect(s.window, "realize", G_CALLBACK(windowRealized), &s);

  GSimpleActionGroup* actions = g_simple_action_group_new();
  const GActionEntry entries[] = {
      {"preferences", preferencesActivated, nullptr, nullptr, nullptr, {}},
      {"reload", reloadActivated, nullptr, nullptr, nullptr, {}},
      {"quit", quitActivated, nullptr, nullptr, nullptr, {}},
      {"close", closeActivated, nullptr, nullptr, nullptr, {}},
      {"open", openActivated, nullptr, nullptr, nullptr, {}},
      {"search", searchActivated, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(actions), entries, G_N_ELEMENTS(entries), &s);
  // Registered under "app" so the menu's and the shortcuts' "app." names resolve within this
  // window.
  gtk_widget_insert_action_group(s.window, "app", G_ACTION_GROUP(actions));
  g_object_unref(actions);
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>comma"), gtk_named_action_new("app.preferences")));
  for (auto [trigger, action] : {std::pair{"<Control>q", "app.quit"}, {"<Control>w", "app.close"},
                                 {"<Control>o", "app.open"}, {"<Control>f", "app.search"}}) {
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string(trigger), gtk_named_action_new(action)));
  }
  // Global scope lets these keys work wherever the focus is in the window.
  gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_GLOBAL);
  gtk_widget_add_controller(s.window, keys);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GMenuModel* menu = buildMenu();
  gtk_box_append(GTK_BOX(outer), gtk_popover_menu_bar_new_from_model(menu));
  g_object_unref(menu);

  // The address field: the one-argument lookup, as a compose window's address field asks.
  GtkWidget* addressRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_start(addressRow, 8);
  gtk_widget_set_margin_end(addressRow, 8);
  gtk_widget_set_margin_top(addressRow, 6);
  gtk_widget_set_margin_bottom(addressRow, 6);
  gtk_box_append(GTK_BOX(addressRow), gtk_label_new("To:"));
  s.entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(s.entry), "name@example.org");
  gtk_widget_set_hexpand(s.entry, TRUE);
  gtk_accessible_update_property(GTK_ACCESSIBLE(s.entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "To", -1);
  g_signal_connect(s.entry, "changed", G_CALLBACK(entryChanged), &s);
  gtk_box_append(GTK_BOX(addressRow), s.entry);
  s.entryPicture = gtk_image_new_from_icon_name("avatar-default");
  gtk_image_set_pixel_size(GTK_IMAGE(s.entryPicture), kAddressPicturePoints);
  gtk_box_append(GTK_BOX(addressRow), s.entryPicture);
  gtk_box_append(GTK_BOX(outer), addressRow);
  gtk_box_append(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

  GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_widget_set_vexpand(paned, TRUE);
  s.model = MH_ROW_MODEL(g_object_new(MH_TYPE_ROW_MODEL, nullptr));
  // The count must be set before the model is wrapped, since it is never changed or announced
  // later.
  s.model->count = static_cast<guint>(s.messages.size());
  s.filter = gtk_custom_filter_new(matchesSearch, &s, nullptr);
  // Each GTK model constructor takes over the reference it is given, so the extra refs keep the
  // State's own pointers, which the destructor releases.
  s.filtered = gtk_filter_list_model_new(G_LIST_MODEL(g_object_ref(s.model)), GTK_FILTER(g_object_ref(s.filter)));
  s.selection = gtk_single_selection_new(G_LIST_MODEL(g_object_ref(s.filtered)));
  // No row is chosen at first, and one can be unselected, so the message view starts hidden.
  gtk_single_selection_set_autoselect(s.selection, FALSE);
  gtk_single_selection_set_can_unselect(s.selection, TRUE);
  gtk_single_selection_set_selected(s.selection, GTK_INVALID_LIST_POSITION);
  g_signal_connect(s.selection, "selection-changed", G_CALLBACK(selectionChanged), &s);
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  g_signal_connect(factory, "setup", G_CALLBACK(setupRow), &s);
  g_signal_connect(factory, "bind", G_CALLBACK(bindRow), &s);
  g_signal_connect(factory, "unbind", G_CALLBACK(unbindRow), &s);
  // The list view takes over the factory's reference.
  s.list = gtk_list_view_new(GTK_SELECTION_MODEL(g_object_ref(s.selection)), factory);
  gtk_widget_add_css_class(s.list, "rich-list");
  gtk_accessible_update_property(GTK_ACCESSIBLE(s.list), GTK_ACCESSIBLE_PROPERTY_LABEL, "Messages", -1);
  s.scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s.scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(s.scroller), s.list);
  gtk_widget_set_vexpand(s.scroller, TRUE);
  // The search field filters the list by sender, address and subject as one types.
  s.search = gtk_search_entry_new();
  g_object_set(s.search, "placeholder-text", "Search sender or subject", nullptr);
  gtk_accessible_update_property(GTK_ACCESSIBLE(s.search), GTK_ACCESSIBLE_PROPERTY_LABEL, "Search messages", -1);
  gtk_widget_set_margin_start(s.search, 6);
  gtk_widget_set_margin_end(s.search, 6);
  gtk_widget_set_margin_top(s.search, 6);
  gtk_widget_set_margin_bottom(s.search, 6);
  g_signal_connect(s.search, "search-changed", G_CALLBACK(searchChanged), &s);
  GtkWidget* listColumn = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(listColumn), s.search);
  gtk_box_append(GTK_BOX(listColumn), s.scroller);
  // The list column stays at least 420 wide and keeps its width while the window is resized.
  gtk_widget_set_size_request(listColumn, 420, -1);
  gtk_paned_set_start_child(GTK_PANED(paned), listColumn);
  gtk_paned_set_resize_start_child(GTK_PANED(paned), FALSE);

  // The message view: header with the sender's picture.
  GtkWidget* messageView = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  s.header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_margin_start(s.header, 16);
  gtk_widget_set_margin_end(s.header, 16);
  gtk_widget_set_margin_top(s.header, 16);
  gtk_widget_set_margin_bottom(s.header, 16);
  s.headerPicture = gtk_image_new_from_icon_name("avatar-default");
  gtk_image_set_pixel_size(GTK_IMAGE(s.headerPicture), kHeaderPicturePoints);
  gtk_widget_set_valign(s.headerPicture, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(s.header), s.headerPicture);
  GtkWidget* fields = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_hexpand(fields, TRUE);
  s.headerFrom = gtk_label_new(nullptr);
  gtk_widget_add_css_class(s.headerFrom, "title-4");
  s.headerSubject = gtk_label_new(nullptr);
  s.headerDate = gtk_label_new(nullptr);
  gtk_widget_add_css_class(s.headerDate, "dim-label");
  for (GtkWidget* l : {s.headerFrom, s.headerSubject, s.headerDate}) {
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    // Wrapped, not cut: the header uses the width the view has.
    gtk_label_set_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_selectable(GTK_LABEL(l), TRUE);
    gtk_box_append(GTK_BOX(fields), l);
  }
  gtk_accessible_update_property(GTK_ACCESSIBLE(s.headerPicture), GTK_ACCESSIBLE_PROPERTY_LABEL, "Sender picture", -1);
  gtk_box_append(GTK_BOX(s.header), fields);
  // Hidden until showMessage fills it.
  gtk_widget_set_visible(s.header, FALSE);
  gtk_box_append(GTK_BOX(messageView), s.header);
  // The message's text, read only; remote content is never loaded (it is text).
  s.body = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(s.body), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(s.body), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(s.body), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(s.body), 16);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(s.body), 16);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(s.body), 8);
  gtk_accessible_update_property(GTK_ACCESSIBLE(s.body), GTK_ACCESSIBLE_PROPERTY_LABEL, "Message text", -1);
  GtkWidget* bodyScroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(bodyScroller), s.body);
  gtk_widget_set_vexpand(bodyScroller, TRUE);
  // The text is hidden together with the header until a message is selected.
  gtk_widget_set_visible(bodyScroller, FALSE);
  gtk_box_append(GTK_BOX(messageView), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  gtk_box_append(GTK_BOX(messageView), bodyScroller);
  gtk_paned_set_end_child(GTK_PANED(paned), messageView);
  gtk_box_append(GTK_BOX(outer), paned);
  gtk_window_set_child(GTK_WINDOW(s.window), outer);

  // New pictures: the header and the address field ask again (the list redraws by itself).
  s.photoObserver = NSNotificationCenter::defaultCenter().addObserverForName(
      "PhotoAvailableNotification", [weak](const NSNotification& note) {
        auto it = note.userInfo.find("Email");
        auto self = weak.lock();
        if (!self || it == note.userInfo.end()) return;
        // Both checks are made, so when the header and the field show the same address both are
        // looked up again.
        if (it->second == self->headerAddress) self->lookUpHeader();
        if (it->second == self->entryAddress) self->lookUpAddress();
      });
  s.settingObserver = NSUserDefaults::standardUserDefaults().addObserverForKey(
      kShowContactPhotosKey, [weak](const std::string&) {
        // The widgets are changed on the main thread, through a weak pointer, so a change after
        // the window is gone does nothing.
        dispatch_async_main([weak] {
          if (auto self = weak.lock()) self->refreshAllRows();
        });
      });
}

// Order matters: observers and the row handler are removed first so no new work starts, then
// running lookups are waited for, then the widgets are released.
ViewerWindow::~ViewerWindow() {
  NSNotificationCenter::defaultCenter().removeObserver(state_->photoObserver);
  NSUserDefaults::standardUserDefaults().removeObserver(state_->settingObserver);
  state_->viewer->list().setRowDrawnHandler({});
  // Lookup answers still queued for the main thread find an expired weak pointer once the State is
  // gone.
  state_->lookups.waitUntilAllOperationsAreFinished();
  // A closed window has already been destroyed by GTK; otherwise it is destroyed here.
  if (!state_->closed) gtk_window_destroy(GTK_WINDOW(state_->window));
  // Drops the reference taken with g_object_ref_sink.
  g_object_unref(state_->window);
  g_object_unref(state_->selection);
  g_object_unref(state_->filtered);
  g_object_unref(state_->filter);
  g_object_unref(state_->model);
}

GtkWidget* ViewerWindow::window() const { return state_->window; }
GtkWidget* ViewerWindow::listView() const { return state_->list; }
GtkWidget* ViewerWindow::scroller() const { return state_->scroller; }
GtkWidget* ViewerWindow::addressEntry() const { return state_->entry; }
GtkWidget* ViewerWindow::addressPicture() const { return state_->entryPicture; }
GtkWidget* ViewerWindow::headerPicture() const { return state_->headerPicture; }
GtkWidget* ViewerWindow::messageHeader() const { return state_->header; }
GtkWidget* ViewerWindow::searchEntry() const { return state_->search; }
GtkWidget* ViewerWindow::messageText() const { return state_->body; }
// Counts the rows left after the search filter, not all messages.
std::size_t ViewerWindow::visibleRows() const { return g_list_model_get_n_items(G_LIST_MODEL(state_->filtered)); }

void ViewerWindow::present() { gtk_window_present(GTK_WINDOW(state_->window)); }
void ViewerWindow::close() { gtk_window_close(GTK_WINDOW(state_->window)); }
void ViewerWindow::setOpenHandler(std::function<void(const std::string&)> open) { state_->onOpen = std::move(open); }
void ViewerWindow::setQuitHandler(std::function<void()> quit) { state_->onQuit = std::move(quit); }
bool ViewerWindow::isClosed() const { return state_->closed; }
std::size_t ViewerWindow::rowsWithPicture() const { return state_->withPicture; }

// The index is a position in the filtered list, which matches the message index only while the
// query is empty.
void ViewerWindow::selectRow(std::size_t index) {
  gtk_single_selection_set_selected(state_->selection, static_cast<guint>(index));
}

bool ViewerWindow::hasDrawnFirstFrame() const { return state_->firstFrame; }
void ViewerWindow::setFirstFrameHandler(std::function<void()> onFirstFrame) {
  state_->onFirstFrame = std::move(onFirstFrame);
}
// True while any lookup's answer has not yet reached the main thread.
bool ViewerWindow::isLookingUp() const { return state_->lookingUp.load() > 0; }

}  // namespace mailhost
