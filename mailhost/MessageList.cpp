#include "MessageList.h"

#include <stdexcept>

#include "appkit/NSGeometry.h"
#include "host/MRVHostInterface.h"

namespace mailhost {

MessageList::MessageList(std::vector<MailMessage> messages, RTObject* addressManager, int drawThreads)
    : addressManager_(addressManager) {
  rows_.reserve(messages.size());
  for (auto& m : messages) rows_.push_back(Row{std::move(m), nullptr, 0});
  queue_.setName("mailhost.draw");
  queue_.setMaxConcurrentOperationCount(drawThreads);
  observer_ = NSNotificationCenter::defaultCenter().addObserverForName(
      "PhotoAvailableNotification", [this](const NSNotification& note) {
        auto it = note.userInfo.find("Email");
        if (it != note.userInfo.end()) redrawAddress(it->second);
      });
}

MessageList::~MessageList() {
  NSNotificationCenter::defaultCenter().removeObserver(observer_);
  queue_.waitUntilAllOperationsAreFinished();
}

void MessageList::redrawAll() {
  for (std::size_t i = 0; i < rows_.size(); ++i) drawRow(i);
}

void MessageList::redrawAddress(const std::string& address) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].message.senderAddress == address) drawRow(i);
  }
}

void MessageList::drawRow(std::size_t index) {
  std::uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(lock_);
    ticket = ++rows_[index].requested;
  }
  ++pending_;
  queue_.addOperationWithBlock([this, index, ticket] {
    draw(index, ticket);
    --pending_;
  });
}

void MessageList::draw(std::size_t index, std::uint64_t ticket) {
  const MailMessage& message = rows_[index].message;  // never changes after construction
  NSImageRef picture;
  try {
    std::uint64_t fetchState = 0;
    picture = msgSend<MRVHost::ImageForMailAddressFull>(addressManager_, MRVHost::selImageForMailAddressFull(),
                                                         message.senderAddress, message.senderName,
                                                         kListPhotoSize, false, &fetchState);
  } catch (const std::logic_error& e) {
    std::lock_guard<std::mutex> lock(lock_);
    errors_.push_back(e.what());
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
  RowDrawnHandler drawn;
  NSImageRef shown;
  {
    std::lock_guard<std::mutex> lock(lock_);
    Row& row = rows_[index];
    ++row.draws;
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
  for (const auto& r : rows_) out.push_back(RowSnapshot{r.message, r.picture, r.draws});
  return out;
}

std::vector<std::string> MessageList::errors() const {
  std::lock_guard<std::mutex> lock(lock_);
  return errors_;
}

}  // namespace mailhost
