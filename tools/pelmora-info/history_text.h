// --history printed: as text for people, as one JSON object for scripts.
#pragma once

#include <string>

#include "history.h"

namespace info {

std::string render_history_text(const History& history);
std::string render_history_json(const History& history);

}  // namespace info
