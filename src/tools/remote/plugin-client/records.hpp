/*
 * Declares plain structs that describe themselves: each has a static kFields tuple pairing a JSON
 * key with a pointer to the member that holds its value. The keys are the contract with the other
 * side and do not always match the member names, so renaming a member is harmless while changing a
 * key is not. A new member needs its own entry in kFields, whereas the defaulted operator== picks
 * it up without one. An absent list and an empty list are different values and compare unequal.
 */
#pragma once
// Request and response records of the plugin API, as the platform and every
// data-source plugin exchange them. Read and written with tools/json/codec.hpp;
// lists are std::optional<std::vector<T>> (absent: written null).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tools/json/codec.hpp"
#include "tools/types/data_type.hpp"
#include "tools/types/types.hpp"

namespace tools::remote::plugin_client {

using FieldValues = std::optional<std::vector<types::FieldValue>>;

// Carries the connection values alone; the requests that also address data add QueryFields or a
// rule group to them.
struct ConnectRequest {
  FieldValues ConnectFields;

  // Must follow the members it names, because the initializer of a static member sees only what is
  // declared above it. Being static, it adds nothing to the size of a record and takes no part in
  // comparisons.
  static constexpr auto kFields =
      std::make_tuple(json::Field("connect_fields", &ConnectRequest::ConnectFields));
  bool operator==(const ConnectRequest&) const = default;
};

struct GetColumnsRequest {
  FieldValues ConnectFields;
  FieldValues QueryFields;

  // Both members have the same type, so swapping the two pointers would still compile and put the
  // values under the wrong keys.
  static constexpr auto kFields =
      std::make_tuple(json::Field("connect_fields", &GetColumnsRequest::ConnectFields),
                      json::Field("query_fields", &GetColumnsRequest::QueryFields));
  bool operator==(const GetColumnsRequest&) const = default;
};

struct GetColumnsResponse {
  // Has the same type as LoadDataRequest::Columns, so a column list received here can be passed on
  // in a load request without conversion.
  std::optional<std::vector<types::ColumnInfo>> Columns;
  // Reserved.
  std::optional<types::ProgressType> ProgressType;

  static constexpr auto kFields =
      std::make_tuple(json::Field("columns", &GetColumnsResponse::Columns),
                      json::Field("progress_type", &GetColumnsResponse::ProgressType));
  bool operator==(const GetColumnsResponse&) const = default;
};

// Asks for a load that is answered in pieces (see DataChunk). It has no offset, order or sort
// fields; GetRowsRequest has those.
struct LoadDataRequest {
  FieldValues ConnectFields;
  FieldValues QueryFields;
  std::optional<std::vector<types::ColumnInfo>> Columns;
  // Rows per chunk.
  std::int64_t Limit = 0;

  static constexpr auto kFields =
      std::make_tuple(json::Field("connect_fields", &LoadDataRequest::ConnectFields),
                      json::Field("query_fields", &LoadDataRequest::QueryFields),
                      json::Field("columns", &LoadDataRequest::Columns),
                      json::Field("limit", &LoadDataRequest::Limit));
  bool operator==(const LoadDataRequest&) const = default;
};

// One piece of a streamed row load. Writing a non-const chunk may change Data
// (see types::DataType).
struct DataChunk {
  types::DataType Data;
  // Progress and Total are both 0 in a default chunk, so their being equal does not mean the load
  // is over; Complete and Error tell that.
  std::int64_t Progress = 0;
  std::int64_t Total = 0;
  // True only on the last piece of a load that finished.
  bool Complete = false;
  // The message of a load that failed; "" otherwise.
  std::string Error;

  static constexpr auto kFields = std::make_tuple(
      json::Field("data", &DataChunk::Data), json::Field("progress", &DataChunk::Progress),
      json::Field("total", &DataChunk::Total), json::Field("complete", &DataChunk::Complete),
      json::Field("error", &DataChunk::Error));
  bool operator==(const DataChunk&) const = default;
};

// A plugin's self-description.
struct InfoResponse {
  std::string PluginName;
  // Absent until set, like the other lists of this record, so a plugin that reports no types can
  // be told from one that reports an empty list.
  std::optional<std::vector<types::DatasourceType>> DatasourceTypes;
  std::string Version;
  // A list in spite of the singular name and key, so one plugin can report several types.
  std::optional<std::vector<types::PluginType>> Type;
  // Free text, whereas CacheType below is the member declared with types::SourceType.
  std::string SourceType;
  types::SourceType CacheType;
  // Starts as false, so a record whose status was never set does not hold a random value.
  types::PluginStatus Status = false;
  std::optional<std::vector<types::FieldInfo>> ConnectFields;
  // Its elements differ in type from those of ConnectFields, so the two lists cannot be joined
  // into one.
  std::optional<std::vector<types::AdditionalFieldInfo>> AdditionalConnectFields;
  // Remains PluginQueryViewFields unless something sets another view.
  types::PluginQueryView QueryView = types::PluginQueryViewFields;
  std::optional<std::vector<types::FieldInfo>> QueryFields;

