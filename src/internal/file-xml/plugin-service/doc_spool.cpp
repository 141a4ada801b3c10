#include "internal/file-xml/plugin-service/doc_spool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/file-xml/plugin-service/xml_parser.hpp"
#include "tools/text/format.hpp"

namespace internal::file_xml::plugin_service {

namespace {

constexpr std::size_t kPad = DocumentBuffer::kPadding;

// The download side of one document: writes the stream into the document's
// file and tells the parse how far it has come.
//
// The parse reads the file through its mapping and stops at the first zero
// byte, so the last kPad bytes of the mapping must stay zero while it may read:
// until the parse is gone, the download writes no further than
// shown_limit_, and waits there.
class Spool final : public ArrivingDocument {
 public:
  Spool(tools::Reader& body, DocumentBuffer& doc, const SpoolOptions& options)
      : body_(body),
        file_(doc.file()),
        options_(options),
        shown_limit_(std::min<std::size_t>(doc.capacity() - kPad, detail::kMaxDocumentSize)),
        buf_(new char[options.chunk]) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  void Start() {
    if (options_.overlap) thread_ = std::jthread([this](std::stop_token stop) { Download(stop); });
  }

  // The parse reads no more; waits for the stream's end (reading it on this
  // thread when the download has none of its own).
  void Finish() {
    {
      std::lock_guard lk(mu_);
      parser_gone_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    } else {
      while (Step(options_.chunk)) {
      }
    }
  }

  tools::Error error() const {
    std::lock_guard lk(mu_);
    return error_;
  }
  std::size_t arrived() const {
    std::lock_guard lk(mu_);
    return arrived_;
  }

  std::optional<std::size_t> WaitFor(std::size_t bytes, bool& complete) override {
    std::unique_lock lk(mu_);
    if (options_.overlap) {
      cv_.wait(lk, [&] { return arrived_ >= bytes || ended_ || error_ || arrived_ >= shown_limit_; });
    } else {
      while (arrived_ < bytes && !ended_ && !error_ && arrived_ < shown_limit_) {
        const std::size_t room = std::min(options_.chunk, shown_limit_ - arrived_);
        lk.unlock();
        (void)Step(room);
        lk.lock();
      }
    }
    if (!error_) {
      if (ended_) {
        complete = true;
        return arrived_;
      }
      if (arrived_ >= bytes) return arrived_;
    }
    // Failed, or the mapping can show no more: the parse stops here.
    parser_gone_ = true;
    cv_.notify_all();
    return std::nullopt;
  }

 private:
  void Download(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::size_t room = 0;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, stop, [&] { return parser_gone_ || arrived_ < shown_limit_; });
        if (stop.stop_requested()) return;
        room = parser_gone_ ? options_.chunk : std::min(options_.chunk, shown_limit_ - arrived_);
      }
      if (!Step(room)) return;
    }
  }

  // Reads up to `room` bytes and appends them to the file; false once the
  // stream has ended or failed. Only one thread steps at a time: the
  // download's, or (without one) the parse's. A stream is not read past its
  // end or its first error.
  bool Step(std::size_t room) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return false;
    }
    auto n = body_.Read(buf_.get(), room);
    if (!n) return End(n.error());
    if (*n == 0) return End({});
    for (std::size_t done = 0; done < *n;) {
      const ssize_t w = pwrite(file_.fd(), buf_.get() + done, *n - done, static_cast<off_t>(written_ + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return End(tools::Error::New(tools::Sprintf("cannot write the document to a temporary file: %s",
                                                    std::strerror(errno))));
      }
      done += static_cast<std::size_t>(w);
    }
    written_ += *n;
    file_.Count(written_);
    {
      std::lock_guard lk(mu_);
      arrived_ = written_;
    }
    cv_.notify_all();
    return true;
  }

  bool End(tools::Error err) {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      error_ = std::move(err);
    }
    cv_.notify_all();
    return false;
  }

  tools::Reader& body_;
  TempFile& file_;
  const SpoolOptions& options_;
  const std::size_t shown_limit_;
  std::unique_ptr<char[]> buf_;
  // Only the stepping thread touches this.
  std::size_t written_ = 0;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t arrived_ = 0;
  bool ended_ = false;
  bool parser_gone_ = false;
  tools::Error error_;
  // Last: stopped and joined before the rest goes.
  std::jthread thread_;
};

