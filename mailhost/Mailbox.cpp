#include "Mailbox.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>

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

// A body longer than this is cut: the window shows mail to read, not attachments pasted inline.
constexpr std::size_t kMaxTextBytes = 256 * 1024;

// The text of an HTML body, as a reader sees it: scripts, styles and the head left out, a line
// break after each block. Parsed without the network, so nothing remote is ever loaded.
std::string htmlToText(const std::string& html) {
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER);
  if (!doc) return std::string();
  std::string out;
  auto walk = [&](auto&& self, xmlNodePtr node) -> void {
    for (; node; node = node->next) {
      if (node->type == XML_TEXT_NODE && node->content) {
        // Runs of white space in HTML are one space.
        for (const xmlChar* c = node->content; *c; ++c) {
          bool blank = *c == ' ' || *c == '\n' || *c == '\t' || *c == '\r';
          if (!blank) out.push_back(static_cast<char>(*c));
          else if (!out.empty() && out.back() != ' ' && out.back() != '\n') out.push_back(' ');
        }
      } else if (node->type == XML_ELEMENT_NODE) {
        std::string_view name = reinterpret_cast<const char*>(node->name);
        if (name == "script" || name == "style" || name == "head") continue;
        self(self, node->children);
        static const std::string_view blocks[] = {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "table", "ul", "ol", "blockquote"};
        if (std::find(std::begin(blocks), std::end(blocks), name) != std::end(blocks)) {
          while (!out.empty() && out.back() == ' ') out.pop_back();
          out.push_back('\n');
        }
      }
    }
  };
  walk(walk, xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
  return out;
}

std::string partText(GMimeObject* part) {
  if (!part || !GMIME_IS_TEXT_PART(part)) return std::string();
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The part a reader reads: the first text/plain part, else the first text/html one as text.
std::string bodyText(GMimeMessage* message) {
  GMimeObject* plain = nullptr;
  GMimeObject* html = nullptr;
  GMimePartIter* iter = g_mime_part_iter_new(g_mime_message_get_mime_part(message));
  auto consider = [&](GMimeObject* part) {
    if (!GMIME_IS_TEXT_PART(part)) return;
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (!plain && g_mime_content_type_is_type(type, "text", "plain")) plain = part;
    if (!html && g_mime_content_type_is_type(type, "text", "html")) html = part;
  };
  consider(g_mime_message_get_mime_part(message));
  if (g_mime_part_iter_is_valid(iter)) {
    do consider(g_mime_part_iter_get_current(iter));
    while (g_mime_part_iter_next(iter));
  }
  g_mime_part_iter_free(iter);
  std::string text = plain ? partText(plain) : html ? htmlToText(partText(html)) : std::string();
  if (text.size() > kMaxTextBytes) {
    text.resize(kMaxTextBytes);
    // Cut on a character boundary.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  }
  return text;
}

// One line of valid UTF-8: the blanks that folding leaves (tabs, line breaks) become spaces, and
// bytes no charset could decode become replacement characters.
std::string oneLine(const char* text) {
  if (!text) return {};
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(text, -1), &g_free);
  std::string line(valid.get());
  for (char& c : line) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return line;
}

// Bytes with no header at all are not a message (a stray file, the rest of a damaged mbox).
bool isMessage(GMimeMessage* message) {
  GMimeHeaderList* headers = message ? g_mime_object_get_header_list(GMIME_OBJECT(message)) : nullptr;
  return headers && g_mime_header_list_get_count(headers) > 0;
}

// Every message is listed: the first mailbox of From with an address gives the sender; without
// one, the message keeps what its From says.
MailMessage describe(GMimeMessage* message) {
  MailMessage m;
  m.subject = oneLine(g_mime_message_get_subject(message));
  if (GDateTime* date = g_mime_message_get_date(message)) m.date = g_date_time_to_unix(date);
  m.text = bodyText(message);
  InternetAddressList* from = g_mime_message_get_from(message);
  const int count = from ? internet_address_list_length(from) : 0;
  for (int i = 0; i < count; ++i) {
    InternetAddress* ia = internet_address_list_get_address(from, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    // Names arrive decoded from their RFC 2047 encoded words.
    if (m.senderName.empty()) m.senderName = oneLine(internet_address_get_name(ia));
    if (!addr || !*addr || std::string_view(addr).find('@') == std::string_view::npos) continue;
    m.senderAddress = oneLine(addr);
    m.senderName = oneLine(internet_address_get_name(ia));
    return m;
  }
  if (count > 0) {
    std::unique_ptr<char, decltype(&g_free)> text(internet_address_list_to_string(from, nullptr, FALSE), &g_free);
    m.fromText = oneLine(text.get());
  }
  if (m.fromText.empty()) m.fromText = oneLine(g_mime_object_get_header(GMIME_OBJECT(message), "From"));
  return m;
}

GPtr<GMimeStream> openStream(const std::string& path) {
  GError* err = nullptr;
  // Non-blocking, so a file swapped for a FIFO after the check below cannot hold the open.
  GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY | O_NONBLOCK, 0, &err);
  if (err) g_error_free(err);
  return GPtr<GMimeStream>(stream);
}

void add(Mailbox& box, GMimeMessage* message, const std::string& where) {
  if (isMessage(message)) {
    box.messages.push_back(describe(message));
  } else {
    box.skipped.push_back(where);
  }
}

std::string byteRange(gint64 from, gint64 to) {
  return "bytes " + std::to_string(from) + "-" + std::to_string(to);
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
      add(box, message.get(), byteRange(before, g_mime_parser_tell(parser.get())));
      continue;
    }
    // The parser could not make a message here. Without a "From " line at all the file is not
    // an mbox; otherwise count the damaged piece and carry on while the parser moves forward.
    if (!sawAny) throw MailboxError{"not an mbox mailbox: " + path};
    box.skipped.push_back(byteRange(before, g_mime_parser_tell(parser.get())));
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
    const std::string where = file.parent_path().filename().string() + "/" + file.filename().string();
    auto stream = openStream(file.string());
    if (!stream) {
      box.skipped.push_back(where + " (cannot be read)");
      continue;
    }
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    add(box, message.get(), where);
  }
  return box;
}

}  // namespace

std::string senderLabel(const MailMessage& m) {
  if (m.senderAddress.empty()) return senderShortLabel(m);
  if (m.senderName.empty()) return m.senderAddress;
  return m.senderName + " <" + m.senderAddress + ">";
}

std::string senderShortLabel(const MailMessage& m) {
  if (!m.senderName.empty()) return m.senderName;
  if (!m.senderAddress.empty()) return m.senderAddress;
  if (!m.fromText.empty()) return m.fromText;
  return "(no sender)";
}

void sortMessages(std::vector<MailMessage>& messages, MessageOrder order) {
  if (order == MessageOrder::File) return;
  std::stable_sort(messages.begin(), messages.end(),
                   [](const MailMessage& a, const MailMessage& b) { return a.date > b.date; });
}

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
  if (!fs::is_regular_file(status)) {
    const char* kind = fs::is_fifo(status)                                    ? "a FIFO"
                       : fs::is_character_file(status) || fs::is_block_file(status) ? "a device"
                       : fs::is_socket(status)                                  ? "a socket"
                                                                                : "not a regular file";
    throw MailboxError{std::string("not a mailbox (") + kind + "): " + path};
  }
  return readMbox(path);
}

}  // namespace mailhost
