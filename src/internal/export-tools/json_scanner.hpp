#pragma once
// The streaming JSON scanner under RowDecoder (row_decoder.hpp): a buffer over
// the body that grows while a value does not fit in it, and the parse of one
// value of any kind into a sink of events (BeginArray, Key, String, Number,
// ...), without recursion. A parse that runs out of bytes says so (kNeedMore)
// and is done again from the value's start once more has been read.
//
// Private to row_decoder.cpp, its only includer: everything here has internal
// linkage (an unnamed namespace), so that the compiler treats it as part of
// that file and inlines the per-byte work into the row rules.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/export-tools/row_decoder.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/io/io.hpp"
#include "tools/text/format.hpp"

namespace internal::export_tools {
namespace {

constexpr std::size_t kReadChunk = 64 << 10;

// kResume: a row past its kept values needs more of the body, and everything
// before p is checked: the row goes on from p, its kept values stay.
enum class St { kOk, kNeedMore, kError, kResume };

struct Tables {
  bool space[256] = {};
  bool string_special[256] = {};  // ends a run of plain string bytes
  bool digit[256] = {};
  constexpr Tables() {
    for (unsigned char c : {' ', '\t', '\n', '\r'}) space[c] = true;
    for (unsigned char c : {'"', '\\'}) string_special[c] = true;
    for (int c = '0'; c <= '9'; ++c) digit[c] = true;
  }
};
constexpr Tables kT;

inline bool IsSpace(char c) { return kT.space[static_cast<unsigned char>(c)]; }
inline bool IsDigit(char c) { return kT.digit[static_cast<unsigned char>(c)]; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Quoted(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

// The state of one scan: the buffer over the body, the bytes a parse may
// look at, and the last syntax error.
struct JsonScanner {
  explicit JsonScanner(::tools::Reader& b) : body(b), buf(std::make_unique<char[]>(kReadChunk)), cap(kReadChunk) {}

  ::tools::Reader& body;
  std::optional<::tools::Context> stop;  // no read of the body once it is done
  std::unique_ptr<char[]> buf;
  std::size_t cap;
  std::size_t pos = 0;  // next unread byte
  std::size_t end = 0;  // end of the bytes read
  bool eof = false;
  std::uint64_t consumed = 0;  // body bytes before buf[0]
  const char* e = nullptr;     // end of the bytes a parse may look at
  std::string err_msg;
  std::uint64_t err_at = 0;
  std::string scratch;  // strings of nested values and keys, and of skipped values
  std::vector<char> frames;

  // ---- reading ----------------------------------------------------------------

  // Reads more of the body after a value did not fit in what was read: at
  // least doubles the bytes from pos on (so that retrying a long value from its
  // start costs linear time in all), or reaches the end of the body.
  ::tools::Error Fill() {
    const std::size_t pending = end - pos;
    if (pending >= kMaxValueBytes) return ::tools::Error::Make<ValueTooLargeError>();
    if (pos > 0) {
      if (pending > 0) std::memmove(buf.get(), buf.get() + pos, pending);
      consumed += pos;
      end = pending;
      pos = 0;
      if (cap > 4 * kReadChunk && pending < kReadChunk) Resize(kReadChunk);
    }
    const std::size_t want = std::min(std::max<std::size_t>(2 * pending, 1), kMaxValueBytes + 1);
    while (!eof && end < want) {
      if (end == cap) Resize(std::min(2 * cap, kMaxValueBytes + kReadChunk));
      if (stop && stop->Done()) return stop->Err();
      auto n = body.Read(buf.get() + end, cap - end);
      if (!n) return n.error();
      if (*n == 0) eof = true;
      end += *n;
    }
    return {};
  }
  void Resize(std::size_t n) {
    auto b = std::make_unique<char[]>(n);
    std::memcpy(b.get(), buf.get(), end);
    buf = std::move(b);
    cap = n;
  }

  // ---- scanning ---------------------------------------------------------------

  St Fail(const char* p, std::string msg) {
    err_msg = std::move(msg);
    err_at = consumed + static_cast<std::uint64_t>(p - buf.get());
    return St::kError;
  }
  St NeedMore(const char* p) { return eof ? Fail(p, "unexpected EOF") : St::kNeedMore; }

  void SkipSpace(const char*& p) const {
    while (p < e && IsSpace(*p)) ++p;
  }

  // Appends the plain bytes from q on (up to the first '"' or '\\', or e) to
  // out and returns where it stopped. Most strings are short: a byte loop and
  // then an out-of-line memcpy cost more than the copy itself, so the bytes
  // are checked and stored 16 at a time while the buffer has 16 left.
  const char* CopyPlain(const char* q, std::string& out) {
    while (q < e) {
      const std::size_t slice = std::min<std::size_t>(static_cast<std::size_t>(e - q), 4096);
      const std::size_t old = out.size();
      bool stopped = false;
      out.resize_and_overwrite(old + slice, [&](char* buf, std::size_t) {
        char* dst = buf + old;
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        for (; i + 16 <= slice; i += 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
          const unsigned mask = static_cast<unsigned>(
              _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
          if (mask != 0) {
            stopped = true;
            return old + i + static_cast<std::size_t>(__builtin_ctz(mask));
          }
        }
#endif
        for (; i < slice; ++i) {
          if (kT.string_special[static_cast<unsigned char>(q[i])]) {
            stopped = true;
            return old + i;
          }
          dst[i] = q[i];
        }
        return old + i;
      });
      q += out.size() - old;
      if (stopped) return q;
    }
    return q;
  }

  // p at the opening quote; the decoded bytes are appended to out.
  St ParseString(const char*& p, std::string& out) {
    const char* q = p + 1;
    for (;;) {
      q = CopyPlain(q, out);
      if (q == e) return NeedMore(q);
      if (*q == '"') {
        p = q + 1;
        return St::kOk;
      }
      if (e - q < 2) return NeedMore(e);
      const char c = q[1];
      switch (c) {
        case '"':
        case '\\':
        case '/': out.push_back(c); q += 2; continue;
        case 'b': out.push_back('\b'); q += 2; continue;
        case 'f': out.push_back('\f'); q += 2; continue;
        case 'n': out.push_back('\n'); q += 2; continue;
        case 'r': out.push_back('\r'); q += 2; continue;
        case 't': out.push_back('\t'); q += 2; continue;
        case 'u': break;
        default: return Fail(q + 1, "invalid character " + Quoted(c) + " in string escape code");
      }
      int cp = 0;
      if (St st = Hex4(q, cp); st != St::kOk) return st;
      q += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate pairs with a following \u low surrogate; alone it is
        // no character.
        if (e - q < 6 && !eof) return St::kNeedMore;
        const int lo = e - q >= 6 && q[0] == '\\' && q[1] == 'u' ? PeekHex4(q + 2) : -1;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) +
                              (static_cast<char32_t>(lo) - 0xDC00));
          q += 6;
        } else {
          AppendUtf8(out, 0xFFFD);
        }
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
      AppendUtf8(out, static_cast<char32_t>(cp));
    }
  }
  static int PeekHex4(const char* h) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = Hex(h[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }
  // q at a backslash followed by 'u'.
  St Hex4(const char* q, int& cp) {
    cp = 0;
    for (int i = 2; i < 6; ++i) {
      if (q + i >= e) return NeedMore(e);
      const int h = Hex(q[i]);
      if (h < 0) return Fail(q + i, "invalid character " + Quoted(q[i]) + " in \\u hexadecimal character escape");
      cp = cp * 16 + h;
    }
    return St::kOk;
  }

  St ParseNumber(const char*& p, double& d) {
    const char* q = p;
    const bool neg = *q == '-';
    if (neg) ++q;
    if (q == e) return NeedMore(q);
    // The digits as an integer while they fit, for the exact fast path below.
    std::uint64_t mant = 0;
    int digits = 0, scale = 0;
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      for (; q < e && IsDigit(*q); ++q, ++digits) mant = mant * 10 + static_cast<unsigned>(*q - '0');
    } else {
      return Fail(q, "invalid character " + Quoted(*q) + " in numeric literal");
    }
    if (q < e && *q == '.') {
      ++q;
      if (q == e) return NeedMore(q);
      if (!IsDigit(*q)) return Fail(q, "invalid character " + Quoted(*q) + " after decimal point in numeric literal");
      for (; q < e && IsDigit(*q); ++q, ++digits, --scale) mant = mant * 10 + static_cast<unsigned>(*q - '0');
    }
    bool exponent = false;
    if (q < e && (*q == 'e' || *q == 'E')) {
      exponent = true;
      ++q;
      if (q < e && (*q == '+' || *q == '-')) ++q;
      if (q == e) return NeedMore(q);
      if (!IsDigit(*q)) return Fail(q, "invalid character " + Quoted(*q) + " in exponent of numeric literal");
      while (q < e && IsDigit(*q)) ++q;
    }
    // The literal may go on in bytes not read yet.
    if (q == e && !eof) return St::kNeedMore;
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!exponent && digits <= 15) {
      // Both the digits and the power of ten are exact doubles, so one
      // division rounds correctly.
      d = static_cast<double>(mant);
      if (scale < 0) d /= kPow10[-scale];
      if (neg) d = -d;
      p = q;
      return St::kOk;
    }
    auto r = std::from_chars(p, q, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: strtod gives the infinity or zero.
      const std::string lit(p, q);
      d = std::strtod(lit.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != q) {
      return Fail(p, "invalid numeric literal");
    }
    p = q;
    return St::kOk;
  }

  // p at 't', 'f' or 'n'.
  St ParseLiteral(const char*& p, std::string_view word) {
    const std::size_t have = std::min(word.size(), static_cast<std::size_t>(e - p));
    for (std::size_t i = 0; i < have; ++i)
      if (p[i] != word[i]) return Fail(p + i, "invalid character " + Quoted(p[i]) + " in literal " + std::string(word) + " (expecting " + Quoted(word[i]) + ")");
    if (have < word.size()) return NeedMore(p + have);
    p += word.size();
    return St::kOk;
  }

  // One whole value of any kind into sink, without recursion. depth: the levels
  // already open around it.
  template <class Sink>
  St ParseValue(const char*& p, Sink& sink, int depth) {
    frames.clear();
    const char* q = p;
  value:
    SkipSpace(q);
    if (q == e) return NeedMore(q);
    switch (*q) {
      case '[':
        if (depth + static_cast<int>(frames.size()) >= kMaxDepth) return Fail(q, "exceeded max depth");
        sink.BeginArray();
        frames.push_back('a');
        ++q;
        SkipSpace(q);
        if (q == e) return NeedMore(q);
        if (*q == ']') {
          ++q;
          frames.pop_back();
          sink.EndArray();
          goto after;
        }
        goto value;
      case '{':
        if (depth + static_cast<int>(frames.size()) >= kMaxDepth) return Fail(q, "exceeded max depth");
        sink.BeginObject();
        frames.push_back('o');
        ++q;
        SkipSpace(q);
        if (q == e) return NeedMore(q);
        if (*q == '}') {
          ++q;
          frames.pop_back();
          sink.EndObject();
          goto after;
        }
        goto key;
      case '"': {
        scratch.clear();
        if (St st = ParseString(q, scratch); st != St::kOk) return st;
        sink.String(scratch);
        goto after;
      }
      case 't':
        if (St st = ParseLiteral(q, "true"); st != St::kOk) return st;
        sink.Bool(true);
        goto after;
      case 'f':
        if (St st = ParseLiteral(q, "false"); st != St::kOk) return st;
        sink.Bool(false);
        goto after;
      case 'n':
        if (St st = ParseLiteral(q, "null"); st != St::kOk) return st;
        sink.Null();
        goto after;
      default: {
        if (*q != '-' && !IsDigit(*q))
          return Fail(q, "invalid character " + Quoted(*q) + " looking for beginning of value");
        double d;
        if (St st = ParseNumber(q, d); st != St::kOk) return st;
        sink.Number(d);
        goto after;
      }
    }
  after:
    if (frames.empty()) {
      p = q;
      return St::kOk;
    }
    SkipSpace(q);
    if (q == e) return NeedMore(q);
    if (frames.back() == 'a') {
      if (*q == ',') {
        ++q;
        goto value;
      }
      if (*q == ']') {
        ++q;
        frames.pop_back();
        sink.EndArray();
        goto after;
      }
      return Fail(q, "invalid character " + Quoted(*q) + " after array element");
    }
    if (*q == ',') {
      ++q;
      goto key;
    }
    if (*q == '}') {
      ++q;
      frames.pop_back();
      sink.EndObject();
      goto after;
    }
    return Fail(q, "invalid character " + Quoted(*q) + " after object key:value pair");
  key:
    SkipSpace(q);
    if (q == e) return NeedMore(q);
    if (*q != '"') return Fail(q, "invalid character " + Quoted(*q) + " looking for beginning of object key string");
    scratch.clear();
    if (St st = ParseString(q, scratch); st != St::kOk) return st;
    sink.Key(scratch);
    SkipSpace(q);
    if (q == e) return NeedMore(q);
    if (*q != ':') return Fail(q, "invalid character " + Quoted(*q) + " after object key");
    ++q;
    goto value;
  }

  ::tools::Error SyntaxError() const {
    return ::tools::Error::New(::tools::Sprintf("json: %s (at byte %d)", err_msg, static_cast<long long>(err_at)));
  }

  // Skips whitespace, reading more as needed. False at the clean end.
  ::tools::Result<bool> NextStart() {
    for (;;) {
      while (pos < end && IsSpace(buf[pos])) ++pos;
      if (pos < end) return true;
      if (eof) return false;
      if (::tools::Error err = Fill()) return ::tools::Fail(err);
    }
  }
};

}  // namespace
}  // namespace internal::export_tools
