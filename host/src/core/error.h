// Errors as values: a Korean context text and a chain of causes, printed as
//   Error: <context>
//
//   Caused by:
//       <cause>            (numbered "0: ", "1: ", ... when there are several)
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace core {

class Error {
 public:
  explicit Error(std::string context) : context_(std::move(context)) {}

  // Wraps an inner error under a new context; the inner error's whole chain
  // becomes the causes.
  Error(std::string context, const Error& inner) : context_(std::move(context)), causes_{inner.context_} {
    causes_.insert(causes_.end(), inner.causes_.begin(), inner.causes_.end());
  }

  Error caused_by(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
  }

  const std::string& context() const { return context_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The text after "Error: ": context, then the causes block when there is one.
  std::string report() const;

 private:
  std::string context_;
  std::vector<std::string> causes_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string context) { return std::unexpected(Error(std::move(context))); }

}  // namespace core
