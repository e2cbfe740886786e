#pragma once
// Text from mail (names, addresses, subjects) as it may be shown on a terminal.
#include <string>

namespace mailhost {

// Control characters (C0, DEL, the UTF-8 encoded C1 range) would let a sender move the cursor,
// recolour or retitle the terminal, and bidirectional controls (embeddings, overrides,
// isolates, the directional marks) would reorder the rest of the line; line and paragraph
// separators break a line where the terminal shows none, and invisible zero-width characters
// (space, word joiner, no-break space) make two texts that differ look the same. Each one is
// shown as U+FFFD. Everything else passes unchanged, the joiners that scripts and emoji need too.
std::string printable(const std::string& text);

}  // namespace mailhost
