#pragma once
// The XML export document: the column names, the column types and one element
// per row, streamed from the rows queue into a writer.
//
//   <xmlExportScheme><Columns>id</Columns><FieldTypes>int</FieldTypes>
//   <Items><Field>1</Field></Items>...</xmlExportScheme>
//
// all on one line (broken here for reading), with no declaration and no
// self-closed tags.

#include <string>
#include <string_view>
#include <vector>

#include "internal/export-tools/writer.hpp"
#include "internal/plugin-use-case/export.hpp"
#include "tools/context.hpp"

namespace internal::export_tools {

// Appends s as XML element text: " ' & < > tab LF CR become &#34; &#39; &amp;
// &lt; &gt; &#x9; &#xA; &#xD;; every byte that is not valid UTF-8 and every
// character outside the XML Char range becomes U+FFFD.
void AppendEscapedText(std::string& out, std::string_view s);

// Writes one document to w through a 4096-byte buffer, taking rows from `rows`
// as they arrive until it is closed; only one row is held at a time. Each value's
// text is ValueToString(value, false).
//
// Errors:
//   - a row whose length differs from columns.size(): a ColumnNumberMismatchError
//     wrapped in "use_case useCase exportTo marshalRow failed"; nothing of that row
//     is written, everything before it is flushed to w;
//   - write failures: wrapped in "use_case useCase exportTo Encode failed" (document
//     head and end), "use_case marshalRow EncodeToken failed" or "use_case
//     marshalRow EncodeElement failed" and then "use_case useCase exportTo
//     marshalRow failed" (rows), "use_case useCase exportTo Flush failed" (the
//     final flush);
//   - ctx ends while waiting for a row: ctx.Err() wrapped in "use_case useCase
//     exportTo Recv failed".
// A null rows queue is a programming error: throws std::logic_error("nil params field").
::tools::Error exportTo(const ::tools::Context& ctx, Writer& w,
                        const std::vector<plugin_use_case::ColumnInfo>& columns,
                        plugin_use_case::RowsQueue* rows);

}  // namespace internal::export_tools
