// The XML reader, structure-aware: random texts (any XML characters, CR and
// line ends included) are written into the document layout in random escaped
// forms (character references, predefined entities, CDATA sections split at
// random points, CR LF and lone CR line ends) with comments, processing
// instructions and child elements mixed in, and the lists read back must equal
// the texts put in.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/file-xml/plugin-service/xml_parser.hpp"

namespace {

using internal::file_xml::plugin_service::ParseXml;
using internal::file_xml::plugin_service::StringList;

// Prints the document before aborting, so a failure shows the text that caused it. Being noreturn,
// it lets the code after a failed test rely on the condition.
[[noreturn]] void Fail(const char* what, const std::string& doc) {
  std::fprintf(stderr, "%s\ndocument: %s\n", what, doc.c_str());
  std::abort();
}

// Appends one code point in its shortest UTF-8 form: 0x20AC falls in the three-byte case and gives
// E2 82 AC. Surrogates and values above 0x10FFFF are not checked for; kAlphabet holds none.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Characters that exercise every escape: markup characters, line ends, tabs,
// "]]>" parts, and 2-, 3- and 4-byte UTF-8.
constexpr char32_t kAlphabet[] = {'a', 'Z', '0', ' ', '\t', '\n', '\r', '<', '>', '&', ']', '"', '\'',
                                  ';', '#', '-', '?', '/', '=', 0xE9, 0x20AC, 0xFFFD, 0x1F600, 0x10FFFF};

// Gives 0 to 24 characters. Once the input is used up the provider returns the lower bound, so
// later texts come out empty.
std::vector<char32_t> RandomText(FuzzedDataProvider& in) {
  std::vector<char32_t> text(in.ConsumeIntegralInRange<std::size_t>(0, 24));
  for (auto& c : text) c = kAlphabet[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kAlphabet) - 1)];
  return text;
}

// Writes one text in random escaped forms, tracking whether a CDATA section is
// open so that "]]>" and CR never appear where they would change the value.
class TextWriter {
 public:
  TextWriter(FuzzedDataProvider& in, std::string& out) : in_(in), out_(out) {}

  void Write(const std::vector<char32_t>& text) {
    for (char32_t c : text) {
      // About one character in eight gets markup in front of it, which must not change the value
      // read back.
      if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) Markup();
      switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
          Reference(c);
          break;
        case 1:
          // A raw CR in a CDATA section would be read as LF, so CR goes on to Literal, which
          // writes it as a reference.
          if (c != '\r') {
            Cdata(c);
            break;
          }
          [[fallthrough]];
        default:
          Literal(c);
      }
    }
    // The caller appends an end tag next, which an open section would swallow as text.
    CloseCdata();
  }

 private:
  void Raw(std::string_view s) {
    // A lone CR followed by LF would read as one line end.
    if (!s.empty() && s.front() == '\n' && !out_.empty() && out_.back() == '\r') {
      if (in_cdata_) {
        out_ += "]]><![CDATA[";
      } else {
        out_ += "<!---->";
      }
    }
    out_ += s;
  }
  // Does nothing when no section is open. Reference, Literal and Markup call it first, because
  // references and tags inside CDATA are plain text.
  void CloseCdata() {
    if (in_cdata_) out_ += "]]>";
    in_cdata_ = false;
  }
  void Reference(char32_t c) {
    CloseCdata();
    char buf[16];
    // 0x20AC becomes "&#8364;" or "&#x20AC;". The longest form, "&#1114111;" for 0x10FFFF, fits
    // the buffer with its NUL.
    std::snprintf(buf, sizeof buf, in_.ConsumeBool() ? "&#%u;" : "&#x%X;", static_cast<unsigned>(c));
    Raw(buf);
  }
  void Literal(char32_t c) {
    CloseCdata();
    switch (c) {
      case '<':
        return Raw("&lt;");
      case '&':
        return Raw("&amp;");
      // A reference is the one form in which a CR survives line end normalisation.
      case '\r':
        return Reference(c);
      case '\n':
        switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
          case 0:
            return Raw("\r\n");
          case 1:
            // A lone CR reads as LF.
            return Raw("\r");
          default:
            return Raw("\n");
        }
      case '>':
        // XML forbids "]]>" in character data, so a '>' after "]]" must be escaped. The size test
        // keeps the subtraction from wrapping.
        if (out_.size() >= 2 && out_.compare(out_.size() - 2, 2, "]]") == 0) return Raw("&gt;");
        return Raw(">");
      case '"':
        return Raw(in_.ConsumeBool() ? "&quot;" : "\"");
      case '\'':
        return Raw(in_.ConsumeBool() ? "&apos;" : "'");
      default: {
        std::string s;
        AppendUtf8(s, c);
        Raw(s);
      }
    }
  }
  void Cdata(char32_t c) {
    if (!in_cdata_) {
      out_ += "<![CDATA[";
      in_cdata_ = true;
    } else if (c == '>' && out_.compare(out_.size() - 2, 2, "]]") == 0) {
      // A '>' after "]]" would end the section early, so it is split: the text "]]>" becomes
      // "<![CDATA[]]]]><![CDATA[>]]>". The opening mark already in out_ makes the two-character
      // look back valid.
      out_ += "]]><![CDATA[";
    }
    // Line ends are normalised inside CDATA too, so CR LF still reads as the single LF expected.
    if (c == '\n' && in_.ConsumeBool()) return Raw("\r\n");
    std::string s;
    AppendUtf8(s, c);
    Raw(s);
  }
  // Markup that adds nothing to the text.
  void Markup() {
    CloseCdata();
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        return Raw("<!-- a comment -->");
      case 1:
        return Raw("<?pi some data?>");
      case 2:
        // The text of a child, its nested field and its CDATA part must all stay out of the
        // surrounding value.
        return Raw("<child>not<![CDATA[ part ]]>&amp;<field>of</field><item/>it</child>");
      case 3:
        return Raw("<x:item a='1' b=\"&lt;2&gt;\"/>");
      default:
        // The section is opened and closed in one piece, so in_cdata_ stays false.
        return Raw("<![CDATA[]]>");
    }
  }

  FuzzedDataProvider& in_;
  std::string& out_;
  // True from the moment Cdata opens a section until CloseCdata ends it; splitting a section
  // leaves it true.
  bool in_cdata_ = false;
};

