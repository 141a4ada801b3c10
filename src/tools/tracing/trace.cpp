/*
 * Implements the trace and span ids, the span record and the channel for reporting errors. Ids are
 * byte arrays converted to and from lower-case hex by shared templates, and all zeros counts as
 * invalid. A span's identity is fixed at construction and read without a lock, while one mutex per
 * span guards its name, attributes, error and end time. Errors go to the installed handler, or to
 * the default logger when there is none.
 */
#include "tools/tracing/trace.hpp"

#include <random>

#include "tools/logging/logger.hpp"

namespace tools::trace {
namespace {

template <size_t N>
bool NonZero(const std::array<std::uint8_t, N>& b) {
  for (auto x : b)
    if (x) return true;
  return false;
}

template <size_t N>
std::string ToHex(const std::array<std::uint8_t, N>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 0x0f];
  }
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not valid in traceparent
}

template <size_t N>
bool FromHexInto(std::string_view hex, std::array<std::uint8_t, N>& out) {
  // The exact length, 32 digits for a trace id and 16 for a span id, must be checked before the
  // loop indexes the text.
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    // A bad digit can leave out partly written, so callers must drop it on false, as both FromHex
    // methods do.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
void FillRandom(std::array<std::uint8_t, N>& out) {
  // One generator per thread, seeded on first use there, so drawing ids needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  do {
    // Each draw supplies eight bytes: two draws for a trace id, one for a span id. An all-zero
    // result is drawn again because it would be invalid.
    for (size_t i = 0; i < N; i += 8) {
      auto v = rng();
      for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (!NonZero(out));
}

}  // namespace

bool TraceId::Valid() const { return NonZero(bytes); }
std::string TraceId::Hex() const { return ToHex(bytes); }
std::optional<TraceId> TraceId::FromHex(std::string_view hex) {
  TraceId id;
  if (!FromHexInto(hex, id.bytes)) return std::nullopt;
  return id;
}
TraceId TraceId::Random() {
  TraceId id;
  FillRandom(id.bytes);
  return id;
}

bool SpanId::Valid() const { return NonZero(bytes); }
std::string SpanId::Hex() const { return ToHex(bytes); }
std::optional<SpanId> SpanId::FromHex(std::string_view hex) {
  SpanId id;
  if (!FromHexInto(hex, id.bytes)) return std::nullopt;
  return id;
}
SpanId SpanId::Random() {
  SpanId id;
  FillRandom(id.bytes);
  return id;
}

Span::Span(std::string name, SpanKind kind, SpanContext context, SpanId parent, bool recording)
    : Span(std::move(name), kind, std::move(context), parent, recording, nullptr, {}) {}

Span::Span(std::string name, SpanKind kind, SpanContext context, SpanId parent, bool recording,
           std::shared_ptr<const Resource> resource, std::string scope)
    : kind_(kind), context_(std::move(context)), parent_(parent), recording_(recording),
      resource_(std::move(resource)), scope_(std::move(scope)), name_(std::move(name)) {}

std::string Span::Name() const {
  std::lock_guard lk(mu_);
  return name_;
}
void Span::SetName(std::string name) {
  // The flag is const, so it can be tested before taking the lock.
  if (!recording_) return;
  std::lock_guard lk(mu_);
  name_ = std::move(name);
}
void Span::SetAttribute(std::string key, std::string value) {
  if (!recording_) return;
  std::lock_guard lk(mu_);
  attributes_[std::move(key)] = std::move(value);
}
std::map<std::string, std::string> Span::Attributes() const {
  std::lock_guard lk(mu_);
  return attributes_;
}
void Span::SetError(std::string description) {
  if (!recording_) return;
  std::lock_guard lk(mu_);
  error_ = std::move(description);
}
std::string Span::ErrorDescription() const {
  std::lock_guard lk(mu_);
  return error_;
}
void Span::End() {
  std::lock_guard lk(mu_);
  // Unlike the setters, this also works on a non-recording span.
  if (!end_) end_ = std::chrono::system_clock::now();
}
bool Span::Ended() const {
  std::lock_guard lk(mu_);
  return end_.has_value();
}

namespace {
std::mutex handler_mu;
// A function-local static is built on first use, so it is ready even when called during static
// initialization.
std::function<void(const Error&)>& StoredHandler() {
  static std::function<void(const Error&)> h;
  return h;
}
}  // namespace

void SetErrorHandler(std::function<void(const Error&)> handler) {
  std::lock_guard lk(handler_mu);
  StoredHandler() = std::move(handler);
}

void HandleError(const Error& err) {
  // An empty error means success, so callers can pass a result on without testing it.
  if (!err) return;
  std::function<void(const Error&)> h;
  {
    std::lock_guard lk(handler_mu);
    // The handler is copied under the lock and called after its release, so it may itself call
    // SetErrorHandler or HandleError without deadlock.
    h = StoredHandler();
  }
  if (h) {
    h(err);
    return;
  }
  DefaultLogger().LogWithCtx(Context::Background(), Level::kError, "tools trace: " + err.What());
}

}  // namespace tools::trace
