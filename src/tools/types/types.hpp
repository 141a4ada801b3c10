#pragma once
// Building blocks of the plugin wire records: connection and query fields,
// column descriptions, a plugin's self-description and aggregation rules.
// Read and written with tools/json/codec.hpp. Every list member is
// std::optional<std::vector<T>>: absent is a list never set (written null), an
// engaged empty vector is written [].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tools/json/codec.hpp"

namespace tools::types {

// ---- Named scalar types -----------------------------------------------------------

// Kind of plugin, shown by the platform in its Type column.
using PluginType = std::string;
inline constexpr char PluginTypeSource[] = "source";
inline constexpr char PluginTypeDataset[] = "dataset";
inline constexpr char PluginTypeDataReader[] = "reader";

// How the platform presents a plugin's query step.
enum PluginQueryView : std::int64_t {
  PluginQueryViewFields = 0,
  PluginQueryViewFile = 1,
  PluginQueryViewList = 2,
  PluginQueryViewMultiList = 3,
  PluginQueryViewPaginatedList = 4,
  PluginQueryViewTable = 5,
};

// File kind a form field accepts.
using PluginFileType = std::string;
inline constexpr char PluginFileTypeJson[] = ".json";

// Kind of progress counted during a load (reserved).
enum ProgressType : std::int8_t {
  ProgressTypeBytes = 1,
  ProgressTypeRows = 2,
};

// Row order of a page request.
enum SortOrder : std::int8_t {
  SortOrderAsc = 1,
  SortOrderDesc = 2,
};

// Kind of driver the platform's cache uses for a plugin's data ("xml", "csv", ...).
using SourceType = std::string;

// Plugin status flag.
using PluginStatus = bool;

// ---- Columns ------------------------------------------------------------------------

// Base type code of a column. Codes other than the named ones are valid values.
enum ColumnType : std::int64_t {
  ColumnTypeString = 0,
  ColumnTypeNumber = 1,
  ColumnTypeDate = 2,
  ColumnTypeBoolean = 3,
};

// "string", "int", "timestamp", "bool"; "string" for any other code.
std::string_view ToString(ColumnType t);

// One column of a source. Its members keep their field names on the wire.
struct ColumnInfo {
  std::string Name;
  // Where the column's value is found in a source row.
  std::string Path;
  // The source's own type name.
  std::string Type;
  ColumnType BaseType = ColumnTypeString;

  static constexpr auto kFields = std::make_tuple(
      json::Field("Name", &ColumnInfo::Name), json::Field("Path", &ColumnInfo::Path),
      json::Field("Type", &ColumnInfo::Type), json::Field("BaseType", &ColumnInfo::BaseType));
  bool operator==(const ColumnInfo&) const = default;
};

// ---- Connection and query forms ----------------------------------------------------

// One named value the platform sends for a connection or query field.
struct FieldValue {
  std::string Name;
  std::string Value;
  std::optional<std::vector<std::string>> MultiValue;

  static constexpr auto kFields = std::make_tuple(
      json::Field("name", &FieldValue::Name), json::Field("value", &FieldValue::Value),
      json::Field("multi_value", &FieldValue::MultiValue));
  bool operator==(const FieldValue&) const = default;
};

// A text in one language.
struct LabelLanguage {
  // Language code such as "ru".
  std::string Region;
  std::string Value;

  static constexpr auto kFields = std::make_tuple(json::Field("region", &LabelLanguage::Region),
                                                  json::Field("value", &LabelLanguage::Value));
  bool operator==(const LabelLanguage&) const = default;
};

// A customised display format of one variable.
struct StringFormatParameter {
  std::string Name;
  // Script code for the platform's web front end that renders the variable.
  std::string Output;

  static constexpr auto kFields =
      std::make_tuple(json::Field("name", &StringFormatParameter::Name),
                      json::Field("output", &StringFormatParameter::Output));
  bool operator==(const StringFormatParameter&) const = default;
};

struct FieldValidation {
  std::string Type;
  std::string Value;

  static constexpr auto kFields = std::make_tuple(json::Field("type", &FieldValidation::Type),
                                                  json::Field("value", &FieldValidation::Value));
  bool operator==(const FieldValidation&) const = default;
};

// One input field of a plugin's connection or query form.
struct FieldInfo {
  std::optional<std::vector<LabelLanguage>> Labels;
  std::optional<std::vector<LabelLanguage>> Placeholder;
  std::optional<std::vector<LabelLanguage>> Help;
  std::optional<std::vector<StringFormatParameter>> StringFormatParameters;
  std::string Type;
  std::string Name;
  std::string Value;
  std::optional<std::vector<std::string>> MultiValue;
  std::optional<std::vector<PluginFileType>> FileType;
  std::optional<std::vector<FieldValidation>> Validation;
  bool KeepSecure = false;

