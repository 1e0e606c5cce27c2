/*
 * Integration tests that start the real shell with a window over in-memory test pages and check,
 * from inside the page, how IPC calls, frames, the initialization script, closing, local
 * navigation and the opener plugin behave. Each test fills a ShellRun with a command handler, the
 * window config, an optional plugin list and after-window hook, and a drive callback, then hands
 * it to run_app with a fresh AppContext built over the shared asset table. Drive waits for a page
 * title with wait_until and runs script with eval. After run_app returns 0, the recorder or fakes
 * are checked for what actually reached the program.
 */
#include <httplib.h>

#include <atomic>

#include "fakes/fakes.hpp"
#include "harness.hpp"
#include "shell/asset_request.hpp"
#include "support/log.hpp"

namespace solvane::testing {
namespace {

// The page's own inline script snapshots whether the bridge global existed and what initOrder held
// at that moment, then appends 'page'. The target="_blank" link is the one the opener test clicks.
const char* const INDEX_HTML = R"(<!doctype html><html><head><title>sign-in page</title>
<script>window.pageSaw = { shell: !!window.__SOLVANE_SHELL__, init: window.initOrder ? window.initOrder.slice() : null };
(window.initOrder = window.initOrder || []).push('page');</script></head>
<body><a id="out" href="https://example.test/" target="_blank">out</a></body></html>)";

// The srcdoc iframe gives a same-origin child frame, so the sub-frame test can reach its
// contentDocument and contentWindow from the parent.
const char* const FRAME_HTML = R"(<!doctype html><html><head><title>frame host</title></head><body>
<iframe id="f" srcdoc="<p>child</p>"></iframe></body></html>)";

// Pushes 'init-with-shell' only when the bridge global already exists as it runs, so initOrder
// records both run order and bridge presence in one array.
const char* const INIT_SCRIPT =
    "(window.initOrder = window.initOrder || []).push(window.__SOLVANE_SHELL__ ? 'init-with-shell' : 'init');";

// The function-local static builds the path-to-content table once and shares it across all tests;
// make_context reads it through table().
TestAssets& assets() {
  static TestAssets a({{"/index.html", INDEX_HTML}, {"/frame.html", FRAME_HTML}, {"/app.js", "var x = 1;"}});
  return a;
}

// The program's own permission table and page scripts over the test pages.
std::unique_ptr<AppContext> make_context() { return std::make_unique<AppContext>(build_app_context(assets().table())); }

// The label "main" is what the tests pass to get_window. The same title string is passed to
// wait_until, eval and find_window to pick the window.
shell::WindowConfig window_config(const std::string& title, shell::StartPage start) {
  shell::WindowConfig c;
  c.label = "main";
  c.start = std::move(start);
  c.title = title;
  c.inner_width = 640;
  c.inner_height = 480;
  c.min_inner_width = 320;
  c.min_inner_height = 240;
  c.centered = true;
  c.initialization_script = INIT_SCRIPT;
  return c;
}

// Calls a command from the page and gives {"ok": reply} or {"err": text}.
std::string call_js(const std::string& command) {
  // The command is pasted between single quotes as is, so callers pass names without quotes or
  // backslashes. The arguments are always { probe: 1 }, which the recorded args are checked
  // against.
  return "try { return { ok: await window.__SOLVANE_SHELL__.core.invoke('" + command +
         "', { probe: 1 }) }; } catch (e) { return { err: e }; }";
}

class WindowShell : public ::testing::Test {
 protected:
  // Tests set canned answers by command name before the run and read recorded() afterwards.
  RecordingHandler recorder;
};

