// JSON as the control channel and the service speak it: readers ignore unknown keys and match keys
// without regard to case, decoding merges into an existing record, writers leave out omittable
// empty values and escape <, >, &, U+2028 and U+2029.
//
// A record lists its fields once, in wire order:
//   static constexpr auto JsonFields() {
//     return std::tuple{json::field("tun_name", &Config::tun_name),
//                       json::field("lane", &Route::lane, json::Omit::kEmpty)};
//   }
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/base/time.h"

namespace tw::json {

using Value = nlohmann::ordered_json;

// With kEmpty, a field is left out when its codec's empty() returns true; kNever writes it
// whatever it holds.
enum class Omit { kNever, kEmpty };

// Ties a wire key to a member pointer. The key is a view, so it has to outlive the definition, as
// a string literal does.
template <typename T, typename M>
struct FieldDef {
  std::string_view key;
  M T::*member;
  Omit omit;
};

// Deduces the record and member types, so a field list needs only the key and the member.
template <typename T, typename M>
constexpr FieldDef<T, M> Field(std::string_view key, M T::*member, Omit omit = Omit::kNever) {
  return {key, member, omit};
}

// Having a JsonFields() is all it takes to be a record; it selects the record codec at the end of
// the codecs.
template <typename T>
concept Record = requires { T::JsonFields(); };

bool KeysEqualFold(std::string_view a, std::string_view b) noexcept;
Error TypeError(const Value& v, const std::string& path, std::string_view want);
std::string KindOf(const Value& v);

// Declared but not defined, so using a type without a codec fails at compile time. A codec
// converts with Encode and Decode and tells with empty() whether kEmpty may drop the value; `path`
// only serves error messages. The second parameter exists for enable_if conditions.
template <typename T, typename = void>
struct Codec;

// ---- scalars ---------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static Value Encode(const std::string& s) { return s; }
  static bool empty(const std::string& s) { return s.empty(); }
  static Status Decode(const Value& v, std::string& out, const std::string& path) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return TypeError(v, path, "string");
    out = v.get_ref<const std::string&>();
    return Ok();
  }
};

template <>
struct Codec<Secret> {
  // Writes the real text, because formatting a Secret would hide it and the reader needs the
  // value.
  static Value Encode(const Secret& s) { return s.Reveal(); }
  static bool empty(const Secret& s) { return s.empty(); }
  static Status Decode(const Value& v, Secret& out, const std::string& path) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return TypeError(v, path, "string");
    out = Secret(v.get<std::string>());
    return Ok();
  }
};

template <>
struct Codec<bool> {
  static Value Encode(bool b) { return b; }
  // false counts as empty, so an omittable bool cannot send an explicit false; std::optional<bool>
  // can.
  static bool empty(bool b) { return !b; }
  static Status Decode(const Value& v, bool& out, const std::string& path) {
    if (v.is_null()) return Ok();
    if (!v.is_boolean()) return TypeError(v, path, "bool");
    out = v.get<bool>();
    return Ok();
  }
};

// Covers the integer types of every width with one range check; bool has its own codec.
template <typename I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Value Encode(I i) { return i; }
  static bool empty(I i) { return i == 0; }
  static Status Decode(const Value& v, I& out, const std::string& path) {
    if (v.is_null()) return Ok();
    // Only for the error text: an eight-byte signed type is "int64", a narrower signed one "int",
    // and unsigned ones "uint".
    const char* name = std::is_signed_v<I> ? (sizeof(I) == 8 ? "int64" : "int") : "uint";
    // Has to come before the is_number_integer test, which is true for unsigned values too. Read
    // as int64, 18446744073709551615 would become -1 and pass the range check.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Refuses instead of wrapping: 300 for an 8-bit unsigned target is above 255 and gives an
      // error, not 44.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return TypeError(v, path, name);
      out = static_cast<I>(u);
      return Ok();
    }
    // The parser stores literals without a minus sign as unsigned, so parsed input gets here only
    // when negative. For an unsigned target the minimum is 0, so -1 is refused.
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      // The upper bound is compared as unsigned, since the maximum of a 64-bit unsigned type does
      // not fit int64. The s > 0 test keeps negative values out of that comparison, where they
      // would turn into huge numbers.
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
        return TypeError(v, path, name);
      }
      out = static_cast<I>(s);
      return Ok();
    }
    // Floating-point values end here, even whole ones such as 3.0, and so do integers too large
    // for 64 bits, which the parser stores as floating point.
    return TypeError(v, path, name);
  }
};

