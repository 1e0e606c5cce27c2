// The local sign-in page and the register script in a real WebKit view.
#include <gtest/gtest.h>

#include "page_harness.hpp"
#include "support/build_config.hpp"

namespace solvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_pages::PageHarness;
using test_pages::Reply;
using test_pages::TestBackend;

// The page every LocalPage test loads; serve_local maps it to loader/index.html.
const std::string kLocal = "solvane://localhost/index.html";

// The visible state of the local page.
const char* kPageState =
    "{status: document.getElementById('status').textContent,"
    " error: document.getElementById('status').classList.contains('error'),"
    " disabled: document.getElementById('signin').disabled,"
    " device: document.getElementById('device').textContent}";

// Every failure box the register script painted.
const char* kFailureBoxes =
    "Array.from(document.querySelectorAll('body > div')).filter(function (d) {"
    "  return d.style.zIndex === '2147483647'; }).map(function (d) {"
    "  return {text: d.textContent, children: d.children.length, position: d.style.position}; })";

// The register script as the build embeds it, but with the development
// origin pointed at the test backend.
std::string register_script_for(const std::string& dev_origin) {
  // Reads the source file and fills both placeholders; pointing the dev origin at a TestBackend
  // makes that server the origin the script acts on, while a second server on another port stays
  // untouched.
  std::string js = test_pages::read_file(std::string(SOLVANE_SOURCE_DIR) + "/loader/register.js");
  test_pages::replace_all(js, "@DEFAULT_BACKEND_ORIGIN@", std::string(build::DEFAULT_BACKEND_ORIGIN));
  test_pages::replace_all(js, "@DEV_BACKEND_ORIGIN@", dev_origin);
  return js;
}

// ---- The local sign-in page

class LocalPage : public ::testing::Test {
 protected:
  // A missing display fails the test with "no display" rather than skipping it.
  void open(PageHarness& page, const std::string& url) {
    ASSERT_TRUE(page.ok()) << "no display";
    ASSERT_TRUE(page.load(url));
  }
  // Status text, error class, button state and device text come back as one JSON object, so one
  // comparison covers them.
  json state(PageHarness& page) { return page.eval(kPageState); }
};

TEST_F(LocalPage, ShowsTheDeviceAndADecodedReasonFromTheFragment) {
  PageHarness page({});
  // Only the device field of this status reply is checked below.
  page.script("solvane_status", Reply::ok({{"authenticated", false},
                                           {"device", "MORVEK Solvane \u00B7 testhost"},
                                           {"backend_origin", "x"},
                                           {"standalone_url", "y"}}));
  // The expected status shows the reason percent-decoded: %20 a space, %C2%B7 the middle dot, %2B
  // and the literal + both a plus, %23 a hash; the + is not turned into a space.
  open(page, kLocal + "#error=registration%20rejected%20%C2%B7%2B+%23");
  // The status call answers asynchronously, so wait until the device text leaves its placeholder.
  ASSERT_TRUE(page.wait_until([&] { return state(page)["device"] != "Detecting device\u2026"; }));
  EXPECT_EQ(state(page), (json{{"status", "registration rejected \u00B7++#"},
                               {"error", true},
                               {"disabled", false},
                               {"device", "MORVEK Solvane \u00B7 testhost"}}));
  // Opening makes only the status call; sign-in starts on a click.
  EXPECT_EQ(page.commands(), std::vector<std::string>{"solvane_status"});
}

TEST_F(LocalPage, FallsBackToThisDeviceWhenTheStatusIsUnusable) {
  // Each unusable case (rejected call, empty device, null status) gets a fresh harness and must
  // end showing "this device" with no status text.
  for (Reply r : {Reply::err("status failed"), Reply::ok({{"device", ""}}), Reply::ok(nullptr)}) {
    PageHarness page({});
    page.script("solvane_status", r);
    open(page, kLocal);
    ASSERT_TRUE(page.wait_until([&] { return state(page)["device"] == "this device"; }));
    EXPECT_EQ(state(page)["status"], "");
  }
}

TEST_F(LocalPage, WithoutTheBridgeTheButtonIsDisabledAndTheReasonIsReplaced) {
  // Without the bridge the page must disable sign-in, replace the fragment's reason with its own
  // message and leave the device placeholder in place.
  PageHarness page({.bridge = false});
  open(page, kLocal + "#error=earlier%20failure");
  EXPECT_EQ(state(page), (json{{"status", "Native bridge unavailable \u2014 run inside MORVEK Solvane."},
                               {"error", true},
                               {"disabled", true},
                               {"device", "Detecting device\u2026"}}));
}

