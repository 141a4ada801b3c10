// JSON bodies read into the plugin API's request records, as the REST layer's
// Bind does and as the generic reader does. Properties: a record that reads
// writes JSON that reads back and writes the same text again, and reads to
// the same record; Bind and the plain reader agree on the record; Bind's error, when it
// fails, is a value (never an exception).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "internal/helpers/rest-service/rest_service.hpp"
#include "tools/json/codec.hpp"
#include "tools/remote/plugin-client/records.hpp"
#include "tools/web/testing.hpp"

namespace pc = tools::remote::plugin_client;

namespace {

class NoLog final : public tools::ContextLogger {
 public:
  void LogWithCtx(const tools::Context&, tools::Level, std::string) override {}
};

template <class T>
void RoundTrip(std::string_view text) {
  auto first = tools::json::Unmarshal<T>(text);
  if (first) {
    // Invalid UTF-8 is written as the escape of U+FFFD, which reads back as
    // the character itself: the first writing may differ from the second;
    // from then on nothing changes.
    auto written = tools::json::Marshal(*first);
    fuzz::Check(written.has_value(), "a read record writes");
    auto second = tools::json::Unmarshal<T>(*written);
    fuzz::Check(second.has_value(), "a written record reads");
    auto again = tools::json::Marshal(*second);
    fuzz::Check(again.has_value(), "a read record writes");
    auto third = tools::json::Unmarshal<T>(*again);
    fuzz::Check(third && *third == *second, "record round trip");
    auto last = tools::json::Marshal(*third);
    fuzz::Check(last && *last == *again, "the written text is stable");
  }

  static NoLog log;
  static const internal::rest_service::Service service(log);
  tools::web::TestRequest req("POST", "/api/v1/load-data", std::string(text));
  tools::web::RecordingWriter w;
  tools::web::Ctx c(req.req, w, tools::Context::Background());
  T bound{};
  const tools::Error err = service.Bind(c, bound);
  if (!err && first) fuzz::Check(bound == *first, "Bind reads what the reader reads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      RoundTrip<pc::ConnectRequest>(text);
      break;
    case 1:
      RoundTrip<pc::GetColumnsRequest>(text);
      break;
    case 2:
      RoundTrip<pc::LoadDataRequest>(text);
      break;
    default:
      RoundTrip<std::vector<tools::types::ColumnInfo>>(text);
      break;
  }
  return 0;
}
