#include "docs/docs.hpp"

namespace docs {

namespace {

// A small self-contained page: the operations are read from doc.json and listed
// (no external assets: the service runs without internet access).
constexpr std::string_view kIndex = R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>Swagger UI</title>
<style>body{font-family:sans-serif;margin:2em}details{margin:.3em 0}summary{cursor:pointer}
.m{display:inline-block;width:4em;font-weight:bold}.dep{text-decoration:line-through}pre{background:#f4f4f4;padding:.5em}</style>
</head>
<body><h1>Swagger UI</h1><p><a href="doc.json">doc.json</a></p><div id="ops"></div>
<script>
fetch("doc.json").then(r => r.json()).then(doc => {
  const root = document.getElementById("ops");
  for (const [path, ops] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(ops)) {
      const d = document.createElement("details");
      d.id = method + path;
      const s = document.createElement("summary");
      s.innerHTML = '<span class="m">' + method.toUpperCase() + '</span> <span class="' + (op.deprecated ? 'dep' : '') + '">' + path + '</span> ' + (op.summary || '');
      d.appendChild(s);
      const pre = document.createElement("pre");
      pre.textContent = JSON.stringify(op, null, 2);
      d.appendChild(pre);
      if (location.hash === "#" + d.id) d.open = true;
      root.appendChild(d);
    }
  }
});
</script></body></html>
)html";

}  // namespace

void Serve(tools::web::Ctx& c) {
  const std::string_view any = c.Param("any");
  if (any == "/doc.json") return c.JSON(200, SwaggerJSON());
  if (any == "/index.html" || any == "/") return c.Data(200, "text/html; charset=utf-8", kIndex);
  c.String(404, "404 page not found");
}

}  // namespace docs
