#pragma once
// A pipe whose written text is cut into lines and handed, line by line, to a
// callback on a reader thread of its own.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tools/errors/error.hpp"
#include "tools/logging/system-logger/writer.hpp"

namespace tools::logging {

// The longest piece handed over at once: a longer line is cut into pieces of this size.
inline constexpr std::size_t kMaxPipeLine = 64 * 1024;

// The writing end, owner of the reader thread. Write may be called from many
// threads (not concurrently with Close); text of concurrent writes may
// interleave, as on any pipe. Close (or destroying the last reference) lets the
// reader hand over what is left, and waits for it to end: the callbacks must
// not hold the writer, nor write to it.
class PipeWriter final : public Writer {
 public:
  // Takes ownership of the descriptor; a negative one makes a writer whose
  // every Write fails with `broken`.
  PipeWriter(int fd, tools::Error broken);
  // Takes ownership of the descriptor and of the thread reading the other end.
  PipeWriter(int fd, std::thread reader);
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Any text, not necessarily whole lines; blocks while the reader is behind.
  tools::Error Write(std::string_view text) override;
  // The descriptor, for code that writes to one (-1 when broken or closed). Valid
  // until Close.
  int Fd() const { return fd_; }
  void Close();

 private:
  int fd_;
  tools::Error broken_;
  std::thread reader_;
};

// Splits a byte stream into lines: "\n" ends a line, trailing "\r" and "\n" are
// removed, a line longer than kMaxPipeLine is handed over in pieces of that size,
// and text left without a final "\n" is handed over at the end. Not thread-safe.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string)> on_line) : on_line_(std::move(on_line)) {}
  void Feed(std::string_view data);
  void Finish();

 private:
  void Emit(std::string_view piece);
  std::function<void(std::string)> on_line_;
  std::string pending_;
};

// Makes a pipe and starts its reader thread, which calls on_line for each line and,
// if reading fails, on_error once before it ends. When the pipe can't be made the
// writer returned is broken.
std::shared_ptr<PipeWriter> NewPipeWriter(std::function<void(std::string line)> on_line,
                                          std::function<void(const tools::Error&)> on_error);

}  // namespace tools::logging
