/*
 * Turns values into text: UTF-8 decoding and encoding, quoting, durations and a printf-like
 * formatter. SprintfArgs and WrapfArgs both run Format, which parses each verb, gets the
 * argument's plain text from Natural or IntText and sends most results through Pad. WrapfArgs also
 * collects the error printed by %w and makes it the cause. DecodeRune is the common base: Quote
 * uses it to find invalid bytes, Pad to count characters instead of bytes.
 */
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace vorlo {

// The caller must keep i below s.size(). The rune -1 marks an invalid byte, and its length of 1
// lets a loop step past it and try again at the next byte.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes C0 and C1 could only encode ASCII in an overlong form, so the two-byte range starts
  // at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects overlong forms (E0 80 80 would decode to 0) and surrogates, which are not valid in
    // UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // F0 can still start an overlong form and F4 can reach past U+10FFFF, so the decoded value is
    // checked as well as the lead byte.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

void AppendRune(std::string& out, int32_t r) {
  // Values that UTF-8 cannot carry, including the -1 from DecodeRune, are written as the
  // replacement character U+FFFD.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // The lead byte takes the top four bits and each continuation byte six more: U+20AC becomes E2
    // 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space (Go: not print)
  if (r == 0xAD) return false;
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks (Cf)
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0x3000) return false;  // ideographic space is a space, not "print"
  if (r >= 0x2000 && r <= 0x200A) return false;
  if (r == 0x1680 || r == 0x202F || r == 0x205F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // Only this one byte is escaped, so valid text right after it is still decoded normally: the
      // byte FF followed by "a" gives \xffa.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    // Each continue here moves on to the next rune of the loop; only runes without a short escape
    // reach the numeric forms below.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char buf[16];
    if (r < ' ' || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out.push_back('"');
  return out;
}

namespace {

// Go's fmtFrac / fmtInt, writing backwards into buf.
int FmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* nv) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      w--;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    w--;
    buf[w] = '.';
  }
  *nv = v;
  return w;
}

// Returns the new start index, so pieces are chained from right to left: each call puts its digits
// before what is already there.
int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    w--;
    buf[w] = '0';
  } else {
    while (v > 0) {
      w--;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Fills the buffer from its end, unit first and sign last, and returns the used tail. The longest
// result, for the most negative count, takes 25 characters, so 32 are enough.
std::string FormatDuration(std::chrono::nanoseconds dur) {
  char buf[32];
  int w = sizeof buf;
  const int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Negating the unsigned value also works for the smallest int64_t, whose magnitude does not fit
  // in the signed type.
  if (neg) u = -u;
  // Below one second a single smaller unit is used, and prec is its number of decimal places
  // counted from nanoseconds: 1500000 gets prec 6 and prints "1.5ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8; write it back to front.
      w--;
      buf[w] = static_cast<char>(0xC2);
      buf[w + 1] = static_cast<char>(0xB5);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    // Minutes and hours appear only when something is left for them, but lower units stay even at
    // zero: 3600 seconds print "1h0m0s". Hours are not split into days, so a full day prints
    // "24h0m0s".
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// Flags and width of one verb; a width of -1 means none was given and Pad then adds nothing.
struct Spec {
  bool minus = false, plus = false, zero = false, sharp = false;
  int width = -1;
};

// Measures the width in runes, so "é" fills one place although it has two bytes. The minus flag
// wins over zero, and zeros go after a sign: -5 with width 4 becomes "-005", not "00-5".
void Pad(std::string& out, const Spec& sp, std::string_view body) {
  int len = 0;
  for (size_t i = 0; i < body.size();) {
    i += DecodeRune(body, i).second;
    len++;
  }
  const int pad = sp.width > len ? sp.width - len : 0;
  if (sp.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (sp.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out.push_back(body[0]);
    out.append(pad, '0');
    out += body.substr(1);
  } else {
    out.append(pad, sp.zero ? '0' : ' ');
    out += body;
  }
}

// A duration takes the signed branch too, so %d prints its nanosecond count while %v prints it
// with units.
std::string IntText(const FmtArg& a, const Spec& sp) {
  std::string s;
  if (a.kind() == FmtArg::Kind::kUint) {
    s = std::to_string(a.u());
  } else {
    s = std::to_string(a.i());
    if (sp.plus && a.i() >= 0) s.insert(s.begin(), '+');
  }
  return s;
}

std::string Natural(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError:
      return std::string(a.str());
    case FmtArg::Kind::kInt:
      return std::to_string(a.i());
    case FmtArg::Kind::kUint:
      return std::to_string(a.u());
    case FmtArg::Kind::kBool:
      return a.i() ? "true" : "false";
    case FmtArg::Kind::kDuration:
      return FormatDuration(std::chrono::nanoseconds(a.i()));
    case FmtArg::Kind::kDouble: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.d());
      return buf;
    }
  }
  return {};
}

// Copies plain text and replaces each verb with the next argument, in order. Mistakes in the
// format do not fail the call; they leave a marker in the text, such as "%!d(MISSING)" for a verb
// without an argument.
std::string Format(std::string_view f, std::initializer_list<FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  auto it = args.begin();
  for (size_t i = 0; i < f.size(); i++) {
    const char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < f.size(); j++) {
      const char fl = f[j];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // Leading zeros were already taken as flags, so a width starts with 1 to 9: "%05d" gives the
    // zero flag and width 5.
    if (j < f.size() && f[j] >= '1' && f[j] <= '9') {
      sp.width = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') sp.width = sp.width * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = f[j];
    // Moves to the verb itself; the loop's own increment then steps past it, whichever branch
    // below is taken.
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    switch (verb) {
      case 'v':
      case 's':
        Pad(out, sp, Natural(a));
        break;
      case 'w':
        // Only the first error given for %w is kept as the cause. The pointer refers to the
        // caller's Error, which must outlive this call.
        if (a.kind() == FmtArg::Kind::kError && wrapped != nullptr && *wrapped == nullptr) {
          *wrapped = a.err();
        }
        Pad(out, sp, Natural(a));
        break;
      case 'd':
        if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint ||
            a.kind() == FmtArg::Kind::kDuration) {
          Pad(out, sp, IntText(a, sp));
        } else {
          out += "%!d(" + Natural(a) + ")";
        }
        break;
      case 'q':
        Pad(out, sp, Quote(Natural(a)));
        break;
      case 't':
        Pad(out, sp, Natural(a));
        break;
      case 'x':
      case 'X': {
        std::string s;
        char buf[8];
        if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint) {
          const uint64_t v = a.kind() == FmtArg::Kind::kUint ? a.u() : static_cast<uint64_t>(a.i());
          char b[32];
          std::snprintf(b, sizeof b, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(v));
          s = b;
        } else {
          // Text is printed byte by byte, two digits each, so "Hi" becomes "4869". The unsigned
          // type keeps bytes above 7F from being sign-extended into longer output.
          for (unsigned char ch : Natural(a)) {
            std::snprintf(buf, sizeof buf, verb == 'x' ? "%02x" : "%02X", ch);
            s += buf;
          }
        }
        Pad(out, sp, s);
        break;
      }
      default:
        out += "%!";
        out.push_back(verb);
        out += "(" + Natural(a) + ")";
        break;
    }
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, args, nullptr);
}

Error WrapfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string text = Format(format, args, &wrapped);
  // A %w argument that holds no error leaves nothing to wrap, so the result is a plain error with
  // the same text.
  if (wrapped != nullptr && *wrapped) return Error::Wrap(std::move(text), *wrapped);
  return Error::New(std::move(text));
}

}  // namespace vorlo
