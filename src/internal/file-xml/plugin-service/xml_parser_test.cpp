/*
 * Checks the XML reader through its two ParseXml overloads: what a document yields, which
 * documents are rejected, and with what message and position. Accepted documents mostly go through
 * Parse, which flattens the result into plain vectors that compare in one step; rejected ones go
 * through ParseError and are matched on part of the message. The table tests trace each entry by
 * its name or text, so that a failure points to its case.
 */
#include "internal/file-xml/plugin-service/xml_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace internal::file_xml::plugin_service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Rows = std::vector<std::vector<std::string>>;

// A parse result copied into plain strings, so that it can be compared and printed as a whole. In
// the expected values {} in the place of the rows means no rows, while {{}} means one row without
// values.
struct Doc {
  std::vector<std::string> columns;
  std::vector<std::string> data_types;
  std::vector<std::string> field_types;
  Rows rows;
  bool operator==(const Doc&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Doc's namespace;
// without it a failed comparison would print raw bytes.
void PrintTo(const Doc& d, std::ostream* os) {
  *os << "columns " << ::testing::PrintToString(d.columns) << " data_types "
      << ::testing::PrintToString(d.data_types) << " field_types "
      << ::testing::PrintToString(d.field_types) << " rows " << ::testing::PrintToString(d.rows);
}

Doc Flatten(const XMLScheme& s) {
  Doc d{s.Columns().ToVector(), s.DataTypes().ToVector(), s.FieldTypes().ToVector(), {}};
  const ItemList items = s.Items();
  for (std::size_t i = 0; i < items.size(); ++i) d.rows.push_back(items[i].Field().ToVector());
  return d;
}

// The document's content, or a marker holding the parse error.
Doc Parse(std::string_view xml) {
  auto r = ParseXml(xml);
  // The error goes in as the only column, so a failed parse cannot equal an expected empty Doc{},
  // and the failed comparison prints the reason.
  if (!r) return Doc{{"parse error: " + r.error().What()}, {}, {}, {}};
  return Flatten(*r);
}

// Gives "no error" on success, so a test that expects a failure prints something readable when the
// document parses.
std::string ParseError(std::string_view xml) {
  auto r = ParseXml(xml);
  return r ? std::string("no error") : r.error().What();
}

constexpr std::string_view kExample =
    "<dataset><columns><item>id</item><item>name</item></columns><data_types><item>x</item>"
    "</data_types><field_types><item>integer</item><item>varchar</item></field_types><items><item>"
    "<field>1</field><field>first</field></item><item><field>2</field><field>second</field></item>"
    "</items></dataset>";

const Doc kExampleDoc{
    {"id", "name"}, {"x"}, {"integer", "varchar"}, {{"1", "first"}, {"2", "second"}}};

TEST(ParseXmlTest, ReadsTheLayout) {
  auto parsed = ParseXml(kExample);
  ASSERT_TRUE(parsed) << parsed.error().What();
  // Taken before the move on purpose: the scheme is built around a heap-allocated Store, so moving
  // the scheme must not invalidate a list already handed out.
  const StringList columns = parsed->Columns();
  const XMLScheme moved = std::move(*parsed);  // views outlive a move
  EXPECT_THAT(columns.ToVector(), ElementsAre("id", "name"));
  EXPECT_EQ(Flatten(moved), kExampleDoc);

  // The same document with line breaks and indentation between the tags. That white space belongs
  // to no item or field, so the result must be equal.
  const std::string indented =
      "<dataset>\n  <columns>\n    <item>id</item>\n    <item>name</item>\n  </columns>\n"
      "  <data_types><item>x</item></data_types>\n"
      "  <field_types>\n    <item>integer</item>\n    <item>varchar</item>\n  </field_types>\n"
      "  <items>\n    <item>\n      <field>1</field>\n      <field>first</field>\n    </item>\n"
      "    <item>\n      <field>2</field>\n      <field>second</field>\n    </item>\n  </items>\n"
      "</dataset>\n";
  EXPECT_EQ(Parse(indented), kExampleDoc);
}

TEST(ParseXmlTest, EverythingBeforeTheRootIsSkipped) {
  // Several entries would mislead a plain text search: a columns list stands inside a comment and
  // inside an entity value, and "]>" stands in a quoted default, a comment and a processing
  // instruction, none of which ends the internal subset. The byte order mark must not make the
  // declaration after it count as misplaced.
  const std::vector<std::string> prologs = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
      "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>",
      "<?xml version=\"1.0\" encoding=\"Utf-8\"?>",
      "<?xml version=\"1.0\"?>",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>",
      "<!-- a comment with <columns><item>no</item></columns> & more -->",
      "<?xml-stylesheet type=\"text/xsl\" href=\"a.xsl\"?>\n<?pi?>",
      "<!DOCTYPE dataset SYSTEM \"dataset.dtd\">",
      "<!DOCTYPE dataset PUBLIC \"-//A//DTD B//EN\" 'b.dtd' [\n"
      "  <!ELEMENT dataset ANY>\n"
      "  <!ATTLIST dataset id CDATA \"]>\">\n"
      "  <!ENTITY e \"<columns><item>evil</item></columns>\">\n"
      "  <!-- ]> -->  <?pi ]>?> %pe;\n"
      "]>",
      "stray text before the root &amp; &#65;\n",
      "<?xml version=\"1.0\"?>text<!--c--><?p x?>more text ",
  };
  for (const auto& prolog : prologs) {
    SCOPED_TRACE(prolog);
    EXPECT_EQ(Parse(prolog + std::string(kExample)), kExampleDoc);
  }
}

TEST(ParseXmlTest, NothingAfterTheRootIsRead) {
  // Bytes that would be errors inside the root, such as invalid UTF-8 or an undefined entity, must
  // go unseen here. The entry with a NUL byte passes its length, since a string built from the
  // bare literal would stop at the NUL and be empty.
  const std::vector<std::string> tails = {
      "\xFF\xFE not UTF-8",
      "<second><columns><item>z</item></columns></second>",
      "</unmatched>",
      "&undefined;",
      "<unclosed>",
      std::string("\0\x01", 2),
      "<?xml version=\"9\"?>",
  };
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(Parse(std::string(kExample) + tail), kExampleDoc);
  }
  // An empty-element root ends the document at once, so the list after it is not read.
  EXPECT_EQ(Parse("<r/><columns><item>a</item></columns>"), Doc{});
}