TEST_F(LocalPage, AFailedSignInIsShownAndTheButtonWorksAgain) {
  PageHarness page({});
  // Holding the sign-in reply keeps the page in its waiting state so it can be inspected.
  page.script("solvane_begin_signin", Reply::hold());
  open(page, kLocal);
  page.eval("document.getElementById('signin').click()");
  // Two commands: the status call and the click's begin_signin, which is now held.
  ASSERT_TRUE(page.wait_until([&] { return page.commands().size() == 2; }));
  EXPECT_EQ(state(page)["status"], "Opening your browser\u2026 approve the device there, then return.");
  EXPECT_EQ(state(page)["error"], false);
  EXPECT_EQ(state(page)["disabled"], true);

  // Rejecting the held call must show the rejection text as an error and enable the button again.
  page.release(Reply::err("sign-in failed: sign-in timed out"));
  ASSERT_TRUE(page.wait_until([&] { return state(page)["disabled"] == false; }));
  EXPECT_EQ(state(page)["status"], "sign-in failed: sign-in timed out");
  EXPECT_EQ(state(page)["error"], true);

  page.eval("document.getElementById('signin').click()");
  ASSERT_TRUE(page.wait_until([&] { return page.commands().size() == 3; }));
  EXPECT_EQ(page.commands(),
            (std::vector<std::string>{"solvane_status", "solvane_begin_signin", "solvane_begin_signin"}));
  // begin_signin is invoked with no args, which the injected invoke sends as null.
  EXPECT_EQ(page.calls()[1].args, nullptr) << "called without arguments";
}

TEST_F(LocalPage, TheRegisterScriptLeavesLocalPagesAlone) {
  // Even with the register script injected, the local page must cause no extra commands and no
  // console lines; the spin gives the script time to act.
  PageHarness page({.register_script = register_script_for("http://127.0.0.1:5000")});
  open(page, kLocal);
  page.spin(200ms);
  EXPECT_EQ(page.commands(), std::vector<std::string>{"solvane_status"});
  EXPECT_TRUE(page.console().empty());
}

// ---- The register script on backend pages

class RegisterScript : public ::testing::Test {
 protected:
  // backend is declared before page, so it is constructed first and its origin() is ready here;
  // page is destroyed before backend.
  RegisterScript() : page({.register_script = register_script_for(backend.origin())}) {}

  void open(const std::string& path) {
    ASSERT_TRUE(page.ok()) << "no display";
    ASSERT_TRUE(page.load(backend.origin() + path));
  }

  // Pending sign-in material the bridge hands over; the 43-character verifier and the nonce are
  // checked later in the register body and the store call.
  const json kPending = {{"code", "c0de"},
                         {"verifier", std::string(43, 'v')},
                         {"device", "MORVEK Solvane \u00B7 testhost"},
                         {"platform", "windows"},
                         {"nonce", "n0nce"}};

  // Must stay declared above page; see the constructor.
  TestBackend backend;
  PageHarness page;
};

TEST_F(RegisterScript, WithNothingPendingItOnlyLogsTheCheck) {
  // A null claim means nothing is pending.
  page.script("solvane_take_pending_auth", Reply::ok(nullptr));
  open("/framework?x=1");
  ASSERT_TRUE(page.wait_until([&] { return page.console().size() == 2; }));
  // Extra time so any later call or line would be caught.
  page.spin(100ms);
  EXPECT_EQ(page.console(), (std::vector<std::string>{
                                "[solvane-register] checking pending auth on " + backend.origin() + "/framework?x=1",
                                "[solvane-register] no pending auth"}));
  EXPECT_EQ(page.commands(), std::vector<std::string>{"solvane_take_pending_auth"});
}

TEST_F(RegisterScript, ASuccessfulRegistrationStoresTheTokenAndOpensTheReviewSurface) {
  page.script("solvane_take_pending_auth", Reply::ok(kPending));
  page.script("solvane_take_pending_auth", Reply::ok(nullptr));  // the material is claimed once
  backend.answer_register(200, R"({"success":true,"device_token":"dev-t0ken","message":"ok"})");
  open("/framework");
  const std::string standalone = backend.origin() + "/quarro/standalone?focus=decisions";
  // The standalone page runs the script too, and its "no pending auth" line, the last one
  // expected, marks the end of the flow.
  ASSERT_TRUE(page.wait_until(
      [&] { return !page.console().empty() && page.console().back() == "[solvane-register] no pending auth"; }));
  EXPECT_EQ(page.uri(), standalone);

  EXPECT_EQ(page.commands(), (std::vector<std::string>{"solvane_take_pending_auth", "solvane_store_device_token",
                                                       "solvane_take_pending_auth"}));
  // The token from the register answer is stored together with the claim's nonce.
  EXPECT_EQ(page.calls()[1].args, (json{{"token", "dev-t0ken"}, {"nonce", "n0nce"}}));
  auto requests = backend.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "POST /api/quarro/client/register");
  // The body carries code, code_verifier, device and platform; the nonce is not sent.
  EXPECT_EQ(requests[0].second, R"({"code":"c0de","code_verifier":")" + std::string(43, 'v') +
                                    R"(","device":"MORVEK Solvane · testhost","platform":"windows"})");
  EXPECT_EQ(backend.register_content_type(), "application/json");

  // The register page's lines, then the review surface's own check. The
  // register page's last line is written as it leaves, so its way to the
  // test may be cut short by the navigation.
  std::vector<std::string> first{"[solvane-register] checking pending auth on " + backend.origin() + "/framework",
                                 "[solvane-register] pending auth claimed; registering client session",
                                 "[solvane-register] client session registered; storing device token",
                                 "[solvane-register] device token stored; opening standalone"};
  std::vector<std::string> second{"[solvane-register] checking pending auth on " + standalone,
                                  "[solvane-register] no pending auth"};
  auto lines = page.console();
  ASSERT_GE(lines.size(), 5u);
  // The register page's lines are cut to what arrived: with 6 lines all 4 stay, with 5 the last
  // one, lost to the navigation, is dropped before the 2 standalone lines are appended.
  first.resize(lines.size() - 2);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(lines, first);
}

