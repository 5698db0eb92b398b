// UTF-8 as strictly as a standard decoder reads it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace core {

bool valid_utf8(std::string_view s);

}  // namespace core
