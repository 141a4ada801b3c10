#pragma once
// W3C trace identity carried by a Context: trace and span ids, the span record
// and the process-wide tracer. Spans are never exported; they exist to give every
// piece of work a trace id that logs, error bodies and metrics can show.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tools::trace {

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
// attributes and names.
class Span {
 public:
  Span(std::string name, SpanKind kind, SpanContext context, SpanId parent, bool recording);

  const SpanContext& Context() const { return context_; }
  SpanId Parent() const { return parent_; }
  SpanKind Kind() const { return kind_; }
  bool IsRecording() const { return recording_; }

  std::string Name() const;
  void SetName(std::string name);
  void SetAttribute(std::string key, std::string value);
  std::map<std::string, std::string> Attributes() const;
  void SetError(std::string description);
  void End();
  bool Ended() const;

 private:
  const SpanKind kind_;
  const SpanContext context_;
  const SpanId parent_;
  const bool recording_;
  mutable std::mutex mu_;
  std::string name_;
  std::map<std::string, std::string> attributes_;
  std::string error_;
  std::optional<std::chrono::system_clock::time_point> end_;
};

}  // namespace tools::trace
