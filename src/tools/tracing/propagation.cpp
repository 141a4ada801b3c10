/*
 * Carries trace identity and baggage across process boundaries by reading and writing text headers
 * in a carrier. Extract parses the headers and returns a context with what it found, or the given
 * context when there is nothing usable; Inject writes the context's span and baggage back out. A
 * composite runs several propagators in order over the same carrier. One process-wide propagator,
 * guarded by a mutex, is set and fetched through the last two functions. Bad incoming headers are
 * dropped without an error, while null propagators throw.
 */
#include "tools/tracing/propagation.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

#include "tools/tracing/baggage.hpp"

namespace tools::trace {
namespace {

constexpr std::size_t kTraceparentLength = 55;  // 2+1+32+1+16+1+2
constexpr std::size_t kMaxTracestateMembers = 32;

int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the first two characters unchecked, so callers must pass at least two. Upper-case digits
// are refused.
std::optional<std::uint8_t> HexByte(std::string_view two) {
  const int hi = LowerHexValue(two[0]), lo = LowerHexValue(two[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsLcAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// First character checked by `first`, the rest key characters, at most `max` in all.
template <class First>
bool KeyPart(std::string_view s, std::size_t max, First first) {
  if (s.empty() || s.size() > max || !first(s[0])) return false;
  for (char c : s.substr(1))
    if (!IsKeyChar(c)) return false;
  return true;
}

bool ValidTracestateKey(std::string_view key) {
  const auto at = key.find('@');
  if (at == std::string_view::npos) return KeyPart(key, 256, IsLcAlpha);
  // The limits add up to the same total as a key without "@": 241 + 1 + 14 = 256. Only the part
  // before "@" may start with a digit, and a second "@" fails because it is not a key character.
  return KeyPart(key.substr(0, at), 241, [](char c) { return IsLcAlpha(c) || IsDigit(c); }) &&
         KeyPart(key.substr(at + 1), 14, IsLcAlpha);
}

bool ValidTracestateValue(std::string_view v) {
  // Blanks inside a value are allowed, but not at its end.
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v)
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  return true;
}

}  // namespace

std::string MapCarrier::Get(std::string_view key) const {
  auto it = values_.find(key);
  // A missing key reads as an empty string, so the extractors treat an absent header and an empty
  // one alike.
  return it == values_.end() ? std::string() : it->second;
}

void MapCarrier::Set(std::string_view key, std::string value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}

std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : values_) keys.push_back(k);
  return keys;
}

std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  // This must come first: the fixed offsets used below, up to position 54, rely on it.
  if (v.size() < kTraceparentLength) return std::nullopt;
  auto version = HexByte(v.substr(0, 2));
  if (!version || *version == 0xff) return std::nullopt;
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  // Version 00 must have exactly 55 characters. A higher version may be longer if a "-" follows
  // the known fields, and then the extra text is ignored.
  if (*version == 0 ? v.size() != kTraceparentLength
                    : v.size() > kTraceparentLength && v[kTraceparentLength] != '-')
    return std::nullopt;
  auto trace_id = TraceId::FromHex(v.substr(3, 32));
  auto span_id = SpanId::FromHex(v.substr(36, 16));
  auto flags = HexByte(v.substr(53, 2));
  // Valid is checked besides the parse, since an identifier can be proper hex and still not be a
  // usable id.
  if (!trace_id || !span_id || !flags || !trace_id->Valid() || !span_id->Valid())
    return std::nullopt;
  SpanContext sc;
  sc.trace_id = *trace_id;
  sc.span_id = *span_id;
  // Only the sampled bit is kept, so flags 03 are stored as 01.
  sc.flags = *flags & 0x01;
  sc.remote = true;
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  // Version 00 is written whatever version the parsed header had.
  return "00-" + sc.trace_id.Hex() + "-" + sc.span_id.Hex() + (sc.Sampled() ? "-01" : "-00");
}

