// One callable out of several lambdas, for std::visit over a variant.
#pragma once

namespace core {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace core
