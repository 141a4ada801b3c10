/*
 * Holds the connector table as JSON text and takes the program version from it. initVersion passes
 * the compiled-in text to ConnectorVersion, which decodes the table and looks up one key; a
 * failure at any step comes back as an error and leaves the program version unset.
 */
#include "cmd/connectors.hpp"

#include <boost/json.hpp>

#include "config/config.hpp"
#include "tools/text/format.hpp"
#include "tools/system/version.hpp"

namespace cmd {

namespace json = boost::json;

std::string_view ConnectorsJson() {
  // Only this plugin's row: the rows of the sibling plugins are theirs to carry.
  static constexpr std::string_view kTable = R"json({
  "file_xml": {"version": "2.7.1", "port": "9654"}
})json";
  return kTable;
}

// One malformed row refuses the whole table, even if the caller wants another row.
tools::Result<std::map<std::string, connector>> DecodeConnectors(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return tools::Fail(tools::Error::New("CONNECTORS.json: " + ec.message()));
  if (!root.is_object())
    return tools::Fail(tools::Error::New("CONNECTORS.json: the table is not a JSON object"));
  std::map<std::string, connector> table;
  for (const auto& [key, row] : root.as_object()) {
    if (!row.is_object())
      return tools::Fail(tools::Error::New(
          tools::Sprintf("CONNECTORS.json: row %q is not a JSON object", std::string_view(key))));
    connector c;
    // Pairs each JSON name with the member it fills, so both fields share the same checks.
    for (auto [name, field] : {std::pair{"version", &c.Version}, std::pair{"port", &c.Port}}) {
      const json::value* v = row.as_object().if_contains(name);
      // Missing and null are accepted alike and leave the field empty; any other type but a string
      // is an error.
      if (!v || v->is_null()) continue;
      if (!v->is_string())
        return tools::Fail(tools::Error::New(tools::Sprintf(
            "CONNECTORS.json: %s of row %q is not a string", name, std::string_view(key))));
      *field = std::string(v->get_string());
    }
    table[std::string(key)] = std::move(c);
  }
  return table;
}

// A row without a version gives an empty string, not an error.
tools::Result<std::string> ConnectorVersion(std::string_view text, std::string_view key) {
  auto table = DecodeConnectors(text);
  if (!table) return tools::Fail(table.error());
  auto it = table->find(std::string(key));
  if (it == table->end())
    return tools::Fail(tools::Error::New(
        tools::Sprintf("cannot find key for plugin %s in CONNECTORS.json file", key)));
  return it->second.Version;
}

tools::Error initVersion() {
  auto version = ConnectorVersion(ConnectorsJson(), config::kConnectorKey);
  if (!version) return version.error();
  tools::SetProgramVersion(std::move(*version));
  return {};
}

}  // namespace cmd
