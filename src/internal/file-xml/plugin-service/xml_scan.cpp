// Scanning: the errors with their positions, and what precedes the root element
// (the XML declaration, the document type declaration and whatever else stands
// before the root), which is checked and skipped. The per-byte steps of the scan
// are inline in xml_parser_impl.hpp.
#include <cstdio>
#include <string>

#include "internal/file-xml/plugin-service/xml_parser_impl.hpp"
#include "tools/text/format.hpp"

namespace internal::file_xml::plugin_service::xml {

namespace {

// Bytes of a name or value quoted in an error message.
constexpr std::size_t kMaxShownBytes = 64;

// The width is a minimum filled with leading zeros, so Hex(0x1, 4) gives "0001" and Hex(0xFF, 2)
// gives "FF".
std::string Hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, v);
  return buf;
}

// Compares with ASCII letters folded to lower case by hand, so the locale has no say: "UTF-8" and
// "Utf-8" match, while "utf8" already fails on its length.
bool EqualsUtf8(std::string_view v) {
  constexpr std::string_view kUtf8 = "utf-8";
  if (v.size() != kUtf8.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUtf8[i]) return false;
  }
  return true;
}

}  // namespace

// Shortens a text for an error message without splitting a UTF-8 character. The cut moves back
// while the first byte left out is a continuation byte: with a three-byte character at offsets 63
// to 65, s[64] is a continuation byte, so n drops to 63 and the whole character goes.
std::string Shown(std::string_view s) {
  if (s.size() <= kMaxShownBytes) return std::string(s);
  std::size_t n = kMaxShownBytes;
  while (n > 0 && (static_cast<u8>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

// ---- Errors ---------------------------------------------------------------------------

std::nullptr_t Scanner::Fail(const u8* at, std::string_view what) {
  // The position is worked out only here, by reading again from the start of the document, so the
  // scan itself need not count lines.
  std::size_t line = 1;
  const u8* line_start = begin_;
  for (const u8* p = begin_; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  std::size_t column = 1;
  // Continuation bytes (10xxxxxx) add nothing, so the column counts characters, not bytes: after
  // "é" (C3 A9) at the start of a line, the column is 2.
  for (const u8* p = line_start; p < at; ++p) column += (*p & 0xC0) != 0x80;
  error_ = tools::Error::New(
      tools::Sprintf("XML syntax error on line %d, column %d: %s", line, column, what));
  return nullptr;
}

// The order of the tests matters: the end of the document comes first, so that what lies at end_
// is not reported as a bad character. Only the two three-byte forms that are valid UTF-8 but
// barred by XML are told apart from broken encoding.
std::nullptr_t Scanner::BadChar(const u8* at) {
  if (at >= end_) return Fail(at, EndOfDocument());
  if (*at < 0x80) return Fail(at, "character U+" + Hex(*at, 4) + " is not allowed in XML");
  // EF BF BE and EF BF BF encode U+FFFE and U+FFFF; the last hex digit is at[2] - 0xB0, so 0xBE
  // gives 14, shown as "E".
  if (*at == 0xEF && at[1] == 0xBF && (at[2] == 0xBE || at[2] == 0xBF))
    return Fail(at, "character U+FFF" + Hex(at[2] - 0xB0, 1) + " is not allowed in XML");
  return Fail(at, "invalid UTF-8 (byte 0x" + Hex(*at, 2) + ")");
}

std::nullptr_t Scanner::Unexpected(const u8* at, std::string_view expected) {
  if (at >= end_) return Fail(at, EndOfDocument() + ", expected " + std::string(expected));
  char32_t cp;
  const int n = DecodeChar(at, cp);
  // Bytes that decode to no character can't be quoted in the message, so BadChar describes them
  // instead.
  if (n == 0) return BadChar(at);
  return Fail(at,
              tools::Sprintf("unexpected %q, expected %s",
                             std::string_view(reinterpret_cast<const char*>(at), n), expected));
}

// ---- Before the root ------------------------------------------------------------------

const u8* Scanner::Prolog(const u8* q) {
  if (q[0] == 0xEF && q[1] == 0xBB && q[2] == 0xBF) q += 3;
  // The space test keeps names that merely begin with "xml" out: "<?xml-stylesheet" has '-' at
  // q[5] and is left to Pi below.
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
      // Comments and the DOCTYPE must be tried before the plain "<!" test, which would match both
      // and reject them.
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
      // The result points at the root's '<', which is not consumed.
      return q;
    }
    if (q == nullptr) return nullptr;
  }
}

// q at "<?xml" and a space.
const u8* Scanner::XmlDecl(const u8* q) {
  std::string_view value;
  const u8* r = SkipSpace(q + 5);
  if (!StartsWith(r, "version")) return Unexpected(r, "\"version\" in the XML declaration");
  const u8* at = r;
  r = PseudoAttribute(r + 7, value);
  if (r == nullptr) return nullptr;
  if (value != "1.0")
    return Fail(at, tools::Sprintf("unsupported XML version %q: only 1.0 is read", Shown(value)));
  const u8* s = SkipSpace(r);
  // s != r means there was whitespace after the previous value. Without an encoding, s and r stay
  // as they were, so the same gap serves the standalone test; the fixed order of the tests also
  // rejects standalone before encoding.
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

// S? '=' S? and a quoted value after a pseudo-attribute's name.
const u8* Scanner::PseudoAttribute(const u8* q, std::string_view& value) {
  q = SkipSpace(q);
  if (*q != '=') return Unexpected(q, "'='");
  q = SkipSpace(q + 1);
  if (*q != '"' && *q != '\'') return Unexpected(q, "a quoted value");
  const u8* start = q + 1;
  // Stops only at the kind of quote that opened the value, so the other kind may stand inside. The
  // view handed back points into the document and excludes both quotes.
  const u8* r = Until(start, *q);
  if (r == nullptr) return nullptr;
  value = {reinterpret_cast<const char*>(start), std::size_t(r - start)};
  return r + 1;
}

// Checks characters up to the first `stop` byte and returns its position.
const u8* Scanner::Until(const u8* q, u8 stop) {
  for (;;) {
    const u8 c = *q;
    if (c == stop) return q;
    // Plain ASCII is passed here; other bytes go to OtherChar, which either moves past them or
    // fails with nullptr.
    if ((c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r') {
      ++q;
    } else if ((q = OtherChar(q)) == nullptr) {
      return nullptr;
    }
  }
}

// A quoted literal at q.
const u8* Scanner::Literal(const u8* q) {
  if (*q != '"' && *q != '\'') return Unexpected(q, "a quoted literal");
  q = Until(q + 1, *q);
  return q == nullptr ? nullptr : q + 1;
}

// q at "<!DOCTYPE". Declarations inside are checked for form only: this reader
// expands no entity they declare.
const u8* Scanner::Doctype(const u8* q) {
  const u8* r = q + 9;
  if (!kT.space[*r]) return Unexpected(r, "whitespace after \"<!DOCTYPE\"");
  r = SkipSpace(r);
  const u8* e = NameEnd(r);
  if (e == nullptr) return Unexpected(r, "the root element's name");
  const u8* s = SkipSpace(e);
  if (s != e && (StartsWith(s, "SYSTEM") || StartsWith(s, "PUBLIC"))) {
    // PUBLIC is followed by two literals and SYSTEM by one; both keywords have six letters, hence
    // s + 6 for either.
    const int literals = *s == 'P' ? 2 : 1;
    r = s + 6;
    for (int i = 0; i < literals; ++i) {
      s = SkipSpace(r);
      // Each literal needs whitespace before it, so PUBLIC "a""b" fails at the second one.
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

// Returns the position after the closing ']'. A parameter entity reference is checked as '%', a
// name and ';' and then stepped over, with nothing put in its place.
const u8* Scanner::InternalSubset(const u8* q) {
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
const u8* Scanner::MarkupDeclaration(const u8* q) {
  // Only tests that a name stands here; q is not moved, so the loop below passes over the keyword
  // too.
  if (NameEnd(q) == nullptr) return Unexpected(q, "a declaration keyword");
  for (;;) {
    const u8 c = *q;
    if (c == '>') return q + 1;
    if (c == '"' || c == '\'') {
      // Literals are taken whole, so a '>' inside quotes does not end the declaration, as in
      // <!ENTITY a "x>y">.
      q = Literal(q);
    } else if (c == '<') {
      // A '<' outside quotes means that the '>' is missing; stopping here puts the error near the
      // unclosed declaration instead of running into the next one.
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

}  // namespace internal::file_xml::plugin_service::xml
