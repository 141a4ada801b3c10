/*
 * Keeps the scanner supplied with body bytes and words its syntax errors. NextStart steps over
 * whitespace and calls Fill when the buffer runs dry; Fill moves the unread bytes to the front,
 * reads more behind them and has Resize change the buffer when needed.
 */
#include "internal/export-tools/json_scanner.hpp"

#include <cstring>
#include <utility>

#include "tools/format.hpp"

namespace internal::export_tools::row_decoder_detail {

std::string Quoted(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

::tools::Error JsonScanner::Fill() {
  const std::size_t pending = end - pos;
  if (pending >= kMaxValueBytes) return ::tools::Error::Make<ValueTooLargeError>();
  if (pos > 0) {
    if (pending > 0) std::memmove(buf.get(), buf.get() + pos, pending);
    consumed += pos;
    end = pending;
    pos = 0;
    if (cap > 4 * kReadChunk && pending < kReadChunk) Resize(kReadChunk);
  }
  // With nothing pending a single byte is enough; with 100 KiB pending, reading goes on to 200 KiB
  // or the body's end.
  const std::size_t want = std::min(std::max<std::size_t>(2 * pending, 1), kMaxValueBytes + 1);
  while (!eof && end < want) {
    if (end == cap) Resize(std::min(2 * cap, kMaxValueBytes + kReadChunk));
    auto n = body.Read(buf.get() + end, cap - end);
    if (!n) return n.error();
    if (*n == 0) eof = true;
    end += *n;
  }
  return {};
}

void JsonScanner::Resize(std::size_t n) {
  auto b = std::make_unique<char[]>(n);
  // Copies end bytes, so n must not be below end; the shrink in Fill holds to this by requiring
  // pending < kReadChunk.
  std::memcpy(b.get(), buf.get(), end);
  buf = std::move(b);
  cap = n;
}

::tools::Error JsonScanner::SyntaxError() const {
  return ::tools::Error::New(::tools::Sprintf("json: %s (at byte %d)", err_msg, static_cast<long long>(err_at)));
}

::tools::Result<bool> JsonScanner::NextStart() {
  for (;;) {
    while (pos < end && IsSpace(buf[pos])) ++pos;
    if (pos < end) return true;
    if (eof) return false;
    if (::tools::Error err = Fill()) return ::tools::Fail(err);
  }
}

}  // namespace internal::export_tools::row_decoder_detail