TEST_F(RegisterScript, ARefusedRegistrationPaintsTheMessageAsTextAndReportsIt) {
  struct Case {
    int status;
    std::string body, reason;
  };
  // A refusal's message, a success without a token, an empty token and a non-JSON 502; the last
  // two fall back to "registration rejected", and the first checks that markup in the message is
  // painted as text with no child elements.
  for (const Case& c : {Case{403, R"({"success":false,"message":"limit <b>reached</b>"})", "limit <b>reached</b>"},
                        Case{200, R"({"success":true,"message":"no token here"})", "no token here"},
                        Case{200, R"({"success":true,"device_token":""})", "registration rejected"},
                        Case{502, "<html>Bad gateway</html>", "registration rejected"}}) {
    SCOPED_TRACE(c.body);
    // The harness is shared across cases, so records are cleared; queued replies remain and a
    // pending claim keeps answering.
    page.clear_records();
    page.script("solvane_take_pending_auth", Reply::ok(kPending));
    backend.answer_register(c.status, c.body);
    open("/framework");
    // Two commands: the claim and the failure report.
    ASSERT_TRUE(page.wait_until([&] { return page.commands().size() == 2; }));
    EXPECT_EQ(page.calls()[1].command, "solvane_signin_failed");
    EXPECT_EQ(page.calls()[1].args, (json{{"nonce", "n0nce"}, {"reason", c.reason}}));
    // Each load is a fresh document, so exactly one box is expected per case.
    EXPECT_EQ(page.eval(kFailureBoxes), (json::array({{{"text", "MORVEK Solvane sign-in did not complete: " + c.reason},
                                                       {"children", 0},
                                                       {"position", "fixed"}}})));
    EXPECT_EQ(page.console().back(), "[solvane-register] " + c.reason);
  }
}

TEST_F(RegisterScript, ARefusedStoreIsPaintedAndReportedWithItsText) {
  page.script("solvane_take_pending_auth", Reply::ok(kPending));
  page.script("solvane_store_device_token", Reply::err("credential store failed: keyring is locked"));
  // The report itself is rejected; the box must still show the store's text and the page must not
  // navigate.
  page.script("solvane_signin_failed", Reply::err("registration handshake is not active"));
  backend.answer_register(200, R"({"success":true,"device_token":"t"})");
  open("/framework");
  // Three commands: claim, store, then the failure report.
  ASSERT_TRUE(page.wait_until([&] { return page.commands().size() == 3; }));
  EXPECT_EQ(page.calls()[2].args, (json{{"nonce", "n0nce"}, {"reason", "credential store failed: keyring is locked"}}));
  // Time for a second box or a navigation to appear if the script made one.
  page.spin(100ms);
  auto boxes = page.eval(kFailureBoxes);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "MORVEK Solvane sign-in did not complete: credential store failed: keyring is locked");
  EXPECT_EQ(page.uri(), backend.origin() + "/framework") << "the page stays";
}

TEST_F(RegisterScript, ARefusedClaimIsPaintedWithoutAReport) {
  // A rejected claim is painted, but only the claim call is made: no failure report follows.
  page.script("solvane_take_pending_auth", Reply::err("solvane command rejected for this origin"));
  open("/framework");
  ASSERT_TRUE(page.wait_until([&] { return page.eval(kFailureBoxes).size() == 1; }));
  page.spin(100ms);
  EXPECT_EQ(page.commands(), std::vector<std::string>{"solvane_take_pending_auth"});
}

TEST_F(RegisterScript, OtherOriginsAreLeftAlone) {
  // A second server on another port is a different origin from the one substituted into the
  // register script.
  TestBackend other;  // same host, another port
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(page.load(other.origin() + "/framework"));
  // The title proves the page loaded, so the empty records below do not come from a failed load.
  EXPECT_EQ(page.eval("document.title"), "register");
  page.spin(200ms);
  EXPECT_TRUE(page.calls().empty());
  EXPECT_TRUE(page.console().empty());
}

TEST(RegisterScriptWithoutBridge, APaintedFailureNamesTheOrigin) {
  TestBackend backend;
  // Without the bridge the script cannot claim anything, and the painted reason names the origin
  // it ran on.
  PageHarness page({.bridge = false, .register_script = register_script_for(backend.origin())});
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(page.load(backend.origin() + "/framework"));
  auto boxes = page.eval(kFailureBoxes);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"],
            "MORVEK Solvane sign-in did not complete: native bridge is unavailable on " + backend.origin());
}

}  // namespace
}  // namespace solvane
