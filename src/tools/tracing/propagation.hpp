#pragma once
// Carrying trace context and baggage across process boundaries: the carrier
// interface over header-like tables, the W3C Trace Context and W3C Baggage
// propagators, their composite and the process-wide propagator.

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/concurrency/context.hpp"
#include "tools/tracing/trace.hpp"

namespace tools::trace {

// A header-like table the propagators read from and write to. Implementations
// for HTTP headers compare keys case-insensitively.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value under key; "" when absent.
  virtual std::string Get(std::string_view key) const = 0;
  // Replaces any value under key.
  virtual void Set(std::string_view key, std::string value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over a plain map with exact-match keys (tests, message headers).
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> values)
      : values_(values.begin(), values.end()) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  std::vector<std::string> Keys() const override;
  const std::map<std::string, std::string, std::less<>>& Values() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Implementations are immutable and thread-safe.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // ctx with what the carrier holds added; ctx unchanged when the carrier holds
  // nothing usable (a malformed value is ignored, never an error).
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // Writes what ctx holds into the carrier; writes nothing when there is nothing.
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  // The keys this propagator reads and writes.
  virtual std::vector<std::string> Fields() const = 0;
};

inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kTracestateHeader = "tracestate";
inline constexpr std::string_view kBaggageHeader = "baggage";

// Parses a "traceparent" value: "vv-<32 hex trace id>-<16 hex parent id>-<2 hex
// flags>", lower-case hex only, neither id all zeros, version "ff" refused;
// version 00 must be exactly that long, a later version may carry more after a
// "-". Only the sampled flag is kept. The result is marked remote.
std::optional<SpanContext> ParseTraceparent(std::string_view value);
// "00-<trace id>-<span id>-<flags>" with only the sampled flag.
std::string FormatTraceparent(const SpanContext& sc);
// Validates a "tracestate" value (at most 32 "key=value" members, unique keys,
// keys and values as the W3C grammar allows; empty members skipped) and returns
// it with whitespace around members dropped; nullopt when malformed.
std::optional<std::string> NormalizeTracestate(std::string_view value);

// ctx whose current span is a non-recording span carrying sc (a caller's span
// context), so that spans started from it continue the caller's trace.
Context ContextWithRemoteSpanContext(const Context& ctx, const SpanContext& sc);

// W3C Trace Context: "traceparent" and "tracestate". A malformed "tracestate"
// is dropped without affecting "traceparent".
class TraceContextPropagator final : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override;
};

// W3C Baggage: the "baggage" header, kept in the Context (baggage.hpp).
class BaggagePropagator final : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override;
};

// Runs its propagators in the given order for both extraction and injection.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> propagators);
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override;

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> propagators_;
};

// The process-wide propagator. Until one is installed it does nothing.
// Installing null is a programming error (std::invalid_argument). Thread-safe.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

}  // namespace tools::trace