  static constexpr auto kFields = std::make_tuple(
      json::Field("plugin_name", &InfoResponse::PluginName),
      json::Field("datasource_types", &InfoResponse::DatasourceTypes),
      json::Field("version", &InfoResponse::Version), json::Field("type", &InfoResponse::Type),
      json::Field("source_type", &InfoResponse::SourceType),
      json::Field("cache_type", &InfoResponse::CacheType),
      json::Field("status", &InfoResponse::Status),
      json::Field("connect_fields", &InfoResponse::ConnectFields),
      json::Field("additional_connect_fields", &InfoResponse::AdditionalConnectFields),
      json::Field("query_view", &InfoResponse::QueryView),
      json::Field("query_fields", &InfoResponse::QueryFields));
  bool operator==(const InfoResponse&) const = default;
};

struct GetRowsRequest {
  FieldValues ConnectFields;
  FieldValues QueryFields;
  // Limit and Offset are plain integers, not optionals, so a value that was never set cannot be
  // told from an explicit 0.
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::string OrderBy;
  // The braces give the member a definite starting value, so two default requests compare equal.
  types::SortOrder SortOrder{};

  static constexpr auto kFields = std::make_tuple(
      json::Field("connect_fields", &GetRowsRequest::ConnectFields),
      json::Field("query_fields", &GetRowsRequest::QueryFields),
      json::Field("limit", &GetRowsRequest::Limit), json::Field("offset", &GetRowsRequest::Offset),
      json::Field("order_by", &GetRowsRequest::OrderBy),
      json::Field("sort_order", &GetRowsRequest::SortOrder));
  bool operator==(const GetRowsRequest&) const = default;
};

struct GetRowsResponse {
  // Has the same type as DataChunk::Data, so the note there about writing a non-const value
  // applies here too.
  types::DataType Rows;
  std::int64_t Total = 0;

  static constexpr auto kFields = std::make_tuple(json::Field("rows", &GetRowsResponse::Rows),
                                                  json::Field("total", &GetRowsResponse::Total));
  bool operator==(const GetRowsResponse&) const = default;
};

// Unlike the other requests, its keys are in camel case.
struct DatasetListRequest {
  FieldValues ConnectFields;
  FieldValues QueryFields;

  // DatasetTableRequest has the same two members under connect_fields and query_fields, so the two
  // tuples must not be merged or copied from one another.
  static constexpr auto kFields =
      std::make_tuple(json::Field("connectFields", &DatasetListRequest::ConnectFields),
                      json::Field("queryFields", &DatasetListRequest::QueryFields));
  bool operator==(const DatasetListRequest&) const = default;
};

struct DatasetListResponse {
  std::optional<std::vector<types::ResultDatasetList>> Rows;
  // Nothing in the record ties Total to the length of Rows; a Total above 0 with Rows absent is a
  // possible value.
  std::int64_t Total = 0;

  static constexpr auto kFields =
      std::make_tuple(json::Field("rows", &DatasetListResponse::Rows),
                      json::Field("total", &DatasetListResponse::Total));
  bool operator==(const DatasetListResponse&) const = default;
};

// Has the members and keys of GetColumnsRequest but is a type of its own, so a field added to one
// does not reach the other.
struct DatasetTableRequest {
  FieldValues ConnectFields;
  FieldValues QueryFields;

  static constexpr auto kFields =
      std::make_tuple(json::Field("connect_fields", &DatasetTableRequest::ConnectFields),
                      json::Field("query_fields", &DatasetTableRequest::QueryFields));
  bool operator==(const DatasetTableRequest&) const = default;
};

struct TableColumn {
  std::string Key;
  // A column can carry any number of labels, each a types::LabelLanguage, or no list at all.
  std::optional<std::vector<types::LabelLanguage>> Labels;

  static constexpr auto kFields = std::make_tuple(json::Field("key", &TableColumn::Key),
                                                  json::Field("labels", &TableColumn::Labels));
  bool operator==(const TableColumn&) const = default;
};

struct DatasetTableResponse {
  // Uses TableColumn, not the types::ColumnInfo of GetColumnsResponse, so the two lists are not
  // interchangeable although both use the key "columns".
  std::optional<std::vector<TableColumn>> Columns;
  std::optional<std::vector<types::Row>> Rows;
  std::int64_t Total = 0;

