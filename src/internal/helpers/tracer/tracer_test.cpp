/*
 * Checks that the service's own name and version win over the environment's attributes, and that
 * the set-up leaves a working provider and propagator installed process-wide. The fixture puts
 * competing values in the environment before each test body, which then reads a resource directly
 * or through a started span.
 */
#include "internal/helpers/tracer/tracer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/tracing/baggage.hpp"
#include "tools/tracing/propagation.hpp"
#include "tools/testing/scoped.hpp"
#include "tools/system/version.hpp"

namespace internal::tracer {
namespace {

namespace trace = ::tools::trace;

// The environment names the service twice, by variable and by attribute list, so a leak through
// either path shows up as a wrong name. The %2D must come out percent-decoded, as prod-eu.
class TracerSetUp : public ::testing::Test {
 protected:
  ::tools::testing::ScopedEnv service_name_{"OTEL_SERVICE_NAME", "someone-else"};
  ::tools::testing::ScopedEnv attributes_{"OTEL_RESOURCE_ATTRIBUTES",
                                          "service.name=foo,deployment.environment=prod%2Deu,service.version=9"};
  ::tools::testing::ScopedProgramVersion version_{""};
};

TEST_F(TracerSetUp, ResourceKeepsTheServiceNameAndVersionOverTheEnvironment) {
  version_.Set("2.7.1");
  trace::Resource r = newResource();
  EXPECT_EQ(r.Get("service.name"), "file-xml");
  EXPECT_EQ(r.Get("service.version"), "2.7.1");
  EXPECT_EQ(r.Get("deployment.environment"), "prod-eu");
  EXPECT_EQ(r.Get("telemetry.sdk.name"), trace::kSdkName);
  EXPECT_EQ(r.Get("telemetry.sdk.language"), "cpp");
  EXPECT_EQ(r.Get("telemetry.sdk.version"), trace::kSdkVersion);
  EXPECT_EQ(r.SchemaUrl(), "") << "the two schemas conflict, so none is kept";

  // With no program version set, the default wins too, not the environment's 9.
  version_.Set("");
  EXPECT_EQ(newResource().Get("service.version"), "1.0.0");
}

TEST_F(TracerSetUp, InitTracerInstallsProviderAndPropagator) {
  InitTracer();
  InitTracer();  // a second call changes nothing that matters
  auto [ctx, run] =
      trace::GetTracerProvider()->GetTracer("cmd").Start(::tools::Context::Background(), "Run");
  ASSERT_NE(run->GetResource(), nullptr);
  // The span's resource has been through the provider's second merge with the environment, which
  // must bring back neither someone-else nor foo.
  EXPECT_EQ(run->GetResource()->Get("service.name"), "file-xml");
  EXPECT_EQ(run->GetResource()->Get("deployment.environment"), "prod-eu");

  auto propagator = trace::GetTextMapPropagator();
  EXPECT_EQ(propagator->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  trace::MapCarrier in({{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                        {"baggage", "k=v"}});
  ::tools::Context extracted = propagator->Extract(ctx, in);
  EXPECT_EQ(extracted.Span()->Context().trace_id.Hex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(trace::BaggageFromContext(extracted).String(), "k=v");
  trace::MapCarrier out;
  // Injects from ctx, not from extracted, so the header must carry run's identifiers rather than
  // the incoming 0af7 trace.
  propagator->Inject(ctx, out);
  EXPECT_EQ(out.Get("traceparent"), trace::FormatTraceparent(run->Context()));
}

}  // namespace
}  // namespace internal::tracer
