/*
 * Fills in the plugin's self-description from constants. Only the version is looked up, anew on
 * each call, so a changed program version shows in the next answer.
 */
#include "internal/file-xml/plugin-use-case/use_case.hpp"

#include "tools/system/version.hpp"

namespace internal::file_xml::plugin_use_case {

namespace pc = ::tools::remote::plugin_client;
namespace types = ::tools::types;

pc::InfoResponse useCase::Info(const ::tools::Context&) {
  pc::InfoResponse info;
  info.PluginName = "file-xml";
  types::DatasourceType ds;
  ds.Name = "file-xml";
  ds.LogoLink = "/static/connectors/xml.svg";
  ds.Title = "";
  ds.Translation = std::vector<types::LabelLanguage>{{"ru", "xml"}};
  info.DatasourceTypes = std::vector<types::DatasourceType>{std::move(ds)};
  info.Version = ::tools::ProgramVersion();
  info.Type = std::vector<types::PluginType>{types::PluginTypeDataset};
  info.SourceType = "";
  info.CacheType = "";
  info.Status = false;
  info.QueryView = types::PluginQueryViewFile;
  // Set to an empty list rather than left unset: it is written as [] in JSON, where the untouched
  // connect fields come out as null.
  info.QueryFields = std::vector<types::FieldInfo>{};
  return info;
}

}  // namespace internal::file_xml::plugin_use_case
