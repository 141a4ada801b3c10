#include "internal/export-tools/row_decoder.hpp"

#include <algorithm>
#include <boost/json/value_stack.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/format.hpp"
#include "tools/numfmt.hpp"

namespace internal::export_tools {

const ::tools::Error ErrEndOfStream = ::tools::Error::New("EOF");

std::string ValueTooLargeError::Text() const {
  return ::tools::Sprintf("json: value longer than %d bytes", static_cast<long long>(kMaxValueBytes));
}

namespace {

using plugin_use_case::RowBatch;
using plugin_use_case::ValueKind;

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

// Renders a list or an object as its generic debug text: "[a b]" for lists,
// "map[k:v ...]" with keys in byte order (the last of equal keys wins) for
// objects, nested numbers in the short general form.
class DebugSink {
 public:
  void Reset() {
    depth_ = 0;
    Top().out.clear();
    Top().first = true;
  }
  void BeginArray() {
    Frame& f = Push(false);
    f.out = "[";
  }
  void EndArray() {
    std::string text = std::move(Top().out);
    text.push_back(']');
    Pop();
    Scalar(text);
  }
  void BeginObject() { Push(true); }
  void Key(std::string_view k) { Top().key.assign(k); }
  void EndObject() {
    Frame& f = Top();
    auto& m = f.members;
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = "map[";
    bool first = true;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // a later duplicate wins
      if (!first) text.push_back(' ');
      first = false;
      text += m[i].first;
      text.push_back(':');
      text += m[i].second;
    }
    text.push_back(']');
    Pop();
    Scalar(text);
  }
  void String(std::string_view s) { Scalar(s); }
  void Number(double d) {
    num_.clear();
    ::tools::AppendGeneral(num_, d);
    Scalar(num_);
  }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Null() { Scalar("<nil>"); }
  const std::string& Result() { return Top().out; }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    std::string out;
    std::string key;
    std::vector<std::pair<std::string, std::string>> members;
  };
  Frame& Top() {
    if (frames_.empty()) frames_.emplace_back();
    return frames_[depth_];
  }
  Frame& Push(bool object) {
    ++depth_;
    if (frames_.size() <= depth_) frames_.resize(depth_ + 1);
    Frame& f = frames_[depth_];
    f.object = object;
    f.first = true;
    f.out.clear();
    f.members.clear();
    return f;
  }
  void Pop() {
    // Deep frames are released so that one deep value does not keep its memory.
    if (depth_ > 64) frames_[depth_] = Frame();
    --depth_;
  }
  void Scalar(std::string_view s) {
    Frame& f = Top();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::string(s));
      return;
    }
    if (!f.first) f.out.push_back(' ');
    f.first = false;
    f.out.append(s);
  }

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string num_;
};

// Builds a boost::json value, numbers as doubles.
class TreeSink {
 public:
  explicit TreeSink(boost::json::storage_ptr sp) : stack_(), sp_(std::move(sp)) { stack_.reset(sp_); }
  void BeginArray() { counts_.push_back(0); }
  void EndArray() {
    stack_.push_array(counts_.back());
    counts_.pop_back();
    Count();
  }
  void BeginObject() { counts_.push_back(0); }
  void Key(std::string_view k) { stack_.push_key(k); }
  void EndObject() {
    stack_.push_object(counts_.back());
    counts_.pop_back();
    Count();
  }
  void String(std::string_view s) {
    stack_.push_string(s);
    Count();
  }
  void Number(double d) {
    stack_.push_double(d);
    Count();
  }
  void Bool(bool b) {
    stack_.push_bool(b);
    Count();
  }
  void Null() {
    stack_.push_null();
    Count();
  }
  boost::json::value Release() { return stack_.release(); }

 private:
  void Count() {
    if (!counts_.empty()) ++counts_.back();
  }
  boost::json::value_stack stack_;
  boost::json::storage_ptr sp_;
  std::vector<std::size_t> counts_;
};

}  // namespace

struct RowDecoder::Impl {
  explicit Impl(::tools::Reader& b) : body(b), buf(std::make_unique<char[]>(kReadChunk)), cap(kReadChunk) {}

