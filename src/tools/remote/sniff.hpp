#pragma once
// Content type of a body guessed from its first bytes, for raw bodies sent
// without a content type.

#include <string>
#include <string_view>

namespace tools::remote {

// Looks at up to 512 leading bytes: markup and well-known binary signatures
// give their types ("text/html; charset=utf-8", "text/xml; charset=utf-8",
// "application/pdf", "image/png", "application/zip", ...); otherwise text
// without control bytes is "text/plain; charset=utf-8" and anything else
// "application/octet-stream". Pure function.
std::string DetectContentType(std::string_view data);

}  // namespace tools::remote