template <>
struct Codec<double> {
  static Value Encode(double d) { return d; }
  static bool empty(double d) { return d == 0; }
  static Status Decode(const Value& v, double& out, const std::string& path) {
    if (v.is_null()) return Ok();
    // Integers are accepted as well, so 3 reads as 3.0.
    if (!v.is_number()) return TypeError(v, path, "float64");
    out = v.get<double>();
    return Ok();
  }
};

// Times are always written, the zero time as 0001-01-01T00:00:00Z.
template <>
struct Codec<Time> {
  static Value Encode(const Time& t) { return t.Rfc3339(); }
  static bool empty(const Time&) { return false; }
  static Status Decode(const Value& v, Time& out, const std::string& path);
};

// Raw JSON passes through as it is.
template <>
struct Codec<Value> {
  static Value Encode(const Value& v) { return v; }
  static bool empty(const Value& v) { return v.is_null(); }
  // Unlike the scalar codecs, null is stored and replaces the old value. Nothing can fail, so the
  // path is unused.
  static Status Decode(const Value& v, Value& out, const std::string&) {
    out = v;
    return Ok();
  }
};

// ---- containers ------------------------------------------------------------------------------

// Arrays decode element by element over the existing list: element i merges into the existing
// entry i, further elements start from a fresh value, and the list ends with the array's length.
// null empties the list.
template <typename U>
struct Codec<std::vector<U>> {
  static Value Encode(const std::vector<U>& xs) {
    // Starting from an array makes an empty list come out as [] and not as null.
    Value a = Value::array();
    for (const auto& x : xs) a.push_back(Codec<U>::Encode(x));
    return a;
  }
  static bool empty(const std::vector<U>& xs) { return xs.empty(); }
  static Status Decode(const Value& v, std::vector<U>& out, const std::string& path) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (!v.is_array()) return TypeError(v, path, "array");
    std::size_t n = v.size();
    // Surplus entries are dropped first, so each one that remains has an input element to merge
    // with.
    if (out.size() > n) out.resize(n);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= out.size()) out.emplace_back();
      // The index goes into the path, giving messages such as "items[0].name". On an error,
      // elements decoded before it keep their new values.
      auto st = Codec<U>::Decode(v[i], out[i], path + "[" + std::to_string(i) + "]");
      if (!st) return st;
    }
    return Ok();
  }
};

template <typename U>
struct Codec<std::map<std::string, U>> {
  static Value Encode(const std::map<std::string, U>& m) {
    Value o = Value::object();
    for (const auto& [k, x] : m) o[k] = Codec<U>::encode(x);
    return o;
  }
  static bool empty(const std::map<std::string, U>& m) { return m.empty(); }
  static Status Decode(const Value& v, std::map<std::string, U>& out, const std::string& path) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (!v.is_object()) return TypeError(v, path, "object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto st = Codec<U>::decode(it.value(), out[it.key()], path + "." + it.key());
      if (!st) return st;
    }
    return Ok();
  }
};

// Absent stays absent when writing (with Omit::kEmpty); null reads as absent; a value present in the
// input is decoded over a fresh record.
template <typename U>
struct Codec<std::optional<U>> {
  // Without kEmpty, an absent value is written as null, which reads back as absent.
  static Value Encode(const std::optional<U>& o) { return o ? Codec<U>::Encode(*o) : Value(nullptr); }
  // Looks only at presence, never at the content: a present false or 0 is still written.
  static bool empty(const std::optional<U>& o) { return !o.has_value(); }
  static Status Decode(const Value& v, std::optional<U>& out, const std::string& path) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Codec<U>::Decode(v, *out, path);
  }
};

