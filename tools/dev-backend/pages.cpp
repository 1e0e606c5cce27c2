/*
 * Builds the development backend's HTML pages as strings. Each public function formats its own
 * body, passes every outside value through html_escape, and hands the body to page, which wraps it
 * in one shared document with the STYLE sheet and header bar. Only the review page adds a script:
 * the refresh template with its header name and interval filled in.
 */
#include "pages.hpp"

#include <fmt/format.h>

#include "checks.hpp"
#include "paths.hpp"
#include "review_refresh_js.hpp"

namespace solvane::devbackend {

namespace {

// Light pages with a green header bar, so that a screenshot tells a backend page
// from the program's own dark sign-in page at a glance.
constexpr std::string_view STYLE = R"(
:root{--bar:#2f5d50;--bg:#f4f1ea;--card:#fff;--edge:#d9d3c7;--text:#1d2320;--muted:#5c6661;--accent:#2f5d50}
*{box-sizing:border-box}
body{margin:0;min-height:100vh;background:var(--bg);color:var(--text);font:15px/1.5 system-ui,sans-serif}
header{background:var(--bar);color:#fff;padding:.8rem 1.5rem;font-weight:600;letter-spacing:.02em}
main{max-width:34rem;margin:2.5rem auto;padding:1.75rem 2rem;background:var(--card);border:1px solid var(--edge);border-radius:12px}
h1{font-size:1.3rem;margin:0 0 .75rem}
p{margin:.5rem 0}
.muted{color:var(--muted);font-size:.85rem}
dl{display:grid;grid-template-columns:auto 1fr;gap:.35rem 1rem;margin:1.25rem 0}
dt{color:var(--muted)}
dd{margin:0;word-break:break-word}
button{width:100%;padding:.7rem 1rem;border:0;border-radius:9px;background:var(--accent);color:#fff;font-weight:600;font-size:1rem;cursor:pointer}
table{border-collapse:collapse;width:100%;margin:1rem 0}
td,th{text-align:left;padding:.4rem .5rem;border-bottom:1px solid var(--edge)}
td.n{text-align:right;font-variant-numeric:tabular-nums}
.total{font-size:1.1rem;font-weight:600}
)";

// Only the title is escaped here; body and script go in as given, so callers must escape any
// outside text in the body themselves, as every function below does.
std::string page(std::string_view title, std::string_view body, std::string_view script = {}) {
  // An empty script adds no script element at all, so pages without a script carry no empty tag.
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n<header>Solvane · development backend</header>\n"
      "<main>\n{}</main>\n{}</body>\n</html>\n",
      html_escape(title), STYLE, body, script.empty() ? std::string() : fmt::format("<script>{}</script>\n", script));
}

// Fills the placeholders of REVIEW_REFRESH_SCRIPT with the header name and the interval from
// paths.hpp, so the page and the server agree on both.
std::string review_refresh_script() {
  std::string script(REVIEW_REFRESH_SCRIPT);
  auto put = [&](std::string_view name, std::string_view value) {
    // Only the first occurrence of each placeholder is replaced, and each placeholder must be
    // present in the template.
    script.replace(script.find(name), name.size(), value);
  };
  put("@REFRESH_HEADER@", REVIEW_REFRESH_HEADER);
  // The interval goes in as whole milliseconds, so the default 3000 ms becomes the text 3000.
  put("@REFRESH_MS@", std::to_string(REVIEW_REFRESH_INTERVAL.count()));
  return script;
}

}  // namespace

// The consent id travels back in the hidden form field named consent, which the handler for
// APPROVE_PATH reads when the user approves.
std::string consent_page(std::string_view device, std::string_view platform, std::string_view consent_id) {
  return page("Authorize device — Solvane",
              fmt::format("<h1>Authorize this device?</h1>\n"
                          "<p>A MORVEK Solvane client asks to connect to your Solvane account.</p>\n"
                          "<dl><dt>Device</dt><dd id=\"device\">{}</dd>"
                          "<dt>Platform</dt><dd id=\"platform\">{}</dd></dl>\n"
                          "<form method=\"post\" action=\"{}\">\n"
                          "<input type=\"hidden\" name=\"consent\" value=\"{}\">\n"
                          "<button type=\"submit\" id=\"approve\">Approve</button>\n</form>\n"
                          "<p class=\"muted\">Development backend: approving signs the device in without a "
                          "password.</p>\n",
                          html_escape(device), html_escape(platform), APPROVE_PATH, html_escape(consent_id)));
}

std::string error_page(std::string_view heading, std::string_view message) {
  return page(heading, fmt::format("<h1>{}</h1>\n<p>{}</p>\n", html_escape(heading), html_escape(message)));
}

std::string framework_page() {
  return page("Connecting MORVEK Solvane — Solvane",
              "<h1>Connecting MORVEK Solvane…</h1>\n"
              "<p>This page finishes the device sign-in inside the MORVEK Solvane window.</p>\n"
              "<p class=\"muted\">Opened anywhere else it does nothing.</p>\n");
}

// The location is escaped before it goes into the href attribute.
std::string returning_page(std::string_view location) {
  return page("Returning to MORVEK Solvane — Solvane",
              fmt::format("<h1>Device approved</h1>\n<p><a href=\"{}\">Return to MORVEK Solvane</a></p>\n",
                          html_escape(location)));
}

std::string standalone_page(const ReviewView& view) {
  // The total is the sum of all queue counts; for counts {a: 2, b: 3} it is 5 and the page reads
  // "5 item(s) need your review."
  std::uint64_t total = 0;
  std::string rows;
  for (const auto& [key, count] : view.counts) {
    total += count;
    rows += fmt::format("<tr><td>{}</td><td class=\"n\">{}</td></tr>\n", html_escape(key), count);
  }
  std::string body = "<h1>Decisions waiting for review</h1>\n";
  // A zero total can still come with rows when every queue counts zero, so the table may appear
  // under "Nothing waits for your review."
  if (total == 0) {
    body += "<p class=\"total\" id=\"total\">Nothing waits for your review.</p>\n";
  } else {
    body += fmt::format("<p class=\"total\" id=\"total\">{} item(s) need your review.</p>\n", total);
  }
  // The table is left out only when there are no queues at all.
  if (!rows.empty()) body += "<table>\n<tr><th>Queue</th><th>Items</th></tr>\n" + rows + "</table>\n";
  body += fmt::format("<p class=\"muted\">Attention version: {}</p>\n",
                      view.attention_version ? html_escape(*view.attention_version) : std::string("none"));
  if (view.session_device) {
    body += fmt::format("<p class=\"muted\" id=\"session\">Signed in as {}.</p>\n", html_escape(*view.session_device));
  } else {
    body += "<p class=\"muted\" id=\"session\">No backend session in this browser.</p>\n";
  }
  // The script is built once, on the first call, and reused by every later page; C++ makes that
  // first initialization safe across threads.
  static const std::string script = review_refresh_script();
  return page("Review — Solvane", body, script);
}

}  // namespace solvane::devbackend
