#pragma once
// The decoder of an export request body: consecutive JSON values, with or
// without whitespace between them; first the column list, then one list per row.
// It reads from any byte stream, so it runs the same on a socket, a string or
// bytes cut at arbitrary points.

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/plugin-use-case/export.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/io/io.hpp"

namespace internal::export_tools {

// The longest JSON text of one value (the column list, or one row with all its
// values), whitespace inside it included. Longer ones fail with ValueTooLargeError:
// the decoder never holds more than this (plus one read) of the body.
inline constexpr std::size_t kMaxValueBytes = std::size_t{64} << 20;
// The deepest nesting of lists and objects in one value, the value itself
// included (a row is one level). Deeper ones fail with a syntax error.
inline constexpr int kMaxDepth = 10000;
// A batch is handed on once its rows hold this many bytes: a batch crosses
// from the decoder's thread to the writer's, a hand-over worth a few hundred
// rows at least.
inline constexpr std::size_t kRowBatchBytes = std::size_t{256} << 10;

// The clean end of the body: no value left, only whitespace.
extern const ::tools::Error ErrEndOfStream;

// A value whose JSON text is longer than kMaxValueBytes.
class ValueTooLargeError final : public ::tools::ErrorImpl {
 public:
  // "json: value longer than 67108864 bytes"
  std::string Text() const override;
};

// What the decoder accepts beyond strict JSON, so that anything the writer can
// write gets through: string bytes are passed on as sent (bytes that are not
// UTF-8 and raw control characters included; the writer replaces what XML
// cannot hold), a \u escape of a lone surrogate becomes U+FFFD, and numbers
// too large for a double become infinities (too small ones zero). Numbers
// otherwise follow the JSON grammar and are read as the nearest double.
//
// Not thread-safe; it may be handed from one thread to another between calls.
class RowDecoder {
 public:
  // body must outlive the decoder.
  explicit RowDecoder(::tools::Reader& body);
  ~RowDecoder();
  RowDecoder(const RowDecoder&) = delete;
  RowDecoder& operator=(const RowDecoder&) = delete;

  // The next value in full, its memory from sp. Numbers are doubles, strings
  // hold their bytes as sent. ErrEndOfStream at the clean end of the body.
  ::tools::Result<boost::json::value> NextValue(boost::json::storage_ptr sp = {});

  // Decodes the next values as rows and appends them to batch, until the batch
  // holds kRowBatchBytes or the body ends. A row is a list of values; null counts as a row
  // without values. A list or an object inside a row is added as its generic
  // debug text (kComposite). Returns the number of rows added: 0 only at the
  // clean end of the body. On an error nothing of the failing row is in the
  // batch; the rows before it are.
  ::tools::Result<std::size_t> NextRows(plugin_use_case::RowBatch& batch);

  // From now on a row keeps at most its first n values; the others are still
  // checked, then counted, not kept (RowBatch::Length has the row's length as
  // sent). The export's column count: a longer row is a mismatch whatever its
  // values, and without the limit a row of tiny values would cost 16 bytes of
  // memory for every 2 bytes of body.
  void LimitRowValues(std::size_t n);

  // From now on no read of the body starts once ctx is done: the call that
  // would read fails with ctx's error instead. A slow body then stops at its
  // next read, not at the end of the batch being filled.
  void StopReadingWhen(const ::tools::Context& ctx);

  // Bytes of the body consumed by the values decoded so far.
  std::uint64_t Offset() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace internal::export_tools
