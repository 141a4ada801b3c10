#pragma once
// The XML file source: the use case behind every plugin operation.

#include <memory>

#include "internal/plugin-use-case/interface.hpp"

namespace internal::file_xml::plugin_use_case {

namespace pc = ::tools::remote::plugin_client;

class useCase : public virtual internal::plugin_use_case::Interface {
 public:
  ::tools::Error CheckConnection(const ::tools::Context& ctx, const pc::ConnectRequest& req) override;
  ::tools::Result<pc::GetColumnsResponse> GetColumns(const ::tools::Context& ctx,
                                                     const pc::GetColumnsRequest& req) override;
  // The fixed self-description; the version from the connector table.
  pc::InfoResponse Info(const ::tools::Context& ctx) override;
  internal::plugin_use_case::LoadStreams LoadData(const ::tools::Context& ctx, pc::LoadDataRequest req) override;
};

std::shared_ptr<internal::plugin_use_case::Interface> NewUseCase();

}  // namespace internal::file_xml::plugin_use_case
