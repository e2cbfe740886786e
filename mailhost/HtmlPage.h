#pragma once
// A self-contained HTML page of the message list with the pictures as the list shows them.
#include <string>
#include <vector>

#include "MessageList.h"

namespace mailhost {

std::string renderHtmlPage(const std::string& title, const std::vector<RowSnapshot>& rows);

}  // namespace mailhost
