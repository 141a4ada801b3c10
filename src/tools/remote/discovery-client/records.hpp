/*
 * Defines the JSON records exchanged with the discovery service, plus the parameters of a list
 * query. Most records carry a kFields tuple that pairs each JSON key with a member, and the JSON
 * codec works from it. Request has a Codec specialization instead, and RequestList is not JSON at
 * all: DiscoveryList turns it into query parameters.
 */
#pragma once
// The discovery service's wire records (JSON).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tools/json/codec.hpp"
#include "tools/remote/timestamp.hpp"
#include "tools/types/types.hpp"

namespace tools::remote::discovery_client {

// Kind of module ("plugin_file", ...).
using ModuleType = std::string;

// A new member reaches the wire only when it is also entered in kFields; the same holds for the
// other records with such a tuple.
struct RoleModelRight {
  std::optional<std::vector<types::LabelLanguage>> Name;
  std::int64_t Code = 0;
  static constexpr auto kFields =
      std::make_tuple(json::Field("name", &RoleModelRight::Name), json::Field("code", &RoleModelRight::Code));
};

struct RoleModelGroup {
  std::optional<std::vector<types::LabelLanguage>> Name;
  std::optional<std::vector<RoleModelRight>> Rights;
  std::int64_t FullAccessRightCode = 0;
  static constexpr auto kFields = std::make_tuple(json::Field("name", &RoleModelGroup::Name),
                                                  json::Field("rights", &RoleModelGroup::Rights),
                                                  json::Field("full_access_right_code",
                                                              &RoleModelGroup::FullAccessRightCode));
};

// The rights a module offers and its default role assignments.
struct RoleModel {
  // The optional keeps "no list" apart from an empty list; an unset one is written as null.
  std::optional<std::vector<types::LabelLanguage>> Name;
  std::optional<std::vector<RoleModelGroup>> Groups;
  std::optional<std::vector<std::int64_t>> DefaultAdministratorCodes;
  std::optional<std::vector<std::int64_t>> DefaultAnalyticCodes;
  std::optional<std::vector<std::int64_t>> DefaultUserCodes;
  bool ModuleAccess = false;
  static constexpr auto kFields = std::make_tuple(
      json::Field("name", &RoleModel::Name), json::Field("groups", &RoleModel::Groups),
      json::Field("default_administrator_codes", &RoleModel::DefaultAdministratorCodes),
      json::Field("default_analytic_codes", &RoleModel::DefaultAnalyticCodes),
      json::Field("default_user_codes", &RoleModel::DefaultUserCodes),
      json::Field("module_access", &RoleModel::ModuleAccess));
};

// The registration body. "role_model" is left out entirely when there is none.
struct Request {
  // Register fills this struct by position, so reordering members here silently changes which
  // value goes under which key.
  std::string FrontURL;
  std::string BackURL;
  std::string Version;
  std::string Name;
  std::string DisplayName;
  ModuleType Type;
  // The type is qualified because the member has the same name and hides it inside the struct.
  std::optional<discovery_client::RoleModel> RoleModel;
};

// The registration answer.
struct Response {
  // Remains 0 when no identifier was decoded.
  std::uint64_t UUID = 0;
  static constexpr auto kFields = std::make_tuple(json::Field("uuid", &Response::UUID));
};

// One registered module.
struct ResponseDiscovery {
  std::uint64_t Id = 0;
  std::string FrontURL;
  std::string BackURL;
  std::string Version;
  std::string Name;
  std::string DisplayName;
  ModuleType Type;
  bool Status = false;
  // Not optional, unlike in Request, yet a null in the answer is accepted.
  discovery_client::RoleModel RoleModel;
  // A null leaves the date unset, but a malformed one such as "06.05.2024" fails the decoding of
  // the whole record.
  std::optional<Timestamp> CreateDate;
  std::optional<Timestamp> UpdateDate;
  static constexpr auto kFields = std::make_tuple(
      json::Field("id", &ResponseDiscovery::Id), json::Field("front_url", &ResponseDiscovery::FrontURL),
      json::Field("back_url", &ResponseDiscovery::BackURL), json::Field("version", &ResponseDiscovery::Version),
      json::Field("name", &ResponseDiscovery::Name), json::Field("display_name", &ResponseDiscovery::DisplayName),
      json::Field("type", &ResponseDiscovery::Type), json::Field("status", &ResponseDiscovery::Status),
      json::Field("role_model", &ResponseDiscovery::RoleModel),
      json::Field("create_date", &ResponseDiscovery::CreateDate),
      json::Field("update_date", &ResponseDiscovery::UpdateDate));
};

struct ResponseDiscoveryList {
  std::optional<std::vector<ResponseDiscovery>> Rows;
  std::int64_t Total = 0;
  static constexpr auto kFields = std::make_tuple(json::Field("rows", &ResponseDiscoveryList::Rows),
                                                  json::Field("total", &ResponseDiscoveryList::Total));
};

// Parameters of a list query; zero and empty values are left out of the query.
struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::string OrderBy;
  std::string OrderDirection;
  // Each entry is sent as its own "type" parameter.
  std::vector<ModuleType> Type;
  // Unset applies no filter, so false is a real value and is sent.
  std::optional<bool> HasFrontUrl;
};

}  // namespace tools::remote::discovery_client

namespace tools::json {

// Must be declared before any code encodes a Request, as C++ requires of a specialization. It
// offers Append only, so a Request can be written but not read through it.
template <>
struct Codec<remote::discovery_client::Request> {
  static Status Append(std::string& out, const remote::discovery_client::Request& v);
};

}  // namespace tools::json
