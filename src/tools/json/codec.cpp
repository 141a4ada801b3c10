/*
 * Turns JSON text into a tree of Any values, copies values out of that tree into typed variables,
 * and writes values as compact JSON text. Parse and ParseFirst build the tree; the typed readers
 * take one node and either store a result or fail with a TypeError carrying the path held in
 * ReadState. Callers keep that path current by holding the Scope from Member or Index while they
 * read the nested value. The Append functions add to the end of a caller's string.
 */
#include "tools/json/codec.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parser.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tools/text/numfmt.hpp"
#include "tools/text/utf8.hpp"

namespace tools::json {
namespace {

// Bytes that end a run of bytes copied unchanged: everything but printable ASCII
// without ", \, <, > and &. Bytes from 0x80 are checked as UTF-8.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = detail::Special(static_cast<unsigned char>(c));
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

std::size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  char32_t cp;
  return utf8::Decode(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), cp);
}

std::string_view KindName(const Any& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Serves numbers that an integer field rejects: 300 for an int8 gives "number 300", and 1.0 gives
// "number 1".
std::string NumberText(const Any& v) {
  std::string s = "number ";
  if (v.is_int64())
    AppendInt(s, v.get_int64());
  else if (v.is_uint64())
    AppendUint(s, v.get_uint64());
  else
    AppendGeneral(s, v.get_double());
  return s;
}

}  // namespace

std::string TypeError::Text() const {
  if (path_.empty()) return "tools json: cannot read " + got_ + " as " + want_;
  return "tools json: field " + path_ + ": cannot read " + got_ + " as " + want_;
}

std::string UnsupportedValueError::Text() const {
  std::string s = "tools json: unsupported value: ";
  AppendGeneral(s, value_);
  return s;
}

std::string SyntaxError::Text() const {
  return "tools json: " + message_;
}

Error ReadState::Mismatch(const Any& got, std::string_view want) const {
  return Mismatch(std::string(KindName(got)), want);
}

// Copies the path, so the error keeps it after the enclosing scopes have cut path_ back.
Error ReadState::Mismatch(std::string got, std::string_view want) const {
  return Error::Make<TypeError>(path_, std::move(got), std::string(want));
}

// Remembers the length before the key is added; the Scope's destructor cuts the path back to it.
// Reading Name inside items[1] makes items[1].Name and afterwards items[1] again, so scopes must
// end in the reverse order of their creation.
ReadState::Scope ReadState::Member(std::string_view key) {
  const std::size_t size = path_.size();
  if (!path_.empty()) path_.push_back('.');
  path_.append(key);
  return Scope(*this, size);
}

ReadState::Scope ReadState::Index(std::size_t i) {
  const std::size_t size = path_.size();
  path_.push_back('[');
  AppendUint(path_, i);
  path_.push_back(']');
  return Scope(*this, size);
}

// Escapes the bytes from p to end and adds the closing quote; the opening one is left to the
// caller. Nothing checks the room at out: one byte can grow to six, so the caller must provide for
// that or measure with StringSize first.
char* detail::WriteStringRest(char* out, const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const unsigned char c = *p;
    if (!kSpecial[c]) {
      *out++ = static_cast<char>(c);
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = SequenceLength(p, end);
      // Testing n == 3 first guarantees that p[1] and p[2] lie before end.
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // Valid JSON, but they end lines in JavaScript source.
        std::memcpy(out, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        out += 6;
        p += 3;
      } else if (n == 0) {
        std::memcpy(out, "\\ufffd", 6);
        out += 6;
        ++p;
      } else {
        std::memcpy(out, p, n);
        out += n;
        p += n;
      }
      continue;
    }
    char short_form = 0;
    switch (c) {
      case '"':
        short_form = '"';
        break;
      case '\\':
        short_form = '\\';
        break;
      case '\n':
        short_form = 'n';
        break;
      case '\r':
        short_form = 'r';
        break;
      case '\t':
        short_form = 't';
        break;
      case '\b':
        short_form = 'b';
        break;
      case '\f':
        short_form = 'f';
        break;
      default:
        break;
    }
    if (short_form != 0) {
      out[0] = '\\';
      out[1] = short_form;
      out += 2;
    } else {
      // Control bytes, and <, > and & so that the text is safe inside HTML.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(out, esc, 6);
      out += 6;
    }
    ++p;
  }
  *out++ = '"';
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  // Short texts get room for their longest escaping; a long one is measured
  // first, so that its room is what it needs.
  constexpr std::size_t kMeasureFrom = 4096;
  const std::size_t room = s.size() < kMeasureFrom ? 2 + 6 * s.size() : StringSize(s);
  const std::size_t old = out.size();
  // The callback writes behind the old bytes and returns the final length, which drops the room
  // that the escapes did not need. s must not point into out, since growing may move the buffer.
  out.resize_and_overwrite(old + room, [&](char* base, std::size_t) {
    return static_cast<std::size_t>(WriteString(base + old, s) - base);
  });
}

std::size_t StringSize(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  std::size_t size = 2 + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (!kSpecial[c]) {
      ++p;
    } else if (c >= 0x80) {
      const std::size_t n = SequenceLength(p, end);
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        size += 3;
        p += 3;
      } else if (n == 0) {
        size += 5;
        ++p;
      } else {
        p += n;
      }
    } else {
      const bool short_form = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
      size += short_form ? 1 : 5;
      ++p;
    }
  }
  return size;
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest result, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Status AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return Fail(Error::Make<UnsupportedValueError>(v));
  AppendJsonNumber(out, v);
  return {};
}

