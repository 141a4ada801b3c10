/*
 * Runs one HTTP exchange on a slot's easy and multi handles. Start configures and attaches the
 * easy handle, WaitHead drives it until the final head is in, and Read drives it on for one caller
 * buffer at a time. libcurl calls OnHeader, OnWrite and OnRead back on the driving thread, and the
 * state they set is what Drive's conditions test. Finish is the one way out for the slot: it pools
 * or destroys it and leaves h_ null, so a second Finish does nothing.
 */
#include "tools/remote/network_transfer.hpp"

#include <cstring>

namespace tools::remote::detail {
namespace {

// Bytes received ahead of the reader before the transfer is paused.
constexpr std::size_t kPauseAt = 1 << 20;
// Receive buffer of one transfer.
constexpr long kBufferSize = 128 * 1024;
// Longest sleep in the poll loop; cancellation wakes it earlier.
constexpr int kPollMs = 1000;

// A CR or LF would end the header line early, and a NUL would cut the C string given to libcurl.
// The explicit length 3 keeps the NUL in the search set.
bool BadHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Transfer::~Transfer() {
  Finish(done_ && result_ == CURLE_OK && Pending() == 0 && !failed_);
  // libcurl holds only a pointer to this list, so it is freed after Finish has let go of the easy
  // handle.
  curl_slist_free_all(headers_);
}

Error Transfer::Start(HTTPRequest& req, const std::optional<std::string>& proxy) {
  ctx_ = req.Ctx();
  // Resets options only; the kept-alive connection sits in the multi handle's cache and survives.
  curl_easy_reset(h_->easy);
  errbuf_[0] = '\0';
  SetConnection(req.url, proxy);
  SetCallbacks();
  const bool sends_body = SetMethodAndBody(req);
  if (Error err = SetHeaders(req, sends_body)) return err;
  return Attach();
}

void Transfer::SetConnection(const std::string& url, const std::optional<std::string>& proxy) {
  CURL* e = h_->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not work in a process with many
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the transport, hop by hop (see FollowRedirect).
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.ConnectTimeout).count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(options_.ExpectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.IdleConnTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  // Proxies are chosen by ProxySelector alone: an empty value keeps libcurl
  // from consulting the environment with rules of its own.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void Transfer::SetCallbacks() {
  CURL* e = h_->easy;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  // Progress calls are off by default. OnProgress needs them to abort a transfer whose context has
  // ended.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

bool Transfer::SetMethodAndBody(HTTPRequest& req) {
  CURL* e = h_->easy;
  const std::string& method = req.method;
  const bool has_body = req.body_bytes.has_value() || req.body_stream != nullptr;
  // These methods send an empty body with length 0 when none was given; a DELETE without a body
  // takes the branch below instead.
  const bool empty_body = !has_body && (method == "POST" || method == "PUT" || method == "PATCH");
  if (has_body || empty_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (req.body_stream) {
      upload_ = req.body_stream;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      // -1 means the length is unknown; SetHeaders adds chunked encoding to match.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    } else {
      // libcurl does not copy POSTFIELDS, so the bytes must live in body_ as long as the transfer.
      // The explicit size lets them contain NUL bytes.
      body_ = req.body_bytes.value_or(std::string());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    return true;
  }
  // NOBODY stops libcurl from waiting for the body that a HEAD answer's Content-Length may
  // announce; a custom method name alone would not.
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return false;
}

Error Transfer::SetHeaders(const HTTPRequest& req, bool sends_body) {
  for (const auto& [name, value] : req.header.All()) {
    if (name.empty() || BadHeaderText(name) || name.find(':') != std::string::npos)
      return Error::New("tools remote: invalid header field name \"" + name + "\"");
    if (BadHeaderText(value)) return Error::New("tools remote: invalid header field value for \"" + name + "\"");
    // libcurl takes "X-A:" as an order to remove the header, while "X-A;" sends it with an empty
    // value.
    AddHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.host.empty()) AddHeader("Host: " + req.host);
  if (sends_body) {
    // Nothing after the colon removes libcurl's default: the form content type here, the
    // 100-continue request below.
    if (!req.header.Has("Content-Type")) AddHeader("Content-Type:");
    if (!req.header.Has("Expect")) AddHeader("Expect:");
    if (req.body_stream && !req.header.Has("Transfer-Encoding")) AddHeader("Transfer-Encoding: chunked");
  }
  curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, headers_);
  return {};
}

Error Transfer::Attach() {
  CURLM* multi = h_->multi;
  // curl_multi_wakeup may be called from another thread. It ends the poll in Drive, which then
  // sees the ended context. A context that has already ended runs the callback right here.
  wake_.emplace(ctx_.Token(), [multi] { curl_multi_wakeup(multi); });
  if (CURLMcode mc = curl_multi_add_handle(multi, h_->easy); mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
  attached_ = true;
  return {};
}

Error Transfer::WaitHead() {
  if (Error err = Drive([this] { return head_done_; })) {
    Abort(err);
    return err;
  }
  // An answer without a body may end before its head was seen as ended.
  if (!head_done_ && done_ && result_ == CURLE_OK && status_code_ > 0) head_done_ = true;
  if (!head_done_) {  // ended without an answer
    Error err = Failure();
    Abort(err);
    return err;
  }
  // Stays -1 when the length is unknown, as for a chunked answer.
  curl_off_t length = -1;
  curl_easy_getinfo(h_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  content_length_ = length;
  long code = 0;
  curl_easy_getinfo(h_->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0) status_code_ = static_cast<int>(code);
  return {};
}

Result<std::size_t> Transfer::Read(char* buf, std::size_t n) {
  if (closed_) return Fail(Error::New("tools remote: read on closed response body"));
  if (n == 0) return std::size_t{0};
  // Buffered bytes go out before a failure or the end is reported, so the reader gets what arrived
  // first.
  if (Pending() > 0) return TakePending(buf, n);
  if (failed_) return Fail(failed_);
  if (done_) return AtEnd();
  // Set before unpausing, because curl_easy_pause may call OnWrite at once. Cleared after Drive,
  // so no later callback writes into a buffer the caller has taken back.
  dst_ = buf;
  dst_cap_ = n;
  dst_len_ = 0;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(h_->easy, CURLPAUSE_CONT);  // may deliver the held-back bytes at once
  }
  Error err = Drive([this] { return dst_len_ > 0 || Pending() > 0; });
  dst_ = nullptr;
  if (dst_len_ > 0) return dst_len_;
  if (Pending() > 0) return TakePending(buf, n);
  if (err) {
    Abort(err);
    return Fail(failed_);
  }
  return AtEnd();
}

void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  // Nothing is drained: closing part-way gives up the connection. That can also happen when the
  // last bytes were read but the final 0 was not, since done_ may still be unset.
  Finish(done_ && result_ == CURLE_OK && Pending() == 0 && !failed_);
}

std::string Transfer::Status() const {
  std::string reason = reason_;
  if (reason.empty()) reason = std::string(web::StatusText(status_code_));
  return std::to_string(status_code_) + (reason.empty() ? "" : " " + reason);
}

// Moves a read position instead of erasing: 10 pending bytes read with n = 4 come out as 4, 4 and
// 2, and the last call empties the buffer.
Result<std::size_t> Transfer::TakePending(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, Pending());
  std::memcpy(buf, overflow_.data() + overflow_pos_, k);
  overflow_pos_ += k;
  if (overflow_pos_ == overflow_.size()) {
    overflow_.clear();
    overflow_pos_ = 0;
  }
  return k;
}

Result<std::size_t> Transfer::AtEnd() {
  if (result_ != CURLE_OK) {
    Abort(Failure());
    return Fail(failed_);
  }
  Finish(true);
  return std::size_t{0};
}

// The first error sticks, and later reads return it again.
void Transfer::Abort(Error err) {
  if (!failed_) failed_ = std::move(err);
  Finish(false);
}

// The order matters: destroying the stop callback waits for a wake-up running on another thread,
// and the easy handle must leave the multi handle before the slot is pooled or freed.
void Transfer::Finish(bool reusable) {
  if (!h_) return;
  // After this no wake-up can reach the multi handle.
  wake_.reset();
  if (attached_) {
    curl_multi_remove_handle(h_->multi, h_->easy);
    attached_ = false;
  }
  if (reusable)
    shared_->pool->Release(std::move(h_));
  else
    h_.reset();
}

template <class Ready>
Error Transfer::Drive(Ready ready) {
  if (!h_) return Error::New("tools remote: transfer already ended");
  for (;;) {
    // Tested before the context, so bytes already at hand are delivered even after a cancellation.
    if (ready() || done_) return {};
    if (ctx_.Done()) return ctx_.Err();
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h_->multi, &running); mc != CURLM_OK)
      return Error::New(curl_multi_strerror(mc));
    int left = 0;
    // The transfer's result arrives only through this queue; without reading it, done_ would never
    // be set.
    while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h_->easy) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    // Tested again because perform may have met the condition, and the poll could then sleep up to
    // 1000 ms for nothing.
    if (ready() || done_) return {};
    if (CURLMcode mc = curl_multi_poll(h_->multi, nullptr, 0, kPollMs, nullptr); mc != CURLM_OK)
      return Error::New(curl_multi_strerror(mc));
  }
}

