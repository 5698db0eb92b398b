/*
 * Parses text with a bound on nesting depth and reads object fields as optionals, so an absent or
 * mistyped value gives nullopt.
 */
#include "core/json.h"

namespace core {

std::optional<Json> parse_json(std::string_view text, const Json::parser_callback_t& watch) {
  // The parser itself does not recurse; a container past the bound is not
  // built, and the whole text then counts as unreadable.
  bool too_deep = false;
  // Once a container opens at depth kJsonMaxDepth or deeper, this refuses that event and every
  // later one, and the caller's watch only sees events within the bound.
  auto bounded = [&](int depth, Json::parse_event_t event, Json& parsed) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (too_deep || (opens && depth >= kJsonMaxDepth)) {
      too_deep = true;
      return false;
    }
    return !watch || watch(depth, event, parsed);
  };
  // With exceptions turned off, bad syntax yields a discarded value instead of throwing.
  Json value = Json::parse(text, bounded, false);
  // too_deep is checked as well, because refusing a container drops only that part of the value,
  // not the whole of it.
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json* json_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<uint64_t> as_uint(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // A Json built from a signed integer holds it as signed: 5 passes, -1 gives nullopt, and a float
  // never counts.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

std::optional<uint64_t> json_uint(const Json& obj, std::string_view key) {
  const Json* v = json_field(obj, key);
  return v ? as_uint(*v) : std::nullopt;
}

std::optional<bool> json_bool(const Json& obj, std::string_view key) {
  const Json* v = json_field(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> json_text(const Json& obj, std::string_view key) {
  const Json* v = json_field(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace core