std::string Utf8(const std::vector<char32_t>& text) {
  std::string s;
  for (char32_t c : text) AppendUtf8(s, c);
  return s;
}

void Compare(StringList got, const std::vector<std::string>& want, const char* what, const std::string& doc) {
  // The sizes are compared first so that indexing got below stays in range.
  if (got.size() != want.size()) Fail(what, doc);
  for (std::size_t i = 0; i < want.size(); ++i)
    if (got[i] != want[i]) Fail(what, doc);
}

}  // namespace

// Builds the document and the expected lists side by side from the same random choices, then
// parses once and compares. Each text must go into both, or the comparison fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string doc;
  if (in.ConsumeBool()) doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  if (in.ConsumeBool()) doc += "<!-- before --><!DOCTYPE r [<!ENTITY e 'x'>]>\n";
  const bool prefixed = in.ConsumeBool();
  const std::string root = prefixed ? "p:dataset" : "dataset";
  doc += "<" + root + (prefixed ? " xmlns:p='urn:x'" : "") + ">\n";

  // Indexed by kind in the order of kListNames: 0 is columns, 1 data_types, 2 field_types. The
  // comparisons at the end rely on this order.
  std::vector<std::string> lists[3];
  std::vector<std::vector<std::string>> rows;
  static constexpr const char* kListNames[] = {"columns", "data_types", "field_types"};
  const int groups = in.ConsumeIntegralInRange<int>(0, 8);
  for (int g = 0; g < groups && in.remaining_bytes() > 0; ++g) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 4);
    if (kind == 4) {
      // Skipped: an unknown element and a list nested one level too deep.
      doc += "<other><columns><item>no</item></columns></other>";
      continue;
    }
    const bool items = kind == 3;
    const std::string list = items ? "items" : kListNames[kind];
    doc += "<" + list + ">";
    const int count = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < count; ++i) {
      doc += in.ConsumeBool() ? "\n  " : "";
      if (!items) {
        const auto text = RandomText(in);
        // A list name can come up in several groups, and its items add up: columns groups of 2 and
        // 1 items must read back as 3 columns.
        lists[kind].push_back(Utf8(text));
        doc += "<item>";
        TextWriter(in, doc).Write(text);
        doc += "</item>";
        continue;
      }
      // The row is added before its fields are chosen, so an item without fields still counts as
      // an empty row.
      rows.emplace_back();
      doc += "<item>";
      const int fields = in.ConsumeIntegralInRange<int>(0, 4);
      for (int f = 0; f < fields; ++f) {
        const auto text = RandomText(in);
        rows.back().push_back(Utf8(text));
        // An empty element must read back as an empty text, just like a start and end tag with
        // nothing between.
        if (text.empty() && in.ConsumeBool()) {
          doc += "<field/>";
          continue;
        }
        doc += "<field>";
        TextWriter(in, doc).Write(text);
        // XML allows white space before the '>' of an end tag, and the reader must accept it.
        doc += "</field >";
      }
      doc += "</item>";
    }
    doc += "</" + list + ">\n";
  }
  doc += "</" + root + ">";
  if (in.ConsumeBool()) doc += "\n<!-- after -->";

  // Setting FUZZ_PRINT shows the generated document for inputs that pass as well.
  if (std::getenv("FUZZ_PRINT")) std::fprintf(stderr, "%s\n", doc.c_str());
  auto parsed = ParseXml(doc);
  if (!parsed) {
    // Builds with narrow offsets refuse larger documents.
    if (doc.size() > internal::file_xml::plugin_service::detail::kMaxDocumentSize) return 0;
    Fail(("not parsed: " + parsed.error().What()).c_str(), doc);
  }
  Compare(parsed->Columns(), lists[0], "columns differ", doc);
  Compare(parsed->DataTypes(), lists[1], "data types differ", doc);
  Compare(parsed->FieldTypes(), lists[2], "field types differ", doc);
  const auto items = parsed->Items();
  if (items.size() != rows.size()) Fail("row count differs", doc);
  for (std::size_t r = 0; r < rows.size(); ++r) Compare(items[r].Field(), rows[r], "row differs", doc);
  return 0;
}
