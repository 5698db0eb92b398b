// Errors of the port-mapping worker and its router clients: a kind the worker
// decides on, and a Korean text.
#pragma once

#include <expected>
#include <string>

namespace port_mapping {

enum class ErrorKind {
  Other,
  InvalidData,       // the router answered with something that does not fit
  Interrupted,       // the worker's cancellation
  TimedOut,
  PermissionDenied,  // a refused NAT-PMP request
  AlreadyExists,     // a UPnP port conflict
  Unsupported,       // a UPnP router that only keeps permanent mappings
};

struct MapError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;

  // The text, or a word for the kind when there is none.
  std::string describe() const;
};

template <typename T = void>
using MapResult = std::expected<T, MapError>;

inline std::unexpected<MapError> map_fail(ErrorKind kind, std::string text = {}) {
  return std::unexpected(MapError{kind, std::move(text)});
}
inline std::unexpected<MapError> cancelled() { return map_fail(ErrorKind::Interrupted); }
inline std::unexpected<MapError> invalid_data(std::string text) { return map_fail(ErrorKind::InvalidData, std::move(text)); }

}  // namespace port_mapping
