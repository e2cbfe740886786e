#include "HtmlPage.h"

#include <glib.h>

#include <memory>
#include <sstream>

namespace mailhost {
namespace {

std::string escape(const std::string& text) {
  std::unique_ptr<gchar, decltype(&g_free)> escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())),
                                                    &g_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string base64(const NSData& data) {
  std::unique_ptr<gchar, decltype(&g_free)> encoded(g_base64_encode(data.data(), data.size()), &g_free);
  return encoded ? std::string(encoded.get()) : std::string();
}

// The picture at list size from its full-size representation; the placeholder where none is.
std::string pictureCell(const RowSnapshot& row) {
  const auto size = std::to_string(kListPhotoSize);
  if (row.picture) {
    NSData png = row.picture->PNGRepresentation();
    if (!png.empty()) {
      return "<img class=\"photo\" width=\"" + size + "\" height=\"" + size + "\" alt=\"\" src=\"data:image/png;base64," +
             base64(png) + "\">";
    }
  }
  return "<svg class=\"photo placeholder\" width=\"" + size + "\" height=\"" + size +
         "\" viewBox=\"0 0 48 48\" aria-hidden=\"true\"><circle cx=\"24\" cy=\"24\" r=\"23\" fill=\"#d5d7db\"/>"
         "<circle cx=\"24\" cy=\"19\" r=\"8\" fill=\"#f4f5f6\"/><path d=\"M10 39c2-8 8-12 14-12s12 4 14 12\" "
         "fill=\"#f4f5f6\"/></svg>";
}

}  // namespace

std::string renderHtmlPage(const std::string& title, const std::vector<RowSnapshot>& rows) {
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       << "<title>" << escape(title) << "</title>\n"
       << "<style>\n"
          "body{font:14px/1.35 system-ui,sans-serif;margin:0;background:#fff;color:#1d1d1f}\n"
          "h1{font-size:15px;font-weight:600;margin:0;padding:10px 16px;border-bottom:1px solid #ddd;background:#f6f6f6}\n"
          "ol{list-style:none;margin:0;padding:0}\n"
          "li{display:flex;align-items:center;gap:12px;padding:8px 16px;border-bottom:1px solid #eee}\n"
          ".photo{flex:none;width:48px;height:48px}\n"
          ".text{min-width:0}\n"
          ".sender{font-weight:600}\n"
          ".address{color:#6e6e73;margin-left:6px;font-size:12px}\n"
          ".subject{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}\n"
          "</style>\n</head>\n<body>\n"
       << "<h1>" << escape(title) << "</h1>\n<ol>\n";
  for (const auto& row : rows) {
    const auto& m = row.message;
    const std::string name = m.senderName.empty() ? m.senderAddress : m.senderName;
    html << "<li>" << pictureCell(row) << "<div class=\"text\"><div><span class=\"sender\">" << escape(name)
         << "</span><span class=\"address\">" << escape(m.senderAddress) << "</span></div>"
         << "<div class=\"subject\">" << escape(m.subject.empty() ? "(no subject)" : m.subject) << "</div></div></li>\n";
  }
  html << "</ol>\n</body>\n</html>\n";
  return html.str();
}

}  // namespace mailhost
