// Parsing a document: the entry points. The parser of its structure (elements,
// attributes and their nesting, and the layout that maps the document onto
// column lists and rows) is in xml_structure.hpp, the second reading thread's
// split and join in xml_split_join.hpp; both are compiled here. The scanner
// underneath is in xml_parser_impl.hpp and xml_scan.cpp; references are
// resolved in xml_references.cpp once the document has been read.
#include "internal/file-xml/plugin-service/xml_parser.hpp"

#include <algorithm>
#include <memory>
#include <stop_token>
#include <utility>

#include "internal/file-xml/plugin-service/xml_split_join.hpp"
#include "internal/file-xml/plugin-service/xml_structure.hpp"
#include "tools/text/format.hpp"

namespace internal::file_xml::plugin_service {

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
  tools::Error err;
  if (ParseInto(*store, nullptr, 0, err) != ParseOutcome::kParsed) return tools::Fail(err);
  return XMLScheme(std::move(store));
}

ParseOutcome ParseInto(detail::Store& store, ArrivingDocument* arriving, std::size_t window, tools::Error& error,
                       std::stop_token stop) {
  Parser parser(store, arriving, std::max(window, DocumentBuffer::kPadding), std::move(stop));
  if (!parser.Run()) {
    if (parser.Stopped()) return ParseOutcome::kStopped;
    if (parser.Unsure()) return ParseOutcome::kUnsure;
    error = parser.error();
    return ParseOutcome::kMalformed;
  }
  if (parser.raw_values() > 0) xml::DecodeRawValues(store, parser.raw_values());
  store.Seal();
  return ParseOutcome::kParsed;
}

tools::Result<XMLScheme> ParseXml(std::string_view doc) {
  auto copy = DocumentBuffer::Copy(doc);
  if (!copy) return tools::Fail(copy.error());
  return ParseXml(std::move(*copy));
}

}  // namespace internal::file_xml::plugin_service
