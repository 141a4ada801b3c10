#include "internal/file-xml/plugin-service/xml_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/format.hpp"

namespace internal::file_xml::plugin_service {

namespace {

using u8 = unsigned char;
using detail::Store;

// Bytes of a name or value quoted in an error message.
constexpr std::size_t kMaxShownBytes = 64;
// Attributes of one tag checked for repeats against each other as they come;
// past that, all of the tag's names are sorted once at its end.
constexpr std::size_t kPairwiseAttributes = 8;

// ---- Character classes ---------------------------------------------------------------

// Per-byte tables; in the scanning tables 0 means "an ASCII character that needs no
// further look here", so hot loops run while the entry is 0. Every table stops at
// the zero byte, which also ends every document (see DocumentBuffer::kPadding).
struct Tables {
  u8 text[256];     // character data
  u8 attr[256];     // attribute values
  u8 comment[256];  // comments
  u8 pi[256];       // processing instructions
  u8 cdata[256];    // CDATA sections
  u8 name_start[256];
  u8 name[256];
  u8 space[256];
};

constexpr Tables MakeTables() {
  Tables t{};
  for (int c = 0; c < 256; ++c) {
    const bool plain = c == 0x09 || c == 0x0A || (c >= 0x20 && c < 0x80);
    const bool raw = plain || c == 0x0D;
    t.text[c] = !(plain && c != '<' && c != '&' && c != ']');
    t.attr[c] = !(plain && c != '<' && c != '&' && c != '"' && c != '\'');
    t.comment[c] = !(raw && c != '-');
    t.pi[c] = !(raw && c != '?');
    t.cdata[c] = !(raw && c != ']');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    t.name_start[c] = letter || c == '_' || c == ':';
    t.name[c] = t.name_start[c] || (c >= '0' && c <= '9') || c == '-' || c == '.';
    t.space[c] = c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  return t;
}

constexpr Tables kT = MakeTables();

bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsNameStartChar(char32_t c) {
  if (c < 0x80) return kT.name_start[c] != 0;
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  if (c < 0x80) return kT.name[c] != 0;
  return IsNameStartChar(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// The length of the UTF-8 sequence at q when it encodes an XML Char (stored in
// cp), else 0. Reads at most 4 bytes; the padding after a document keeps that in
// bounds, and a zero byte is never a continuation byte.
int DecodeChar(const u8* q, char32_t& cp) {
  const u8 c = q[0];
  if (c < 0x80) {
    cp = c;
    return IsXmlChar(c) ? 1 : 0;
  }
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if ((q[1] & 0xC0) != 0x80) return 0;
    cp = (char32_t(c & 0x1F) << 6) | (q[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if ((q[1] & 0xC0) != 0x80 || (q[2] & 0xC0) != 0x80) return 0;
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(q[1] & 0x3F) << 6) | (q[2] & 0x3F);
    return cp >= 0x800 && IsXmlChar(cp) ? 3 : 0;
  }
  if (c < 0xF5) {
    if ((q[1] & 0xC0) != 0x80 || (q[2] & 0xC0) != 0x80 || (q[3] & 0xC0) != 0x80) return 0;
    cp = (char32_t(c & 0x07) << 18) | (char32_t(q[1] & 0x3F) << 12) | (char32_t(q[2] & 0x3F) << 6) |
         (q[3] & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

u8* EncodeUtf8(char32_t c, u8* w) {
  if (c < 0x80) {
    *w++ = static_cast<u8>(c);
  } else if (c < 0x800) {
    *w++ = static_cast<u8>(0xC0 | (c >> 6));
    *w++ = static_cast<u8>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *w++ = static_cast<u8>(0xE0 | (c >> 12));
    *w++ = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    *w++ = static_cast<u8>(0x80 | (c & 0x3F));
  } else {
    *w++ = static_cast<u8>(0xF0 | (c >> 18));
    *w++ = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
    *w++ = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    *w++ = static_cast<u8>(0x80 | (c & 0x3F));
  }
  return w;
}

// Literals are shorter than the padding after a document, so comparing them at any
// position up to the end stays in bounds; a zero byte never matches.
bool StartsWith(const u8* q, std::string_view lit) {
  return std::memcmp(q, lit.data(), lit.size()) == 0;
}

const u8* SkipSpace(const u8* q) {
  while (kT.space[*q]) ++q;
  return q;
}

// The end of the XML Name at q, or null when no name starts there.
const u8* NameEnd(const u8* q) {
  char32_t cp;
  if (kT.name_start[*q]) {
    ++q;
  } else {
    const int n = *q >= 0x80 ? DecodeChar(q, cp) : 0;
    if (n == 0 || !IsNameStartChar(cp)) return nullptr;
    q += n;
  }
  for (;;) {
    if (kT.name[*q]) {
      ++q;
      continue;
    }
    if (*q < 0x80) return q;
    const int n = DecodeChar(q, cp);
    if (n == 0 || !IsNameChar(cp)) return q;
    q += n;
  }
}

// The replacement of a predefined entity's name, or 0.
u8 PredefinedEntity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return 0;
}

// Reads the digits of a character reference after "&#" at q: returns the position
// of the byte after them, with the code point in cp (capped at 0x110000, which is
// not a character) and whether any digit was read.
const u8* CharRefDigits(const u8* q, char32_t& cp, bool& any) {
  constexpr char32_t kCap = 0x110000;
  cp = 0;
  any = false;
  if (*q == 'x') {
    for (++q;; ++q) {
      int d;
      if (*q >= '0' && *q <= '9')
        d = *q - '0';
      else if (*q >= 'a' && *q <= 'f')
        d = *q - 'a' + 10;
      else if (*q >= 'A' && *q <= 'F')
        d = *q - 'A' + 10;
      else
        break;
      cp = std::min<char32_t>(cp * 16 + d, kCap);
      any = true;
    }
  } else {
    for (; *q >= '0' && *q <= '9'; ++q) {
      cp = std::min<char32_t>(cp * 10 + (*q - '0'), kCap);
      any = true;
    }
  }
  return q;
}

std::string Hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

// A name or value from the document as quoted in an error: cut to a readable
// length on a character boundary.
std::string Shown(std::string_view s) {
  if (s.size() <= kMaxShownBytes) return std::string(s);
  std::size_t n = kMaxShownBytes;
  while (n > 0 && (static_cast<u8>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

std::string_view View(const u8* begin, const u8* end) {
  return {reinterpret_cast<const char*>(begin), std::size_t(end - begin)};
}

// ---- Decoding of texts that need it ---------------------------------------------------

// The position after the first `token` at or after q; the token is known to be there.
const u8* After(const u8* q, std::string_view token) {
  while (!StartsWith(q, token)) ++q;
  return q + token.size();
}

// Skips a comment, a processing instruction or a whole element (with everything
// inside) at q, which the parser has already checked; returns the byte after it.
const u8* SkipMarkup(const u8* q) {
  if (StartsWith(q, "<!--")) return After(q + 4, "-->");
  if (q[1] == '?') return After(q + 2, "?>");
  int depth = 0;
  for (;;) {
    if (StartsWith(q, "<![CDATA[")) {
      q = After(q + 9, "]]>");
    } else if (q[1] == '!' || q[1] == '?') {
      q = SkipMarkup(q);
    } else if (q[1] == '/') {
      q = After(q, ">");
      if (--depth == 0) return q;
    } else {
      // A start tag: '>' may stand inside attribute values.
      u8 quote = 0;
      for (++q; quote != 0 || *q != '>'; ++q) {
        if (quote != 0) {
          if (*q == quote) quote = 0;
        } else if (*q == '"' || *q == '\'') {
          quote = *q;
        }
      }
      const bool empty = q[-1] == '/';
      ++q;
      if (!empty) ++depth;
      if (depth == 0) return q;
    }
    while (*q != '<') ++q;
  }
}

// Decodes, in place, the raw character data of one value that the parser checked
// and marked: references resolved, CDATA unwrapped, line ends read as LF,
// comments, processing instructions and child elements dropped. Every form is at
// least as long as what it decodes to, so writing never overtakes reading.
// Returns the decoded length.
std::size_t DecodeInPlace(u8* s, std::size_t n) {
  const u8* r = s;
  const u8* const end = s + n;
  u8* w = s;
  auto line_end = [&] {
    *w++ = '\n';
    if (*++r == '\n') ++r;
  };
  while (r < end) {
    const u8 c = *r;
    if (c == '\r') {
      line_end();
    } else if (c == '&') {
      if (r[1] == '#') {
        char32_t cp;
        bool any;
        r = CharRefDigits(r + 2, cp, any) + 1;
        w = EncodeUtf8(cp, w);
      } else {
        const u8* semi = r + 1;
        while (*semi != ';') ++semi;
        *w++ = PredefinedEntity({reinterpret_cast<const char*>(r + 1), std::size_t(semi - r - 1)});
        r = semi + 1;
      }
    } else if (c != '<') {
      *w++ = c;
      ++r;
    } else if (StartsWith(r, "<![CDATA[")) {
      for (r += 9; !(r[0] == ']' && r[1] == ']' && r[2] == '>');) {
        if (*r == '\r') {
          line_end();
        } else {
          *w++ = *r++;
        }
      }
      r += 3;
    } else {
      r = SkipMarkup(r);
    }
  }
  return static_cast<std::size_t>(w - s);
}

// ---- The parser -----------------------------------------------------------------------

// Where an element stands in the layout, which decides what its children are.
enum class Mode : std::uint8_t {
  kRoot,
  kColumns,
  kDataTypes,
  kFieldTypes,
  kItems,
  kRow,
  kValue,  // a text: a name-list "item" or a row's "field"
  kSkip,
};

Mode ChildMode(Mode parent, std::string_view local) {
  switch (parent) {
    case Mode::kRoot:
      if (local == "columns") return Mode::kColumns;
      if (local == "data_types") return Mode::kDataTypes;
      if (local == "field_types") return Mode::kFieldTypes;
      if (local == "items") return Mode::kItems;
      return Mode::kSkip;
    case Mode::kColumns:
    case Mode::kDataTypes:
    case Mode::kFieldTypes:
      return local == "item" ? Mode::kValue : Mode::kSkip;
    case Mode::kItems:
      return local == "item" ? Mode::kRow : Mode::kSkip;
    case Mode::kRow:
      return local == "field" ? Mode::kValue : Mode::kSkip;
    case Mode::kValue:
    case Mode::kSkip:
      break;
  }
  return Mode::kSkip;
}

// The name without a "prefix:" (when both sides of the first colon are non-empty).
std::string_view LocalName(const u8* name, const u8* end) {
  std::string_view s(reinterpret_cast<const char*>(name), std::size_t(end - name));
  const auto colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < s.size())
    return s.substr(colon + 1);
  return s;
}

// Every scanning step takes the position to read from and returns the position
// after what it read, or null after recording the error. The document is not
// written to while scanning, so error positions can be counted from its bytes.
class Parser {
 public:
  explicit Parser(Store& store)
      : store_(store),
        begin_(reinterpret_cast<const u8*>(store.doc.data())),
        end_(begin_ + store.doc.size()) {}

  bool Run() {
    const u8* q = Prolog(begin_);
    if (q == nullptr) return false;
    q = StartTag(q);
    while (q != nullptr && !stack_.empty()) {
      if (*q != '<') {
        q = Text(q);
        if (q == nullptr) break;
      }
      switch (q[1]) {
        case '/':
          q = EndTag(q);
          break;
        case '!':
          if (StartsWith(q, "<!--")) {
            q = Comment(q);
          } else if (StartsWith(q, "<![CDATA[")) {
            q = CData(q);
          } else {
            q = Fail(q, "unexpected \"<!\": expected a comment or a CDATA section");
          }
          raw_ = true;
          break;
        case '?':
          q = Pi(q);
          raw_ = true;
          break;
        default:
          q = StartTag(q);
          break;
      }
    }
    return q != nullptr;
  }

  tools::Error error() const { return error_; }
  std::size_t raw_values() const { return raw_values_; }

 private:
  struct Frame {
    std::size_t name_offset;
    std::size_t name_length;
    Mode mode;
  };

  // ---- Errors

  std::nullptr_t Fail(const u8* at, std::string_view what) {
    std::size_t line = 1;
    const u8* line_start = begin_;
    for (const u8* p = begin_; p < at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    std::size_t column = 1;
    for (const u8* p = line_start; p < at; ++p) column += (*p & 0xC0) != 0x80;
    error_ = tools::Error::New(
        tools::Sprintf("XML syntax error on line %d, column %d: %s", line, column, what));
    return nullptr;
  }

  std::string EndOfDocument() const {
    if (stack_.empty()) return "unexpected end of document before the root element";
    const Frame& f = stack_.back();
    return tools::Sprintf(
        "unexpected end of document: element <%s> is not closed",
        Shown(std::string_view(reinterpret_cast<const char*>(begin_) + f.name_offset, f.name_length)));
  }

  // A byte that does not start an XML character where one was due.
  std::nullptr_t BadChar(const u8* at) {
    if (at >= end_) return Fail(at, EndOfDocument());
    if (*at < 0x80) return Fail(at, "character U+" + Hex(*at, 4) + " is not allowed in XML");
    if (*at == 0xEF && at[1] == 0xBF && (at[2] == 0xBE || at[2] == 0xBF))
      return Fail(at, "character U+FFF" + Hex(at[2] - 0xB0, 1) + " is not allowed in XML");
    return Fail(at, "invalid UTF-8 (byte 0x" + Hex(*at, 2) + ")");
  }

  std::nullptr_t Unexpected(const u8* at, std::string_view expected) {
    if (at >= end_) return Fail(at, EndOfDocument() + ", expected " + std::string(expected));
    char32_t cp;
    const int n = DecodeChar(at, cp);
    if (n == 0) return BadChar(at);
    return Fail(at,
                tools::Sprintf("unexpected %q, expected %s",
                               std::string_view(reinterpret_cast<const char*>(at), n), expected));
  }

  // One character that the caller's table did not pass.
  const u8* OtherChar(const u8* q) {
    char32_t cp;
    const int n = DecodeChar(q, cp);
    return n > 0 ? q + n : BadChar(q);
  }

  // ---- Before the root

  // Returns the position of the root's '<'.
  const u8* Prolog(const u8* q) {
    if (q[0] == 0xEF && q[1] == 0xBB && q[2] == 0xBF) q += 3;
    if (StartsWith(q, "<?xml") && kT.space[q[5]]) {
      q = XmlDecl(q);
      if (q == nullptr) return nullptr;
    }
    bool doctype = false;
    for (;;) {
      q = SkipSpace(q);
      if (q >= end_) return Fail(q, "no root element");
      if (*q != '<') {
        q = Text(q);
      } else if (q[1] == '?') {
        q = Pi(q);
      } else if (StartsWith(q, "<!--")) {
        q = Comment(q);
      } else if (StartsWith(q, "<!DOCTYPE")) {
        if (doctype) return Fail(q, "a second document type declaration");
        doctype = true;
        q = Doctype(q);
      } else if (q[1] == '!') {
        return Fail(q, "unexpected \"<!\" before the root element");
      } else if (q[1] == '/') {
        return Fail(q, "end tag before the root element");
      } else {
        return q;
      }
      if (q == nullptr) return nullptr;
    }
  }

  // q at "<?xml" and a space.
  const u8* XmlDecl(const u8* q) {
    std::string_view value;
    const u8* r = SkipSpace(q + 5);
    if (!StartsWith(r, "version")) return Unexpected(r, "\"version\" in the XML declaration");
    const u8* at = r;
    r = PseudoAttribute(r + 7, value);
    if (r == nullptr) return nullptr;
    if (value != "1.0")
      return Fail(at, tools::Sprintf("unsupported XML version %q: only 1.0 is read", Shown(value)));
    const u8* s = SkipSpace(r);
    if (s != r && StartsWith(s, "encoding")) {
      at = s;
      r = PseudoAttribute(s + 8, value);
      if (r == nullptr) return nullptr;
      if (!EqualsUtf8(value))
        return Fail(at, tools::Sprintf("unsupported encoding %q: only UTF-8 is read", Shown(value)));
      s = SkipSpace(r);
    }
    if (s != r && StartsWith(s, "standalone")) {
      at = s;
      r = PseudoAttribute(s + 10, value);
      if (r == nullptr) return nullptr;
      if (value != "yes" && value != "no") return Fail(at, "standalone must be \"yes\" or \"no\"");
      s = SkipSpace(r);
    }
    if (!StartsWith(s, "?>")) return Unexpected(s, "\"?>\" to end the XML declaration");
    return s + 2;
  }

  static bool EqualsUtf8(std::string_view v) {
    constexpr std::string_view kUtf8 = "utf-8";
    if (v.size() != kUtf8.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUtf8[i]) return false;
    }
    return true;
  }

  // S? '=' S? and a quoted value after a pseudo-attribute's name.
  const u8* PseudoAttribute(const u8* q, std::string_view& value) {
    q = SkipSpace(q);
    if (*q != '=') return Unexpected(q, "'='");
    q = SkipSpace(q + 1);
    if (*q != '"' && *q != '\'') return Unexpected(q, "a quoted value");
    const u8* start = q + 1;
    const u8* r = Until(start, *q);
    if (r == nullptr) return nullptr;
    value = {reinterpret_cast<const char*>(start), std::size_t(r - start)};
    return r + 1;
  }

  // Checks characters up to the first `stop` byte and returns its position.
  const u8* Until(const u8* q, u8 stop) {
    for (;;) {
      const u8 c = *q;
      if (c == stop) return q;
      if ((c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r') {
        ++q;
      } else if ((q = OtherChar(q)) == nullptr) {
        return nullptr;
      }
    }
  }

  // A quoted literal at q.
  const u8* Literal(const u8* q) {
    if (*q != '"' && *q != '\'') return Unexpected(q, "a quoted literal");
    q = Until(q + 1, *q);
    return q == nullptr ? nullptr : q + 1;
  }

  // q at "<!DOCTYPE". Declarations inside are checked for form only: this reader
  // expands no entity they declare.
  const u8* Doctype(const u8* q) {
    const u8* r = q + 9;
    if (!kT.space[*r]) return Unexpected(r, "whitespace after \"<!DOCTYPE\"");
    r = SkipSpace(r);
    const u8* e = NameEnd(r);
    if (e == nullptr) return Unexpected(r, "the root element's name");
    const u8* s = SkipSpace(e);
    if (s != e && (StartsWith(s, "SYSTEM") || StartsWith(s, "PUBLIC"))) {
      const int literals = *s == 'P' ? 2 : 1;
      r = s + 6;
      for (int i = 0; i < literals; ++i) {
        s = SkipSpace(r);
        if (s == r) return Unexpected(s, "whitespace before a literal");
        if ((r = Literal(s)) == nullptr) return nullptr;
      }
      s = SkipSpace(r);
    }
    if (*s == '[') {
      if ((r = InternalSubset(s + 1)) == nullptr) return nullptr;
      s = SkipSpace(r);
    }
    if (*s != '>') return Unexpected(s, "'>' to end the document type declaration");
    return s + 1;
  }

  const u8* InternalSubset(const u8* q) {
    for (;;) {
      q = SkipSpace(q);
      if (*q == ']') return q + 1;
      if (*q == '%') {
        const u8* e = NameEnd(q + 1);
        if (e == nullptr || *e != ';')
          return Unexpected(e ? e : q + 1, "a parameter entity reference");
        q = e + 1;
      } else if (StartsWith(q, "<!--")) {
        q = Comment(q);
      } else if (StartsWith(q, "<?")) {
        q = Pi(q);
      } else if (StartsWith(q, "<!")) {
        q = MarkupDeclaration(q + 2);
      } else {
        return Unexpected(q, "a markup declaration or ']'");
      }
      if (q == nullptr) return nullptr;
    }
  }

  // After "<!" of an ELEMENT, ATTLIST, ENTITY or NOTATION declaration.
  const u8* MarkupDeclaration(const u8* q) {
    if (NameEnd(q) == nullptr) return Unexpected(q, "a declaration keyword");
    for (;;) {
      const u8 c = *q;
      if (c == '>') return q + 1;
      if (c == '"' || c == '\'') {
        q = Literal(q);
      } else if (c == '<') {
        return Unexpected(q, "'>' to end the markup declaration");
      } else if ((c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r') {
        ++q;
        continue;
      } else {
        q = OtherChar(q);
      }
      if (q == nullptr) return nullptr;
    }
  }

  // ---- Markup anywhere

  // q at "<!--".
  const u8* Comment(const u8* q) {
    for (q += 4;;) {
      while (!kT.comment[*q]) ++q;
      if (*q == '-') {
        if (q[1] != '-') {
          ++q;
        } else if (q[2] == '>') {
          return q + 3;
        } else {
          return Fail(q, "\"--\" is not allowed inside a comment");
        }
      } else if ((q = OtherChar(q)) == nullptr) {
        return nullptr;
      }
    }
  }

  // q at "<?".
  const u8* Pi(const u8* q) {
    const u8* target = q + 2;
    const u8* e = NameEnd(target);
    if (e == nullptr) return Unexpected(target, "a processing instruction target");
    if (e - target == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l')
      return Fail(q, "an XML declaration is allowed only at the start of the document");
    if (StartsWith(e, "?>")) return e + 2;
    if (!kT.space[*e]) return Unexpected(e, "whitespace or \"?>\" after the target");
    for (q = e;;) {
      while (!kT.pi[*q]) ++q;
      if (*q == '?') {
        if (q[1] == '>') return q + 2;
        ++q;
      } else if ((q = OtherChar(q)) == nullptr) {
        return nullptr;
      }
    }
  }

  // q at "<![CDATA[".
  const u8* CData(const u8* q) {
    for (q += 9;;) {
      while (!kT.cdata[*q]) ++q;
      if (*q == ']') {
        if (q[1] == ']' && q[2] == '>') return q + 3;
        ++q;
      } else if ((q = OtherChar(q)) == nullptr) {
        return nullptr;
      }
    }
  }

  // q at '&'.
  const u8* Reference(const u8* q) {
    if (q[1] == '#') {
      char32_t cp;
      bool any;
      const u8* e = CharRefDigits(q + 2, cp, any);
      if (!any || *e != ';')
        return Fail(q, "malformed character reference: expected \"&#digits;\" or \"&#xhex;\"");
      if (!IsXmlChar(cp)) {
        return Fail(
            q, tools::Sprintf("character reference %s refers to a character not allowed in XML",
                              Shown(View(q, e + 1))));
      }
      return e + 1;
    }
    const u8* e = NameEnd(q + 1);
    if (e == nullptr || *e != ';')
      return Fail(q, "malformed reference: expected a name and ';' after '&'");
    const std::string_view name(reinterpret_cast<const char*>(q + 1), e - q - 1);
    if (PredefinedEntity(name) == 0)
      return Fail(q, tools::Sprintf("undefined entity %q", Shown("&" + std::string(name) + ";")));
    return e + 1;
  }

  // Character data up to the next '<'. Marks the open value as raw when it holds
  // anything but literal text.
  const u8* Text(const u8* q) {
    for (;;) {
      while (!kT.text[*q]) ++q;
      switch (*q) {
        case '<':
          return q;
        case '&':
          if ((q = Reference(q)) == nullptr) return nullptr;
          raw_ = true;
          break;
        case '\r':
          ++q;
          raw_ = true;
          break;
        case ']':
          if (q[1] == ']' && q[2] == '>')
            return Fail(q, "\"]]>\" is not allowed in character data");
          ++q;
          break;
        default:
          if ((q = OtherChar(q)) == nullptr) return nullptr;
      }
    }
  }

  // ---- Elements

  // q at '<' of a start tag.
  const u8* StartTag(const u8* lt) {
    const u8* name = lt + 1;
    const u8* name_end = NameEnd(name);
    if (name_end == nullptr) return Unexpected(name, "an element name");
    const Mode parent = stack_.empty() ? Mode::kSkip : stack_.back().mode;
    const Mode mode = stack_.empty() ? Mode::kRoot : ChildMode(parent, LocalName(name, name_end));
    const u8* q = name_end;
    bool empty = false;
    if (*q == '>') {
      ++q;
    } else if ((q = Attributes(q, empty)) == nullptr) {
      return nullptr;
    }
    // Markup inside a value makes the value raw.
    raw_ = true;
    if (mode == Mode::kRow) store_.row_starts.push_back(store_.fields.size());
    if (empty) {
      if (mode == Mode::kValue) AddValue(parent, q, q, false);
      return q;
    }
    if (stack_.size() >= kMaxDepth)
      return Fail(lt, tools::Sprintf("elements nested deeper than %d levels", kMaxDepth));
    stack_.push_back({std::size_t(name - begin_), std::size_t(name_end - name), mode});
    if (mode == Mode::kValue) {
      value_start_ = q;
      raw_ = false;
    }
    return q;
  }

  // The attributes after an element name, up to and past '>' or "/>".
  const u8* Attributes(const u8* q, bool& empty) {
    attributes_.clear();
    for (;;) {
      const u8* s = SkipSpace(q);
      if (*s == '>') return RepeatedAttribute() ? nullptr : s + 1;
      if (*s == '/') {
        if (s[1] != '>') return Unexpected(s + 1, "'>' after '/'");
        empty = true;
        return RepeatedAttribute() ? nullptr : s + 2;
      }
      if (s == q) return Unexpected(s, "whitespace, '>' or \"/>\"");
      const u8* e = NameEnd(s);
      if (e == nullptr) return Unexpected(s, "an attribute name, '>' or \"/>\"");
      const std::string_view name = View(s, e);
      if (attributes_.size() < kPairwiseAttributes &&
          std::find(attributes_.begin(), attributes_.end(), name) != attributes_.end())
        return Fail(s, tools::Sprintf("attribute %q appears twice", Shown(name)));
      attributes_.push_back(name);
      q = SkipSpace(e);
      if (*q != '=') return Unexpected(q, "'=' after the attribute name");
      q = SkipSpace(q + 1);
      if (*q != '"' && *q != '\'') return Unexpected(q, "a quoted attribute value");
      if ((q = AttributeValue(q)) == nullptr) return nullptr;
    }
  }

  // For a tag with more attributes than are checked pairwise: records the
  // first attribute (in document order) that repeats an earlier name. Sorting
  // keeps a tag of many attributes from costing the square of their number.
  bool RepeatedAttribute() {
    if (attributes_.size() <= kPairwiseAttributes) return false;
    std::sort(attributes_.begin(), attributes_.end(), [](std::string_view a, std::string_view b) {
      return a != b ? a < b : a.data() < b.data();
    });
    const char* first_repeat = nullptr;
    for (std::size_t i = 1; i < attributes_.size(); ++i) {
      // The second of a run of equal names is that name's first repeat.
      if (attributes_[i] == attributes_[i - 1] && (i < 2 || attributes_[i - 2] != attributes_[i]) &&
          (first_repeat == nullptr || attributes_[i].data() < first_repeat))
        first_repeat = attributes_[i].data();
    }
    if (first_repeat == nullptr) return false;
    const auto* at = reinterpret_cast<const u8*>(first_repeat);
    Fail(at, tools::Sprintf("attribute %q appears twice", Shown(View(at, NameEnd(at)))));
    return true;
  }

  // q at the opening quote.
  const u8* AttributeValue(const u8* q) {
    const u8 quote = *q++;
    for (;;) {
      while (!kT.attr[*q]) ++q;
      const u8 c = *q;
      if (c == quote) return q + 1;
      if (c == '"' || c == '\'' || c == '\r') {
        ++q;
      } else if (c == '&') {
        if ((q = Reference(q)) == nullptr) return nullptr;
      } else if (c == '<') {
        return Fail(q, "'<' is not allowed in an attribute value");
      } else if ((q = OtherChar(q)) == nullptr) {
        return nullptr;
      }
    }
  }

  // q at "</".
  const u8* EndTag(const u8* lt) {
    const Frame& f = stack_.back();
    const u8* name = lt + 2;
    const u8* open = begin_ + f.name_offset;
    const u8* q = name + f.name_length;
    const bool same = std::size_t(end_ - name) >= f.name_length &&
                      std::memcmp(name, open, f.name_length) == 0 && (*q == '>' || kT.space[*q]);
    if (!same) {
      const u8* e = NameEnd(name);
      if (e == nullptr) return Unexpected(name, "an element name");
      return Fail(
          lt, tools::Sprintf("element <%s> closed by </%s>", Shown(View(open, open + f.name_length)),
                             Shown(View(name, e))));
    }
    q = SkipSpace(q);
    if (*q != '>') return Unexpected(q, "'>' to end the end tag");
    if (f.mode == Mode::kValue) AddValue(stack_[stack_.size() - 2].mode, value_start_, lt, raw_);
    stack_.pop_back();
    return q + 1;
  }

  void AddValue(Mode list, const u8* start, const u8* end, bool raw) {
    const auto offset = static_cast<std::uint64_t>(start - begin_);
    const auto length = static_cast<std::uint64_t>(end - start);
    const std::uint64_t ref = offset |
                              (std::min(length, detail::kLongLength) << detail::kOffsetBits) |
                              (raw ? detail::kRawFlag : 0);
    if (length >= detail::kLongLength) store_.long_lengths.emplace_back(offset, length);
    raw_values_ += raw;
    switch (list) {
      case Mode::kColumns:
        store_.columns.push_back(ref);
        break;
      case Mode::kDataTypes:
        store_.data_types.push_back(ref);
        break;
      case Mode::kFieldTypes:
        store_.field_types.push_back(ref);
        break;
      default:
        store_.fields.push_back(ref);
        break;
    }
  }

  Store& store_;
  const u8* const begin_;
  const u8* const end_;
  std::vector<Frame> stack_;
  std::vector<std::string_view> attributes_;
  const u8* value_start_ = nullptr;
  bool raw_ = false;
  std::size_t raw_values_ = 0;
  tools::Error error_;
};

// Decodes every value the parser marked raw; `count` of them are marked.
void DecodeRawValues(Store& store, std::size_t count) {
  u8* base = reinterpret_cast<u8*>(store.doc.data());
  auto decode = [&](std::uint64_t& ref) {
    if ((ref & detail::kRawFlag) == 0) return;
    --count;
    const std::uint64_t offset = ref & detail::kOffsetMask;
    std::uint64_t length = (ref >> detail::kOffsetBits) & detail::kLongLength;
    std::pair<std::uint64_t, std::uint64_t>* long_entry = nullptr;
    if (length == detail::kLongLength) {
      long_entry = &*std::lower_bound(store.long_lengths.begin(), store.long_lengths.end(),
                                      std::pair<std::uint64_t, std::uint64_t>(offset, 0));
      length = long_entry->second;
    }
    const std::uint64_t decoded = DecodeInPlace(base + offset, length);
    if (long_entry != nullptr) long_entry->second = decoded;
    ref = offset | (std::min(decoded, detail::kLongLength) << detail::kOffsetBits);
  };
  for (auto* list : {&store.columns, &store.data_types, &store.field_types})
    for (auto& ref : *list) decode(ref);
  for (std::size_t i = 0; count > 0 && i < store.fields.size(); ++i) decode(store.fields[i]);
}

}  // namespace

tools::Result<XMLScheme> ParseXml(DocumentBuffer doc) {
  if (doc.size() > detail::kMaxDocumentSize) {
    return tools::Fail(tools::Error::New(tools::Sprintf(
        "document of %d bytes is larger than %d bytes", doc.size(), detail::kMaxDocumentSize)));
  }
  if (doc.data() == nullptr) {
    auto empty = DocumentBuffer::Copy({});
    if (!empty) return tools::Fail(empty.error());
    doc = std::move(*empty);
  }
  auto store = std::make_unique<Store>();
  store->doc = std::move(doc);
  // Generous guesses: capacity never written costs no memory.
  store->fields.Reserve(store->doc.size() / 16 + 64);
  store->row_starts.Reserve(store->doc.size() / 128 + 64);
  Parser parser(*store);
  if (!parser.Run()) return tools::Fail(parser.error());
  DecodeRawValues(*store, parser.raw_values());
  return XMLScheme(std::move(store));
}

tools::Result<XMLScheme> ParseXml(std::string_view doc) {
  auto copy = DocumentBuffer::Copy(doc);
  if (!copy) return tools::Fail(copy.error());
  return ParseXml(std::move(*copy));
}

}  // namespace internal::file_xml::plugin_service
