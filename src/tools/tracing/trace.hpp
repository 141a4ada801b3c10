#pragma once
// W3C trace identity carried by a Context: trace and span ids and the span
// record. Spans are never exported; they exist to give every piece of work a
// trace id that logs, error bodies and metrics can show. The process-wide tracer
// provider is in trace_provider.hpp, propagation over headers in propagation.hpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/error.hpp"

namespace tools::trace {

class Resource;

struct TraceId {
  std::array<std::uint8_t, 16> bytes{};
  bool Valid() const;
  // 32 lower-case hex digits.
  std::string Hex() const;
  static std::optional<TraceId> FromHex(std::string_view hex);
  static TraceId Random();
  friend bool operator==(const TraceId&, const TraceId&) = default;
};

struct SpanId {
  std::array<std::uint8_t, 8> bytes{};
  bool Valid() const;
  std::string Hex() const;
  static std::optional<SpanId> FromHex(std::string_view hex);
  static SpanId Random();
  friend bool operator==(const SpanId&, const SpanId&) = default;
};

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  std::uint8_t flags = 0;   // bit 0: sampled
  std::string trace_state;  // raw "tracestate" header value
  bool remote = false;

  bool Valid() const { return trace_id.Valid() && span_id.Valid(); }
  bool Sampled() const { return (flags & 0x01) != 0; }
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

// One span. Thread-safe. A non-recording span keeps its identity but drops
// attributes, names and errors.
class Span {
 public:
  Span(std::string name, SpanKind kind, SpanContext context, SpanId parent, bool recording);
  // A span made by a tracer: it also knows the resource of its provider and the
  // name of the tracer (instrumentation scope) that made it.
  Span(std::string name, SpanKind kind, SpanContext context, SpanId parent, bool recording,
       std::shared_ptr<const Resource> resource, std::string scope);

  const SpanContext& Context() const { return context_; }
  SpanId Parent() const { return parent_; }
  SpanKind Kind() const { return kind_; }
  bool IsRecording() const { return recording_; }
  // Null for spans not made by a tracer (for example a caller's span context).
  const std::shared_ptr<const Resource>& GetResource() const { return resource_; }
  const std::string& Scope() const { return scope_; }

  std::string Name() const;
  void SetName(std::string name);
  void SetAttribute(std::string key, std::string value);
  std::map<std::string, std::string> Attributes() const;
  // Marks the span as failed with a description ("" while not failed).
  void SetError(std::string description);
  std::string ErrorDescription() const;
  // Idempotent: only the first call sets the end time.
  void End();
  bool Ended() const;

 private:
  const SpanKind kind_;
  const SpanContext context_;
  const SpanId parent_;
  const bool recording_;
  const std::shared_ptr<const Resource> resource_;
  const std::string scope_;
  mutable std::mutex mu_;
  std::string name_;
  std::map<std::string, std::string> attributes_;
  std::string error_;
  std::optional<std::chrono::system_clock::time_point> end_;
};

// The tracing layer's error handler: problems that must not stop the caller
// (an unreadable OTEL_RESOURCE_ATTRIBUTES, a resource merge conflict) are
// reported here. The default handler writes one line to standard error through
// tools::DefaultLogger(). Thread-safe; a null handler restores the default.
void SetErrorHandler(std::function<void(const Error&)> handler);
void HandleError(const Error& err);

}  // namespace tools::trace