  ::tools::Reader& body;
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
  std::size_t row_limit = std::numeric_limits<std::size_t>::max();  // values kept per row
  std::vector<char> frames;
  DebugSink debug;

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

  // p at the opening quote; the decoded bytes are appended to out.
  St ParseString(const char*& p, std::string& out) {
    const char* q = p + 1;
    for (;;) {
      const char* run = q;
      while (q < e && !kT.string_special[static_cast<unsigned char>(*q)]) ++q;
      out.append(run, static_cast<std::size_t>(q - run));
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

  // One row at p (not whitespace) into batch: its first row_limit values, the
  // others counted in dropped. With `resume`, p is where a kResume left off
  // (the next value of a row past its kept values) and dropped goes on counting.
  St ParseRow(const char*& p, RowBatch& batch, std::size_t& dropped, bool resume) {
    const char* q = p;
    std::size_t kept = row_limit;
    bool after_comma = true;
    if (resume) goto values;
    dropped = 0;
    kept = 0;
    after_comma = false;
    if (*q == 'n') {
      if (St st = ParseLiteral(q, "null"); st != St::kOk) return st;
      p = q;
      return St::kOk;
    }
    if (*q != '[') {
      const char* kind = *q == '{' ? "object" : *q == '"' ? "string" : (*q == 't' || *q == 'f') ? "bool" : "number";
      if (*q != '{' && *q != '"' && *q != 't' && *q != 'f' && *q != '-' && !IsDigit(*q))
        return Fail(q, "invalid character " + Quoted(*q) + " looking for beginning of value");
      return Fail(q, std::string("cannot unmarshal ") + kind + " into a row");
    }
    ++q;
    SkipSpace(q);
    if (q == e) return NeedMore(q);
    if (*q == ']') {
      p = q + 1;
      return St::kOk;
    }
  values:
    // Past the kept values, the start of the last value that is only counted:
    // what comes before it is checked, so a row that needs more of the body goes
    // on from there (kResume) instead of being held whole and read again.
    const char* mark = nullptr;
    const auto need_more = [&](const char* at) {
      if (mark == nullptr || eof) return NeedMore(at);
      p = mark;
      return St::kResume;
    };
    for (;;) {
      SkipSpace(q);
      if (kept == row_limit && after_comma) mark = q;
      if (q == e) return need_more(q);
      if (kept == row_limit) {
        // Past the columns the row is already a mismatch: what is left is
        // checked and counted, never kept.
        if (St st = SkipValue(q); st != St::kOk) return st == St::kNeedMore ? need_more(q) : st;
        ++dropped;
      } else {
        ++kept;
        if (St st = ParseRowValue(q, batch); st != St::kOk) return st;
      }
      SkipSpace(q);
      if (q == e) {
        const St st = need_more(q);
        if (st == St::kResume) --dropped;  // the value at mark is read again
        return st;
      }
      if (*q == ',') {
        ++q;
        after_comma = true;
        continue;
      }
      if (*q == ']') {
        p = q + 1;
        return St::kOk;
      }
      return Fail(q, "invalid character " + Quoted(*q) + " after array element");
    }
  }

  // One value of a row at q (not whitespace), parsed without keeping it.
  St SkipValue(const char*& q) {
    switch (*q) {
      case '"':
        scratch.clear();
        return ParseString(q, scratch);
      case 't': return ParseLiteral(q, "true");
      case 'f': return ParseLiteral(q, "false");
      case 'n': return ParseLiteral(q, "null");
      case '[':
      case '{':
        debug.Reset();
        return ParseValue(q, debug, 1);
      default: {
        if (*q != '-' && !IsDigit(*q))
          return Fail(q, "invalid character " + Quoted(*q) + " looking for beginning of value");
        double d;
        return ParseNumber(q, d);
      }
    }
  }

  // One value of a row at q (not whitespace) into batch.
  St ParseRowValue(const char*& q, RowBatch& batch) {
    {
      switch (*q) {
        case '"': {
          std::string& text = batch.TextBuffer();
          const std::size_t start = text.size();
          if (St st = ParseString(q, text); st != St::kOk) return st;
          batch.AddTextFrom(ValueKind::kString, start);
          break;
        }
        case 't':
          if (St st = ParseLiteral(q, "true"); st != St::kOk) return st;
          batch.AddBool(true);
          break;
        case 'f':
          if (St st = ParseLiteral(q, "false"); st != St::kOk) return st;
          batch.AddBool(false);
          break;
        case 'n':
          if (St st = ParseLiteral(q, "null"); st != St::kOk) return st;
          batch.AddNull();
          break;
        case '[':
        case '{': {
          debug.Reset();
          if (St st = ParseValue(q, debug, 1); st != St::kOk) return st;
          batch.AddComposite(debug.Result());
          break;
        }
        default: {
          if (*q != '-' && !IsDigit(*q))
            return Fail(q, "invalid character " + Quoted(*q) + " looking for beginning of value");
          double d;
          if (St st = ParseNumber(q, d); st != St::kOk) return st;
          batch.AddNumber(d);
        }
      }
    }
    return St::kOk;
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

RowDecoder::RowDecoder(::tools::Reader& body) : impl_(std::make_unique<Impl>(body)) {}
RowDecoder::~RowDecoder() = default;

std::uint64_t RowDecoder::Offset() const { return impl_->consumed + impl_->pos; }

void RowDecoder::LimitRowValues(std::size_t n) { impl_->row_limit = n; }

::tools::Result<boost::json::value> RowDecoder::NextValue(boost::json::storage_ptr sp) {
  Impl& im = *impl_;
  auto more = im.NextStart();
  if (!more) return ::tools::Fail(more.error());
  if (!*more) return ::tools::Fail(ErrEndOfStream);
  for (;;) {
    TreeSink sink(sp);
    im.e = im.buf.get() + im.end;
    const char* p = im.buf.get() + im.pos;
    const St st = im.ParseValue(p, sink, 0);
    if (st == St::kOk) {
      const auto len = static_cast<std::size_t>(p - (im.buf.get() + im.pos));
      if (len > kMaxValueBytes) return ::tools::Fail(::tools::Error::Make<ValueTooLargeError>());
      im.pos += len;
      return sink.Release();
    }
    if (st == St::kError) return ::tools::Fail(im.SyntaxError());
    if (::tools::Error err = im.Fill()) return ::tools::Fail(err);
  }
}

::tools::Result<std::size_t> RowDecoder::NextRows(RowBatch& batch) {
  Impl& im = *impl_;
  std::size_t added = 0;
  std::size_t dropped = 0;
  bool resume = false;       // a long row goes on at pos
  std::uint64_t row_at = 0;  // body offset of the row's first byte
  const auto too_large = [&] {
    batch.DropOpenRow();
    return ::tools::Fail(::tools::Error::Make<ValueTooLargeError>());
  };
  for (;;) {
    if (!resume) {
      while (im.pos < im.end && IsSpace(im.buf[im.pos])) ++im.pos;
      if (im.pos == im.end) {
        if (im.eof) return added;
        if (::tools::Error err = im.Fill()) return ::tools::Fail(err);
        continue;
      }
      row_at = im.consumed + im.pos;
    }
    im.e = im.buf.get() + im.end;
    const char* p = im.buf.get() + im.pos;
    const St st = im.ParseRow(p, batch, dropped, resume);
    const std::uint64_t through = im.consumed + static_cast<std::uint64_t>(p - im.buf.get());
    if (st == St::kOk) {
      if (through - row_at > kMaxValueBytes) return too_large();
      batch.EndRow(dropped);
      im.pos = static_cast<std::size_t>(p - im.buf.get());
      resume = false;
      ++added;
      if (batch.Bytes() >= kRowBatchBytes) return added;
      continue;
    }
    if (st == St::kResume) {
      // The row's text is never held whole: only what follows p is kept.
      im.pos = static_cast<std::size_t>(p - im.buf.get());
      resume = true;
      if (through - row_at >= kMaxValueBytes) return too_large();
    } else if (st == St::kError) {
      batch.DropOpenRow();
      return ::tools::Fail(im.SyntaxError());
    } else {
      batch.DropOpenRow();  // retried from its start once more of the body has been read
    }
    if (::tools::Error err = im.Fill()) {
      batch.DropOpenRow();
      return ::tools::Fail(err);
    }
  }
}

}  // namespace internal::export_tools
