#pragma once
// The shared service library's names the stand-in uses unqualified.

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"

namespace tools::web {}
namespace tools::json {}

namespace platform_standin {

using ::tools::Context;
using ::tools::Error;
using ::tools::Is;
using ::tools::Result;
using ::tools::WithCancel;
namespace web = ::tools::web;
namespace json = ::tools::json;

}  // namespace platform_standin
