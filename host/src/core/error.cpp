/*
 * Renders the context, then each cause indented on its own line, numbered "0: ", "1: " only when
 * there are several.
 */
#include "core/error.h"

namespace core {

std::string Error::report() const {
  std::string out = context_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  for (size_t i = 0; i < causes_.size(); ++i) {
    out += "\n    ";
    if (causes_.size() > 1) out += std::to_string(i) + ": ";
    out += causes_[i];
  }
  return out;
}

}  // namespace core
