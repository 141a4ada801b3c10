#include "tools/remote/network.hpp"

#include <curl/curl.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "tools/remote/urls.hpp"
#include "tools/timer.hpp"

namespace tools::remote {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes received ahead of the reader before the transfer is paused.
constexpr std::size_t kPauseAt = 1 << 20;
// Receive buffer of one transfer.
constexpr long kBufferSize = 128 * 1024;
// Longest sleep in the poll loop; cancellation wakes it earlier.
constexpr int kPollMs = 1000;
// Redirects followed for one request.
constexpr int kMaxRedirects = 10;
// Credentials of the caller: they go only to the origin they were meant for.
constexpr std::string_view kCredentialHeaders[] = {"Authentication", "Authorization", "Cookie", "Cookie2",
                                                    "Proxy-Authorization"};

// One reusable request slot: an easy handle driven by a multi handle of its
// own, whose connection cache holds the slot's kept-alive connection.
struct Handle {
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (!multi || !easy) throw std::bad_alloc();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    curl_multi_cleanup(multi);  // closes the cached connection
    curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURLM* multi;
  CURL* easy;
  std::string key;  // scheme://host:port|proxy the cached connection leads to
  Clock::time_point idle_since;
};

// Idle slots by destination, most recently used first.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::size_t per_host, std::size_t total, Clock::duration idle_timeout)
      : per_host_(per_host), total_max_(total), idle_timeout_(idle_timeout) {}

  std::unique_ptr<Handle> Acquire(const std::string& key) {
    std::vector<std::unique_ptr<Handle>> expired;
    std::unique_ptr<Handle> found;
    {
      std::lock_guard lk(mu_);
      auto it = idle_.find(key);
      if (it != idle_.end()) {
        auto& q = it->second;
        const auto now = Clock::now();
        while (!q.empty() && !found) {
          auto h = std::move(q.front());
          q.pop_front();
          --total_;
          if (now - h->idle_since < idle_timeout_)
            found = std::move(h);
          else
            expired.push_back(std::move(h));
        }
        if (q.empty()) idle_.erase(it);
      }
    }
    if (!found) {
      found = std::make_unique<Handle>();
      found->key = key;
    }
    return found;
  }

  void Release(std::unique_ptr<Handle> h) {
    curl_easy_reset(h->easy);  // drops every pointer into the finished request
    h->idle_since = Clock::now();
    std::vector<std::unique_ptr<Handle>> evicted;
    {
      std::lock_guard lk(mu_);
      auto& q = idle_[h->key];
      q.push_front(std::move(h));
      ++total_;
      while (q.size() > per_host_) {
        evicted.push_back(std::move(q.back()));
        q.pop_back();
        --total_;
      }
      while (total_ > total_max_) EvictOldestLocked(evicted);
      ArmLocked();
    }
  }

 private:
  void EvictOldestLocked(std::vector<std::unique_ptr<Handle>>& out) {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (!it->second.empty() &&
          (oldest == idle_.end() || it->second.back()->idle_since < oldest->second.back()->idle_since))
        oldest = it;
    if (oldest == idle_.end()) return;
    out.push_back(std::move(oldest->second.back()));
    oldest->second.pop_back();
    --total_;
    if (oldest->second.empty()) idle_.erase(oldest);
  }

  // Schedules a sweep for when the oldest idle slot expires.
  void ArmLocked() {
    if (armed_ || total_ == 0) return;
    auto first = Clock::time_point::max();
    for (const auto& [key, q] : idle_)
      if (!q.empty()) first = std::min(first, q.back()->idle_since);
    armed_ = true;
    std::weak_ptr<Pool> weak = weak_from_this();
    TimerQueue::Global().At(first + idle_timeout_, [weak] {
      if (auto self = weak.lock()) self->Sweep();
    });
  }

  void Sweep() {
    std::vector<std::unique_ptr<Handle>> expired;
    {
      std::lock_guard lk(mu_);
      armed_ = false;
      const auto now = Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& q = it->second;
        while (!q.empty() && now - q.back()->idle_since >= idle_timeout_) {
          expired.push_back(std::move(q.back()));
          q.pop_back();
          --total_;
        }
        it = q.empty() ? idle_.erase(it) : std::next(it);
      }
      ArmLocked();
    }
    // Closing idle connections does not wait for the peer.
  }

  const std::size_t per_host_;
  const std::size_t total_max_;
  const Clock::duration idle_timeout_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Handle>>> idle_;
  std::size_t total_ = 0;
  bool armed_ = false;
};

struct Shared {
  NetworkOptions options;
  ProxySelector proxies;
  std::shared_ptr<Pool> pool;
};

bool BadHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One request in flight, from the first byte sent to the last byte read.
// Driven only by the thread that calls Start, WaitHead and Read.
class Transfer {
 public:
  Transfer(std::shared_ptr<const Shared> shared, std::unique_ptr<Handle> h)
      : shared_(std::move(shared)), h_(std::move(h)), options_(shared_->options) {}

