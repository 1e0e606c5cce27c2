// The local asset scheme: "solvane://localhost/<path>" served from the asset
// table of the application context.
#include <fmt/format.h>

#include <string>

#include "platform/linux/gtk_shell.hpp"
#include "shell/asset_request.hpp"
#include "shell/local_assets.hpp"
#include "support/log.hpp"

namespace solvane::platform {

namespace {

// Per-registration data handed to serve. The app is held weakly, so the registered scheme does not
// own the application.
struct SchemeData {
  std::weak_ptr<GtkApp> app;
};

// Every failure, including a wrong host, ends the request with a G_IO_ERROR_NOT_FOUND error that
// carries the given text.
void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Text types are served as UTF-8, which is what the asset files are.
std::string content_type_of(std::string_view mime) {
  // For example, "text/html" becomes "text/html; charset=utf-8", while "image/png" is returned
  // unchanged.
  if (mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml") {
    return fmt::format("{}; charset=utf-8", mime);
  }
  return std::string(mime);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeData*>(data);
  auto app = scheme->app.lock();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Once the application has ended, the request is still answered, with an error, rather than
  // being left open.
  if (!app) {
    fail_request(request, "the application has ended");
    return;
  }

  // The path as it stands in the URL, still percent-encoded, without query
  // or fragment.
  std::string_view rest(uri ? uri : "");
  const auto prefix = fmt::format("{}://", shell::LOCAL_SCHEME);
  // The scheme prefix is compared case-insensitively. If it is missing, the whole URI is read as
  // starting at the authority.
  if (rest.size() >= prefix.size() && g_ascii_strncasecmp(rest.data(), prefix.data(), prefix.size()) == 0) {
    rest.remove_prefix(prefix.size());
  }
  const auto authority_end = rest.find_first_of("/?#");
  const auto host = rest.substr(0, authority_end);
  if (g_ascii_strcasecmp(std::string(host).c_str(), std::string(shell::LOCAL_HOST).c_str()) != 0) {
    fail_request(request, fmt::format("no local assets under the host {}", host));
    return;
  }
  // With no '/', '?' or '#' after the host, the path is empty and is passed on as such.
  std::string_view path = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));

  const AssetTable& table = *app->context().assets;
  // Lookups go through the context's asset table; an empty result means no asset for this path.
  auto response = shell::resolve_asset_request(path, [&table](std::string_view key) { return table.get(key); });
  if (!response) {
    fail_request(request, fmt::format("asset not found: {}", path));
    return;
  }

  // The body is moved to the heap so the GBytes can point at its storage without a copy. The free
  // function deletes the vector when the last GBytes reference is dropped.
  auto* body = new std::vector<std::uint8_t>(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(reply, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(reply, content_type_of(response->mime_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, reply);
  // These calls drop only this function's own references, after the response has been handed to
  // WebKit.
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, std::weak_ptr<GtkApp> app) {
  const std::string scheme(shell::LOCAL_SCHEME);
  // The SchemeData is released through the destroy notify when WebKit drops the handler. The
  // scheme is also registered as secure and CORS-enabled with the context's security manager.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, new SchemeData{std::move(app)},
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace solvane::platform
