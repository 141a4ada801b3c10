/*
 * Defines the JSON bodies exchanged with modules and the conversions to and from the register's
 * types. A registration is decoded into a request, turned into a ModuleInfo and stored; the
 * identifier goes back in the response. A lookup turns the stored module into a record. The
 * kFields tables tie JSON keys to members for the codec.
 */
#pragma once
// JSON records of the discovery protocol as the stand-in speaks it.

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "tools/json/codec.hpp"
#include "platform-standin/registry.hpp"
#include "platform-standin/common.hpp"

namespace platform_standin {

// Body of POST /api/module/v1/discovery.
struct RegisterRequest {
  std::string FrontURL;
  std::string BackURL;
  std::string Version;
  std::string Name;
  std::string DisplayName;
  std::string Type;
  // Any JSON value, carried through the register untouched and returned in ModuleRecord.
  tools::json::Any RoleModel;
  // A member has to be listed here to be tied to a JSON key; the key is spelled out separately, so
  // renaming a member doesn't change the protocol.
  static constexpr auto kFields =
      std::make_tuple(tools::json::Field("front_url", &RegisterRequest::FrontURL),
                      tools::json::Field("back_url", &RegisterRequest::BackURL),
                      tools::json::Field("version", &RegisterRequest::Version),
                      tools::json::Field("name", &RegisterRequest::Name),
                      tools::json::Field("display_name", &RegisterRequest::DisplayName),
                      tools::json::Field("type", &RegisterRequest::Type),
                      tools::json::Field("role_model", &RegisterRequest::RoleModel));
};

// Answer to a registration.
struct RegisterResponse {
  // A plain number, not a string: the identifier from Registry::Register, which the module later
  // puts in the DELETE path.
  std::uint64_t UUID = 0;
  static constexpr auto kFields =
      std::make_tuple(tools::json::Field("uuid", &RegisterResponse::UUID));
};

// One registered module, the answer of GET /api/v1/discovery/<name>.
struct ModuleRecord {
  std::uint64_t ID = 0;
  std::string FrontURL;
  std::string BackURL;
  std::string Version;
  std::string Name;
  std::string DisplayName;
  std::string Type;
  bool Status = false;
  tools::json::Any RoleModel;
  std::string CreateDate;  // RFC 3339
  std::string UpdateDate;  // RFC 3339
  // The members are written in this order, and the wire test compares the exact text, so
  // reordering entries changes its expected result.
  static constexpr auto kFields =
      std::make_tuple(tools::json::Field("id", &ModuleRecord::ID),
                      tools::json::Field("front_url", &ModuleRecord::FrontURL),
                      tools::json::Field("back_url", &ModuleRecord::BackURL),
                      tools::json::Field("version", &ModuleRecord::Version),
                      tools::json::Field("name", &ModuleRecord::Name),
                      tools::json::Field("display_name", &ModuleRecord::DisplayName),
                      tools::json::Field("type", &ModuleRecord::Type),
                      tools::json::Field("status", &ModuleRecord::Status),
                      tools::json::Field("role_model", &ModuleRecord::RoleModel),
                      tools::json::Field("create_date", &ModuleRecord::CreateDate),
                      tools::json::Field("update_date", &ModuleRecord::UpdateDate));
};

// Takes the request by value and moves its members out, so callers pass it with std::move to avoid
// copies. Nothing is checked here: an empty name passes through as it is.
ModuleInfo ToModuleInfo(RegisterRequest req);
// A known module is reported with status true.
ModuleRecord ToRecord(const Module& m);

// UTC with microseconds, e.g. "2024-05-01T12:30:00.250000Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace platform_standin
