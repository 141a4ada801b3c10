/*
 * Checks the trace-context and baggage codecs first as string functions, through tables of
 * accepted and refused values, and then as propagators that move a Context out of and into a
 * MapCarrier. The propagator tests extract from an incoming map, in some cases start a child span,
 * inject into an empty map, and then compare the text or extract it again. Accepted traceparent
 * values are built from two shared id constants, and the expectations compare against the same
 * constants. Tracers come from local TracerProvider objects, so no test installs a process-wide
 * provider or propagator.
 */
#include "tools/tracing/propagation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tools/tracing/baggage.hpp"
#include "tools/tracing/trace_provider.hpp"

namespace tools::trace {
namespace {

// Both ids are lower-case and non-zero, 32 and 16 digits long, so a value built from them can only
// be refused for its version, flags, tail or padding.
constexpr char kTrace[] = "0af7651916cd43dd8448eb211c80319c";
constexpr char kSpan[] = "b7ad6b7169203331";

// Varies only the parts around the fixed ids. The tail is appended without a dash of its own, so a
// row can test both "-extra" and a bare "x" straight after the flags.
std::string Tp(std::string version, std::string flags, std::string tail = "") {
  return version + "-" + kTrace + "-" + kSpan + "-" + flags + tail;
}

TEST(Traceparent, ParseTable) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
    // Defaults to false so that refused rows can leave it out; the loop never reads it for them.
    bool sampled = false;
  } cases[] = {
      {"sampled", Tp("00", "01"), true, true},
      {"sampled off", Tp("00", "00"), true, false},
      {"unknown flag bits ignored", Tp("00", "09"), true, true},
      {"future version, same length", Tp("01", "01"), true, true},
      {"future version, more fields", Tp("cc", "00", "-what-the-future-holds"), true, false},
      {"future version, no dash after flags", Tp("01", "01", "x"), false},
      {"version 00 with more fields", Tp("00", "01", "-extra"), false},
      {"version ff", Tp("ff", "01"), false},
      {"version not hex", Tp("0g", "01"), false},
      {"upper-case trace id", "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false},
      {"upper-case span id", "00-0af7651916cd43dd8448eb211c80319c-B7AD6B7169203331-01", false},
      {"upper-case flags", Tp("00", "0A"), false},
      {"zero trace id", "00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
      {"zero span id", "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
      {"short trace id", "00-0af7651916cd43dd8448eb211c8031-b7ad6b7169203331-01", false},
      {"wrong delimiter", "00_0af7651916cd43dd8448eb211c80319c_b7ad6b7169203331_01", false},
      {"non-hex span id", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b71692033zz-01", false},
      {"truncated", Tp("00", "0"), false},
      {"padded with spaces", " " + Tp("00", "01"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = ParseTraceparent(c.value);
    // An ASSERT leaves the whole test, so the first row with the wrong validity also stops the
    // rows after it. The trace name tells which row it was.
    ASSERT_EQ(sc.has_value(), c.valid);
    if (!sc) continue;
    EXPECT_EQ(sc->trace_id.Hex(), kTrace);
    EXPECT_EQ(sc->span_id.Hex(), kSpan);
    EXPECT_EQ(sc->Sampled(), c.sampled);
    // The "09" row is binary 1001: bit 0 is sampled and bit 3 is unknown. Masking out bit 0 must
    // leave 0, so the parser has to store 0x01 there and not 0x09.
    EXPECT_EQ(sc->flags & ~0x01, 0) << "only the sampled flag is kept";
    EXPECT_TRUE(sc->remote);
  }
}

TEST(Tracestate, ValidationTable) {
  std::string many;
  // Gives "k0=v,k1=v,...,k32=v": 33 well-formed members with distinct keys, so the limit of 32 is
  // the only reason to refuse it.
  for (int i = 0; i < 33; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  // A want of nullopt means refused, which differs from "", the valid result for an empty header.
  // In the row for the long system id, the part after "@" has 15 characters, one more than the
  // grammar allows.
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> want;
  } cases[] = {
      {"two members", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE",
       "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"whitespace and empty members", " a=1 ,\t, b=x y ", "a=1,b=x y"},
      {"multi-tenant key", "tenant1@sys=v,x/y*z_-=1", "tenant1@sys=v,x/y*z_-=1"},
      {"empty header", "", ""},
      {"upper-case key", "Rojo=1", std::nullopt},
      {"duplicate key", "a=1,a=2", std::nullopt},
      {"no equals", "a", std::nullopt},
      {"equals in value", "a=b=c", std::nullopt},
      {"empty value", "a=", std::nullopt},
      {"system id too long", "t@abcdefghijklmno=1", std::nullopt},
      {"33 members", many, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeTracestate(c.value), c.want);
  }
}

TEST(TraceContextPropagator, ExtractsTheCallersContextAndIgnoresMalformedOnes) {
  TraceContextPropagator p;
  // The starting context already holds a local span, so the malformed cases below can tell an
  // unchanged context from one whose span was removed or replaced.
  auto [base, base_span] =
      TracerProvider(Resource()).GetTracer("t").Start(Context::Background(), "Run");

  // The space after the comma is deliberate: the stored trace state must be the normalized
  // "rojo=1,congo=2", not the raw header.
  MapCarrier good({{"traceparent", Tp("00", "01")}, {"tracestate", "rojo=1, congo=2"}});
  auto span = p.Extract(base, good).Span();
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->Context().trace_id.Hex(), kTrace);
  EXPECT_EQ(span->Context().span_id.Hex(), kSpan);
  EXPECT_TRUE(span->Context().remote);
  // The sampled flag is set here, yet the span does not record: it only carries the caller's
  // identity and is not a piece of local work.
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(span->Context().trace_state, "rojo=1,congo=2");

  MapCarrier bad_state({{"traceparent", Tp("00", "01")}, {"tracestate", "UPPER=1"}});
  span = p.Extract(base, bad_state).Span();
  EXPECT_EQ(span->Context().trace_id.Hex(), kTrace)
      << "a bad tracestate does not spoil traceparent";
  EXPECT_EQ(span->Context().trace_state, "");

  // Each bad traceparent comes with a valid tracestate, which must not be applied alone. Comparing
  // shared pointers checks for the very same span object, not just for equal ids.
  for (const char* bad :
       {"", "garbage", "00-00000000000000000000000000000000-b7ad6b7169203331-01"}) {
    MapCarrier c({{"traceparent", bad}, {"tracestate", "rojo=1"}});
    EXPECT_EQ(p.Extract(base, c).Span(), base_span) << "traceparent \"" << bad << "\"";
  }
}

TEST(TraceContextPropagator, InjectThenExtractRoundTrips) {
  TraceContextPropagator p;
  Tracer tracer = TracerProvider(Resource()).GetTracer("t");
  // Start copies the parent's flags, so both settings are needed to show that the caller's
  // decision passes through the child and out again.
  for (bool sampled : {true, false}) {
    SCOPED_TRACE(sampled ? "sampled" : "not sampled");
    MapCarrier in({{"traceparent", Tp("00", sampled ? "01" : "00")}, {"tracestate", "rojo=1"}});
    auto [ctx, span] =
        tracer.Start(p.Extract(Context::Background(), in), "client", SpanKind::kClient);
    MapCarrier out;
    p.Inject(ctx, out);
    // The trace id is the caller's, but the parent id sent on is that of the new "client" span and
    // not kSpan, so the next process hangs its spans under this one.
    EXPECT_EQ(out.Get("traceparent"), "00-" + std::string(kTrace) + "-" +
                                          span->Context().span_id.Hex() +
                                          (sampled ? "-01" : "-00"));
    EXPECT_EQ(out.Get("tracestate"), "rojo=1");
    auto back = p.Extract(Context::Background(), out).Span();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Context().trace_id, span->Context().trace_id);
    EXPECT_EQ(back->Context().span_id, span->Context().span_id);
    EXPECT_EQ(back->Context().Sampled(), sampled);
  }

  // The same carrier serves both injections. The first must leave it empty, so the single key
  // found after the second can only come from the root span, whose trace state is empty.
  MapCarrier none;
  p.Inject(Context::Background(), none);
  EXPECT_TRUE(none.Keys().empty()) << "nothing is written without a span";
  auto [ctx, root] = tracer.Start(Context::Background(), "root");
  p.Inject(ctx, none);
  EXPECT_EQ(none.Keys(), std::vector<std::string>{"traceparent"}) << "no empty tracestate";
}

TEST(Baggage, ParseTable) {
  struct Case {
    std::string name;
    std::string header;
    // Expected members hold decoded text, so "DF%2028" is "%20" followed by "28" and reads "DF
    // 28". A property without "=" has nullopt as its value.
    std::vector<BaggageMember> want;
  } valid[] = {
      {"plain",
       "userId=alice,serverNode=DF%2028",
       {{"userId", "alice", {}}, {"serverNode", "DF 28", {}}}},
      {"whitespace around everything",
       " k1 = v1 ; p1 ; p2 = x%3By ,\tk2=v2 ",
       {{"k1", "v1", {{"p1", std::nullopt}, {"p2", "x;y"}}}, {"k2", "v2", {}}}},
      {"equals sign and empty value", "a=b=c,e=", {{"a", "b=c", {}}, {"e", "", {}}}},
      {"repeated key keeps its place and the last value",
       "a=1,b=2,a=3",
       {{"a", "3", {}}, {"b", "2", {}}}},
      {"empty header", "", {}},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.name);
    auto b = Baggage::Parse(c.header);
    ASSERT_TRUE(b.has_value()) << b.error().What();
    EXPECT_EQ(b->Members(), c.want);
  }

  // The value alone fills kMaxBytes, so with "k=" the header is two bytes over the limit while
  // being well formed otherwise. Among the other rows, "a=1,,b=2" and "a=1," show that empty
  // members are refused here, although tracestate skips them.
  const std::string too_long = "k=" + std::string(Baggage::kMaxBytes, 'v');
  for (const std::string& bad : std::vector<std::string>{
           "novalue", "a=1,,b=2", "a=1,", "bad key=1", "k=v w", "k=\"q\"", "k=%zz", "k=%4", "k=v;",
           "k=v;bad key", "k=v;p=%g0", "=v", too_long}) {
    // The cut to 40 characters keeps the oversized row from flooding the failure output.
    EXPECT_FALSE(Baggage::Parse(bad).has_value()) << bad.substr(0, 40);
  }
}

TEST(Baggage, StringEncodesAndParsesBack) {
  Baggage b;
  // SetMember returns an error that tests false on success, so ASSERT_FALSE means the member was
  // accepted. Values are passed in decoded form; the last two bytes are one UTF-8 character.
  ASSERT_FALSE(b.SetMember({"user", "a b,c;d%e=\xc3\xa9", {{"meta", std::nullopt}, {"p", "1 2"}}}));
  ASSERT_FALSE(b.SetMember({"n", "", {}}));
  // Escaping works byte by byte, so the two-byte character becomes "%C3%A9". The "=" inside the
  // value stays as it is, because only the first one separates key from value. "user" stays ahead
  // of "n", the order in which they were set.
  EXPECT_EQ(b.String(), "user=a%20b%2Cc%3Bd%25e=%C3%A9;meta;p=1%202,n=");
  auto back = Baggage::Parse(b.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Members(), b.Members());
  EXPECT_TRUE(b.SetMember({"bad key", "v", {}}));
}

TEST(BaggagePropagator, RoundTripAndMalformedHeaderIgnored) {
  BaggagePropagator p;
  // "%2D" is an escaped "-", which needs no escape. Extraction decodes it and injection writes it
  // plain, so the outgoing text differs from the incoming one while the members are the same.
  MapCarrier in({{"baggage", "tenant=acme;ttl=60, region=eu%2Dwest"}});
  Context ctx = p.Extract(Context::Background(), in);
  Baggage b = BaggageFromContext(ctx);
  ASSERT_NE(b.Member("region"), nullptr);
  EXPECT_EQ(b.Member("region")->value, "eu-west");
  MapCarrier out;
  p.Inject(ctx, out);
  EXPECT_EQ(out.Get("baggage"), "tenant=acme;ttl=60,region=eu-west");

  // Existing baggage shows that a refused header neither clears nor extends it. "ok=1" is valid by
  // itself, but the broken second member must discard the header as a whole.
  Context with_old = ContextWithBaggage(Context::Background(), *Baggage::Parse("old=1"));
  MapCarrier bad({{"baggage", "ok=1,broken"}});
  EXPECT_EQ(BaggageFromContext(p.Extract(with_old, bad)).String(), "old=1")
      << "a malformed header changes nothing";
  MapCarrier nothing;
  p.Inject(Context::Background(), nothing);
  EXPECT_TRUE(nothing.Keys().empty());
}

TEST(CompositePropagator, RunsTraceContextThenBaggage) {
  CompositePropagator p(
      {std::make_shared<TraceContextPropagator>(), std::make_shared<BaggagePropagator>()});
  EXPECT_EQ(p.Fields(), (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  MapCarrier in({{"traceparent", Tp("00", "01")}, {"baggage", "k=v"}});
  Context ctx = p.Extract(Context::Background(), in);
  EXPECT_EQ(ctx.Span()->Context().trace_id.Hex(), kTrace);
  EXPECT_EQ(BaggageFromContext(ctx).String(), "k=v");
  MapCarrier out;
  p.Inject(ctx, out);
  // No span is started in between, so injection sends the caller's own span id and the maps match
  // in full. This also proves that no empty tracestate was added.
  EXPECT_EQ(out.Values(), in.Values());
}

}  // namespace
}  // namespace tools::trace
