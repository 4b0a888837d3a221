// Threads with an owner. The object whose state a thread uses holds a
// ThreadGroup and starts the thread on it; the group's threads share one stop
// signal and are joined, with a deadline, before that state goes away.
// Quitting stops and joins every group there is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vorlek {

class ThreadGroup {
 public:
  using Clock = std::chrono::steady_clock;

  // A group that quitting stops last, on its own (the spawner: its end
  // ends every child).
  enum class Order { with_others, last };

  explicit ThreadGroup(std::string name, Order order = Order::with_others);
  // Stops the group and waits, without a deadline, for its threads. Called on
  // one of them (its last holder let the owner go), that one is not waited for.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread of the group; an exception ends only that
  // thread (logged). A thread that cannot be created stops the process.
  template <class F>
  void start(F&& body) {
    start_function(as_function(std::forward<F>(body)));
  }
  // The same, but false (and `body` dropped unrun) when no thread could be made.
  template <class F>
  bool try_start(F&& body) {
    return try_start_function(as_function(std::forward<F>(body)));
  }

  // Raises the stop signal: the group's waits (sleep_unless_stopped) return
  // at once and every on_stop call runs, once. Threads started later see it.
  void request_stop();
  bool stop_requested() const;
  // Runs `call` when the stop signal is raised, or at once when it is already
  // up: it ends what the signal cannot reach (a blocking accept or read).
  void on_stop(std::function<void()> call);
  // The owner stops waiting for the work under way: transfers give up
  // (given_up_here). Implies the stop signal.
  void give_up();

  // Joins every thread that ends by `deadline`; the number still running then
  // (the calling thread not counted).
  std::size_t join_until(Clock::time_point deadline);
  std::size_t running() const;
  const std::string& name() const;

  struct State;

 private:
  void start_function(std::function<void()> body);
  bool try_start_function(std::function<void()> body);

  template <class F>
  static std::function<void()> as_function(F&& body) {
    using Body = std::decay_t<F>;
    if constexpr (std::is_copy_constructible_v<Body>) {
      return std::function<void()>(std::forward<F>(body));
    } else {
      // std::function copies what it holds: a body that owns a child or a
      // socket goes in behind a pointer.
      return [held = std::make_shared<Body>(std::forward<F>(body))] { (*held)(); };
    }
  }

  std::shared_ptr<State> state_;
};

// For code on a thread that some group started (false on any other thread).
bool stop_requested_here();
bool given_up_here();
// Sleeps for `d`, or less when the calling thread's group is asked to stop:
// false when it was (the caller ends its work), true after the whole sleep.
bool sleep_unless_stopped(std::chrono::nanoseconds d);
// A descriptor that turns readable when the calling thread's group is asked
// to stop, for a loop that polls its own descriptors; -1 on a thread no group
// started (or when none could be made). Owned by the group.
int stop_fd_here();

// The application's own group: threads that belong to no subsystem object
// (the actions of the tray, hotkeys and triggers, set-up's delayed jobs, the
// core's loops). It lives as long as the process.
ThreadGroup& app_threads();
// app_threads().start(body).
void start_app_thread(std::function<void()> body);

// Quitting, over every group that exists. Stops all but the last ones.
void stop_thread_groups();
void stop_last_thread_groups();
void give_up_thread_groups();
// Joins what ends by `deadline` in every stopped group (of the others, only
// what has already ended); how many threads still run.
std::size_t join_thread_groups(ThreadGroup::Clock::time_point deadline);
// The groups with threads still running, for the log: "recorder 1, pool 2".
std::string running_thread_groups();
// Threads of all groups whose body has not ended, the calling thread aside.
std::size_t live_owned_threads();

}  // namespace vorlek
