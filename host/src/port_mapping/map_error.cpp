/*
 * Turns a MapError into display text: its own text when set, otherwise a fixed Korean word for its
 * kind, with a generic word for Other.
 */
#include "port_mapping/map_error.h"

namespace port_mapping {

std::string MapError::describe() const {
  if (!text.empty()) return text;
  switch (kind) {
    case ErrorKind::Interrupted: return "중단됨";
    case ErrorKind::TimedOut: return "시간 초과";
    case ErrorKind::InvalidData: return "잘못된 응답";
    case ErrorKind::PermissionDenied: return "거부됨";
    case ErrorKind::AlreadyExists: return "이미 있음";
    case ErrorKind::Unsupported: return "지원하지 않음";
    case ErrorKind::Other: break;
  }
  return "오류";
}

}  // namespace port_mapping