TEST_F(WindowShell, LocalPageCallsCommandsAndGetsTheirReplies) {
  recorder.answers["solvane_status"] = json{{"device", "MORVEK Solvane · testhost"}};
  // shell::fail makes the call reject, so the page sees the text under "err".
  recorder.answers["solvane_take_pending_auth"] = shell::fail("state poisoned");
  // Kept to show that handlers do not run on the test's own thread.
  std::thread::id main_thread = std::this_thread::get_id();

  ShellRun run;
  run.handler = recorder.handler();
  run.window = window_config("local calls", shell::StartPage::app_path("index.html"));
  run.drive = [&](const shell::AppHandle& app) {
    // Commands are only invoked once the local page has loaded, so the bridge exists.
    ASSERT_TRUE(wait_until(app, "local calls", "document.title === 'sign-in page'"));
    // Expectations by case: two answered commands; one granted but handled by no plugin ("not
    // found"); solvane_Status refused because name matching is case-sensitive; sign_out granted
    // but not answered by the recorder; notification refused to this origin; open_url not found
    // because no opener plugin is added.
    struct Case {
      std::string command;
      json expected;
    } cases[] = {
        {"solvane_status", json{{"ok", {{"device", "MORVEK Solvane · testhost"}}}}},
        {"solvane_take_pending_auth", json{{"err", "state poisoned"}}},
        {"plugin:app|version", json{{"err", "Command plugin:app|version not found"}}},
        {"solvane_Status", json{{"err", "Command solvane_Status not allowed by ACL"}}},
        {"solvane_sign_out", json{{"err", "Command solvane_sign_out not found"}}},  // granted, not handled here
        {"plugin:notification|notify", json{{"err", "Command plugin:notification|notify not allowed by ACL"}}},
        {"plugin:opener|open_url", json{{"err", "Command plugin:opener|open_url not found"}}},  // no opener plugin
    };
    // The command name is streamed so a failing case says which one.
    for (const auto& c : cases) EXPECT_EQ(eval(app, "local calls", call_js(c.command)), c.expected) << c.command;
    // Raw bytes reach the program marked as such, not as an argument object.
    EXPECT_EQ(eval(app, "local calls",
                   "try { return { ok: await window.__SOLVANE_SHELL__.core.invoke('solvane_status', "
                   "new Uint8Array([1, 2])) }; } catch (e) { return { err: e }; }"),
              (json{{"ok", {{"device", "MORVEK Solvane · testhost"}}}}));
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);

  auto calls = recorder.recorded();
  // Three calls: the two answered cases plus the byte call. solvane_sign_out, though granted, is
  // not recorded.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].bytes);
  EXPECT_TRUE(calls[2].bytes);
  // The byte call, third in order, carries bytes and a null args value instead of a JSON object.
  EXPECT_TRUE(calls[2].args.is_null());
  EXPECT_EQ(calls[0].command, "solvane_status");
  EXPECT_EQ(calls[0].args, (json{{"probe", 1}}));
  EXPECT_EQ(calls[1].command, "solvane_take_pending_auth");
  // Inline commands run on the IPC handler thread, one thread for all.
  EXPECT_NE(calls[0].thread, main_thread);
  // Both inline commands ran on the same thread.
  EXPECT_EQ(calls[0].thread, calls[1].thread);
}

TEST_F(WindowShell, RemotePageIsRefusedALocalOnlyCommand) {
  httplib::Server server;
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>remote</title><p>remote page</p>", "text/html");
  });
  // Port 0 is never returned on success, so a non-positive value means binding failed.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until stop, hence its own thread, stopped and joined only after
  // run_app has finished.
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page";

  recorder.answers["solvane_status"] = json{{"device", "x"}};
  ShellRun run;
  run.handler = recorder.handler();
  run.window = window_config("remote calls", shell::StartPage::external(url));
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_until(app, "remote calls", "document.title === 'remote'"));
    // Neither local-only commands nor the backend ones: this origin is not a
    // backend origin of the table.
    EXPECT_EQ(eval(app, "remote calls", call_js("solvane_status")),
              (json{{"err", "Command solvane_status not allowed by ACL"}}));
    EXPECT_EQ(eval(app, "remote calls", call_js("solvane_take_pending_auth")),
              (json{{"err", "Command solvane_take_pending_auth not allowed by ACL"}}));
    // The page the window reports is the remote one.
    auto window = app->get_window("main");
    ASSERT_TRUE(window);
    // The reported URL matches the served one exactly, including the port and path.
    EXPECT_EQ(window->url(), url);
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  server.stop();
  serving.join();
  // Refused calls never reach the handler, so nothing is recorded.
  EXPECT_TRUE(recorder.recorded().empty());
}

