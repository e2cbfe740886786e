#pragma once
// URLs as the plug-in uses them: parsed parts and the text form.
#include <optional>
#include <string>

class NSURL {
 public:
  // nullopt when the text is not a URL (no scheme, bad characters).
  static std::optional<NSURL> URLWithString(const std::string& text);
  const std::string& absoluteString() const { return text_; }
  std::optional<std::string> scheme() const { return scheme_; }
  std::optional<std::string> host() const { return host_; }
  std::string path() const { return path_; }
  std::optional<std::string> query() const { return query_; }

 private:
  std::string text_;
  std::optional<std::string> scheme_, host_, query_;
  std::string path_;
};
