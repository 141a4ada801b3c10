#pragma once
// The compiled-in API description (Swagger 2.0), the interactive page that shows
// it, and the route that serves both.

#include <cstddef>
#include <span>
#include <string_view>

#include "tools/web/router.hpp"

namespace docs {

// The description registered under the instance name "swagger".
std::string_view SwaggerJSON();

// One static file of the page, compiled in gzip-compressed.
struct Asset {
  std::string_view name;  // file name under /swagger/
  std::string_view gzip;  // the file's bytes, gzip-compressed
  std::size_t size;       // the file's size uncompressed
};

// The page's files: those of the pinned swagger-ui-dist package that the page
// loads, with the package's licence texts, and this service's
// swagger-initializer.js (description "doc.json", operations listed and not
// expanded, models expanded to depth 1, deep linking on).
std::span<const Asset> Assets();

// GET /swagger/*any, where `any` is the rest of the path after "/swagger":
//   "/"                  301 to "index.html", relative, so /swagger/index.html
//   "/doc.json"          the description, application/json
//   "/" + Asset name     200, the file with the content type of its extension;
//                        gzip-encoded when the request's Accept-Encoding allows
//                        gzip, otherwise as is. A strong ETag (per encoding)
//                        comes with it, and a request whose If-None-Match holds
//                        it gets 304 without a body. The pages (index.html,
//                        swagger-initializer.js) are revalidated at each load
//                        ("no-cache"); the package's other files, which only
//                        change with the pinned version, are kept a week.
//   anything else        404 "404 page not found" (plain text)
// Names match exactly and nothing else is ever read: "/index.html/",
// "/../doc.json" or "//index.html" are 404. ("/swagger" alone is redirected to
// "/swagger/" by the router's trailing-slash rule.)
void Serve(tools::web::Ctx& c);

}  // namespace docs
