/*
 * Tests an application's lifecycle through its GTK builder. A setup step that fails makes run()
 * return 101 and logs the reason. Exit requests from a worker thread end the loop with the first
 * code given, and a later wait for the main thread gives up without running its function.
 * decode_png turns a PNG into RGBA bytes and rejects a cut-off one. Each test builds from
 * bare_context, which gives only an identifier and a single index page.
 */
#include "fakes/fakes.hpp"
#include "harness.hpp"

namespace solvane::testing {
namespace {

std::unique_ptr<AppContext> bare_context() {
  // Static, so the compressed entries outlive every context built here: the table refers to them
  // and does not own them.
  static TestAssets assets(std::map<std::string, std::string>{{"/index.html", "<!doctype html><title>x</title>"}});
  auto ctx = std::make_unique<AppContext>();
  ctx->config.identifier = "duro.morvek.solvane";
  ctx->assets = std::make_unique<AssetTable>(assets.table());
  return ctx;
}

TEST(AppLifecycle, SetupFailureEndsTheLoopWith101) {
  fakes::LogCapture log;
  auto builder = platform::make_gtk_app_builder({});
  builder->setup([](const shell::AppHandle&) -> shell::Status { return shell::fail("tray unavailable"); });
  auto app = builder->build(bare_context());
  ASSERT_TRUE(app) << app.error();
  // The setup failure is not an error from build(); it shows only as run()'s exit code.
  EXPECT_EQ((*app)->run(), 101);
  EXPECT_TRUE(log.contains("[solvane] error while running the setup step: tray unavailable"));
}

TEST(AppLifecycle, ExitFromAWorkerEndsTheLoopAndLaterWaitsDoNotHang) {
  std::thread worker;
  std::atomic<bool> ran_on_main{false};
  std::thread::id main_thread = std::this_thread::get_id();
  auto builder = platform::make_gtk_app_builder({});
  builder->manage(std::make_shared<int>(42));
  builder->setup([&](const shell::AppHandle& app) -> shell::Status {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    EXPECT_EQ(app->state<int>(), 42);
    // On the main thread the waiting variant runs at once.
    bool inline_ran = false;
    EXPECT_TRUE(app->run_on_main_wait([&] { inline_ran = true; }));
    EXPECT_TRUE(inline_ran);
    // The handle is captured by value so the worker can use it after setup returns. The worker is
    // joined only after run() ends, because its wait needs the loop running.
    worker = std::thread([app, &ran_on_main, main_thread] {
      EXPECT_TRUE(app->run_on_main_wait([&] { ran_on_main = std::this_thread::get_id() == main_thread; }));
      app->exit(7);
      app->exit(9);  // the first request wins
    });
    return {};
  });
  auto runnable = builder->build(bare_context());
  ASSERT_TRUE(runnable) << runnable.error();
  EXPECT_EQ((*runnable)->run(), 7);
  worker.join();
  EXPECT_TRUE(ran_on_main);

  // The loop has ended: a wait from another thread gives up instead of
  // blocking, and the function never runs.
  auto handle = (*runnable)->handle();
  std::atomic<bool> late_ran{false};
  auto late = std::async(std::launch::async, [&] { return handle->run_on_main_wait([&] { late_ran = true; }); });
  // The bounded wait turns a hang into a test failure instead of a blocked test program.
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  EXPECT_FALSE(late_ran);
}

TEST(AppLifecycle, DecodesPngAndRejectsBrokenData) {
  auto builder = platform::make_gtk_app_builder({});
  auto runnable = builder->build(bare_context());
  ASSERT_TRUE(runnable) << runnable.error();
  auto app = (*runnable)->handle();
  // A 2x1 RGB PNG: one red pixel, one blue.
  const std::vector<std::uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0x00, 0x04, 0xff, 0x01, 0x07, 0x00, 0x01, 0xff,
      0xe2, 0x23, 0x9e, 0x59, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto image = app->decode_png(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
  // RGB input comes out as RGBA with alpha 255: the red pixel is 255,0,0,255 and the blue one is
  // 0,0,255,255, eight bytes for 2x1.
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));

  // The first 30 bytes hold no image data, so decoding must fail with the prefixed message.
  auto broken = app->decode_png(std::span(png).first(30));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("cannot decode PNG: ")) << broken.error();
}

}  // namespace
}  // namespace solvane::testing
