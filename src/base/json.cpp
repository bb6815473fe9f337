/*
 * Turns values into JSON text and JSON text into Boost.JSON values, with the helpers that the
 * templates in json.h call for each member. Writing appends to one shared string and stops at the
 * first error, so the output is usable only when no error came back. Reading goes from
 * ParseDocument through ParseFirst to Boost's stream parser, and Syntax turns a parser failure
 * into a readable message. Nothing here keeps state between calls.
 */
#include "base/json.h"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"

namespace vorlo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go-style quoting of one offending byte: 'x', '\'' or '"'.
std::string QuoteChar(char c) {
  // A single quote needs a backslash inside single quotes and a double quote does not, the reverse
  // of double-quoted text, so both are handled before the general case.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  // Swaps the first and last characters of the quoted text for single quotes and keeps the escapes
  // between them.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  // Boost's default limit is 32 levels. AppendAny recurses once per level, so this also bounds its
  // stack depth for parsed values.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // strings are repaired to U+FFFD when read into fields
  return opt;
}

// Both at and start are offsets into the whole of data, leading white space included. Their being
// equal means that the value's very first byte was wrong.
Error Syntax(std::string_view data, size_t at, size_t start) {
  if (at >= data.size()) return Error::New("unexpected end of JSON input");
  // The parser points at the start of a broken literal; name the character that broke it.
  if (const char c = data[at]; c == 't' || c == 'f' || c == 'n') {
    const std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
    size_t k = 0;
    while (k < lit.size() && at + k < data.size() && data[at + k] == lit[k]) k++;
    if (at + k >= data.size()) return Error::New("unexpected end of JSON input");
    // For "trux", k stops at 3, giving: invalid character 'x' in literal true (expecting 'e'). A
    // fully matched literal falls through to the general messages.
    if (k > 0 && k < lit.size()) {
      return Errorf("invalid character %s in literal %s (expecting %s)", QuoteChar(data[at + k]), lit,
                    QuoteChar(lit[k]));
    }
  }
  if (at == start) {
    return Errorf("invalid character %s looking for beginning of value", QuoteChar(data[at]));
  }
  return Errorf("invalid character %s at offset %d", QuoteChar(data[at]), at);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Marks the first byte not yet copied. Plain bytes are only counted, then appended in one run
  // when an escape or the end of the input is reached; each escape must move start past itself or
  // its source bytes would be copied too.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      i++;
      start = i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      // Skips just one byte, so a valid character right after the bad byte is still decoded.
      i += 1;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  // need_indent delays the line break after an opening bracket until the next character shows
  // whether the container is empty. In {"a":[]} the quote triggers the break for the object, while
  // ] finds the flag still set and stays on the same line.
  bool need_indent = false, in_string = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out += prefix;
    for (int i = 0; i < depth; i++) out += indent;
  };
  for (const char c : src) {
    if (in_string) {
      out.push_back(c);
      // A backslash protects exactly one character, so \" does not end the string but the quote in
      // \\" does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      depth++;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays on one line
        } else {
          depth--;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace detail {

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }
void AppendUint(std::string& out, uint64_t v) { out += std::to_string(v); }

Error AppendDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Errorf("unsupported value: %s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  // Large enough for either format: fixed notation is used only below 1e21 and from 1e-6 up, which
  // keeps the shortest round-trip text to a few dozen characters.
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result res;
  // Zero is excluded explicitly, as it would otherwise fall under the small-number limit and be
  // written with an exponent.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  res = std::to_chars(buf, buf + sizeof buf, v,
                      sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // 1e-07 -> 1e-7, as the usual encoder writes it.
    const size_t n = s.size();
    // Only a negative one-digit exponent matches: 1e-10 has '1' where the zero is tested, and
    // positive exponents start at 21.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return {};
}

Error AppendTime(std::string& out, const Time& t) {
  auto text = t.MarshalRFC3339();
  if (!text) return text.error();
  out.push_back('"');
  out += *text;  // digits, signs, colons and letters: nothing to escape
  out.push_back('"');
  return {};
}

// Depth-first writer for free-form JSON. An error inside a nested value ends the whole walk,
// leaving the text written so far in out.
Error AppendAny(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: AppendInt(out, v.get_int64()); break;
    case boost::json::kind::uint64: AppendUint(out, v.get_uint64()); break;
    case boost::json::kind::double_: return AppendDouble(out, v.get_double());
    case boost::json::kind::string: AppendString(out, std::string_view(v.get_string())); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = AppendAny(out, e)) return err;
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, std::string_view(kv.key()));
        out.push_back(':');
        if (Error err = AppendAny(out, kv.value())) return err;
      }
      out.push_back('}');
      break;
    }
  }
  return {};
}

// The vorlo:: qualifier is required; without it the name would resolve to this function and
// recurse forever.
bool EqualFoldASCII(std::string_view a, std::string_view b) { return vorlo::EqualFoldASCII(a, b); }

std::string KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// An empty path means the top-level value itself has the wrong kind; nested fields arrive as
// dotted paths such as a.b.
Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type) {
  if (path.empty()) {
    return Errorf("json: cannot unmarshal %s into value of type %s", KindName(v), type);
  }
  return Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v), path, type);
}

// Needed because the parser accepts invalid UTF-8. A replaced byte becomes three, so the result
// can outgrow the reserved size.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      AppendRune(out, 0xFFFD);
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// out is assigned only after a successful parse, so a failure leaves the old time in place.
Error ReadTime(const boost::json::value& v, Time& out, std::string_view path) {
  if (!v.is_string()) return TypeError(v, path, "time");
  auto t = Time::ParseRFC3339(std::string_view(v.get_string()));
  if (!t) return t.error();
  out = *t;
  return {};
}

}  // namespace detail

Result<boost::json::value> ParseFirst(std::string_view data, size_t* consumed) {
  size_t start = 0;
  while (start < data.size() && IsSpace(data[start])) start++;
  if (start == data.size()) return ErrEOF;
  boost::json::stream_parser p({}, Options());
  boost::system::error_code ec;
  const size_t n = p.write_some(data.data() + start, data.size() - start, ec);
  // The parser counts from start, so start is added back to get an offset into data.
  size_t end = start + n;
  if (ec) return Syntax(data, end, start);
  // After "12" the parser cannot know whether more digits follow, so it is not done until finish
  // declares the end of input. For an unclosed array finish fails instead, and the value counts as
  // cut short.
  if (!p.done()) {
    // Input ran out inside the value; a bare number at the very end is complete though.
    p.finish(ec);
    if (ec || !p.done()) return ErrUnexpectedEOF;
    end = data.size();
  }
  // Written only on success; after an error the caller's variable keeps its old value.
  if (consumed != nullptr) *consumed = end;
  return p.release();
}

Result<boost::json::value> ParseDocument(std::string_view data) {
  size_t end = 0;
  auto v = ParseFirst(data, &end);
  if (!v) {
    // A stream reader needs to tell "no more values" from "cut short", but for a whole document
    // both mean the same, so they share one message.
    if (Is(v.error(), ErrEOF) || Is(v.error(), ErrUnexpectedEOF)) {
      return Error::New("unexpected end of JSON input");
    }
    return v.error();
  }
  while (end < data.size() && IsSpace(data[end])) end++;
  // Given {} {}, the second brace is reported here, since ParseFirst accepts the first value and
  // leaves the rest.
  if (end < data.size()) {
    return Errorf("invalid character %s after top-level value", QuoteChar(data[end]));
  }
  return v;
}

}  // namespace vorlo::json
