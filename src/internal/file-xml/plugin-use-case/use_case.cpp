#include "internal/file-xml/plugin-use-case/use_case.hpp"

namespace internal::file_xml::plugin_use_case {

namespace {
const ::tools::Error kNotYet = ::tools::Error::New("plugin_use_case useCase: the XML source is not wired in yet");
}

::tools::Error useCase::CheckConnection(const ::tools::Context&, const pc::ConnectRequest&) { return kNotYet; }

::tools::Result<pc::GetColumnsResponse> useCase::GetColumns(const ::tools::Context&, const pc::GetColumnsRequest&) {
  return ::tools::Fail(kNotYet);
}

internal::plugin_use_case::LoadStreams useCase::LoadData(const ::tools::Context& ctx, pc::LoadDataRequest) {
  internal::plugin_use_case::LoadStreams s{std::make_shared<::tools::Channel<pc::DataChunk>>(),
                                           std::make_shared<::tools::Channel<::tools::Error>>(1)};
  s.errors->Send(ctx, kNotYet);
  return s;
}

std::shared_ptr<internal::plugin_use_case::Interface> NewUseCase() { return std::make_shared<useCase>(); }

}  // namespace internal::file_xml::plugin_use_case
