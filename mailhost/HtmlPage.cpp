/*
 * Builds one standalone HTML page that lists message rows in a table: each row's date, picture
 * cell, picture source, short sender name, address and subject, all escaped. A PictureTable
 * gathers the pictures while the rows are written, and its style rules go into the page head. The
 * body is therefore built in its own stream first, and the head is written only after every row
 * has passed through the table. Pictures with identical PNG bytes share one style class, so a
 * picture repeated on many rows is embedded only once.
 */
#include "HtmlPage.h"

#include <glib.h>

#include <map>
#include <memory>
#include <sstream>

#include "foundation/Base64.h"

namespace mailhost {
namespace {

std::string escape(const std::string& text) {
  // GLib escapes &, <, > and both quote characters, so the result fits in element text and in
  // quoted attributes such as aria-label; the returned buffer is released through g_free.
  std::unique_ptr<gchar, decltype(&g_free)> escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())),
                                                    &g_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

// "YYYY-MM-DD HH:MM" in local time; empty for a message without a date.
std::string dateText(std::int64_t seconds) {
  // Zero marks a message without a Date header, so its cell stays blank; a message dated exactly
  // at the epoch is also shown blank.
  if (seconds == 0) return {};
  std::unique_ptr<GDateTime, decltype(&g_date_time_unref)> local(g_date_time_new_from_unix_local(seconds),
                                                                  &g_date_time_unref);
  // A time GLib cannot convert to local time leaves the cell blank instead of failing the page.
  if (!local) return {};
  std::unique_ptr<gchar, decltype(&g_free)> text(g_date_time_format(local.get(), "%Y-%m-%d %H:%M"), &g_free);
  return text ? std::string(text.get()) : std::string();
}

const char* kPlaceholder =
    "<svg class=\"photo placeholder\" width=\"48\" height=\"48\" viewBox=\"0 0 48 48\" aria-hidden=\"true\">"
    "<circle cx=\"24\" cy=\"24\" r=\"23\" fill=\"#d5d7db\"/><circle cx=\"24\" cy=\"19\" r=\"8\" fill=\"#f4f5f6\"/>"
    "<path d=\"M10 39c2-8 8-12 14-12s12 4 14 12\" fill=\"#f4f5f6\"/></svg>";

// Each distinct picture becomes one style class holding its PNG; rows refer to the class.
class PictureTable {
 public:
  // The cell for a row's picture: a reference to its class, or the placeholder.
  std::string cell(const NSImageRef& picture, const std::string& source) {
    // A row with no picture gets the inline SVG silhouette, which needs no style class.
    if (!picture) return kPlaceholder;
    NSData png = picture->PNGRepresentation();
    // A picture that yields no PNG bytes also falls back to the placeholder.
    if (png.empty()) return kPlaceholder;
    // The whole encoded PNG is the key, so two pictures share a class only when their bytes match
    // exactly.
    std::string key(png.begin(), png.end());
    // The new name uses the count before insertion: the first picture gets p0 and the second
    // distinct one p1. When the key already exists, try_emplace leaves the entry and its name
    // unchanged.
    auto [it, added] = classes_.try_emplace(std::move(key), "p" + std::to_string(classes_.size()));
    // Only a newly added class writes a rule, so each distinct PNG is base64-encoded into the
    // style sheet once.
    if (added) styles_ << "." << it->second << "{background-image:url(data:image/png;base64," << base64Encode(png) << ")}\n";
    const std::string label = source.empty() ? "picture" : "picture from " + source;
    return "<span class=\"photo " + it->second + "\" role=\"img\" aria-label=\"" + escape(label) + "\"></span>";
  }
  std::string styles() const { return styles_.str(); }

 private:
  // Maps the PNG bytes to the class name handed out for them.
  std::map<std::string, std::string> classes_;  // PNG bytes -> class name
  // The rules for all classes, in the order they were added, read by styles() once every row is
  // done.
  std::ostringstream styles_;
};

}  // namespace

std::string renderHtmlPage(const std::string& title, const std::vector<RowSnapshot>& rows,
                           const std::vector<std::string>& sources) {
  // The 48px in the style sheet and in the placeholder must match the list's picture size;
  // changing either one without the other stops the build.
  static_assert(kListPhotoSize == 48, "the page's style sizes the pictures");
  PictureTable pictures;
  std::ostringstream body;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = rows[i].message;
    // If there are fewer sources than rows, the extra rows have an unknown source. The source
    // column is filled only when the row has a picture.
    const std::string source = i < sources.size() ? sources[i] : std::string();
    const std::string name = senderShortLabel(m);
    // Names and subjects are isolated, so right-to-left text or controls in one cannot reorder
    // the rest of the row.
    body << "<tr><td class=\"date\">" << escape(dateText(m.date)) << "</td><td>" << pictures.cell(rows[i].picture, source)
         << "</td><td class=\"source\">" << escape(rows[i].picture ? source : std::string()) << "</td>"
         << "<td class=\"text\"><div><bdi class=\"sender\">" << escape(name) << "</bdi> <bdi class=\"address\">"
         << escape(m.senderAddress) << "</bdi></div><div class=\"subject\"><bdi>"
         << escape(m.subject.empty() ? "(no subject)" : m.subject) << "</bdi></div></td></tr>\n";
  }
  // This comes after the loop because pictures.styles() is complete only when every row's cell has
  // been made.
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       << "<title>" << escape(title) << "</title>\n"
       << "<style>\n"
          "body{font:14px/1.35 system-ui,sans-serif;margin:0;background:#fff;color:#1d1d1f}\n"
          "h1{font-size:15px;font-weight:600;margin:0;padding:10px 16px;border-bottom:1px solid #ddd;background:#f6f6f6}\n"
          "table{border-collapse:collapse;width:100%}\n"
          "th{font-size:12px;font-weight:600;color:#6e6e73;text-align:left;padding:6px 8px;border-bottom:1px solid #ddd}\n"
          "td{padding:8px;border-bottom:1px solid #eee;vertical-align:middle}\n"
          ".date{white-space:nowrap;color:#6e6e73;font-size:12px;font-variant-numeric:tabular-nums}\n"
          ".photo{display:block;width:48px;height:48px;background-size:48px 48px}\n"
          ".source{white-space:nowrap;color:#6e6e73;font-size:12px}\n"
          ".text{width:100%;max-width:0}\n"
          ".sender{font-weight:600}\n"
          ".address{color:#6e6e73;margin-left:6px;font-size:12px}\n"
          ".subject{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}\n"
       << pictures.styles() << "</style>\n</head>\n<body>\n"
       << "<h1>" << escape(title) << "</h1>\n<table>\n"
       << "<thead><tr><th>Date</th><th></th><th>Source</th><th>From / Subject</th></tr></thead>\n<tbody>\n"
       << body.str() << "</tbody>\n</table>\n</body>\n</html>\n";
  return html.str();
}

}  // namespace mailhost
