/*
 * Tests span creation and resource building. The span tests start spans from a short-lived
 * provider's tracer or from the process-wide one, under parents that are absent, local or remote,
 * and check ids, parent links, the sampled flag and recording. The resource tests feed strings to
 * the environment parser directly, or set the OTEL variables through ScopedEnv before calling code
 * that reads them. The last test swaps the error handler and has to put it back before its local
 * state goes away.
 */
#include "tools/tracing/trace_provider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/tracing/propagation.hpp"
#include "tools/testing/scoped.hpp"

namespace tools::trace {
namespace {

using ::tools::testing::ScopedEnv;

// The provider is a temporary; the tracer stays usable because it shares ownership of the resource
// and keeps no reference to the provider.
Tracer TestTracer() {
  return TracerProvider(Resource({{"service.name", "t"}})).GetTracer("test");
}

// Only the final flags field differs between the two forms: 01 is sampled, 00 is not. The result
// is dereferenced unchecked because both literals are well formed. The trace state is set by hand
// since it travels in a header of its own, not in traceparent.
SpanContext RemoteParent(bool sampled) {
  auto sc = ParseTraceparent(std::string("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-") +
                             (sampled ? "01" : "00"));
  sc->trace_state = "rojo=00f067aa0ba902b7";
  return *sc;
}

TEST(Tracer, RootSpanIsSampledWithFreshIdsAndBecomesCurrent) {
  Tracer tracer = TestTracer();
  auto [ctx1, root1] = tracer.Start(Context::Background(), "a", SpanKind::kServer);
  auto [ctx2, root2] = tracer.Start(Context::Background(), "b");
  EXPECT_EQ(ctx1.Span(), root1);
  EXPECT_TRUE(root1->Context().Valid());
  EXPECT_TRUE(root1->Context().Sampled());
  EXPECT_TRUE(root1->IsRecording());
  EXPECT_FALSE(root1->Context().remote);
  EXPECT_FALSE(root1->Parent().Valid());
  EXPECT_EQ(root1->Kind(), SpanKind::kServer);
  EXPECT_EQ(root1->Scope(), "test");
  // The ids are random, 16 and 8 bytes long, so a chance match between two roots is negligible and
  // equality means that ids are being reused.
  EXPECT_NE(root1->Context().trace_id, root2->Context().trace_id);
  EXPECT_NE(root1->Context().span_id, root2->Context().span_id);
}

TEST(Tracer, ChildFollowsTheParentsTraceAndSamplingDecision) {
  Tracer tracer = TestTracer();
  auto [local_ctx, local] = tracer.Start(Context::Background(), "local");
  // Built by hand because the tracer samples every root, so starting from an empty context could
  // not yield a local parent that is not sampled.
  auto unsampled_local =
      std::make_shared<Span>("u", SpanKind::kInternal, RemoteParent(false), SpanId{}, false);
  struct Case {
    const char* name;
    Context parent;
    bool sampled;
  } cases[] = {
      {"local sampled", local_ctx, true},
      {"local not sampled", Context::Background().WithSpan(unsampled_local), false},
      {"remote sampled", ContextWithRemoteSpanContext(Context::Background(), RemoteParent(true)),
       true},
      {"remote not sampled",
       ContextWithRemoteSpanContext(Context::Background(), RemoteParent(false)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reference into the parent's span, which the context in the case table keeps alive for the
    // whole iteration.
    const SpanContext& psc = c.parent.Span()->Context();
    auto [ctx, child] = tracer.Start(c.parent, "child");
    EXPECT_EQ(child->Context().trace_id, psc.trace_id);
    EXPECT_EQ(child->Parent(), psc.span_id);
    EXPECT_NE(child->Context().span_id, psc.span_id);
    EXPECT_TRUE(child->Context().span_id.Valid())
        << "a span that is not sampled still has its own id";
    EXPECT_EQ(child->Context().Sampled(), c.sampled);
    EXPECT_EQ(child->IsRecording(), c.sampled);
    EXPECT_EQ(child->Context().trace_state, psc.trace_state);
    EXPECT_FALSE(child->Context().remote);
  }
}

TEST(Tracer, ParentWithInvalidSpanContextStartsANewSampledTrace) {
  // A default SpanContext has no valid ids, so having a span in the context is not enough to make
  // it a parent. The new span must be a recorded root and must not inherit the unsampled state of
  // the invalid one.
  auto invalid = std::make_shared<Span>("x", SpanKind::kInternal, SpanContext{}, SpanId{}, false);
  auto [ctx, span] = TestTracer().Start(Context::Background().WithSpan(invalid), "s");
  EXPECT_TRUE(span->Context().Valid());
  EXPECT_TRUE(span->IsRecording());
  EXPECT_FALSE(span->Parent().Valid());
}

TEST(Tracer, NonRecordingSpanDropsAttributesAndErrors) {
  auto [ctx, span] = TestTracer().Start(
      ContextWithRemoteSpanContext(Context::Background(), RemoteParent(false)), "s");
  span->SetAttribute("k", "v");
  span->SetError("bad");
  span->End();
  EXPECT_TRUE(span->Attributes().empty());
  EXPECT_EQ(span->ErrorDescription(), "");
  // Ending is tracked even for a span that does not record, unlike its attributes and error.
  EXPECT_TRUE(span->Ended());
}

TEST(Tracer, ConcurrentStartsOnTheProcessProviderGiveDistinctIds) {
  auto [root_ctx, root] = StartSpan(Context::Background(), "root");
  // Sized before the threads start and never resized, so the reference each thread holds stays
  // valid. Each thread appends to its own inner vector, which is why no lock is needed.
  std::vector<std::vector<SpanId>> ids(4);
  std::vector<std::thread> threads;
  for (auto& out : ids)
    threads.emplace_back([&out, ctx = root_ctx] {
      for (int i = 0; i < 200; ++i) {
        auto [c, s] = StartSpan(ctx, "child", SpanKind::kServer);
        out.push_back(s->Context().span_id);
        s->End();
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& v : ids)
    for (const auto& id : v) seen.insert(id.Hex());
  // 4 threads times 200 spans; a single repeated id would make the set smaller than 800.
  EXPECT_EQ(seen.size(), 800u);
}

TEST(Resource, EnvironmentValuesAreParsedAndDecoded) {
  // Values are split before they are decoded, so %2C gives a comma inside b's value and does not
  // start a new entry. Only the first "=" separates, hence d is "k=v". The blank entries at the
  // end add nothing, and c keeps its broken escape as text.
  auto r = ResourceFromEnvValues(" a=1 , b = x%20y%2Cz ,bad,=v,c=%zz,d=k=v,, ", "");
  EXPECT_EQ(r.resource.GetAttributes(),
            (Resource::Attributes{{"a", "1"}, {"b", "x y,z"}, {"c", "%zz"}, {"d", "k=v"}}));
  EXPECT_EQ(r.resource.SchemaUrl(), "");
  // Here the conflict field carries the report on skipped entries, not a schema conflict.
  ASSERT_TRUE(r.conflict);
  EXPECT_NE(r.conflict.What().find("\"bad\""), std::string::npos) << r.conflict.What();
  EXPECT_NE(r.conflict.What().find("\"=v\""), std::string::npos) << r.conflict.What();

  auto named = ResourceFromEnvValues("service.name=from-attrs,x=1", "from-env");
  EXPECT_FALSE(named.conflict);
  EXPECT_EQ(named.resource.Get("service.name"), "from-env");
  EXPECT_EQ(named.resource.Get("x"), "1");

  EXPECT_TRUE(ResourceFromEnvValues("", "").resource.GetAttributes().empty());
}

TEST(Resource, MergeLetsTheSecondWinAndDropsConflictingSchemas) {
  Resource base({{"a", "1"}, {"b", "1"}}, "https://s/1");
  Resource over({{"b", "2"}, {"c", "2"}}, "https://s/2");
  auto conflict = Resource::Merge(base, over);
  EXPECT_EQ(conflict.resource.GetAttributes(),
            (Resource::Attributes{{"a", "1"}, {"b", "2"}, {"c", "2"}}));
  EXPECT_EQ(conflict.resource.SchemaUrl(), "");
  EXPECT_TRUE(Is(conflict.conflict, ErrSchemaUrlConflict));

  auto same = Resource::Merge(base, Resource({}, "https://s/1"));
  EXPECT_FALSE(same.conflict);
  EXPECT_EQ(same.resource.SchemaUrl(), "https://s/1");
  auto one_sided = Resource::Merge(Resource({{"a", "1"}}), over);
  EXPECT_FALSE(one_sided.conflict);
  EXPECT_EQ(one_sided.resource.SchemaUrl(), "https://s/2");
}

TEST(Resource, DefaultHasTheLayersAttributesAndTheEnvironments) {
  // The spoofed SDK name must lose to the layer's own value while team passes through. The service
  // name variable is cleared so that the fallback built from the program name shows.
  ScopedEnv attrs("OTEL_RESOURCE_ATTRIBUTES", "telemetry.sdk.name=spoof,team=core");
  ScopedEnv name("OTEL_SERVICE_NAME", std::nullopt);
  Resource r = Resource::Default();
  // Depends on the test binary's name: renaming the executable breaks this expectation.
  EXPECT_EQ(r.Get("service.name"), "unknown_service:tools_tracing_test");
  EXPECT_EQ(r.Get("telemetry.sdk.name"), kSdkName);
  EXPECT_EQ(r.Get("telemetry.sdk.language"), "cpp");
  EXPECT_EQ(r.Get("telemetry.sdk.version"), kSdkVersion);
  EXPECT_EQ(r.Get("team"), "core");
  EXPECT_EQ(r.SchemaUrl(), kSdkSchemaUrl);
}

TEST(Resource, ProviderMergesItsResourceOverTheEnvironment) {
  ScopedEnv attrs("OTEL_RESOURCE_ATTRIBUTES", "service.name=env,region=eu");
  ScopedEnv name("OTEL_SERVICE_NAME", "env-name");
  // The constructor reads the environment, so both variables must be set before this line.
  TracerProvider provider(Resource({{"service.name", "mine"}}));
  EXPECT_EQ(provider.GetResource()->Get("service.name"), "mine");
  EXPECT_EQ(provider.GetResource()->Get("region"), "eu");
  auto [ctx, span] = provider.GetTracer("t").Start(Context::Background(), "s");
  // Compares pointers: the span must share the provider's resource object, not hold an equal copy.
  EXPECT_EQ(span->GetResource(), provider.GetResource());
}

TEST(ErrorHandler, ReceivesMalformedEnvironmentReports) {
  std::vector<std::string> seen;
  SetErrorHandler([&](const Error& e) { seen.push_back(e.What()); });
  {
    ScopedEnv attrs("OTEL_RESOURCE_ATTRIBUTES", "novalue");
    (void)Resource::Environment();
  }
  // The handler refers to the local vector, so it is removed before the test can return. This
  // comes ahead of ASSERT_EQ, which leaves the function at once on failure.
  SetErrorHandler(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("novalue"), std::string::npos);
}

}  // namespace
}  // namespace tools::trace
