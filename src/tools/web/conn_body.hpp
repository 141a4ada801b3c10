#pragma once
// ConnBody: the BodyReader a handler reads the request body through, fed by
// Beast's parser from the connection's socket; and Drain, which reads past a
// small unread rest of a body so the connection can serve its next request.

#include "tools/web/server_internal.hpp"

namespace tools::web::detail {

class ConnWriter;
class FdStream;

class ConnBody final : public BodyReader {
 public:
  static constexpr std::size_t kBodyReadRoom = 64 << 10;

  ConnBody(Session& s, FdStream& stream, ConnWriter& writer, bool expect_continue)
      : s_(s), stream_(stream), writer_(writer), expect_continue_(expect_continue) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  bool ContinuePending() const { return expect_continue_; }

 private:
  Session& s_;
  FdStream& stream_;
  ConnWriter& writer_;
  bool expect_continue_;
};

// Reads and drops a small unread remainder of a body so the connection can
// be reused.
void Drain(BodyReader& body, const Parser& parser);

}  // namespace tools::web::detail
