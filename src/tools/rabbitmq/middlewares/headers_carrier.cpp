/*
 * Scans the referenced header table linearly, comparing keys exactly and case-sensitively, so Set
 * changes the caller's table directly.
 */
#include "tools/rabbitmq/middlewares/headers_carrier.hpp"

namespace tools::rabbitmq::middlewares {

std::string HeadersCarrier::Get(std::string_view key) const {
  for (const auto& [k, v] : headers_)
    if (k == key) {
      const auto* s = std::get_if<std::string>(&v);
      return s ? *s : std::string();
    }
  return "";
}

void HeadersCarrier::Set(std::string_view key, std::string value) {
  // Overwriting the first match keeps its position and avoids adding a duplicate that Get, which
  // stops at the first match, would never reach.
  for (auto& [k, v] : headers_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  headers_.emplace_back(std::string(key), std::move(value));
}

std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const auto& [k, v] : headers_) keys.push_back(k);
  return keys;
}

}  // namespace tools::rabbitmq::middlewares