TEST(ParseXmlTest, OnlyTheLayoutsPathsAreRead) {
  struct Case {
    std::string name;
    std::string xml;
    Doc want;
  };
  // The path decides, not the name alone: a list counts only directly under the root, and a field
  // only directly in a row. An item nested in a row is therefore skipped together with its field.
  // A row whose only child is spelt "Field" is still a row, but without values.
  const std::vector<Case> cases = {
      {"root of any name, even a list name",
       "<items><items><item><field>1</field></item></items></items>",
       {{}, {}, {}, {{"1"}}}},
      {"items one level too deep",
       "<r><wrap><items><item><field>1</field></item></items></wrap></r>",
       {}},
      {"item directly under the root", "<r><item>a</item><field>b</field></r>", {}},
      {"field without a row item", "<r><items><field>1</field></items></r>", {}},
      {"a list inside the rows", "<r><items><columns><item>c</item></columns></items></r>", {}},
      {"a list inside a skipped element",
       "<r><skip><columns><item>a</item></columns></skip><columns><item>b</item></columns></r>",
       {{"b"}, {}, {}, {}}},
      {"names are case-sensitive",
       "<r><Columns><item>a</item></Columns><columns><Item>b</Item></columns>"
       "<items><item><Field>1</Field></item></items></r>",
       {{}, {}, {}, {{}}}},
      {"prefixes are dropped",
       "<x:r xmlns:x='urn:x'><x:columns><y:item>a</y:item></x:columns>"
       "<items><p:item><q:field>1</q:field></p:item></items></x:r>",
       {{"a"}, {}, {}, {{"1"}}}},
      {"repeated lists add up",
       "<r><columns><item>a</item></columns><items><item><field>1</field></item></items>"
       "<columns><item>b</item></columns><field_types><item>t</item></field_types>"
       "<items><item><field>2</field></item></items><field_types><item>u</item></field_types></r>",
       {{"a", "b"}, {}, {"t", "u"}, {{"1"}, {"2"}}}},
      {"rows of any length, empty rows kept",
       "<r><items><item/><item></item><item><field>1</field><field>2</field><field>3</field></item>"
       "<item> text only </item></items></r>",
       {{}, {}, {}, {{}, {}, {"1", "2", "3"}, {}}}},
      {"other elements inside a row are skipped",
       "<r><items><item><extra><field>no</field></extra><field>1</field>"
       "<item><field>no</field></item></item></items></r>",
       {{}, {}, {}, {{"1"}}}},
      {"attributes are ignored",
       "<r id='1'><columns kind=\"x\"><item id=\"1\" note='a &amp; &lt;b&gt; \"q\"'>a</item>"
       "</columns><items><item n = '1' ><field\ta=\"&#65;\"\n/><field x='>'>v</field></item>"
       "</items></r>",
       {{"a"}, {}, {}, {{"", "v"}}}},
      {"empty elements give empty texts",
       "<r><columns><item/><item></item></columns><data_types><item />"
       "</data_types></r>",
       {{"", ""}, {""}, {}, {}}},
      {"white space in end tags",
       "<r ><columns ><item>a</item\n></columns\t></r >",
       {{"a"}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.xml), c.want);
  }
}