Error Transfer::Failure() const {
  // OnProgress and OnRead both end a transfer with this code; the stored state tells them apart.
  if (result_ == CURLE_ABORTED_BY_CALLBACK) {
    // An ended context also closes upload pipes: its error is the cause.
    if (ctx_.Done()) return ctx_.Err();
    if (upload_err_) return upload_err_;
  }
  if (errbuf_[0] != '\0') return Error::New(errbuf_);
  return Error::New(curl_easy_strerror(result_));
}

// Called once per header line, which is not NUL-terminated. "Content-Type:  text/html \r\n" is
// stored as "Content-Type" with the value "text/html". Returning anything but len would make
// libcurl fail the transfer.
size_t Transfer::OnHeader(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * nitems;
  if (t->head_done_) return len;  // trailers
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->BeginHead(line);
  } else if (line.empty()) {
    t->EndHead();
  } else if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: dropped.
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->header_.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

// Starts from scratch, so fields of an interim answer do not mix with the final one. "HTTP/1.1 404
// Not Found" gives code 404 and reason "Not Found"; "HTTP/1.1 200" leaves the reason empty and
// Status looks one up.
void Transfer::BeginHead(std::string_view line) {
  header_ = web::Headers();
  status_code_ = 0;
  reason_.clear();
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  std::size_t i = 0;
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
  status_code_ = code;
  if (i < rest.size() && rest[i] == ' ') reason_ = std::string(rest.substr(i + 1));
}

