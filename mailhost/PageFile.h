#pragma once
// Writing the HTML page of `mailhost view` without ever writing over mail: the page is refused
// when it names the mailbox being viewed (by any path or link), a file inside the Maildir being
// viewed, or an existing file that is not an HTML page (unless forced); it is written to a
// temporary file beside its place and renamed into place, so a failed write leaves the old
// file as it was.
//
// Threads: any thread.
#include <optional>
#include <string>

namespace mailhost {

// Why the page cannot go to `page` while `mailbox` is viewed, as the end of a sentence ("it is
// the mailbox being viewed"); nothing when it can. Asked before any work starts and again
// just before writing.
std::optional<std::string> whyPageCannotBeWritten(const std::string& page, const std::string& mailbox, bool force);

// Writes `content` to `page` through a temporary file and a rename (a symbolic link named
// `page` keeps pointing at the page). Answers why it failed, or nothing.
std::optional<std::string> writePageFile(const std::string& page, const std::string& content);

}  // namespace mailhost