TEST(ParseXmlTest, TextsAreTheElementsOwnCharacterData) {
  struct Case {
    std::string inner;
    std::string want;
  };
  // Only literal line ends are normalised: the final CR CR LF of one entry becomes two line feeds,
  // while a CR written as &#13; stays a CR. A CDATA section ends at the first unbroken "]]>", so
  // "]] ]>" is still text. The child b must not end early at the end tags quoted in its CDATA
  // section, comment and processing instruction.
  const std::vector<Case> cases = {
      {" a b ", " a b "},
      {"  \n\t ", "  \n\t "},
      {"a &amp; b", "a & b"},
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"<![CDATA[<b>&amp;</b> ]] ]>]]>", "<b>&amp;</b> ]] ]>"},
      {"x<![CDATA[y]]>z&#65;<![CDATA[]]>", "xyzA"},
      {"&#x41;&#66;&#x00E9;&#233;&#x20AC;&#x1F600;&#0000065;", "AB\u00e9\u00e9\u20ac\U0001F600A"},
      {"a\r\nb\rc\nd\r\r\n", "a\nb\nc\nd\n\n"},
      {"&#13;&#10;&#xD;", "\r\n\r"},
      {"a<![CDATA[\r\nb\r]]>", "a\nb\n"},
      {"a<b>child</b>c", "ac"},
      {"a<!-- c -->b<?pi x?>c", "abc"},
      {"a<b x='>' y=\"/>\"><c/>t<![CDATA[</b>]]><!-- </b> --><?p </b>?></b>z", "az"},
      {"Москва ☃ \U0001F600", "Москва ☃ \U0001F600"},
      {"] ]] a]b ]>", "] ]] a]b ]>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    const Doc d = Parse("<r><columns><item>" + c.inner + "</item></columns></r>");
    // A failed parse has one column too; the comparison below then fails and shows the error text.
    ASSERT_EQ(d.columns.size(), 1u) << ::testing::PrintToString(d);
    EXPECT_EQ(d.columns[0], c.want);
  }
}

// Texts are decoded in place and these get shorter: three &amp; go from 15 bytes to 3, the text
// with CR LF from 4 to 3, and the 9-byte reference becomes a 4-byte character. Plain and empty
// texts stand between them, so a stray write or a wrong length would show.
TEST(ParseXmlTest, DecodedTextsLeaveTheirNeighboursIntact) {
  const Doc d = Parse(
      "<r><columns><item>&amp;&amp;&amp;</item><item>plain</item><item><![CDATA[c]]>d</item>"
      "</columns><items><item><field>1&lt;2</field><field>x</field><field/>"
      "<field>a\r\nb</field></item><item><field>&#x1F600;</field></item></items></r>");
  EXPECT_THAT(d.columns, ElementsAre("&&&", "plain", "cd"));
  EXPECT_EQ(d.rows, (Rows{{"1<2", "x", "", "a\nb"}, {"\U0001F600"}}));
}

