#pragma once
// URLs as the plug-in uses them: parsed parts and the text form.
#include <optional>
#include <string>

class NSURL {
 public:
  // nullopt when the text is not a URL (no scheme, bad characters).
  // Any scheme is accepted syntactically; the path and query keep their percent escapes.
  static std::optional<NSURL> URLWithString(const std::string& text);
  // Resolves `text` against `base` (standard relative resolution; an absolute `text` stands
  // as it is). nullopt when the result is not a URL.
  static std::optional<NSURL> URLWithString(const std::string& text, const NSURL& base);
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
