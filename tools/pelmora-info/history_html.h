// --history --html: the history as one page.
#pragma once

#include <string>

#include "history.h"

namespace info {

// One self-contained page: no script, nothing loaded from elsewhere.
std::string render_history_html(const History& history);

}  // namespace info
