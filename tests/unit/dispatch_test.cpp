// The channel dispatcher, the application context and the hook slots.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/info.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/hook_slot.h"

using namespace vorlek;

TEST(Dispatch, UnknownNamesAnswerWithTheName) {
  AppCtx ctx;
  const ChannelTable& table = channel_table();
  ASSERT_TRUE(table.find("app:info"));
  for (const char* name : {"APP:INFO", "app:info ", "app", "", "app:Info", "x"}) {
    auto r = dispatch_ipc_call(ctx, table, name, json::array());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), std::string("Onbekende functie: ") + name);
  }
}

TEST(Dispatch, CoreChannelsAnswer) {
  AppCtx ctx;
  auto info = dispatch_ipc_call(ctx, channel_table(), "app:info", json::array());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->dump(), R"({"engine":"webkitgtk","packaged":true,"platform":"linux","version":"2.3.2"})");

  // Arguments that are not an array count as none.
  auto voice = dispatch_ipc_call(ctx, channel_table(), "voice:state", json("junk"));
  ASSERT_TRUE(voice.ok());
  EXPECT_EQ(*voice, json("Uit"));

  auto remote = dispatch_ipc_call(ctx, channel_table(), "app:remote", json::array());
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(*remote, json::object());
}

TEST(Dispatch, MetricsCountTheProcessTree) {
  auto first = collect_app_metrics();
  EXPECT_GE(first["processes"].get<std::uint64_t>(), 1u);
  EXPECT_TRUE(first["ramMb"].is_number_unsigned());
  // A busy child shows up in the tree and in the CPU share of the next call.
  pid_t child = fork();
  if (child == 0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    unsigned long x = 0;
    while (std::chrono::steady_clock::now() < end) x = x * 3 + 1;
    if (x == 42) std::puts("");
    _exit(0);
  }
  collect_app_metrics();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = collect_app_metrics();
  EXPECT_GE(second["processes"].get<std::uint64_t>(), 2u);
  EXPECT_GT(second["cpu"].get<double>(), 0.0);
  double tenth = second["cpu"].get<double>() * 10;
  EXPECT_NEAR(tenth, std::round(tenth), 1e-3);  // one decimal place
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(HookSlot, EmptySlotDropsTheReport) {
  HookSlot<int> slot;
  EXPECT_FALSE(slot.report(1));
  int got = 0;
  slot.fill([&](int v) { got = v; });
  EXPECT_TRUE(slot.report(5));
  EXPECT_EQ(got, 5);
}

TEST(HookSlot, CallbackMayCallBackIntoItsSubsystem) {
  // A subsystem that reports while holding nothing, and whose hook asks the
  // subsystem for its state and refills the slot: neither deadlocks.
  struct Subsystem {
    std::mutex mu;
    int state = 0;
    HookSlot<> hook;
    int status() { std::lock_guard<std::mutex> g(mu); return state; }
    void change() { { std::lock_guard<std::mutex> g(mu); ++state; } hook.report(); }
  } sub;
  std::atomic<int> seen{0};
  sub.hook.fill([&] {
    seen = sub.status();
    sub.hook.fill([&] { seen = 100 + sub.status(); });
  });
  std::thread t([&] { sub.change(); });
  t.join();
  EXPECT_EQ(seen, 1);
  sub.change();
  EXPECT_EQ(seen, 102);
}

TEST(AppCtx, PublishedOnceAndKept) {
  // The only test in this binary that publishes: the first context stays.
  EXPECT_FALSE(try_app_ctx());
  EXPECT_DEATH(app_ctx(), "app");
  auto first = std::make_shared<AppCtx>();
  publish_app_ctx(first);
  publish_app_ctx(std::make_shared<AppCtx>());
  EXPECT_EQ(try_app_ctx().get(), first.get());
  EXPECT_EQ(&app_ctx(), first.get());
  auto r = dispatch_ipc_call("app:info", json::array());
  EXPECT_TRUE(r.ok());
}