TEST(ParseXmlTest, LongTexts) {
  // Texts of 8 MiB - 1 bytes and more are kept apart from the packed index.
  constexpr std::size_t kLong = 8 * 1024 * 1024 - 1;
  // Lies 1024 bytes over the limit and is used three ways: as it is, with a reference behind it so
  // that it needs decoding, and as a field.
  const std::string big(kLong + 1024, 'v');
  // Raw text just over the limit that decodes to just under it.
  const std::string shrinking = "a&amp;" + std::string(kLong - 4, 'w');
  const Doc d = Parse("<r><columns><item>" + big + "</item><item>" + big + "&amp;</item><item>" +
                      shrinking + "</item><item>s</item></columns><items><item><field>" + big +
                      "</field></item></items></r>");
  ASSERT_EQ(d.columns.size(), 4u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, of more than 8 MiB each,
  // on failure.
  EXPECT_TRUE(d.columns[0] == big);
  EXPECT_TRUE(d.columns[1] == big + "&");
  // The raw text has 6 + kLong - 4 = kLong + 2 bytes. Its reference shrinks from 5 bytes to 1,
  // which leaves kLong - 2, so the text crosses the limit downwards when it is decoded.
  EXPECT_EQ(d.columns[2].size(), kLong - 2);
  EXPECT_EQ(d.columns[2].substr(0, 3), "a&w");
  EXPECT_EQ(d.columns[3], "s");
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_TRUE(d.rows[0] == std::vector<std::string>{big});
}

TEST(ParseXmlTest, MalformedDocumentsAreErrors) {
  struct Case {
    std::string xml;
    std::string want;  // part of the message
  };
  // C0 AF is an overlong form, ED A0 80 a surrogate, and F4 90 80 80 would be 0x110000, past the
  // last code point: all are invalid UTF-8. EF BF BE decodes properly to U+FFFE and fails only as
  // a character. The NUL case passes its length to keep the NUL, which must be reported as a
  // character and not taken for the end. The twenty-digit reference exceeds 64 bits and must not
  // wrap round to an allowed character.
  const std::vector<Case> cases = {
      // No root.
      {"   \n ", "no root element"},
      {"<!-- only a comment -->", "no root element"},
      {"text only", "unexpected end of document before the root element"},
      // Declaration.
      {"<?xml version=\"1.1\"?><r/>", "unsupported XML version \"1.1\""},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><r/>",
       "unsupported encoding \"windows-1251\""},
      {"<?xml version='1.0' encoding='UTF-16'?><r/>", "unsupported encoding \"UTF-16\""},
      {"<?xml version='1.0' encoding='utf8'?><r/>", "unsupported encoding \"utf8\""},
      {"<?xml encoding=\"UTF-8\"?><r/>", "expected \"version\""},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><r/>", "standalone must be"},
      {"<?xml version=\"1.0\"><r/>", "expected \"?>\""},
      {"<!--x--><?xml version=\"1.0\"?><r/>", "XML declaration is allowed only at the start"},
      {"<r><?XML x?></r>", "XML declaration is allowed only at the start"},
      // Encoding and characters, wherever they stand.
      {"<r><columns><item>a\xFF</item></columns></r>", "invalid UTF-8 (byte 0xFF)"},
      {"<r><skip>\xC0\xAF</skip></r>", "invalid UTF-8"},
      {"<r><!-- \xED\xA0\x80 --></r>", "invalid UTF-8"},
      {"<r a='\xE2\x82'/>", "invalid UTF-8"},
      {"stray \xF5\x80\x80\x80<r/>", "invalid UTF-8"},
      {"<r>\xF4\x90\x80\x80</r>", "invalid UTF-8"},
      {"<r>\xEF\xBF\xBE</r>", "character U+FFFE is not allowed"},
      {"<r>\xEF\xBF\xBF</r>", "character U+FFFF is not allowed"},
      {"<r>a\x01</r>", "character U+0001 is not allowed"},
      {std::string("<r>a\0b</r>", 8), "character U+0000 is not allowed"},
      {"<r><![CDATA[\x0B]]></r>", "character U+000B is not allowed"},
      {"<r>&#0;</r>", "character reference &#0; refers to a character not allowed"},
      {"<r>&#xFFFE;</r>", "&#xFFFE; refers to a character not allowed"},
      {"<r>&#xD800;</r>", "&#xD800; refers to a character not allowed"},
      {"<r>&#x110000;</r>", "&#x110000; refers to a character not allowed"},
      {"<r>&#99999999999999999999;</r>", "refers to a character not allowed"},
      {"<r a='&#1;'/>", "refers to a character not allowed"},
      {"<r>&#;</r>", "malformed character reference"},
      {"<r>&#x;</r>", "malformed character reference"},
      {"<r>&#65</r>", "malformed character reference"},
      {"<r>&#x4G;</r>", "malformed character reference"},
      // Entities.
      {"<r>&nbsp;</r>", "undefined entity \"&nbsp;\""},
      {"<!DOCTYPE r [<!ENTITY e \"x\">]><r><columns><item>&e;</item></columns></r>",
       "undefined entity \"&e;\""},
      {"<r>a & b</r>", "malformed reference"},
      {"<r>&amp</r>", "malformed reference"},
      {"<r a='&AMP;'/>", "undefined entity"},
      // Tags.
      {"<r><a></b></r>", "element <a> closed by </b>"},
      {"<x:r></y:r>", "element <x:r> closed by </y:r>"},
      {"<r><item></itemx></r>", "element <item> closed by </itemx>"},
      {"<r><columns><item>a", "element <item> is not closed"},
      {"<r>", "element <r> is not closed"},
      {"<r><a b='1'></a c='2'></r>", "expected '>' to end the end tag"},
      {"<r><1a/></r>", "expected an element name"},
      {"<r><></r>", "expected an element name"},
      {"</r>", "end tag before the root element"},
      {"<r><", "unexpected end of document: element <r> is not closed"},
      // Attributes.
      {"<r a=1/>", "expected a quoted attribute value"},
      {"<r a/>", "expected '=' after the attribute name"},
      {"<r a=\"1\"b=\"2\"/>", "expected whitespace, '>' or \"/>\""},
      {"<r a=\"1\" a='2'/>", "attribute \"a\" appears twice"},
      {"<r a=\"<\"/>", "'<' is not allowed in an attribute value"},
      {"<r a=\"x/>", "unexpected end of document"},
      {"<r a='1' / >", "expected '>' after '/'"},
      {"<r -a='1'/>", "expected an attribute name"},
      // Other markup.
      {"<r>a ]]> b</r>", "\"]]>\" is not allowed in character data"},
      {"<r><!-- a -- b --></r>", "\"--\" is not allowed inside a comment"},
      {"<r><!-- a ---></r>", "\"--\" is not allowed inside a comment"},
      {"<r><!-- a </r>", "element <r> is not closed"},
      {"<r><![CDATA[ a </r>", "element <r> is not closed"},
      {"<r><?pi a </r>", "element <r> is not closed"},
      {"<r><?pi?a?></r>", "expected whitespace or \"?>\" after the target"},
      {"<![CDATA[x]]><r/>", "unexpected \"<!\" before the root element"},
      {"<r><!DOCTYPE r></r>", "expected a comment or a CDATA section"},
      {"<!DOCTYPE a><!DOCTYPE b><r/>", "a second document type declaration"},
      {"<!DOCTYPE r [ junk ]><r/>", "expected a markup declaration or ']'"},
      {"<!DOCTYPE r [<!ENTITY e 'x'>]<r/>", "expected '>' to end the document type declaration"},
      {"<!DOCTYPE r [<!ENTITY e 'x>]><r/>", "unexpected end of document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    const std::string err = ParseError(c.xml);
    // An unclosed comment, CDATA section or processing instruction takes in the rest of the
    // document, end tag included, so the message expected for it is that the root is not closed.
    EXPECT_THAT(err, HasSubstr(c.want));
    EXPECT_THAT(err, HasSubstr("XML syntax error on line "));
  }
}

TEST(ParseXmlTest, ErrorsNameLineAndColumn) {
  // Two spaces and the three characters of the start tag come first on the line, so the wrong end
  // tag begins at column 6.
  EXPECT_THAT(ParseError("<r>\n  <a></b>\n</r>"),
              HasSubstr("line 2, column 6: element <a> closed by </b>"));
  // Columns count characters, not bytes.
  EXPECT_THAT(ParseError("<r>\nЖЖ&x;</r>"), HasSubstr("line 2, column 3: undefined entity"));
  // An error at the end of the document is placed one past its last character, here the third.
  EXPECT_THAT(ParseError("<r>"), HasSubstr("line 1, column 4:"));
}

TEST(ParseXmlTest, EveryTruncationIsAnError) {
  // Mixes a byte order mark, prolog, references, CDATA, skipped elements and rows in one document.
  // The root's closing '>' is the very last byte, so no shorter prefix is complete.
  const std::string sample =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE d [<!ENTITY e 'x'>]>"
      "<!-- c --><d a='1' b=\"&amp;\"><columns><item>&#x416;&lt;</item><x:item>\xD0\x96</x:item>"
      "</columns><skip><deep><deeper/></deep></skip><field_types><item><![CDATA[a]]b]]></item>"
      "</field_types><items><item><field>1<?pi x?>2</field><field/></item></items></d>";
  // Makes sure that the whole sample parses; otherwise the loop would pass on a document that is
  // broken anyway.
  ASSERT_EQ(Parse(sample).columns, (std::vector<std::string>{"Ж<", "Ж"}));
  // Starts with the empty document and cuts at each byte, so some cuts fall inside the byte order
  // mark, a reference or a two-byte letter.
  for (std::size_t n = 0; n < sample.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THAT(ParseError(sample.substr(0, n)), HasSubstr("XML syntax error on line "));
  }
}

// Inputs built to make a reader slow or large: each must be answered quickly
// with a bounded reader state.
TEST(ParseXmlTest, HostileShapesStayCheap) {
  // The root counts as level 1, so a depth of 256 is the last one accepted and 257 the first to
  // fail.
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "<a>";
    for (std::size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  // Gives n attributes distinct names, a0, a1 and so on, and puts last just before the closing
  // "/>".
  auto attributes = [](std::size_t n, std::string_view last) {
    std::string s = "<r";
    for (std::size_t i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=''";
    return s + std::string(last) + "/>";
  };
  struct Case {
    std::string name;
    std::string xml;
    std::string want;  // part of the error, or "" for success
  };
  const std::string long_name(10000, 'n');
  // The repeated a0 stands at column size(): the string without it ends in "/>", so size() - 2
  // characters come first, then a space, then the name. Where a9 and a1 both occur twice, a9 must
  // be named because its second occurrence comes first. Quoted texts are cut to 64 bytes with a
  // leading "&" or "&#" counted, hence 63 and 62 characters after those.
  const std::vector<Case> cases = {
      {"deepest nesting read", nested(kMaxDepth), ""},
      {"one level deeper", nested(kMaxDepth + 1), "elements nested deeper than 256 levels"},
      {"a million open tags", [] {
         // End tags are left out because the depth limit must stop the reader at the 257th open
         // tag, long before they would matter.
         std::string s;
         for (int i = 0; i < 1000000; ++i) s += "<a>";
         return s;
       }(),
       "nested deeper than"},
      {"many distinct attributes", attributes(200000, ""), ""},
      {"the last of many attributes repeats the first", attributes(200000, " a0='x'"),
       "line 1, column " + std::to_string(attributes(200000, "").size()) + ": attribute \"a0\" appears twice"},
      {"a repeat among the first few", "<r b='' c='' b=''/>", "column 14: attribute \"b\" appears twice"},
      {"the earliest repeat is named", "<r a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' a9='' a1=''/>",
       "attribute \"a9\" appears twice"},
      {"a long element name is cut", "<r><" + long_name + ">", "element <" + std::string(64, 'n') + "...> is not closed"},
      {"both names of a mismatch are cut", "<" + long_name + "></" + long_name + "x>",
       "element <" + std::string(64, 'n') + "...> closed by </" + std::string(64, 'n') + "...>"},
      {"a long entity name is cut", "<r>&" + long_name + ";</r>", "undefined entity \"&" + std::string(63, 'n') + "...\""},
      {"a cut never splits a character", "<r><a" + std::string(63, 'n') + "\xD0\x96" + ">",
       "element <a" + std::string(63, 'n') + "...> is not closed"},
      {"a long character reference is cut", "<r>&#" + std::string(10000, '9') + ";</r>",
       "character reference &#" + std::string(62, '9') + "..."},
      {"a long encoding name is cut", "<?xml version='1.0' encoding='" + long_name + "'?><r/>",
       "unsupported encoding \"" + std::string(64, 'n') + "...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = ParseError(c.xml);
    if (c.want.empty()) {
      EXPECT_EQ(err, "no error");
    } else {
      EXPECT_THAT(err, HasSubstr(c.want));
      // Names of 10000 bytes must not reach the message whole; even two of them, cut to 64 bytes
      // each, leave it below this bound.
      EXPECT_LT(err.size(), 300u);
    }
  }
}

TEST(ParseXmlTest, EmptyInputHasNoRoot) {
  EXPECT_THAT(ParseError(""), HasSubstr("no root element"));
  // Calls the overload that takes a buffer directly, without the copy that the text overload makes
  // first.
  EXPECT_THAT(ParseXml(DocumentBuffer()).error().What(), HasSubstr("no root element"));
  // Having no columns also means there was no error, since Parse would have put the error text
  // there.
  EXPECT_THAT(Parse("<r/>").columns, IsEmpty());
}

}  // namespace
}  // namespace internal::file_xml::plugin_service
