#pragma once
// Reading a mailbox (an mbox file or a Maildir) into the list the message viewer shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mailhost {

struct MailMessage {
  std::string senderAddress;  // as written in the mail
  std::string senderName;     // decoded display name; empty when the mail gives none
  std::string subject;        // decoded; empty when none
  std::int64_t date = 0;      // seconds since 1970 (the Date header); 0 when none
  std::string text;           // the body to read: the text part, else the HTML part as text
};

struct Mailbox {
  std::vector<MailMessage> messages;
  std::size_t skipped = 0;  // messages without a sender address or that could not be parsed
};

struct MailboxError {
  std::string message;  // one line for the user
};

// Reads an mbox file, or a Maildir (a directory with cur/ and new/, one message per file).
// Throws MailboxError when the path cannot be read as either; a FIFO, device or socket is
// refused before it is opened (reading one could block for ever).
Mailbox readMailbox(const std::string& path);

}  // namespace mailhost