// Checks each member and joins them again without surrounding blanks or empty entries: "a=1 ,
// ,b=2" becomes "a=1,b=2". One bad member rejects the whole value, while blank input gives an
// empty string, not nullopt.
std::optional<std::string> NormalizeTracestate(std::string_view value) {
  std::string out;
  // The keys are views into the caller's text, which outlives this set.
  std::set<std::string_view> keys;
  std::string_view rest = value;
  for (bool last = false; !last;) {
    const auto comma = rest.find(',');
    last = comma == std::string_view::npos;
    const std::string_view member = TrimOws(rest.substr(0, comma));
    if (!last) rest.remove_prefix(comma + 1);
    if (member.empty()) continue;
    const auto eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = member.substr(0, eq);
    if (!ValidTracestateKey(key) || !ValidTracestateValue(member.substr(eq + 1)))
      return std::nullopt;
    // Refuses a repeated key as well as a 33rd distinct one; skipped empty members do not count.
    if (!keys.insert(key).second || keys.size() > kMaxTracestateMembers) return std::nullopt;
    if (!out.empty()) out += ',';
    out += member;
  }
  return out;
}

Context ContextWithRemoteSpanContext(const Context& ctx, const SpanContext& sc) {
  // The span is non-recording and has an empty parent id; it exists to hold the remote identity so
  // that later code can read it from the context.
  return ctx.WithSpan(
      std::make_shared<Span>(std::string(), SpanKind::kInternal, sc, SpanId{}, false));
}

Context TraceContextPropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  auto sc = ParseTraceparent(carrier.Get(kTraceparentHeader));
  if (!sc) return ctx;
  // An invalid tracestate costs only the state; the trace and span ids are still used.
  if (auto state = NormalizeTracestate(carrier.Get(kTracestateHeader)))
    sc->trace_state = std::move(*state);
  return ContextWithRemoteSpanContext(ctx, *sc);
}

void TraceContextPropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  auto span = ctx.Span();
  // Without a valid span nothing is written, so no all-zero ids reach the carrier.
  if (!span || !span->Context().Valid()) return;
  const SpanContext& sc = span->Context();
  carrier.Set(kTraceparentHeader, FormatTraceparent(sc));
  if (!sc.trace_state.empty()) carrier.Set(kTracestateHeader, sc.trace_state);
}

std::vector<std::string> TraceContextPropagator::Fields() const {
  return {std::string(kTraceparentHeader), std::string(kTracestateHeader)};
}

Context BaggagePropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  const std::string header = carrier.Get(kBaggageHeader);
  if (header.empty()) return ctx;
  auto baggage = Baggage::Parse(header);
  // Malformed or empty baggage leaves the context as it was, including baggage it already holds.
  if (!baggage || baggage->Empty()) return ctx;
  return ContextWithBaggage(ctx, std::move(*baggage));
}

void BaggagePropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  const std::string header = BaggageFromContext(ctx).String();
  if (!header.empty()) carrier.Set(kBaggageHeader, header);
}

std::vector<std::string> BaggagePropagator::Fields() const {
  return {std::string(kBaggageHeader)};
}

CompositePropagator::CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators)
    : propagators_(std::move(propagators)) {
  // Refusing null here lets the loops below dereference each entry without a check.
  for (const auto& p : propagators_)
    if (!p) throw std::invalid_argument("tools trace: CompositePropagator with a null propagator");
}

Context CompositePropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  Context out = ctx;
  // Each result feeds the next propagator, so the span added by one and the baggage added by
  // another end up in the same context.
  for (const auto& p : propagators_) out = p->Extract(out, carrier);
  return out;
}

void CompositePropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  for (const auto& p : propagators_) p->Inject(ctx, carrier);
}

std::vector<std::string> CompositePropagator::Fields() const {
  std::vector<std::string> out;
  for (const auto& p : propagators_)
    for (auto& f : p->Fields()) out.push_back(std::move(f));
  return out;
}

namespace {
std::mutex propagator_mu;
// Callers hold propagator_mu while they use the returned reference. The initial value is an empty
// composite, so before any setup Extract returns its context unchanged and Inject writes nothing.
std::shared_ptr<const TextMapPropagator>& StoredPropagator() {
  static std::shared_ptr<const TextMapPropagator> p = std::make_shared<const CompositePropagator>(
      std::vector<std::shared_ptr<const TextMapPropagator>>{});
  return p;
}
}  // namespace

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  if (!propagator)
    throw std::invalid_argument("tools trace: SetTextMapPropagator with a null propagator");
  std::lock_guard lk(propagator_mu);
  StoredPropagator() = std::move(propagator);
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard lk(propagator_mu);
  // The shared pointer is copied under the lock, so the caller's propagator stays alive even if
  // another thread replaces the stored one.
  return StoredPropagator();
}

}  // namespace tools::trace
