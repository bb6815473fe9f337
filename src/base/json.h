// JSON records: one field table per record drives both the writer and the lenient reader.
//
//   struct Config {
//     std::string api_url;
//     std::optional<std::vector<std::string>> tunnel_ids;
//     vorlo::Time created_at;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::Field("api_url", &Config::api_url),
//                              json::Field("tunnel_ids", &Config::tunnel_ids),
//                              json::Field("created_at", &Config::created_at, json::kOmitEmpty));
//     }
//   };
//   Result<std::string> text = json::Marshal(cfg);          // compact
//   Result<std::string> pretty = json::MarshalIndent(cfg);  // two-space indent
//   Config back;  Result<void> ok = json::Unmarshal(*text, back);
//
// Writing: fields in declared order; kOmitEmpty drops "", 0, false, empty lists and maps, and
// absent optionals; map keys in ascending byte order; strings escaped so the output is safe to embed
// in HTML ("<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as
// \ufffd). std::optional<T> is null when absent; a std::vector is [] when empty.
//
// Reading: a key matches a field exactly first, otherwise ignoring ASCII letter case; unknown keys
// are ignored; null or a missing key leaves the field as it was (absent for optionals); a value of
// the wrong kind is an error. Unmarshal wants the whole input to be one value; DecodeFirst reads the
// first value of a stream and ignores what follows it.
//
// Supported member types: std::string, bool, integers, double, Time, nested records,
// std::vector<T>, std::optional<T>, std::map<std::string, T>, and boost::json::value (any JSON,
// objects written in their insertion order).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace vorlo::json {

inline constexpr unsigned kOmitEmpty = 1;

template <class C, class M>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// ---- writer -----------------------------------------------------------------------------------

// Appends s as a quoted JSON string with the escaping rules above.
void AppendString(std::string& out, std::string_view s);
// Re-indents compact JSON the way the usual "MarshalIndent" does: newline + prefix + indent per
// level, "key": value, empty [] and {} kept on one line.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
Error AppendDouble(std::string& out, double v);
Error AppendTime(std::string& out, const Time& t);
Error AppendAny(std::string& out, const boost::json::value& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) return true;
    using Inner = typename T::value_type;
    if constexpr (IsVector<Inner>::value || IsStringMap<Inner>::value) return v->empty();
    return false;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else {
    return false;  // records and times are never "empty"
  }
}

template <class T>
Error Write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      AppendInt(out, static_cast<int64_t>(v));
    } else {
      AppendUint(out, static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    return AppendTime(out, v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return AppendAny(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      out += "null";
      return {};
    }
    return Write(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (Error err = Write(out, e)) return err;
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map orders std::string keys by unsigned bytes
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      if (Error err = Write(out, e)) return err;
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    Error err;
    auto one = [&](const auto& f) {
      if (err) return;
      const auto& m = v.*(f.member);
      if ((f.flags & kOmitEmpty) != 0 && IsEmpty(m)) return;
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, f.key);
      out.push_back(':');
      err = Write(out, m);
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, T::JsonFields());
    if (err) return err;
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON writer");
  }
  return {};
}

}  // namespace detail

// Compact JSON of v (a record, or any supported type).
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error err = detail::Write(out, v)) return Wrapf("json: %w", err);
  return out;
}

// Indented JSON of v: each element on its own line, prefixed by `prefix` and `indent` per level.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix = "",
                                  std::string_view indent = "  ") {
  auto compact = Marshal(v);
  if (!compact) return compact.error();
  return Indent(*compact, prefix, indent);
}

// ---- reader -----------------------------------------------------------------------------------

// The whole input must be one JSON value with only white space around it.
// Errors: "unexpected end of JSON input" (empty or cut short), "invalid character ..." texts.
Result<boost::json::value> ParseDocument(std::string_view data);
// The first JSON value of data; what follows it is left alone and *consumed (when given) is the
// offset just after the value. Empty input (only white space) gives ErrEOF, a value cut short gives
// ErrUnexpectedEOF.
Result<boost::json::value> ParseFirst(std::string_view data, size_t* consumed = nullptr);

