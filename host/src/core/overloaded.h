// One callable out of several lambdas, for std::visit over a variant.
#pragma once

namespace core {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace core
