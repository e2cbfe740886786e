#include "Mailbox.h"

#include <fcntl.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace mailhost {
namespace {

namespace fs = std::filesystem;

void initGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// The first mailbox of the From header; nullopt when the message names no sender address.
std::optional<MailMessage> describe(GMimeMessage* message) {
  InternetAddressList* from = g_mime_message_get_from(message);
  if (!from) return std::nullopt;
  for (int i = 0; i < internet_address_list_length(from); ++i) {
    InternetAddress* ia = internet_address_list_get_address(from, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    if (!addr || !*addr || std::string_view(addr).find('@') == std::string_view::npos) continue;
    MailMessage m;
    m.senderAddress = addr;
    // Names arrive decoded from their RFC 2047 encoded words.
    if (const char* name = internet_address_get_name(ia)) m.senderName = name;
    if (const char* subject = g_mime_message_get_subject(message)) m.subject = subject;
    if (GDateTime* date = g_mime_message_get_date(message)) m.date = g_date_time_to_unix(date);
    return m;
  }
  return std::nullopt;
}

GPtr<GMimeStream> openStream(const std::string& path) {
  GError* err = nullptr;
  GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, &err);
  if (err) g_error_free(err);
  return GPtr<GMimeStream>(stream);
}

void add(Mailbox& box, GMimeMessage* message) {
  if (auto m = message ? describe(message) : std::nullopt) {
    box.messages.push_back(std::move(*m));
  } else {
    ++box.skipped;
  }
}

Mailbox readMbox(const std::string& path) {
  auto stream = openStream(path);
  if (!stream) throw MailboxError{"cannot read mailbox " + path};
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  Mailbox box;
  if (ec || size == 0) return box;

  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MBOX);
  bool sawAny = false;
  while (!g_mime_parser_eos(parser.get())) {
    gint64 before = g_mime_parser_tell(parser.get());
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (message) {
      sawAny = true;
      add(box, message.get());
      continue;
    }
    // The parser could not make a message here. Without a "From " line at all the file is not
    // an mbox; otherwise count the damaged piece and carry on while the parser moves forward.
    if (!sawAny) throw MailboxError{"not an mbox mailbox: " + path};
    ++box.skipped;
    if (g_mime_parser_tell(parser.get()) <= before) break;
  }
  if (!sawAny) throw MailboxError{"not an mbox mailbox: " + path};
  return box;
}

Mailbox readMaildir(const std::string& path) {
  std::vector<fs::path> files;
  for (const char* sub : {"new", "cur"}) {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(path) / sub, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) throw MailboxError{"cannot read mailbox " + path + ": " + ec.message()};
  }
  // Maildir names start with the delivery time, so sorting by name lists mail in arrival order.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  Mailbox box;
  for (const auto& file : files) {
    auto stream = openStream(file.string());
    if (!stream) {
      ++box.skipped;
      continue;
    }
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    add(box, message.get());
  }
  return box;
}

}  // namespace

Mailbox readMailbox(const std::string& path) {
  initGMime();
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) throw MailboxError{"cannot read mailbox " + path + ": no such file or directory"};
  if (fs::is_directory(status)) {
    if (!fs::is_directory(fs::path(path) / "cur", ec) || !fs::is_directory(fs::path(path) / "new", ec)) {
      throw MailboxError{"not a Maildir (no cur/ and new/): " + path};
    }
    return readMaildir(path);
  }
  return readMbox(path);
}

}  // namespace mailhost
