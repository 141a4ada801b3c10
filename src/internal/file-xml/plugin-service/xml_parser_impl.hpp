#pragma once
// Internals of the XML reader (see xml_parser.hpp for what it reads), shared by
// its three parts:
//   xml_scan.cpp        characters, names and the markup that is checked and
//                       skipped (everything before the root, comments, processing
//                       instructions), and the errors with their positions;
//   xml_references.cpp  character and entity references: checked while scanning,
//                       resolved afterwards when the texts that hold them are
//                       decoded in place;
//   xml_parser.cpp      the entry points, ParseXml and ParseInto, compiled
//                       with the parser of the structure: elements, attributes
//                       and nesting, and the layout of the document into
//                       column lists and rows (xml_structure.hpp), and the
//                       second reading thread of a large document, where it
//                       starts and how the first reading joins it
//                       (xml_split_join.hpp).
// What the scan runs per byte or per element is defined here, inline, so that
// the structure's loop compiles into one piece with it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/file-xml/plugin-service/xml_scheme.hpp"
#include "tools/errors/error.hpp"

namespace internal::file_xml::plugin_service::xml {

using u8 = unsigned char;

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

inline constexpr Tables kT = MakeTables();

inline bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

inline bool IsNameStartChar(char32_t c) {
  if (c < 0x80) return kT.name_start[c] != 0;
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

inline bool IsNameChar(char32_t c) {
  if (c < 0x80) return kT.name[c] != 0;
  return IsNameStartChar(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// The length of the UTF-8 sequence at q when it encodes an XML Char (stored in
// cp), else 0. Reads at most 4 bytes; the padding after a document keeps that in
// bounds, and a zero byte is never a continuation byte.
inline int DecodeChar(const u8* q, char32_t& cp) {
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

// ---- Positions in the padded document -------------------------------------------------

// Literals are shorter than the padding after a document, so comparing them at any
// position up to the end stays in bounds; a zero byte never matches.
inline bool StartsWith(const u8* q, std::string_view lit) {
  return std::memcmp(q, lit.data(), lit.size()) == 0;
}

// Whether the n bytes at a and b are equal. Reads 8 bytes at a time, up to 7
// past the end of either: both lie in a document, whose padding keeps that in
// bounds. Names are short, and a byte loop's exit is a costly misprediction.
inline bool SameBytes(const u8* a, const u8* b, std::size_t n) {
  static_assert(std::endian::native == std::endian::little, "the tail mask takes the first bytes as the low ones");
  const auto load = [](const u8* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  for (; n >= 8; n -= 8, a += 8, b += 8)
    if (load(a) != load(b)) return false;
  if (n == 0) return true;
  const std::uint64_t mask = (std::uint64_t{1} << (8 * n)) - 1;
  return ((load(a) ^ load(b)) & mask) == 0;
}

// The first byte at or after q that plain character data does not pass
// (kT.text). Most texts are a few bytes, which a byte loop reads fastest;
// past 16, 16 bytes at a time: a document's last text ends at the zero byte
// after it, which stops the scan inside the padding.
inline const u8* PlainTextEnd(const u8* q) {
  for (int i = 0; i < 16; ++i, ++q)
    if (kT.text[*q]) return q;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i bracket = _mm_set1_epi8(']');
  const __m128i space = _mm_set1_epi8(0x20);
  for (;;) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed: bytes from 0x80 compare below the space too.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, bracket), _mm_cmplt_epi8(v, space)));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (bits == 0) {
      q += 16;
      continue;
    }
    q += std::countr_zero(bits);
    if (kT.text[*q]) return q;
    ++q;  // a tab or a line feed
  }
#else
  while (!kT.text[*q]) ++q;
  return q;
#endif
}

inline const u8* SkipSpace(const u8* q) {
  while (kT.space[*q]) ++q;
  return q;
}

// The end of the XML Name at q, or null when no name starts there.
inline const u8* NameEnd(const u8* q) {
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

inline std::string_view View(const u8* begin, const u8* end) {
  return {reinterpret_cast<const char*>(begin), std::size_t(end - begin)};
}

// A name or value from the document as quoted in an error: cut to a readable
// length on a character boundary.
std::string Shown(std::string_view s);

// ---- The scanner ----------------------------------------------------------------------

// Checks the document's characters and the markup that carries no value, and
// records the first error. Every scanning step takes the position to read from
// and returns the position after what it read, or null after recording the
// error. The document is not written to while scanning, so error positions can
// be counted from its bytes.
class Scanner {
 public:
  tools::Error error() const { return error_; }

 protected:
  Scanner(const u8* begin, const u8* end) : begin_(begin), end_(end) {}
  ~Scanner() = default;

  // ---- Errors (xml_scan.cpp)

  // Records `what` at the line and column of `at`; returns null.
  std::nullptr_t Fail(const u8* at, std::string_view what);
  // Takes the error another scanner of the same document recorded.
  void Adopt(tools::Error error) { error_ = std::move(error); }
  // A byte that does not start an XML character where one was due.
  std::nullptr_t BadChar(const u8* at);
  std::nullptr_t Unexpected(const u8* at, std::string_view expected);
  // What an error at the end of the document says: which element is still open.
  virtual std::string EndOfDocument() const = 0;

  // One character that the caller's table did not pass.
  const u8* OtherChar(const u8* q) {
    char32_t cp;
    const int n = DecodeChar(q, cp);
    return n > 0 ? q + n : BadChar(q);
  }

  // ---- Before the root (xml_scan.cpp)

  // Returns the position of the root's '<'.
  const u8* Prolog(const u8* q);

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

  // ---- Character data

  // q at '&' (xml_references.cpp).
  const u8* Reference(const u8* q);

  // Character data up to the next '<'. Marks the open value as raw when it holds
  // anything but literal text.
  const u8* Text(const u8* q) {
    for (;;) {
      q = PlainTextEnd(q);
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

  const u8* const begin_;
  // The end of what may be read; moves on while a document arrives.
  const u8* end_;
  // Whether the value being read holds more than literal text (references, CR,
  // CDATA or other markup), so that it has to be decoded after the scan.
  bool raw_ = false;

 private:
  // The parts of the prolog (xml_scan.cpp).
  const u8* XmlDecl(const u8* q);
  const u8* PseudoAttribute(const u8* q, std::string_view& value);
  const u8* Until(const u8* q, u8 stop);
  const u8* Literal(const u8* q);
  const u8* Doctype(const u8* q);
  const u8* InternalSubset(const u8* q);
  const u8* MarkupDeclaration(const u8* q);

  tools::Error error_;
};

// ---- References after the scan (xml_references.cpp) ------------------------------------

// Decodes in place every value the scan marked raw (`count` of them are marked)
// and stores its decoded length.
void DecodeRawValues(detail::Store& store, std::size_t count);

// Decodes one raw value of n bytes from src to dst (which may be src; the
// decoded text is never longer); returns the decoded length.
std::size_t DecodeText(const u8* src, std::size_t n, u8* dst);

}  // namespace internal::file_xml::plugin_service::xml
