#pragma once
// JSON through nlohmann's library, read as a tolerant reader does: a field that is missing or of
// another type reads as the fallback, and a text that is not JSON as nothing.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace moxel::json {

using Json = nlohmann::json;

// The document, or nullopt with the parser's reason in *why (when given).
inline std::optional<Json> parse(const std::string& text, std::string* why = nullptr) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

// The value at `key` of the object `o`; nullptr when `o` is no object or has no such key.
inline const Json* field(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

inline std::string text(const Json& o, const char* key) {
  const Json* v = field(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A whole number (a double without a fraction counts), else `fallback`.
inline int64_t integer(const Json& o, const char* key, int64_t fallback = 0) {
  const Json* v = field(o, key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return int64_t(d);
  }
  return fallback;
}

inline bool flag(const Json& o, const char* key, bool fallback = false) {
  const Json* v = field(o, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// The array at `key`, or an empty one.
inline const Json& array(const Json& o, const char* key) {
  static const Json empty = Json::array();
  const Json* v = field(o, key);
  return v && v->is_array() ? *v : empty;
}

// The text of `j`, indented by `indent` spaces (-1: on one line); bytes that are not UTF-8 become
// U+FFFD rather than failing the whole text.
inline std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace moxel::json
