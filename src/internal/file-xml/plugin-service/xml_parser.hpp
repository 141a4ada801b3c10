#pragma once
// The reader of source documents: a strict single-pass XML 1.0 reader for one
// fixed layout, which indexes the document in place and keeps its bytes as the
// store of every text.
//
// The layout (the root element's name is free; the four lists may repeat and
// then add up in document order):
//   <root>
//     <columns><item>column name</item>...</columns>
//     <data_types><item>...</item>...</data_types>
//     <field_types><item>source type name</item>...</field_types>
//     <items><item><field>value</field>...</item>...</items>
//   </root>
//
// Rules:
//  - The first element is the root. What precedes it (an XML declaration,
//    comments, processing instructions, one document type declaration, stray
//    text) is skipped but must itself be well-formed; nothing after the root's
//    end tag is read. A document without an element is an error.
//  - Well-formed XML 1.0 in UTF-8: a declaration naming another version or
//    another encoding than UTF-8 (any letter case), invalid UTF-8, characters
//    outside the XML Char range (raw or by reference), references other than the
//    five predefined entities and numeric character references (entities
//    declared in a document type declaration are not expanded), unclosed or
//    mismatched tags and malformed or repeated attributes are errors.
//  - Element names match by local name (a "prefix:" is dropped), case-sensitively.
//    Attributes are ignored. Only the paths above are read; any other element is
//    skipped with its content, at any depth.
//  - A text is the character data directly inside its element: text and CDATA
//    sections concatenated, references resolved, whitespace kept, line ends
//    (CR LF, lone CR) read as LF. Text inside child elements does not count.
//  - A row "item" without "field" children is a row without values.
//
// Bounds: elements may nest at most kMaxDepth levels deep (the layout needs
// four), so the reader's own state stays small beside the document; repeated
// attributes are found in O(n log n) for a tag of n attributes.
//
// Errors name the line and column (in characters, both from 1) and what was
// expected there; names and values quoted in them are cut to 64 bytes.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/file-xml/plugin-service/page_buffer.hpp"
#include "internal/file-xml/plugin-service/xml_scheme.hpp"
#include "tools/errors/error.hpp"

namespace internal::file_xml::plugin_service {

// Deepest nesting of elements read, the root being level 1.
inline constexpr std::size_t kMaxDepth = 256;

// Parses doc, which the result then owns (its bytes are rewritten where texts
// need decoding).
tools::Result<XMLScheme> ParseXml(DocumentBuffer doc);
// Parses a copy of doc.
tools::Result<XMLScheme> ParseXml(std::string_view doc);

// A document that is still arriving in its buffer: the bytes that have arrived
// are final, and every byte after them reads as zero until it arrives.
class ArrivingDocument {
 public:
  virtual ~ArrivingDocument() = default;
  // Waits until at least `bytes` bytes are in the buffer, or the document has
  // ended. Returns the bytes in the buffer now, and sets `complete` when they
  // are the whole document (then they may be fewer than asked). Returns
  // nullopt when no more will be shown through this buffer (the download
  // failed or stopped, or the buffer is too short for it).
  virtual std::optional<std::size_t> WaitFor(std::size_t bytes, bool& complete) = 0;
};

enum class ParseOutcome {
  kParsed,     // store holds the document's index; texts are decoded
  kMalformed,  // error says why
  kUnsure,     // stopped before the document was complete: parse it again
               // (after store.ClearIndex()) once it is
  kStopped,    // `stop` was asked for; store's index is incomplete
};

// Parses store.doc into store's index. With `arriving`, the document may still
// be arriving: it is read `window` bytes (at least DocumentBuffer::kPadding)
// behind what has arrived; a document is only ever called malformed once it
// is complete. Without, store.doc is complete. The caller checks the size
// against detail::kMaxDocumentSize first. With store.second_thread_bytes set,
// the rows' second half may be read on a second thread once the document is
// complete; the answer is the same. A stop asked for through `stop` ends the
// parse, on both threads, within about a MiB of reading (kStopped). Throws
// GrowError when the index cannot grow.
ParseOutcome ParseInto(detail::Store& store, ArrivingDocument* arriving, std::size_t window, tools::Error& error,
                       std::stop_token stop = {});

}  // namespace internal::file_xml::plugin_service
