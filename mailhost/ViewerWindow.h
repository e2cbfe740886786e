#pragma once
// The message viewer on the screen (GTK 4): a menu bar, an address field with the picture the
// one-argument lookup answers, the message list (sender picture at 48 x 48 points, name,
// subject, date; a screen reader hears these and where the picture came from) and a view of the selected message with its header picture from the
// two-argument lookup.
//
// Scrolling touches nothing but memory: rows are drawn by the viewer's MessageList on its
// own threads (lookup, scaling) and arrive here as finished textures; the header and address
// pictures are looked up on a queue of this window. The main thread only binds what is ready.
//
// Threads: main thread, except the row and lookup callbacks, which hand over to the main queue.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace mailhost {

class MailApplication;
class MessageViewer;
class PictureSourceNamer;

// The host's setting for showing contact pictures in message lists (HostClasses.h).
bool showsContactPhotos();

class ViewerWindow {
 public:
  // `sources` (may be null; must outlive the window) names where each row's picture came
  // from, for what a screen reader says of the row.
  ViewerWindow(MailApplication& app, MessageViewer& viewer, const std::string& title,
               const PictureSourceNamer* sources = nullptr);
  ~ViewerWindow();
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  GtkWidget* window() const;
  GtkWidget* listView() const;
  GtkWidget* scroller() const;
  GtkWidget* addressEntry() const;
  GtkWidget* addressPicture() const;
  GtkWidget* headerPicture() const;
  GtkWidget* messageHeader() const;
  GtkWidget* searchEntry() const;
  GtkWidget* messageText() const;
  // Rows the list shows now (all, or those the search lets through).
  std::size_t visibleRows() const;

  void present();
  bool isClosed() const;
  // Closes the window, as its close button does.
  void close();
  // File > Open... calls this with the chosen mailbox; Ctrl+Q with nothing (the program quits).
  void setOpenHandler(std::function<void(const std::string& path)> open);
  void setQuitHandler(std::function<void()> quit);
  // Rows whose picture has arrived on the main thread (as the list shows them).
  std::size_t rowsWithPicture() const;
  // Selects a row and shows its message.
  void selectRow(std::size_t index);
  // True once the window drew its first frame; `onFirstFrame` runs then (once).
  bool hasDrawnFirstFrame() const;
  void setFirstFrameHandler(std::function<void()> onFirstFrame);
  // True while a header or address lookup of this window is running or waiting.
  bool isLookingUp() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mailhost
