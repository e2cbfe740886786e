#pragma once
// A self-contained HTML page of the message list with the pictures as the list shows them:
// date, picture, the source that won the row, sender and subject. A picture shown on several
// rows is embedded once.
#include <string>
#include <vector>

#include "MessageList.h"

namespace mailhost {

// `sources[i]` names the source of row i's picture (empty: unknown or none).
std::string renderHtmlPage(const std::string& title, const std::vector<RowSnapshot>& rows,
                           const std::vector<std::string>& sources);

}  // namespace mailhost
