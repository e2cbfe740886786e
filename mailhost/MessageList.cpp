/*
 * Holds the rows of a message list and draws each row's sender picture on a queue of drawing
 * threads. The constructor indexes rows by sender address and subscribes to photo announcements,
 * so an announcement redraws only that sender's rows and, if selected, the message view.
 * redrawAll, redrawAddress and selectRow only enqueue work; results are stored under lock_, and
 * each row's request numbers keep an older answer from replacing a newer one. pending_ and
 * finished_ count queued and completed drawings.
 */
#include "MessageList.h"

#include <stdexcept>

#include "appkit/NSGeometry.h"
#include "host/MRVHostInterface.h"

namespace mailhost {

// Example: messages from a@x, b@y, a@x give {"a@x": [0, 2], "b@y": [1]}; a message with an empty
// address is left out, so no announcement ever redraws it.
MessageList::MessageList(std::vector<MailMessage> messages, RTObject* addressManager, int drawThreads)
    : addressManager_(addressManager) {
  rows_.reserve(messages.size());
  for (auto& m : messages) rows_.push_back(Row{std::move(m), nullptr, 0});
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i].message.senderAddress.empty()) rowsByAddress_[rows_[i].message.senderAddress].push_back(i);
  }
  queue_.setName("mailhost.draw");
  // drawThreads bounds how many drawings run at once on the queue.
  queue_.setMaxConcurrentOperationCount(drawThreads);
  // The callback captures this, so the destructor must remove the observer before the object goes
  // away.
  observer_ = NSNotificationCenter::defaultCenter().addObserverForName(
      MRVHost::kPhotoAvailableNotification, [this](const NSNotification& note) {
        auto it = note.userInfo.find(MRVHost::kPhotoAvailableEmailKey);
        if (it != note.userInfo.end()) redrawAddress(it->second);
      });
}

MessageList::~MessageList() {
  // The observer is removed first so no announcement can enqueue new drawings; the wait then keeps
  // queued blocks, which use this, from running after destruction.
  NSNotificationCenter::defaultCenter().removeObserver(observer_);
  queue_.waitUntilAllOperationsAreFinished();
}

void MessageList::redrawAll() {
  for (std::size_t i = 0; i < rows_.size(); ++i) drawRow(i);
}

void MessageList::redrawAddress(const std::string& address) {
  if (auto it = rowsByAddress_.find(address); it != rowsByAddress_.end()) {
    for (std::size_t i : it->second) drawRow(i);
  }
  // The selection is copied under the lock and compared outside it; message fields are never
  // changed after construction, so reading rows_ here needs no lock.
  std::optional<std::size_t> selected;
  {
    std::lock_guard<std::mutex> lock(lock_);
    selected = messageView_.selected;
  }
  if (selected && rows_[*selected].message.senderAddress == address) {
    // pending_ rises before the block is queued, so isDrawing is already true when this returns;
    // finished_ rises before pending_ falls, so drawsFinished includes a drawing once pending_
    // reaches zero.
    ++pending_;
    queue_.addOperationWithBlock([this] {
      drawMessageView();
      ++finished_;
      --pending_;
    });
  }
}

void MessageList::selectRow(std::size_t index) {
  // An out-of-range index is ignored and leaves the selection as it was.
  if (index >= rows_.size()) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Both pictures are cleared so the previous sender's pictures are not shown while the new ones
    // are looked up.
    messageView_ = MessageView{index, nullptr, nullptr};
  }
  ++pending_;
  queue_.addOperationWithBlock([this] {
    drawMessageView();
    ++finished_;
    --pending_;
  });
}

MessageList::MessageView MessageList::messageView() const {
  std::lock_guard<std::mutex> lock(lock_);
  return messageView_;
}

// Only std::logic_error is caught and recorded; other exceptions leave the caller.
NSImageRef MessageList::lookUp(const std::function<NSImageRef()>& call) {
  try {
    return call();
  } catch (const std::logic_error& e) {
    std::lock_guard<std::mutex> lock(lock_);
    errors_.push_back(e.what());
    return nullptr;
  }
}

