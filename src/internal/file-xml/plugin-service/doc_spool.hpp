#pragma once
// Reading a source document from its stream: the bytes go to a temporary file
// (no name, so it goes on every way out) that is mapped shared and parsed
// while it arrives, the index spilling to temporary files of its own when it
// grows. The process's private memory then stays flat in the document's size:
// the kernel holds the document's pages and can drop them under pressure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/file-xml/plugin-service/xml_scheme.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/io/io.hpp"

namespace internal::file_xml::plugin_service {

struct SpoolOptions {
  // Where the temporary files go ("" for the system's temporary folder).
  std::string dir;
  // How far behind the arriving bytes the parse reads; a single construct
  // (a text, a comment, a tag) longer than this is read again once the whole
  // document has arrived.
  std::size_t window = 4u << 20;
  // The most read from the stream at once.
  std::size_t chunk = 1u << 20;
  // Download on a thread of its own while the caller's thread parses; off,
  // the parse itself pulls each piece from the stream (one thread, no
  // overlap: for tests and fuzzing).
  bool overlap = true;
  // The address space mapped for a document of unknown or smaller announced
  // length (sparse: it costs neither memory nor disk). A longer document is
  // parsed once it has fully arrived.
  std::size_t reserve = std::size_t{64} << 30;
  // Keep the rows; without, the document is checked whole but only its
  // column lists are kept.
  bool index_rows = true;
  // Once the whole document has arrived, a parse with at least this many
  // bytes left reads the second half of the rows on a second thread (0:
  // never). The download has ended by then, so the second thread has a core.
  std::size_t second_thread = 32u << 20;
};

// What reading a document came to. Exactly one of: read_error; bytes == 0 (an
// empty document); a parse error in scheme; a parsed scheme.
struct SpooledDocument {
  // The stream failed, or the temporary file could not be made, written or
  // grown (a full disk included).
  tools::Error read_error;
  // The document's length.
  std::size_t bytes = 0;
  tools::Result<XMLScheme> scheme = tools::Fail(tools::Error::New("not read"));
};

// Reads body to its end and parses it. length_hint: the announced length
// (negative when unknown). Blocks until the stream has ended, also when the
// document is known to be malformed earlier, so that a stream error always
// wins as it would over a document read whole first. The answer for every
// document is that of ParseXml on its bytes. Once ctx ends the parse stops
// within about a MiB of reading (the stream is still read to its end, which
// a stream that watches ctx makes prompt): read_error is then ctx's error
// wrapped in "document parse stopped", and the document's files are gone.
SpooledDocument ReadAndParse(const tools::Context& ctx, tools::Reader& body, std::int64_t length_hint,
                             const SpoolOptions& options);

}  // namespace internal::file_xml::plugin_service
