#pragma once
// This service's request log line and recovery answer.

#include <string>

#include "tools/middleware/log.hpp"

namespace api::http::middlewares {

// "incoming request | StatusCode=%d | Method=%s | Path=%s", then " | Error=%s"
// and " | ResponseBody=%s" when those are not empty.
std::string formatter(const tools::middleware::LogParams& p);

// The request log: logger (must outlive it), this formatter, the polled paths
// skipped, and response bodies copied when with_response is set.
tools::web::HandlerFunc SystemLog(tools::ContextLogger& logger, bool with_response);

// Answers 500 {"Message":"internal server error"} and stops the chain.
void Recovery(tools::web::Ctx& c, const std::string& panic);

}  // namespace api::http::middlewares
