#pragma once
// Reading a mailbox (an mbox file or a Maildir) into the list the message viewer shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mailhost {

// Text fields are valid UTF-8 on one line: the blanks of folded headers (tabs, line breaks) are
// spaces.
struct MailMessage {
  std::string senderAddress;  // as written in the mail; empty when it names no usable address
  std::string senderName;     // decoded display name; empty when the mail gives none
  std::string subject;        // decoded; empty when none
  std::int64_t date = 0;      // seconds since 1970 (the Date header); 0 when none
  std::string fromText = {};  // the From header as written, kept when it names no usable address
  std::string text = {};      // the body to read: the text part, else the HTML part as text
};

// Who sent a message, in words for a list: "Name <address>", the address, or for a message
// without a usable sender its name, its From text or "(no sender)".
std::string senderLabel(const MailMessage& message);
// The shortest of those a list with a separate address column shows: the name when there is
// one, else the address, else the same fallbacks.
std::string senderShortLabel(const MailMessage& message);

struct Mailbox {
  std::vector<MailMessage> messages;
  // Pieces that are not a message at all, each named ("new/1700000003.M3.host", "bytes
  // 1200-1530"); every other piece is one of the messages.
  std::vector<std::string> skipped;
};

// How a list is ordered: newest first as mail clients list mail (messages without a date last,
// ties in file order), or in the order of the file.
enum class MessageOrder { NewestFirst, File };
void sortMessages(std::vector<MailMessage>& messages, MessageOrder order);

struct MailboxError {
  std::string message;  // one line for the user
};

// Reads an mbox file, or a Maildir (a directory with cur/ and new/, one message per file).
// Throws MailboxError when the path cannot be read as either; a FIFO, device or socket is
// refused before it is opened (reading one could block for ever).
Mailbox readMailbox(const std::string& path);

}  // namespace mailhost
