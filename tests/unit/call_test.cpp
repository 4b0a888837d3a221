// The invoke command `call`: envelope checks, answers, and the elastic pool
// that lets a quick call overtake a slow one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/call.h"
#include "core/worker_pool.h"

namespace vorlek {
namespace {

using namespace std::chrono_literals;

// Turns the answer callback into a future. get records a failure if no answer arrives within 5 s.
struct Answer {
  std::promise<Result<json>> promise;
  CallAnswer callback() {
    // The callback captures this, so the Answer must outlive the call. It can be answered only
    // once, because a second set_value throws.
    return [this](Result<json> r) { promise.set_value(std::move(r)); };
  }
  Result<json> get() {
    auto f = promise.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }
};

// Every malformed envelope is still claimed (the call returns true) and answered with
// kBadCallEnvelope, and the dispatcher never runs. args must be an array and ch must be text.
TEST(CallCommand, MalformedEnvelopesAreRejectedWithoutRunningAHandler) {
  WorkerPool pool(100ms);
  std::atomic<int> runs{0};
  auto dispatcher = [&](const std::string&, const json&) -> Result<json> {
    ++runs;
    return json(1);
  };
  const json cases[] = {
      json{{"ch", "app:info"}},                              // args missing
      json{{"ch", "app:info"}, {"args", nullptr}},           // args null
      json{{"ch", "app:info"}, {"args", {{"a", 1}}}},        // args an object
      json{{"ch", 7}, {"args", json::array()}},              // ch not a text
      json{{"args", json::array()}},                         // ch missing
      json::array(),                                         // not an object
  };
  for (const json& payload : cases) {
    Answer a;
    EXPECT_TRUE(invoke_call_command_with("call", payload, a.callback(), dispatcher, pool));
    Result<json> r = a.get();
    ASSERT_FALSE(r.ok()) << payload.dump();
    EXPECT_EQ(r.error(), kBadCallEnvelope);
  }
  EXPECT_EQ(runs.load(), 0);
}

// The command name is matched with case: "Call" is not handled and gets no answer.
TEST(CallCommand, OtherCommandsAreNotHandled) {
  WorkerPool pool(100ms);
  bool answered = false;
  EXPECT_FALSE(invoke_call_command_with(
      "Call", json{{"ch", "x"}, {"args", json::array()}}, [&](Result<json>) { answered = true; },
      [](const std::string&, const json&) -> Result<json> { return json(); }, pool));
  EXPECT_FALSE(answered);
}

// All three calls are submitted before any answer is awaited. A value passes through unchanged, an
// Err keeps its text, and a thrown exception's message gets the "Taak mislukt: " prefix.
TEST(CallCommand, ValueErrorAndThrowReachTheAnswer) {
  WorkerPool pool(100ms);
  auto dispatcher = [](const std::string& ch, const json& args) -> Result<json> {
    if (ch == "ok") return json{{"args", args}};
    if (ch == "fail") return Err{"Clip niet gevonden"};
    throw std::runtime_error("kapot");
  };
  Answer ok, fail, thrown;
  invoke_call_command_with("call", json{{"ch", "ok"}, {"args", {1, "a", nullptr}}}, ok.callback(), dispatcher, pool);
  invoke_call_command_with("call", json{{"ch", "fail"}, {"args", json::array()}}, fail.callback(), dispatcher, pool);
  invoke_call_command_with("call", json{{"ch", "boom"}, {"args", json::array()}}, thrown.callback(), dispatcher, pool);
  Result<json> r1 = ok.get();
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1.value(), (json{{"args", {1, "a", nullptr}}}));
  Result<json> r2 = fail.get();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "Clip niet gevonden");
  Result<json> r3 = thrown.get();
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error(), "Taak mislukt: kapot");
}

// Sixteen jobs block on the condition variable. The quick seventeenth job can finish within 3 s
// only if the pool adds a worker, hence the check for at least 17 workers.
TEST(WorkerPool, BlockedWorkersDoNotStarveANewJob) {
  WorkerPool pool(200ms);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < 16; ++i) {
    pool.submit([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  std::promise<void> quick;
  pool.submit([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_GE(pool.worker_count(), 17u);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  // Idle workers end after their timeout.
  for (int i = 0; i < 100 && pool.worker_count() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.worker_count(), 0u);
}

// The throwing job does not stop the pool; the next job still runs and delivers 7.
TEST(WorkerPool, AThrowingJobEndsOnlyItself) {
  WorkerPool pool(100ms);
  pool.submit([] { throw std::runtime_error("weg"); });
  std::promise<int> next;
  pool.submit([&] { next.set_value(7); });
  auto f = next.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

}  // namespace
}  // namespace vorlek