// Arguments nested about as deeply as the web view lets through (it gives up
// between 20,000 and 30,000 levels here) reach the program whole, through the
// engine's JSON text, the message reader and the handler thread.
TEST_F(WindowShell, DeeplyNestedArgumentsReachTheProgramWhole) {
  // Chosen just under the depth the web view accepts, per the comment above.
  constexpr int kDepth = 20000;
  std::atomic<int> seen{0};
  ShellRun run;
  run.handler = [&](shell::Invoke& invoke) {
    if (invoke.command != "solvane_status") return false;
    int depth = 0;
    // Follows the first element down while it is an array, counting each level. The innermost []
    // counts and stops the loop. The page wraps [] 19,999 times (i from 1 to 19,999), so 20,000
    // arrays are counted.
    for (const json* v = &invoke.args; v->is_array(); v = &v->front()) {
      ++depth;
      if (v->empty()) break;
    }
    // Atomic because the handler runs on the IPC thread and the test reads the value after
    // run_app.
    seen = depth;
    // The page receives the same count, so both sides are checked against kDepth.
    invoke.reply.resolve(depth);
    return true;
  };
  run.window = window_config("deep calls", shell::StartPage::app_path("index.html"));
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_until(app, "deep calls", "document.title === 'sign-in page'"));
    EXPECT_EQ(eval(app, "deep calls",
                   "let a = []; for (let i = 1; i < " + std::to_string(kDepth) +
                       "; ++i) a = [a];"
                       "try { return { ok: await window.__SOLVANE_SHELL__.core.invoke('solvane_status', a) }; }"
                       " catch (e) { return { err: e }; }"),
              (json{{"ok", kDepth}}));
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  EXPECT_EQ(seen.load(), kDepth);
}

TEST_F(WindowShell, SubFrameCannotActAsTheMainFrame) {
  recorder.answers["solvane_status"] = json{{"device", "x"}};
  ShellRun run;
  run.handler = recorder.handler();
  run.window = window_config("sub-frame", shell::StartPage::app_path("frame.html"));
  run.drive = [&](const shell::AppHandle& app) {
    // Waits for the child document too, so contentWindow is fully set up before probing it.
    ASSERT_TRUE(wait_until(app, "sub-frame",
                           "document.title === 'frame host' && "
                           "document.getElementById('f').contentDocument.readyState === 'complete'"));
    // The frame gets no bridge object of its own, and posting to the channel
    // directly (without the main frame's key) is refused.
    json r = eval(app, "sub-frame", R"(
      const w = document.getElementById('f').contentWindow;
      const own = typeof w.__SOLVANE_SHELL__;
      try {
        const reply = await w.webkit.messageHandlers.solvaneIpc.postMessage({ cmd: 'solvane_status', args: {} });
        return { own, reply };
      } catch (e) { return { own, thrown: String(e) }; })");
    // typeof gives "undefined": the bridge was not injected into the child frame.
    EXPECT_EQ(r["own"], "undefined");
    // The refusal comes back as a resolved reply carrying "err", not as a thrown error.
    EXPECT_EQ(r["reply"], (json{{"err", "IPC call refused: it does not come from the main frame's bridge"}})) << r;
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  EXPECT_TRUE(recorder.recorded().empty());
}

TEST_F(WindowShell, InitializationScriptRunsBeforeThePageWithTheBridgeInPlace) {
  ShellRun run;
  run.window = window_config("init order", shell::StartPage::app_path("index.html"));
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_until(app, "init order", "document.title === 'sign-in page'"));
    // When the page's script ran, the bridge was present and only the init script had pushed.
    EXPECT_EQ(eval(app, "init order", "return window.pageSaw;"),
              (json{{"shell", true}, {"init", json::array({"init-with-shell"})}}));
    EXPECT_EQ(eval(app, "init order", "return window.initOrder;"), json::array({"init-with-shell", "page"}));
    // Sorted so the comparison does not depend on property order.
    EXPECT_EQ(eval(app, "init order", "return Object.keys(window.__SOLVANE_SHELL__).sort();"),
              json::array({"autostart", "core", "globalShortcut", "notification", "opener", "window"}));
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
}

TEST_F(WindowShell, PreventedCloseRequestHidesTheWindow) {
  std::atomic<int> close_requests{0};
  ShellRun run;
  run.window = window_config("close", shell::StartPage::app_path("index.html"));
  // Runs once the window exists. The lambda holds its own shared_ptr to the window so it can hide
  // it later. Preventing the close keeps the window alive; hide then takes it off screen.
  run.after_window = [&](shell::AppHandle, std::shared_ptr<shell::Window> window) {
    window->on_window_event([&, window](const shell::WindowEvent& e) {
      if (e.kind != shell::WindowEvent::Kind::CloseRequested) return;
      ++close_requests;
      e.close_request->prevent_close();
      (void)window->hide();
    });
  };
  run.drive = [&](const shell::AppHandle& app) {
    auto window = app->get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_until(app, "close", "document.title === 'sign-in page'"));
    EXPECT_EQ(window->is_visible(), true);
    // As the window manager's close button does: the delete event arrives
    // from the main loop.
    app->run_on_main_wait([] { gtk_window_close(find_window("close")); });
    // The close event is handled asynchronously, so poll every 20 ms for up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (close_requests == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(close_requests.load(), 1);
    // The same window object is still registered under "main", so it was not destroyed.
    EXPECT_EQ(app->get_window("main"), window);
    EXPECT_EQ(window->is_visible(), false);
    // Back again, and a minimised window still counts as visible.
    EXPECT_TRUE(window->show());
    app->run_on_main_wait([] { gtk_window_iconify(find_window("close")); });
    // A minimised (iconified) window still reports visible.
    EXPECT_EQ(window->is_visible(), true);
    EXPECT_TRUE(window->unminimize());
    EXPECT_TRUE(window->set_focus());
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
}

