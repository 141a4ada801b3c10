#pragma once
// A synchronous in-memory pipe: one task writes, another reads, with no
// buffering in between (a write returns once readers have taken every byte).
// Used to stream a body while it is being produced.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "tools/errors/error.hpp"
#include "tools/io/io.hpp"

namespace tools::remote {

// "tools remote: read/write on closed pipe": what the other side sees after a plain close.
extern const Error ErrClosedPipe;

// The producing side of a byte stream.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

class PipeReader;
class PipeWriter;

// Both ends share the state; each end may be used from one task at a time.
// All operations are thread-safe with respect to the other end.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe();

namespace detail {
struct PipeState;
}

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  // Blocks until the writer provides bytes or closes: 0 after a plain close of
  // the writing end, its error after CloseWithError; ErrClosedPipe once this end
  // is closed.
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Writers then fail with ErrClosedPipe.
  Error Close() override;
  // Writers then fail with err (ErrClosedPipe when err is empty). The first
  // close of either end decides what the other end sees.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> state_;
};

class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  // Blocks until readers have taken all of data, or the reading end closes (its
  // error); ErrClosedPipe once this end is closed.
  Result<std::size_t> Write(std::string_view data) override;
  // Readers then get the end of the stream.
  Error Close();
  // Readers then get err (the end of the stream when err is empty). The first
  // close of either end decides what the other end sees.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> state_;
};

}  // namespace tools::remote
