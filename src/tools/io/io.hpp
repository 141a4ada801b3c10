#pragma once
// Byte streams: pull-style readers and their closable form.

#include <cstddef>
#include <memory>
#include <string>

#include "tools/errors/error.hpp"

namespace tools {

// Not thread-safe unless an implementation says so.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 only at the end of the stream; an error when the
  // bytes cannot be read.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream; reading afterwards is an error. Safe to call twice.
  virtual Error Close() = 0;
};

// A stream that reads an open file from the descriptor's own offset, so that
// a sender may hand the descriptor to the kernel (sendfile) instead of reading
// it. Implemented beside Reader by the streams that are files.
class FileStream {
 public:
  virtual ~FileStream() = default;
  // The descriptor, -1 once the stream is closed. Reading through it moves the
  // stream's position.
  virtual int Fd() const = 0;
};

// Reads everything that is left. size_hint (when known) sizes the buffer once.
Result<std::string> ReadAllFrom(Reader& r, std::size_t size_hint = 0);
// The same for a stream of at most `limit` bytes: more fails with the message
// "stream longer than <limit> bytes" once limit + 1 bytes are read, and the
// buffer never grows past limit + 1 bytes, whatever size_hint says.
Result<std::string> ReadAllFrom(Reader& r, std::size_t size_hint, std::size_t limit);

}  // namespace tools
