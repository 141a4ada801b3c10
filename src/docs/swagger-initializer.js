// The page's settings, in place of the sample initializer of swagger-ui-dist.
// "doc.json" is relative to the page, so the page also works behind a proxy
// that serves the service under a path prefix. No online validator: the
// description's address would be sent to a third party.
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    docExpansion: "list",
    defaultModelsExpandDepth: 1,
    deepLinking: true,
    validatorUrl: null,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout",
  });
};
