#pragma once
// Helpers shared by the parts of ConfigEmbedding: loading (config_embedding.cpp),
// YAML reading (config_embedding_yaml.cpp) and the printers
// (config_embedding_print.cpp). Not part of the interface.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.hpp"

namespace tools::config_embedding_detail {

// ASCII letters upper-cased; other bytes as they are.
std::string Upper(std::string_view s);

// A key path cut at its dots: "group.key" is {"group", "key"}.
std::vector<std::string> SplitPath(std::string_view path);

// The YAML document in `text` as JSON: plain scalars typed as YAML reads them,
// an empty document as an empty map. Errors read "While parsing config: ...".
Result<boost::json::value> YamlToJson(const std::string& text);

}  // namespace tools::config_embedding_detail
