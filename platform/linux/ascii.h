// Plain ASCII tests: the C library's consult the locale, a call per byte.
#pragma once

namespace layer {

inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace layer
