// UTF-8 validation with the description of the first invalid sequence, for messages that
// must say where text stopped being UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kesu {

// Empty when `text` is valid UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), else "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}".
std::string utf8_problem(std::string_view text);

// Valid UTF-8 `text` without its leading and trailing Unicode White_Space characters.
std::string trim_white_space(std::string_view text);

}  // namespace kesu
