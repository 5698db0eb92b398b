// JSON on nlohmann-json. Objects keep their keys sorted, so everything the
// engine writes comes out in ascending key order; a key repeated in a text we
// read counts with its last value. Numbers read from messages are
// non-negative integers: a float, a negative number or a string counts as
// absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects a text we read may have: copying
// or writing out a value recurses once per level, so a deeper value from
// outside could run a thread out of stack.
inline constexpr int kJsonMaxDepth = 64;

// nullopt when the text is not one JSON value or nests deeper than
// kJsonMaxDepth. `watch`, when given, sees the parser's events as nlohmann
// hands them out; returning false drops that part of the value.
std::optional<Json> parse_json(std::string_view text, const Json::parser_callback_t& watch = nullptr);

// Compact form, invalid UTF-8 replaced rather than thrown.
std::string dump_json(const Json& value);

// Field readers of an object; absent or of another kind gives nullopt (a
// non-object gives nullopt for every key).
std::optional<uint64_t> json_uint(const Json& obj, std::string_view key);
std::optional<bool> json_bool(const Json& obj, std::string_view key);
std::optional<std::string> json_text(const Json& obj, std::string_view key);
const Json* json_field(const Json& obj, std::string_view key);

// A value that is a non-negative JSON integer.
std::optional<uint64_t> as_uint(const Json& value);

}  // namespace core
