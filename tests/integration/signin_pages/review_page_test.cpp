// The development backend's review page in a real WebKit view.
#include <gtest/gtest.h>

#include "dev_backend.hpp"
#include "page_harness.hpp"

namespace solvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_pages::PageHarness;

// Starts the development backend on a free port and changes its state through the admin endpoint
// while the view shows the review page without a bridge.
TEST(ReviewPage, FollowsTheCountsWithoutAReload) {
  devbackend::DevBackend::Options options;
  options.port = 0;
  devbackend::DevBackend backend(options);
  auto port = backend.start();
  ASSERT_TRUE(port.has_value()) << port.error();
  httplib::Client admin("127.0.0.1", *port);

  PageHarness::Options page_options;
  page_options.bridge = false;
  PageHarness page(page_options);
  ASSERT_TRUE(page.ok()) << "no display";
  ASSERT_TRUE(page.load("http://127.0.0.1:" + std::to_string(*port) + "/quarro/standalone?focus=decisions"));
  const std::string total = "document.getElementById('total').textContent";
  EXPECT_EQ(page.eval(total), "Nothing waits for your review.");
  // A flag on the window survives only while the same document stays loaded, so it detects a
  // reload.
  page.eval("(window.sameDocument = true)");

  // Changes the counts through the admin endpoint; the page must follow without being reloaded.
  ASSERT_EQ(admin.Post("/__admin/state", R"({"counts":{"decisions":3}})", "application/json")->status, 200);
  // Allows up to 15s for the page's own refresh to pick up the new counts.
  EXPECT_TRUE(page.wait_until([&] { return page.eval(total) == "3 item(s) need your review."; }, 15s))
      << page.eval(total);
  EXPECT_EQ(page.eval("window.sameDocument === true"), true) << "the page was loaded again";
  // Its own refreshes are not page views.
  EXPECT_EQ(json::parse(admin.Get("/__admin/state")->body)["page_views"].size(), 1u);
}

}  // namespace
}  // namespace solvane