  static constexpr auto kFields = std::make_tuple(
      json::Field("labels", &FieldInfo::Labels),
      json::Field("placeholder", &FieldInfo::Placeholder), json::Field("help", &FieldInfo::Help),
      json::Field("string_format_parameters", &FieldInfo::StringFormatParameters),
      json::Field("type", &FieldInfo::Type), json::Field("name", &FieldInfo::Name),
      json::Field("value", &FieldInfo::Value), json::Field("multi_value", &FieldInfo::MultiValue),
      json::Field("file_type", &FieldInfo::FileType),
      json::Field("validation", &FieldInfo::Validation),
      json::Field("keep_secure", &FieldInfo::KeepSecure));
  bool operator==(const FieldInfo&) const = default;
};

struct AdditionalFieldInfo {
  std::string DatasourceTypeName;
  std::optional<std::vector<FieldInfo>> ConnectFields;

  static constexpr auto kFields =
      std::make_tuple(json::Field("datasource_type_name", &AdditionalFieldInfo::DatasourceTypeName),
                      json::Field("connect_fields", &AdditionalFieldInfo::ConnectFields));
  bool operator==(const AdditionalFieldInfo&) const = default;
};

// One kind of data source a plugin offers.
struct DatasourceType {
  std::string Name;
  // Path of the logo image.
  std::string LogoLink;
  // When not empty, the platform takes the connector's display name from it.
  std::string Title;
  std::optional<std::vector<LabelLanguage>> Translation;

  static constexpr auto kFields =
      std::make_tuple(json::Field("name", &DatasourceType::Name),
                      json::Field("logo_link", &DatasourceType::LogoLink),
                      json::Field("title", &DatasourceType::Title),
                      json::Field("translation", &DatasourceType::Translation));
  bool operator==(const DatasourceType&) const = default;
};

// ---- Dataset lists and aggregation rules -------------------------------------------

struct ResultDatasetList {
  std::string Id;
  std::string Name;
  std::optional<bool> Next;

  static constexpr auto kFields = std::make_tuple(json::Field("id", &ResultDatasetList::Id),
                                                  json::Field("name", &ResultDatasetList::Name),
                                                  json::Field("next", &ResultDatasetList::Next));
  bool operator==(const ResultDatasetList&) const = default;
};

struct RuleColumn {
  std::string Name;
  std::string As;
  std::string Fun;

  static constexpr auto kFields =
      std::make_tuple(json::Field("name", &RuleColumn::Name), json::Field("as", &RuleColumn::As),
                      json::Field("fun", &RuleColumn::Fun));
  bool operator==(const RuleColumn&) const = default;
};

struct RuleSort {
  std::string Name;
  std::int64_t Direction = 0;

  static constexpr auto kFields = std::make_tuple(json::Field("name", &RuleSort::Name),
                                                  json::Field("direction", &RuleSort::Direction));
  bool operator==(const RuleSort&) const = default;
};

struct RuleFilter {
  std::string Name;
  std::string Action;
  json::Any Value;
  std::string Logical;
  // Gathers filters back into one logical group after a group was split over
  // several Rule records of a combined dataset.
  std::string GroupUid;
  // Nested filters.
  std::optional<std::vector<RuleFilter>> Child;

  static constexpr auto kFields = std::make_tuple(
      json::Field("name", &RuleFilter::Name), json::Field("action", &RuleFilter::Action),
      json::Field("value", &RuleFilter::Value), json::Field("logical", &RuleFilter::Logical),
      json::Field("group_uid", &RuleFilter::GroupUid), json::Field("child", &RuleFilter::Child));
  bool operator==(const RuleFilter&) const = default;
};

// One aggregation query.
struct Rule {
  std::optional<std::vector<std::string>> TableName;
  std::optional<std::string> ForeignKey;
  std::optional<std::vector<std::string>> JoinTable;
  std::optional<std::string> JoinColumn;
  std::optional<std::string> JoinType;
  std::optional<std::vector<std::string>> Group;
  std::optional<std::vector<RuleColumn>> Column;
  std::optional<std::vector<RuleSort>> Sort;
  std::optional<std::vector<RuleFilter>> Filter;
  std::optional<std::vector<std::string>> Select;
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Offset;

  static constexpr auto kFields = std::make_tuple(
      json::Field("table_name", &Rule::TableName), json::Field("foreign_key", &Rule::ForeignKey),
      json::Field("join_table", &Rule::JoinTable), json::Field("join_column", &Rule::JoinColumn),
      json::Field("join_type", &Rule::JoinType), json::Field("group", &Rule::Group),
      json::Field("column", &Rule::Column), json::Field("sort", &Rule::Sort),
      json::Field("filter", &Rule::Filter), json::Field("select", &Rule::Select),
      json::Field("limit", &Rule::Limit), json::Field("offset", &Rule::Offset));
  bool operator==(const Rule&) const = default;
};

}  // namespace tools::types