  ~Transfer() {
    Finish(done_ && result_ == CURLE_OK && Pending() == 0 && !failed_);
    curl_slist_free_all(headers_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the transfer up for req and hands it to the multi handle; the request
  // goes out as WaitHead drives it.
  Error Start(HTTPRequest& req, const std::optional<std::string>& proxy) {
    ctx_ = req.Ctx();
    curl_easy_reset(h_->easy);
    errbuf_[0] = '\0';
    SetConnection(req.url, proxy);
    SetCallbacks();
    const bool sends_body = SetMethodAndBody(req);
    if (Error err = SetHeaders(req, sends_body)) return err;
    return Attach();
  }

 private:
  void SetConnection(const std::string& url, const std::optional<std::string>& proxy) {
    CURL* e = h_->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the transport, hop by hop (see FollowRedirect).
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.ConnectTimeout).count()));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(options_.ExpectContinueTimeout.count()));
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

  void SetCallbacks() {
    CURL* e = h_->easy;
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  // True when a body goes out (an empty one included, for POST, PUT and PATCH).
  bool SetMethodAndBody(HTTPRequest& req) {
    CURL* e = h_->easy;
    const std::string& method = req.method;
    const bool has_body = req.body_bytes.has_value() || req.body_stream != nullptr;
    const bool empty_body = !has_body && (method == "POST" || method == "PUT" || method == "PATCH");
    if (has_body || empty_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      if (req.body_stream) {
        upload_ = req.body_stream;
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      } else {
        body_ = req.body_bytes.value_or(std::string());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      }
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      return true;
    }
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return false;
  }

  // Only the caller's headers go out: libcurl's own defaults for bodies are
  // switched off unless the caller set them.
  Error SetHeaders(const HTTPRequest& req, bool sends_body) {
    for (const auto& [name, value] : req.header.All()) {
      if (name.empty() || BadHeaderText(name) || name.find(':') != std::string::npos)
        return Error::New("tools remote: invalid header field name \"" + name + "\"");
      if (BadHeaderText(value))
        return Error::New("tools remote: invalid header field value for \"" + name + "\"");
      AddHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!req.host.empty()) AddHeader("Host: " + req.host);
    if (sends_body) {
      if (!req.header.Has("Content-Type")) AddHeader("Content-Type:");
      if (!req.header.Has("Expect")) AddHeader("Expect:");
      if (req.body_stream && !req.header.Has("Transfer-Encoding")) AddHeader("Transfer-Encoding: chunked");
    }
    curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, headers_);
    return {};
  }

  Error Attach() {
    CURLM* multi = h_->multi;
    wake_.emplace(ctx_.Token(), [multi] { curl_multi_wakeup(multi); });
    if (CURLMcode mc = curl_multi_add_handle(multi, h_->easy); mc != CURLM_OK)
      return Error::New(curl_multi_strerror(mc));
    attached_ = true;
    return {};
  }

 public:
  // Runs the transfer until the head of the final answer has arrived.
  Error WaitHead() {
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
    curl_off_t length = -1;
    curl_easy_getinfo(h_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    content_length_ = length;
    long code = 0;
    curl_easy_getinfo(h_->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) status_code_ = static_cast<int>(code);
    return {};
  }

  Result<std::size_t> Read(char* buf, std::size_t n) {
    if (closed_) return Fail(Error::New("tools remote: read on closed response body"));
    if (n == 0) return std::size_t{0};
    if (Pending() > 0) return TakePending(buf, n);
    if (failed_) return Fail(failed_);
    if (done_) return AtEnd();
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

  void Close() {
    if (closed_) return;
    closed_ = true;
    Finish(done_ && result_ == CURLE_OK && Pending() == 0 && !failed_);
  }

  int StatusCode() const { return status_code_; }
  std::string Status() const {
    std::string reason = reason_;
    if (reason.empty()) reason = std::string(web::StatusText(status_code_));
    return std::to_string(status_code_) + (reason.empty() ? "" : " " + reason);
  }
  web::Headers& Header() { return header_; }
  std::int64_t ContentLength() const { return content_length_; }

 private:
  void AddHeader(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

  std::size_t Pending() const { return overflow_.size() - overflow_pos_; }

  Result<std::size_t> TakePending(char* buf, std::size_t n) {
    const std::size_t k = std::min(n, Pending());
    std::memcpy(buf, overflow_.data() + overflow_pos_, k);
    overflow_pos_ += k;
    if (overflow_pos_ == overflow_.size()) {
      overflow_.clear();
      overflow_pos_ = 0;
    }
    return k;
  }

  // The transfer ended and every received byte was handed out.
  Result<std::size_t> AtEnd() {
    if (result_ != CURLE_OK) {
      Abort(Failure());
      return Fail(failed_);
    }
    Finish(true);
    return std::size_t{0};
  }

  void Abort(Error err) {
    if (!failed_) failed_ = std::move(err);
    Finish(false);
  }

  // Detaches from the multi handle and hands the slot back to the pool when its
  // connection can serve another request; otherwise drops it with its
  // connection.
  void Finish(bool reusable) {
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

  // Performs and polls until ready() holds, the transfer is done, or the
  // request context ends (its error).
  template <class Ready>
  Error Drive(Ready ready) {
    if (!h_) return Error::New("tools remote: transfer already ended");
    for (;;) {
      if (ready() || done_) return {};
      if (ctx_.Done()) return ctx_.Err();
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(h_->multi, &running); mc != CURLM_OK)
        return Error::New(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == h_->easy) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (ready() || done_) return {};
      if (CURLMcode mc = curl_multi_poll(h_->multi, nullptr, 0, kPollMs, nullptr); mc != CURLM_OK)
        return Error::New(curl_multi_strerror(mc));
    }
  }

  // The cause of a transfer that ended with an error.
  Error Failure() const {
    if (result_ == CURLE_ABORTED_BY_CALLBACK) {
      // An ended context also closes upload pipes: its error is the cause.
      if (ctx_.Done()) return ctx_.Err();
      if (upload_err_) return upload_err_;
    }
    if (errbuf_[0] != '\0') return Error::New(errbuf_);
    return Error::New(curl_easy_strerror(result_));
  }

  static size_t OnHeader(char* buf, size_t size, size_t nitems, void* userdata) {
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

  void BeginHead(std::string_view line) {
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

  void EndHead() {
    if (status_code_ >= 200) head_done_ = true;  // not an interim answer
  }

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t len = size * nmemb;
    t->head_done_ = true;
    const size_t room = t->dst_ ? t->dst_cap_ - t->dst_len_ : 0;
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

  static size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    auto n = t->upload_->Read(buf, size * nitems);
    if (!n) {
      t->upload_err_ = n.error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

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

class NetworkBody final : public ReadCloser {
 public:
  explicit NetworkBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return t_->Read(buf, n); }
  Error Close() override {
    t_->Close();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

void InitNetwork() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

RoundTripper NewNetworkTransport(const NetworkOptions& options) {
  InitNetwork();
  auto shared = std::make_shared<Shared>(Shared{
      options, ProxySelector(options.Proxy),
      std::make_shared<Pool>(options.MaxIdleConnsPerHost, options.MaxIdleConns, options.IdleConnTimeout)});
  return RoundTripper([shared](HTTPRequest& req) -> Result<HTTPResponse> {
    // Only GET and HEAD follow redirects; `hop` is the request of the current
    // hop once the first redirect was taken.
    const bool follow = (req.method == "GET" || req.method == "HEAD") && req.body_stream == nullptr;
    std::optional<HTTPRequest> hop;
    for (int redirects = 0;; ++redirects) {
      HTTPRequest& cur = hop ? *hop : req;
      auto fail = [&](Error cause) { return Fail(Error::Make<URLError>(MethodOp(cur.method), cur.url, cause)); };
      auto parts = ParseURL(cur.url);
      if (!parts) return fail(parts.error());
      if (parts->scheme != "http" && parts->scheme != "https")
        return fail(Error::New("unsupported protocol scheme \"" + parts->scheme + "\""));
      const std::string port = !parts->port.empty() ? parts->port : parts->scheme == "https" ? "443" : "80";
      const auto proxy = shared->proxies.ProxyFor(parts->scheme, parts->host, parts->port);
      const std::string key = parts->scheme + "://" + parts->host + ":" + port + "|" + proxy.value_or("");

      auto transfer = std::make_unique<Transfer>(shared, shared->pool->Acquire(key));
      if (Error err = transfer->Start(cur, proxy)) return fail(err);
      if (Error err = transfer->WaitHead()) return fail(err);
      const int code = transfer->StatusCode();
      const auto location = transfer->Header().Get("Location");
      if (follow && location && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)) {
        if (redirects == kMaxRedirects) return fail(Error::New("stopped after 10 redirects"));
        auto next = ResolveURL(cur.url, *location);
        if (!next) return fail(next.error());
        auto next_parts = ParseURL(*next);
        if (!next_parts) return fail(next_parts.error());
        HTTPRequest n = cur;
        n.url = std::move(*next);
        const std::string next_port =
            !next_parts->port.empty() ? next_parts->port : next_parts->scheme == "https" ? "443" : "80";
        if (next_parts->scheme != parts->scheme || next_parts->host != parts->host || next_port != port) {
          for (std::string_view name : kCredentialHeaders) n.header.Del(name);
          n.host.clear();
        }
        transfer.reset();  // the unread body costs the connection; redirects are rare
        hop = std::move(n);
        continue;
      }
      HTTPResponse resp;
      resp.status_code = code;
      resp.status = transfer->Status();
      resp.header = std::move(transfer->Header());
      resp.content_length = transfer->ContentLength();
      resp.body = std::make_unique<NetworkBody>(std::move(transfer));
      return resp;
    }
  });
}

}  // namespace tools::remote
