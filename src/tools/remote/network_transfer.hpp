#pragma once
// One libcurl transfer of the network transport (network.hpp): a request on a
// pooled slot, from the first byte sent to the last byte of its answer read.
// Private to the transport.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/remote/http.hpp"
#include "tools/remote/network.hpp"
#include "tools/remote/network_pool.hpp"
#include "tools/remote/proxy.hpp"

namespace tools::remote::detail {

// What the requests of one transport share.
struct Shared {
  NetworkOptions options;
  ProxySelector proxies;
  std::shared_ptr<Pool> pool;
};

// One request in flight, from the first byte sent to the last byte read.
// Driven only by the thread that calls Start, WaitHead and Read. A slot whose
// connection can serve another request goes back to the pool when the answer
// was read to its end, also when the transfer is destroyed.
class Transfer {
 public:
  Transfer(std::shared_ptr<const Shared> shared, std::unique_ptr<Handle> h)
      : shared_(std::move(shared)), h_(std::move(h)), options_(shared_->options) {}

  ~Transfer();

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the transfer up for req and hands it to the multi handle; the request
  // goes out as WaitHead drives it.
  Error Start(HTTPRequest& req, const std::optional<std::string>& proxy);

 private:
  void SetConnection(const std::string& url, const std::optional<std::string>& proxy);

  void SetCallbacks();

  // True when a body goes out (an empty one included, for POST, PUT and PATCH).
  bool SetMethodAndBody(HTTPRequest& req);

  // Only the caller's headers go out: libcurl's own defaults for bodies are
  // switched off unless the caller set them.
  Error SetHeaders(const HTTPRequest& req, bool sends_body);

  Error Attach();

 public:
  // Runs the transfer until the head of the final answer has arrived.
  Error WaitHead();

  // Reads the next bytes of the answer's body; 0 at its end.
  Result<std::size_t> Read(char* buf, std::size_t n);

  void Close();

  int StatusCode() const { return status_code_; }
  std::string Status() const;
  web::Headers& Header() { return header_; }
  std::int64_t ContentLength() const { return content_length_; }

 private:
  void AddHeader(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

  std::size_t Pending() const { return overflow_.size() - overflow_pos_; }

  Result<std::size_t> TakePending(char* buf, std::size_t n);

  // The transfer ended and every received byte was handed out.
  Result<std::size_t> AtEnd();

  void Abort(Error err);

  // Detaches from the multi handle and hands the slot back to the pool when its
  // connection can serve another request; otherwise drops it with its
  // connection.
  void Finish(bool reusable);

  // Performs and polls until ready() holds, the transfer is done, or the
  // request context ends (its error).
  template <class Ready>
  Error Drive(Ready ready);

  // The cause of a transfer that ended with an error.
  Error Failure() const;

  static size_t OnHeader(char* buf, size_t size, size_t nitems, void* userdata);

  void BeginHead(std::string_view line);

  void EndHead();

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* userdata);

  static size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata);

  static int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(userdata)->ctx_.Done() ? 1 : 0;
  }

  std::shared_ptr<const Shared> shared_;
  std::unique_ptr<Handle> h_;
  const NetworkOptions& options_;
  Context ctx_;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
  bool attached_ = false;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::shared_ptr<Reader> upload_;
  Error upload_err_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Head
  bool head_done_ = false;
  int status_code_ = 0;
  std::string reason_;
  web::Headers header_;
  std::int64_t content_length_ = -1;

  // Body
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error failed_;
  bool closed_ = false;
  bool paused_ = false;
  char* dst_ = nullptr;
  std::size_t dst_cap_ = 0;
  std::size_t dst_len_ = 0;
  std::string overflow_;
  std::size_t overflow_pos_ = 0;
};

}  // namespace tools::remote::detail