namespace detail {

bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string KindName(const boost::json::value& v);
Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type);
// Valid UTF-8 of s, each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
Error ReadTime(const boost::json::value& v, Time& out, std::string_view path);

inline std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p(path);
  p += '.';
  p += key;
  return p;
}

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (kIsInteger<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, Time>) return "time";
  else if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsStringMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else return "object";
}

template <class T>
Error Read(const boost::json::value& v, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (Error err = Read(v, inner, path)) return err;
    out = std::move(inner);
    return {};
  } else {
    if (v.is_null()) {
      // null leaves scalars and records alone; lists and maps become empty.
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, path, TypeName<T>());
      out = ToValidUTF8(std::string_view(v.get_string()));
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeError(v, path, TypeName<T>());
      out = v.get_bool();
    } else if constexpr (kIsInteger<T>) {
      if (v.is_int64()) {
        const int64_t x = v.get_int64();
        if constexpr (std::is_signed_v<T>) {
          if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              x > static_cast<int64_t>(std::numeric_limits<T>::max())) {
            return TypeError(v, path, TypeName<T>());
          }
        } else {
          if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) {
            return TypeError(v, path, TypeName<T>());
          }
        }
        out = static_cast<T>(x);
      } else if (v.is_uint64()) {
        const uint64_t x = v.get_uint64();
        if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return TypeError(v, path, TypeName<T>());
        }
        out = static_cast<T>(x);
      } else {
        return TypeError(v, path, TypeName<T>());
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.is_double()) out = static_cast<T>(v.get_double());
      else if (v.is_int64()) out = static_cast<T>(v.get_int64());
      else if (v.is_uint64()) out = static_cast<T>(v.get_uint64());
      else return TypeError(v, path, TypeName<T>());
    } else if constexpr (std::is_same_v<T, Time>) {
      return ReadTime(v, out, path);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(v, path, TypeName<T>());
      out.clear();
      for (const auto& e : v.get_array()) {
        typename T::value_type item{};
        if (Error err = Read(e, item, path)) return err;
        out.push_back(std::move(item));
      }
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return TypeError(v, path, TypeName<T>());
      for (const auto& kv : v.get_object()) {
        typename T::mapped_type item{};
        if (Error err = Read(kv.value(), item, path)) return err;
        out[ToValidUTF8(std::string_view(kv.key()))] = std::move(item);
      }
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return TypeError(v, path, TypeName<T>());
      for (const auto& kv : v.get_object()) {
        const std::string_view key(kv.key());
        bool matched = false;
        Error err;
        auto attempt = [&](const auto& f, bool fold) {
          if (matched) return;
          if (fold ? EqualFoldASCII(f.key, key) : f.key == key) {
            matched = true;
            err = Read(kv.value(), out.*(f.member), Join(path, f.key));
          }
        };
        constexpr auto fields = T::JsonFields();
        std::apply([&](const auto&... f) { (attempt(f, false), ...); }, fields);
        if (!matched) std::apply([&](const auto&... f) { (attempt(f, true), ...); }, fields);
        if (err) return err;
      }
    } else {
      static_assert(sizeof(T) == 0, "type not supported by the JSON reader");
    }
    return {};
  }
}

}  // namespace detail

// Reads an already parsed value into out.
template <class T>
Result<void> FromValue(const boost::json::value& v, T& out) {
  if (Error err = detail::Read(v, out, "")) return err;
  return {};
}

// The whole of data is one JSON value; reads it into out (fields absent from data keep their
// current values, so pass a fresh object).
template <class T>
Result<void> Unmarshal(std::string_view data, T& out) {
  auto v = ParseDocument(data);
  if (!v) return v.error();
  return FromValue(*v, out);
}

// The first JSON value of data; what follows is ignored (*consumed tells where it ended).
template <class T>
Result<void> DecodeFirst(std::string_view data, T& out, size_t* consumed = nullptr) {
  auto v = ParseFirst(data, consumed);
  if (!v) return v.error();
  return FromValue(*v, out);
}

}  // namespace vorlo::json
