#pragma once
// The rows of one message viewer and their drawing. Each row's sender picture is asked for
// through the address manager's five-argument lookup, on a small pool of drawing threads, as a
// real mail application draws its list. "PhotoAvailableNotification" redraws that address's
// rows; redrawAll redraws every row.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Mailbox.h"
#include "appkit/NSImage.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSOperationQueue.h"
#include "runtime/Runtime.h"

namespace mailhost {

// The point size the list draws sender pictures at.
constexpr std::uint64_t kListPhotoSize = 48;

struct RowSnapshot {
  MailMessage message;
  NSImageRef picture;  // what the last drawing showed; nullptr: the placeholder
  int draws = 0;       // how often the row was drawn
};

class MessageList {
 public:
  MessageList(std::vector<MailMessage> messages, RTObject* addressManager, int drawThreads);
  ~MessageList();
  MessageList(const MessageList&) = delete;
  MessageList& operator=(const MessageList&) = delete;

  void redrawAll();
  void redrawAddress(const std::string& address);

  // The message view beside the list shows the selected message as the host does: the sender's
  // picture in the header (imageForMailAddress:fetchState:) and in the sender's token of the
  // From field (imageForMailAddress:). Both are asked again when a picture for the sender is
  // announced.
  struct MessageView {
    std::optional<std::size_t> selected;
    NSImageRef headerPicture;
    NSImageRef fieldPicture;
  };
  void selectRow(std::size_t index);
  MessageView messageView() const;

  // True while a row or the message view waits to be drawn or is being drawn.
  bool isDrawing() const { return pending_.load() > 0; }
  int drawsInFlight() const { return pending_.load(); }
  // Drawings (rows and the message view) finished so far; they count among the process's
  // finished operations, so progress subtracts them to count lookups alone.
  std::uint64_t drawsFinished() const { return finished_.load(); }
  std::size_t rowCount() const { return rows_.size(); }
  std::vector<RowSnapshot> rows() const;
  // How many rows show a picture now; copies nothing, so progress may ask it often.
  std::size_t rowsWithPicture() const;
  // Called on a drawing thread each time a row was drawn, with the picture it now shows
  // (nullptr: the placeholder). Set it before the first drawing.
  using RowDrawnHandler = std::function<void(std::size_t index, const NSImageRef& picture)>;
  void setRowDrawnHandler(RowDrawnHandler handler);

  // Lookup failures (a plug-in answering with the wrong signature); drawing goes on without them.
  std::vector<std::string> errors() const;

 private:
  struct Row {
    MailMessage message;
    NSImageRef picture;
    int draws = 0;
    // Drawings may finish out of order on the pool; only a newer request's answer is shown.
    std::uint64_t requested = 0;
    std::uint64_t shown = 0;
  };
  void drawRow(std::size_t index);
  void draw(std::size_t index, std::uint64_t ticket);
  void drawMessageView();
  NSImageRef lookUp(const std::function<NSImageRef()>& call);

  RTObject* addressManager_;
  std::vector<Row> rows_;
  // Rows by sender address, so a picture announcement redraws its rows without a scan.
  std::unordered_map<std::string, std::vector<std::size_t>> rowsByAddress_;
  mutable std::mutex lock_;  // guards every row's picture and count, and errors_
  std::vector<std::string> errors_;
  RowDrawnHandler rowDrawn_;
  MessageView messageView_;  // guarded by lock_
  std::atomic<int> pending_{0};
  std::atomic<std::uint64_t> finished_{0};
  NSNotificationCenter::Token observer_ = 0;
  NSOperationQueue queue_;
};

}  // namespace mailhost