void MessageList::drawMessageView() {
  std::optional<std::size_t> selected;
  {
    std::lock_guard<std::mutex> lock(lock_);
    selected = messageView_.selected;
  }
  if (!selected) return;
  const std::string& address = rows_[*selected].message.senderAddress;
  if (address.empty()) return;  // a message without a usable sender has no picture to ask for
  // Both lookups run without the lock, so other drawings and selections go on meanwhile.
  NSImageRef header = lookUp([&] {
    std::uint64_t fetchState = 0;
    return msgSend<MRVHost::ImageForMailAddressFetchState>(addressManager_, MRVHost::selImageForMailAddressFetchState(),
                                                           address, &fetchState);
  });
  NSImageRef field = lookUp([&] {
    return msgSend<MRVHost::ImageForMailAddress>(addressManager_, MRVHost::selImageForMailAddress(), address);
  });
  std::lock_guard<std::mutex> lock(lock_);
  // If the selection changed during the lookups the answers are dropped: select row 3, then row 5
  // before row 3's lookups return, and row 3's pictures are never stored.
  if (messageView_.selected != selected) return;
  messageView_.headerPicture = std::move(header);
  messageView_.fieldPicture = std::move(field);
}

void MessageList::drawRow(std::size_t index) {
  std::uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Each request gets the next number for its row: a row with requested 2 queues a drawing
    // numbered 3.
    ticket = ++rows_[index].requested;
  }
  ++pending_;
  queue_.addOperationWithBlock([this, index, ticket] {
    draw(index, ticket);
    ++finished_;
    --pending_;
  });
}

void MessageList::draw(std::size_t index, std::uint64_t ticket) {
  const MailMessage& message = rows_[index].message;  // never changes after construction
  NSImageRef picture;
  // A message without a usable sender has no picture to ask for; its row is drawn all the same.
  if (!message.senderAddress.empty()) {
    try {
      std::uint64_t fetchState = 0;
      picture = msgSend<MRVHost::ImageForMailAddressFull>(addressManager_, MRVHost::selImageForMailAddressFull(),
                                                           message.senderAddress, message.senderName,
                                                           kListPhotoSize, false, &fetchState);
    } catch (const std::logic_error& e) {
      std::lock_guard<std::mutex> lock(lock_);
      errors_.push_back(e.what());
    }
  }
  if (picture) {
    // Draw the picture into the row's cell the way it appears on screen.
    NSImageRef cell = NSImage::imageWithSize(NSMakeSize(kListPhotoSize, kListPhotoSize));
    if (cell) {
      NSGraphicsContext context(*cell);
      context.setImageInterpolation(NSImageInterpolation::High);
      context.drawImage(*picture, NSMakeRect(0, 0, kListPhotoSize, kListPhotoSize),
                        NSCompositingOperation::SourceOver, 1.0);
    }
  }
  // The handler is copied under the lock and called after it is released, so the handler may call
  // rows() or other locking members without deadlocking on the non-recursive mutex.
  RowDrawnHandler drawn;
  NSImageRef shown;
  {
    std::lock_guard<std::mutex> lock(lock_);
    Row& row = rows_[index];
    ++row.draws;
    // Example: drawings numbered 1 and 2 finish as 2, then 1: shown becomes 2, and drawing 1's
    // answer is discarded, yet draws counts both and the handler still gets the row's current
    // picture.
    if (ticket > row.shown) {
      row.shown = ticket;
      row.picture = std::move(picture);
    }
    shown = row.picture;
    drawn = rowDrawn_;
  }
  if (drawn) drawn(index, shown);
}

void MessageList::setRowDrawnHandler(RowDrawnHandler handler) {
  std::lock_guard<std::mutex> lock(lock_);
  rowDrawn_ = std::move(handler);
}

std::vector<RowSnapshot> MessageList::rows() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<RowSnapshot> out;
  out.reserve(rows_.size());
  // Each snapshot copies the message and picture reference under the lock, so callers read it
  // without racing the drawing threads.
  for (const auto& r : rows_) out.push_back(RowSnapshot{r.message, r.picture, r.draws});
  return out;
}

std::size_t MessageList::rowsWithPicture() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::size_t n = 0;
  for (const auto& r : rows_) n += r.picture ? 1 : 0;
  return n;
}

std::vector<std::string> MessageList::errors() const {
  std::lock_guard<std::mutex> lock(lock_);
  return errors_;
}

}  // namespace mailhost