// Recurses once for each nesting level. A NaN or infinity ends the walk at once with the text
// written so far still in out; Append in the header cuts it off.
Status AppendAny(std::string& out, const Any& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null", 4);
      return {};
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return {};
    case boost::json::kind::int64:
      AppendInt(out, v.get_int64());
      return {};
    case boost::json::kind::uint64:
      AppendUint(out, v.get_uint64());
      return {};
    case boost::json::kind::double_:
      return AppendDouble(out, v.get_double());
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      return {};
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = AppendAny(out, e); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorts pointers to the members, because v is const and keeps its own order. Keys compare as
      // bytes, so B comes before a.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m->key());
        out.push_back(':');
        if (auto st = AppendAny(out, m->value()); !st) return st;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

// Rebuilds the tree instead of sharing it, so out does not depend on the memory of in, which in
// Unmarshal is an arena that ends with the call. Large integers may be rounded:
// 18446744073709551615 becomes 18446744073709551616.
void ReadAny(const Any& in, Any& out) {
  switch (in.kind()) {
    case boost::json::kind::null:
      out = nullptr;
      return;
    case boost::json::kind::bool_:
      out = in.get_bool();
      return;
    case boost::json::kind::int64:
      out = static_cast<double>(in.get_int64());
      return;
    case boost::json::kind::uint64:
      out = static_cast<double>(in.get_uint64());
      return;
    case boost::json::kind::double_:
      out = in.get_double();
      return;
    case boost::json::kind::string:
      out = boost::json::string(in.get_string(), out.storage());
      return;
    case boost::json::kind::array: {
      // Built on out's own storage, so that the assignment below can move the contents instead of
      // copying them.
      boost::json::array arr(out.storage());
      arr.reserve(in.get_array().size());
      for (const auto& e : in.get_array()) ReadAny(e, arr.emplace_back(nullptr));
      out = std::move(arr);
      return;
    }
    case boost::json::kind::object: {
      boost::json::object obj(out.storage());
      obj.reserve(in.get_object().size());
      for (const auto& m : in.get_object()) ReadAny(m.value(), obj[m.key()]);
      out = std::move(obj);
      return;
    }
  }
}

Status ReadString(const Any& in, std::string& out, ReadState& state) {
  const auto* s = in.if_string();
  if (!s) return Fail(state.Mismatch(in, "string"));
  out.assign(s->data(), s->size());
  return {};
}

Status ReadBool(const Any& in, bool& out, ReadState& state) {
  const auto* b = in.if_bool();
  if (!b) return Fail(state.Mismatch(in, "bool"));
  out = *b;
  return {};
}

Status ReadSigned(const Any& in, std::int64_t min, std::int64_t max, std::string_view want,
                  std::int64_t& out, ReadState& state) {
  // Only integral literals count: a number read as a double (3.0, 1e2) is not
  // an integer on the wire.
  if (in.is_int64() && in.get_int64() >= min && in.get_int64() <= max) {
    out = in.get_int64();
    return {};
  }
  // The cast needs max to be at least 0; a negative one would become a huge bound.
  if (in.is_uint64() && in.get_uint64() <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(in.get_uint64());
    return {};
  }
  // A number of the wrong size or form is reported with its value, anything else by its kind
  // alone.
  if (in.is_number()) return Fail(state.Mismatch(NumberText(in), want));
  return Fail(state.Mismatch(in, want));
}

Status ReadUnsigned(const Any& in, std::uint64_t max, std::string_view want, std::uint64_t& out,
                    ReadState& state) {
  if (in.is_uint64() && in.get_uint64() <= max) {
    out = in.get_uint64();
    return {};
  }
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and let it
  // pass for a uint64.
  if (in.is_int64() && in.get_int64() >= 0 && static_cast<std::uint64_t>(in.get_int64()) <= max) {
    out = static_cast<std::uint64_t>(in.get_int64());
    return {};
  }
  if (in.is_number()) return Fail(state.Mismatch(NumberText(in), want));
  return Fail(state.Mismatch(in, want));
}

Status ReadDouble(const Any& in, double& out, ReadState& state) {
  if (!in.is_number()) return Fail(state.Mismatch(in, "double"));
  out = in.to_number<double>();
  return {};
}

// Folds only A to Z and compares all other bytes as they are: Name equals NAME, but É does not
// equal é.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

namespace {

boost::json::parse_options Options() {
  boost::json::parse_options opts;
  // The platform's peers read far deeper documents than the library's default 32.
  opts.max_depth = 1000;
  opts.allow_invalid_utf8 = true;
  return opts;
}

}  // namespace

Result<Any> ParseFirst(std::string_view text, boost::json::storage_ptr storage) {
  // The default storage serves the parser's own work; reset then names the one in which the result
  // is built.
  boost::json::parser p(boost::json::storage_ptr(), Options());
  p.reset(std::move(storage));
  boost::system::error_code ec;
  // The text is the whole input; parsing stops at the end of the first value.
  p.write_some(text.data(), text.size(), ec);
  // Text that ends inside the first value is an error here too; only what follows a complete value
  // is tolerated, so {} x yields {}.
  if (ec) return Fail(Error::Make<SyntaxError>(ec.message()));
  return p.release();
}

Result<Any> Parse(std::string_view text, boost::json::storage_ptr storage) {
  boost::json::parse_options opts;
  // The platform's peers read far deeper documents than the library's default 32.
  opts.max_depth = 1000;
  opts.allow_invalid_utf8 = true;
  boost::json::parser p(boost::json::storage_ptr(), opts);
  p.reset(std::move(storage));
  boost::system::error_code ec;
  // Unlike write_some, write also fails when anything but whitespace follows the value, so {} {}
  // is a syntax error.
  p.write(text.data(), text.size(), ec);
  if (ec) return Fail(Error::Make<SyntaxError>(ec.message()));
  // The value goes on using its storage, so a resource that was passed by address must outlive it.
  return p.release();
}

}  // namespace tools::json