// The document's file, mapped: `reserve` bytes if the file system takes a
// file that long, else as long as it must be to start with.
tools::Result<DocumentBuffer> MapDocument(const std::string& dir, std::size_t reserve) {
  tools::Error last;
  for (std::size_t size : {reserve, std::size_t{64} << 20}) {
    auto file = TempFile::Create(dir);
    if (!file) return tools::Fail(file.error());
    auto doc = DocumentBuffer::MapFile(std::move(*file), size);
    if (doc) return doc;
    last = doc.error();
  }
  return tools::Fail(last);
}

// Runs a parse; a full index is an error of its own, not a crash.
ParseOutcome Parse(const tools::Context& ctx, detail::Store& store, ArrivingDocument* arriving, std::size_t window,
                   tools::Error& parse_error, tools::Error& index_error) {
  try {
    return ParseInto(store, arriving, window, parse_error, ctx.Token());
  } catch (const GrowError& e) {
    index_error = tools::Error::New(tools::Sprintf("cannot index the document: %s", e.what()));
    return ParseOutcome::kUnsure;
  }
}

// The error for a parse that its caller no longer wants.
tools::Error Stopped(const tools::Context& ctx) {
  return tools::Wrap(ctx.Err() ? ctx.Err() : tools::ErrCanceled, "document parse stopped");
}

}  // namespace

SpooledDocument ReadAndParse(const tools::Context& ctx, tools::Reader& body, std::int64_t length_hint,
                             const SpoolOptions& options) {
  SpooledDocument out;
  std::size_t reserve = options.reserve;
  if (length_hint >= 0) reserve = std::max(reserve, static_cast<std::size_t>(length_hint) + kPad + 1);
  reserve = std::min(reserve, detail::kMaxDocumentSize + kPad + 1);
  auto doc = MapDocument(options.dir, std::max(reserve, kPad + 1));
  if (!doc) {
    out.read_error = doc.error();
    return out;
  }
  auto store = std::make_unique<detail::Store>();
  store->doc = std::move(*doc);
  store->SpillTo(options.dir);
  store->decode_aside = true;
  store->index_rows = options.index_rows;
  store->second_thread_bytes = options.second_thread;

  tools::Error parse_error;
  tools::Error index_error;
  ParseOutcome outcome = ParseOutcome::kUnsure;
  {
    SpoolOptions opts = options;
    opts.chunk = std::max<std::size_t>(opts.chunk, 1);
    Spool spool(body, store->doc, opts);
    spool.Start();
    outcome = Parse(ctx, *store, &spool, opts.window, parse_error, index_error);
    spool.Finish();
    out.read_error = spool.error();
    out.bytes = spool.arrived();
  }
  if (out.read_error) return out;
  if (outcome == ParseOutcome::kStopped) {
    out.read_error = Stopped(ctx);
    return out;
  }
  if (index_error) {
    out.read_error = std::move(index_error);
    return out;
  }
  if (out.bytes == 0) return out;
  if (out.bytes > detail::kMaxDocumentSize) {
    out.scheme = tools::Fail(tools::Error::New(tools::Sprintf("document of %d bytes is larger than %d bytes",
                                                              out.bytes, detail::kMaxDocumentSize)));
    return out;
  }
  store->doc.SetSize(out.bytes);
  if (outcome == ParseOutcome::kUnsure) {
    // Read again from the start, now that every byte is there.
    if (tools::Error err = store->doc.Remap(out.bytes + kPad)) {
      out.read_error = std::move(err);
      return out;
    }
    store->ClearIndex();
    outcome = Parse(ctx, *store, nullptr, 0, parse_error, index_error);
    if (outcome == ParseOutcome::kStopped) {
      out.read_error = Stopped(ctx);
      return out;
    }
    if (index_error) {
      out.read_error = std::move(index_error);
      return out;
    }
  }
  if (outcome == ParseOutcome::kMalformed) {
    out.scheme = tools::Fail(std::move(parse_error));
    return out;
  }
  out.scheme = XMLScheme(std::move(store));
  return out;
}

}  // namespace internal::file_xml::plugin_service