void Transfer::EndHead() {
  if (status_code_ >= 200) head_done_ = true;  // not an interim answer
}

// Fills the reader's buffer first and queues the rest: with room for 4000 bytes and 16000
// arriving, 12000 go to overflow_. Read sets dst_ only when nothing is pending, so the order of
// bytes is kept.
size_t Transfer::OnWrite(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * nmemb;
  t->head_done_ = true;
  const size_t room = t->dst_ ? t->dst_cap_ - t->dst_len_ : 0;
  // libcurl delivers the same bytes again after a pause, so nothing may be copied before this
  // return. The limit is tested before appending, so overflow_ can pass 1 MiB by one piece.
  if (room == 0 && t->Pending() >= kPauseAt) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t k = std::min(room, len);
  if (k > 0) {
    std::memcpy(t->dst_ + t->dst_len_, data, k);
    t->dst_len_ += k;
  }
  if (k < len) {
    if (t->overflow_pos_ > 0) {
      t->overflow_.erase(0, t->overflow_pos_);
      t->overflow_pos_ = 0;
    }
    t->overflow_.append(data + k, len - k);
  }
  return len;
}

// Runs inside the driving call, so a blocking upload_->Read also holds up the receiving side.
// Returning 0 tells libcurl that the body is complete.
size_t Transfer::OnRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  auto n = t->upload_->Read(buf, size * nitems);
  if (!n) {
    t->upload_err_ = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}
}  // namespace tools::remote::detail
