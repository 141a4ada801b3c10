#pragma once
// The XML export document: the column names, the column types and one element
// per row, streamed from the rows queue into a writer.
//
//   <xmlExportScheme><Columns>id</Columns><FieldTypes>int</FieldTypes>
//   <Items><Field>1</Field></Items>...</xmlExportScheme>
//
// all on one line (broken here for reading), with no declaration and no
// self-closed tags.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/export-tools/writer.hpp"
#include "internal/plugin-use-case/export.hpp"
#include "tools/concurrency/context.hpp"

namespace internal::export_tools {

// Appends s as XML element text: " ' & < > tab LF CR become &#34; &#39; &amp;
// &lt; &gt; &#x9; &#xA; &#xD;; every byte that is not valid UTF-8 and every
// character outside the XML Char range becomes U+FFFD.
void AppendEscapedText(std::string& out, std::string_view s);

// Bytes of the document collected before they are handed to the writer (the
// temporary file, or the archive entry's compressor) in one write. Each write
// past the first is a hand-over between two threads, whose wake-ups cost more
// than the copy on a small machine: the buffers are not small.
inline constexpr std::size_t kExportWriteBuffer = std::size_t{256} << 10;

// Writes one document to w, taking batches of rows from `rows` as they arrive
// until the rows end; one batch is held at a time, and the output leaves in
// writes of about kExportWriteBuffer bytes (a long value is escaped and written
// piece by piece, so memory does not grow with it). Each value's text is that
// of ValueToString(value, false). A document longer than one write is written
// to w from a thread of the call's own while the next rows are turned into
// XML, so w must take writes from a thread other than the caller's (one at a
// time, all of them done when this returns).
//
// Errors:
//   - a row whose length differs from columns.size(): a ColumnNumberMismatchError
//     wrapped in "use_case useCase exportTo marshalRow failed"; nothing of that row
//     is written, everything before it is flushed to w;
//   - write failures: wrapped in "use_case useCase exportTo Encode failed" (document
//     head and end), "use_case marshalRow EncodeElement failed" and then
//     "use_case useCase exportTo marshalRow failed" (rows), "use_case useCase
//     exportTo Flush failed" (the final flush);
//   - the rows end with the producer's failure, or ctx ends while waiting for
//     rows: that error wrapped in "use_case useCase exportTo Recv failed". The
//     document is then incomplete and must not be kept as a success.
// A null rows queue is a programming error: throws std::logic_error("nil params field").
::tools::Error exportTo(const ::tools::Context& ctx, Writer& w,
                        const std::vector<plugin_use_case::ColumnInfo>& columns,
                        plugin_use_case::RowsQueue* rows);

}  // namespace internal::export_tools
