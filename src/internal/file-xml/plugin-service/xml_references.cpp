// References: the five predefined entities and numeric character references,
// checked while scanning, and resolved afterwards, when the texts that hold them
// (or CDATA sections, CR line ends or markup) are decoded in place.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/file-xml/plugin-service/xml_parser_impl.hpp"
#include "tools/text/format.hpp"

namespace internal::file_xml::plugin_service::xml {

namespace {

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

}  // namespace

// ---- Checking while scanning ----------------------------------------------------------

const u8* Scanner::Reference(const u8* q) {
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

// ---- Decoding of texts that need it ---------------------------------------------------

namespace {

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


}  // namespace

// Decodes the raw character data of one value that the parser checked and
// marked, from src to dst (which may be src): references resolved, CDATA
// unwrapped, line ends read as LF, comments, processing instructions and child
// elements dropped. Every form is at least as long as what it decodes to, so
// writing in place never overtakes reading. Returns the decoded length.
std::size_t DecodeText(const u8* src, std::size_t n, u8* dst) {
  const u8* r = src;
  const u8* const end = src + n;
  u8* const s = dst;
  u8* w = dst;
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

void DecodeRawValues(detail::Store& store, std::size_t count) {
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
    const std::uint64_t decoded = DecodeText(base + offset, length, base + offset);
    if (long_entry != nullptr) long_entry->second = decoded;
    ref = offset | (std::min(decoded, detail::kLongLength) << detail::kOffsetBits);
  };
  for (auto* list : {&store.columns, &store.data_types, &store.field_types})
    for (std::size_t i = 0; i < list->size(); ++i) decode((*list)[i]);
  for (std::size_t i = 0; count > 0 && i < store.fields.size(); ++i) decode(store.fields[i]);
}

}  // namespace internal::file_xml::plugin_service::xml