  static constexpr auto kFields =
      std::make_tuple(json::Field("columns", &DatasetTableResponse::Columns),
                      json::Field("rows", &DatasetTableResponse::Rows),
                      json::Field("total", &DatasetTableResponse::Total));
  bool operator==(const DatasetTableResponse&) const = default;
};

struct GetDSNRequest {
  FieldValues ConnectFields;

  static constexpr auto kFields =
      std::make_tuple(json::Field("connect_fields", &GetDSNRequest::ConnectFields));
  bool operator==(const GetDSNRequest&) const = default;
};

struct GetDSNResponse {
  std::string DSN;

  // The key is in upper case, unlike the snake-case keys around it, and has to stay so for both
  // sides to agree.
  static constexpr auto kFields = std::make_tuple(json::Field("DSN", &GetDSNResponse::DSN));
  bool operator==(const GetDSNResponse&) const = default;
};

// Has the same members and keys as CountAggregateRequest, so one rule group can be used for both:
// this request is answered with rows, the other with a number.
struct GetAggregateRequest {
  FieldValues ConnectFields;
  std::optional<std::vector<types::Rule>> RuleGroup;

  static constexpr auto kFields =
      std::make_tuple(json::Field("connect_fields", &GetAggregateRequest::ConnectFields),
                      json::Field("rule_group", &GetAggregateRequest::RuleGroup));
  bool operator==(const GetAggregateRequest&) const = default;
};

struct GetAggregateResponse {
  // There is no total beside the rows here; CountAggregateResponse carries one.
  std::optional<std::vector<types::Row>> Rows;

  static constexpr auto kFields = std::make_tuple(json::Field("rows", &GetAggregateResponse::Rows));
  bool operator==(const GetAggregateResponse&) const = default;
};

struct CountAggregateRequest {
  FieldValues ConnectFields;
  std::optional<std::vector<types::Rule>> RuleGroup;

  static constexpr auto kFields =
      std::make_tuple(json::Field("connect_fields", &CountAggregateRequest::ConnectFields),
                      json::Field("rule_group", &CountAggregateRequest::RuleGroup));
  bool operator==(const CountAggregateRequest&) const = default;
};

struct CountAggregateResponse {
  // Starts at 0, so a default answer looks the same as a count that found nothing.
  std::int64_t Total = 0;

  static constexpr auto kFields =
      std::make_tuple(json::Field("total", &CountAggregateResponse::Total));
  bool operator==(const CountAggregateResponse&) const = default;
};

struct TableListRequest {
  FieldValues ConnectFields;
  // Declared before Limit, the reverse of GetRowsRequest. Positional initialisation with {fields,
  // 0, 50} therefore gives Offset 0 and Limit 50, and reordering the members would silently swap
  // them.
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;

  static constexpr auto kFields =
      std::make_tuple(json::Field("connect_fields", &TableListRequest::ConnectFields),
                      json::Field("offset", &TableListRequest::Offset),
                      json::Field("limit", &TableListRequest::Limit));
  bool operator==(const TableListRequest&) const = default;
};

struct TableListResponseTableColumn {
  std::string Name;
  // Plain text, so a type name fits here without a matching value in the types namespace.
  std::string Type;

  static constexpr auto kFields =
      std::make_tuple(json::Field("name", &TableListResponseTableColumn::Name),
                      json::Field("type", &TableListResponseTableColumn::Type));
  bool operator==(const TableListResponseTableColumn&) const = default;
};

// The middle level of the table list: TableListResponse holds these, and each holds its own
// columns. The nested records have their own kFields, so their keys are set there and not in the
// outer record.
struct TableListResponseTable {
  std::string Name;
  std::string Scheme;
  std::optional<std::vector<TableListResponseTableColumn>> Columns;

  static constexpr auto kFields =
      std::make_tuple(json::Field("name", &TableListResponseTable::Name),
                      json::Field("scheme", &TableListResponseTable::Scheme),
                      json::Field("columns", &TableListResponseTable::Columns));
  bool operator==(const TableListResponseTable&) const = default;
};

struct TableListResponse {
  std::optional<std::vector<TableListResponseTable>> Table;
  std::int64_t Count = 0;

  // The keys differ from the member names here: Table travels as "rows" and Count as "total", the
  // same keys as in DatasetListResponse.
  static constexpr auto kFields = std::make_tuple(json::Field("rows", &TableListResponse::Table),
                                                  json::Field("total", &TableListResponse::Count));
  bool operator==(const TableListResponse&) const = default;
};

}  // namespace tools::remote::plugin_client
