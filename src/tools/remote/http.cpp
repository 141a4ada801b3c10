/*
 * Builds the text of failed outbound requests and serves response bodies held in memory.
 */
#include "tools/remote/http.hpp"

#include <cctype>
#include <cstring>

#include "tools/text/format.hpp"

namespace tools::remote {

std::string URLError::Text() const { return OwnMessage() + ": " + err_.What(); }

std::string URLError::OwnMessage() const { return op_ + " " + Quote(url_); }

std::string MethodOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

Result<std::size_t> BytesReadCloser::Read(char* buf, std::size_t n) {
  if (closed_) return Fail(Error::New("tools remote: read on closed response body"));
  // Caps the read at what is left, so reads at the end return 0: five bytes read four at a time
  // give 4, 1, 0.
  n = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tools::remote
