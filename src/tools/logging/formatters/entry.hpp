#pragma once
// One log record as the formatters see it.

#include <chrono>
#include <optional>
#include <string>

#include "tools/concurrency/context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/logging/formatters/value.hpp"

namespace tools::logging::formatters {

// A record: plain data, owned by the logging call that made it. Formatting adds
// fields to `data`; every formatting pass of one record shares this field set.
struct Entry {
  Fields data;
  std::chrono::system_clock::time_point time;
  tools::Level level = tools::Level::kInfo;
  std::string message;
  // The request context the record was logged with; empty when it has none.
  std::optional<tools::Context> context;
  // The line the logger's formatter made of this record, kept by the first
  // output that formatted it: formatting adds its fields to `data`, so every
  // later pass would give the same bytes. Empty until then.
  std::string line;
};

}  // namespace tools::logging::formatters
