/*
 * Holds the non-template half of the JSON layer: key comparison, the wording of type errors, the
 * time codec, and the text writer and reader. The record and container codecs build value trees
 * that Dump turns into text, and Parse produces the trees they decode from. Library parse
 * exceptions are turned into Error results here.
 */
#include "core/base/json.h"

namespace tw::json {

// Folds ASCII letters only: "Count" equals "COUNT", while bytes of non-ASCII characters must match
// exactly.
bool KeysEqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Numbers carry their value, so 1.5 gives "number 1.5" and the message shows why it was refused.
std::string KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

Error TypeError(const Value& v, const std::string& path, std::string_view want) {
  if (path.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", KindOf(v), want);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindOf(v), path, want);
}

// The target is assigned only after parsing succeeds, so null or a bad time leaves the old one in
// place.
Status Codec<Time>::Decode(const Value& v, Time& out, const std::string& path) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(v, path, "time");
  auto t = Time::ParseRfc3339(v.get_ref<const std::string&>());
  if (!t) return Errorf("parsing time {} as RFC 3339: invalid format", v.dump());
  out = *t;
  return Ok();
}

std::string Dump(const Value& v, int indent) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw.
  std::string raw = v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  // These bytes occur only inside strings, so a plain pass over the text is enough.
  std::string out;
  out.reserve(raw.size() + 16);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte separator, which the escape has replaced.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg.front() == '[') {
      auto close = msg.find("] ");
      if (close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    return Error(std::string(msg), make_error_code(Errc::kInvalidArgument));
  }
}

}  // namespace tw::json