// ---- records ---------------------------------------------------------------------------------

template <Record T>
struct Codec<T> {
  static Value Encode(const T& r) {
    Value o = Value::object();
    // The comma fold visits the fields from left to right, and the ordered object keeps insertion
    // order, so the output follows JsonFields().
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(r.*(f.member))>;
                const M& m = r.*(f.member);
                // Returns from the inner lambda only, which skips this field and lets the fold go
                // on to the next.
                if (f.omit == Omit::kEmpty && Codec<M>::empty(m)) return;
                o[std::string(f.key)] = Codec<M>::Encode(m);
              }(),
              ...);
        },
        T::JsonFields());
    return o;
  }
  // A record member is written even if all its own fields are left out; wrap it in std::optional
  // to make it omittable.
  static bool empty(const T&) { return false; }

  // Walks the keys of the input, not the fields, so fields the input does not mention keep their
  // values. Fields are written as they are met: when a later one fails, the earlier ones stay
  // changed.
  static Status Decode(const Value& v, T& r, const std::string& path) {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return TypeError(v, path, "object");
    constexpr auto kFields = T::JsonFields();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      // Remains a success when no field takes the key, which is how unknown keys are ignored.
      Status st;
      // An exact key wins over one that matches only without regard to case.
      bool matched = DecodeMatching(kFields, key, it.value(), r, path, st, false);
      // The folded pass runs only for keys without an exact match. An input of
      // {"count":1,"COUNT":2} feeds both to the field "count", and the later 2 stays.
      if (!matched) DecodeMatching(kFields, key, it.value(), r, path, st, true);
      if (!st) return st;
    }
    return Ok();
  }

 private:
  // Finds the field for one key and decodes into it. The result says whether a field took the key,
  // while `st` says how decoding went, so a failed exact match is not tried again with folding.
  template <typename Fields>
  static bool DecodeMatching(const Fields& fields, const std::string& key, const Value& val, T& r,
                              const std::string& path, Status& st, bool fold) {
    bool matched = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // A fold cannot be left early, so the flag turns the remaining steps into no-ops;
                // the first matching field in declaration order wins.
                if (matched) return;
                if (fold ? !KeysEqualFold(f.key, key) : f.key != key) return;
                matched = true;
                using M = std::remove_cvref_t<decltype(r.*(f.member))>;
                // The path uses the declared spelling of the key, not the input's, and no leading
                // dot at the top level: "count", but "maybe.name" inside a record.
                st = Codec<M>::Decode(val, r.*(f.member), path.empty() ? std::string(f.key)
                                                                         : path + "." + std::string(f.key));
              }(),
              ...);
        },
        fields);
    return matched;
  }
};

// ---- entry points ----------------------------------------------------------------------------

// Compact text with the channel's escaping; with `indent` >= 0, that many blanks per level.
std::string Dump(const Value& v, int indent = -1);

// Parses text; the error carries the reader's message.
Result<Value> Parse(std::string_view text);

// Gives the tree without the text escaping, which happens only in Dump.
template <typename T>
Value ToValue(const T& x) {
  return Codec<T>::Encode(x);
}

template <typename T>
std::string Encode(const T& x) {
  return Dump(Codec<T>::Encode(x));
}

// Decodes over what `into` already holds.
template <typename T>
Status DecodeValueInto(const Value& v, T& into) {
  return Codec<T>::Decode(v, into, "");
}

// A parse error leaves `into` untouched, but a decoding error may come after some fields were
// already changed.
template <typename T>
Status DecodeInto(std::string_view text, T& into) {
  auto v = Parse(text);
  if (!v) return std::move(v).error();
  return Codec<T>::Decode(*v, into, "");
}

// Needs a default-constructible T, whose initial values stand for keys missing from the input. On
// failure the partly filled record is discarded, unlike with DecodeInto.
template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  auto st = DecodeInto(text, out);
  if (!st) return std::move(st).error();
  return out;
}

}  // namespace tw::json