TEST_F(WindowShell, LocalAssetNavigationKeepsTheFragmentAndFallsBackToIndex) {
  ShellRun run;
  run.window = window_config("navigation", shell::StartPage::app_path("frame.html"));
  run.drive = [&](const shell::AppHandle& app) {
    auto window = app->get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_until(app, "navigation", "document.title === 'frame host'"));

    // Percent-encoded fragment; location.hash must come back byte for byte, not decoded.
    const std::string target = shell::local_asset_url("index.html#error=sign-in%20failed%3A%20x");
    ASSERT_TRUE(window->navigate(target));
    ASSERT_TRUE(wait_until(app, "navigation", "document.title === 'sign-in page'"));
    EXPECT_EQ(eval(app, "navigation", "return location.hash;"), "#error=sign-in%20failed%3A%20x");
    EXPECT_EQ(window->url(), target);

    ASSERT_TRUE(window->navigate(shell::local_asset_url("frame.html")));
    ASSERT_TRUE(wait_until(app, "navigation", "document.title === 'frame host'"));
    // A path with no asset falls back to index.html while keeping the query, and is served as
    // text/html despite the .png name.
    ASSERT_TRUE(window->navigate(shell::local_asset_url("no/such/page.png?x=1")));
    ASSERT_TRUE(wait_until(app, "navigation", "document.title === 'sign-in page'"));
    EXPECT_EQ(eval(app, "navigation", "return location.search;"), "?x=1");
    EXPECT_EQ(eval(app, "navigation", "return document.contentType;"), "text/html");
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
}

TEST_F(WindowShell, OpenerServesItsScopeAndTakesNewWindowLinks) {
  // The fake records each URL it is asked to open, in order.
  auto opener = std::make_shared<fakes::FakeOpener>();
  platform::DesktopFacilities facilities;
  // The factory hands out the shared fake, so its record can be read after run_app.
  facilities.url_opener = [opener] { return opener; };
  ShellRun run;
  // The opener plugin is added only here, which is why open_url is "not found" in the first test.
  run.plugins = {shell::OpenerPlugin{}};
  run.window = window_config("opener", shell::StartPage::app_path("index.html"));
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_until(app, "opener", "document.title === 'sign-in page'"));
    auto open = [&](const std::string& args) {
      return eval(app, "opener",
                  "try { return { ok: await window.__SOLVANE_SHELL__.core.invoke('plugin:opener|open_url', " + args +
                      ") }; } catch (e) { return { err: e }; }");
    };
    // mailto is within the opener's scope; the call resolves with null.
    EXPECT_EQ(open("{ url: 'mailto:someone@example.test' }"), (json{{"ok", nullptr}}));
    EXPECT_EQ(open("{ url: 'file:///etc/passwd' }"), (json{{"err", "Not allowed to open url file:///etc/passwd"}}));
    // A missing url is rejected while the arguments are decoded, before the scope check.
    EXPECT_EQ(open("{}"), (json{{"err", "invalid args `url` for command `open_url`: expected a string"}}));
    // A target="_blank" link goes to the opener, and the page stays.
    eval(app, "opener", "document.getElementById('out').click(); return null;");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Wait for two entries: the mailto URL and the clicked link.
    while (opener->opened().size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    // The click did not navigate the page away.
    EXPECT_EQ(eval(app, "opener", "return document.title;"), "sign-in page");
  };
  EXPECT_EQ(run_app(make_context(), std::move(run), facilities), 0);
  // Only the in-scope URL and the link were opened; the file URL was refused.
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"mailto:someone@example.test", "https://example.test/"}));
}

}  // namespace
}  // namespace solvane::testing
