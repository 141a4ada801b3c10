#pragma once
// The compiled-in API description (Swagger 2.0) and the route that serves it.

#include <string_view>

#include "tools/web/router.hpp"

namespace docs {

// The description registered under the instance name "swagger".
std::string_view SwaggerJSON();

// GET /swagger/*any: "doc.json" is the description, "index.html" a page that
// lists the operations from it; anything else 404.
void Serve(tools::web::Ctx& c);

}  // namespace docs
