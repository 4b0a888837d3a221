#include "core/thread_group.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"

namespace vorlek {
namespace {

struct Member {
  std::thread thread;
  bool done = false;  // its body has ended; joining it returns at once
};

std::atomic<std::size_t> g_live{0};

}  // namespace

struct ThreadGroup::State {
  State(std::string n, Order o) : name(std::move(n)), order(o) {}
  ~State() {
    if (event_fd >= 0) ::close(event_fd);
    for (Member& m : members) {
      if (!m.thread.joinable()) continue;
      if (m.thread.get_id() == std::this_thread::get_id()) {
        // This thread let go of the group last and is ending now (its body
        // is over and its count gone): no one waits for it, as its own end
        // is all that is left of it.
        m.thread.detach();
      } else {
        m.thread.join();
      }
    }
  }

  const std::string name;
  const Order order;
  std::mutex mu;
  std::condition_variable stop_cv;  // sleepers wait for the stop signal
  std::condition_variable done_cv;  // joiners wait for bodies to end
  std::atomic<bool> stop{false};
  std::atomic<bool> given_up{false};
  std::list<Member> members;  // stable positions: each thread marks its own
  std::size_t running = 0;    // bodies not yet ended
  std::vector<std::function<void()>> stop_calls;
  int event_fd = -1;  // made on first use; readable once stopped
};

namespace {

using State = ThreadGroup::State;

thread_local State* t_group = nullptr;

std::mutex& registry_mu() {
  static auto* m = new std::mutex;  // leaked: groups of leaked owners outlive static destruction
  return *m;
}

std::vector<std::weak_ptr<State>>& registry() {
  static auto* r = new std::vector<std::weak_ptr<State>>;
  return *r;
}

std::vector<std::shared_ptr<State>> all_groups() {
  std::lock_guard<std::mutex> g(registry_mu());
  std::vector<std::shared_ptr<State>> out;
  auto& r = registry();
  r.erase(std::remove_if(r.begin(), r.end(), [](const std::weak_ptr<State>& w) { return w.expired(); }), r.end());
  for (const auto& w : r) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

// Caller holds s.mu. Moves the members whose body has ended into `out`.
void take_finished(State& s, std::list<Member>& out) {
  for (auto it = s.members.begin(); it != s.members.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), s.members, it);
    it = next;
  }
}

void join_all(std::list<Member>& finished) {
  for (Member& m : finished) {
    if (m.thread.joinable()) m.thread.join();
  }
  finished.clear();
}

void run_member(std::shared_ptr<State> s, std::list<Member>::iterator self, std::function<void()> body) {
  t_group = s.get();
  try {
    body();
  } catch (const std::exception& e) {
    log_warn("[{}] thread beeindigd door een fout: {}", s->name, e.what());
  } catch (...) {
    log_warn("[{}] thread beeindigd door een fout", s->name);
  }
  body = nullptr;  // what it held goes before the thread counts as ended
  t_group = nullptr;
  {
    std::lock_guard<std::mutex> g(s->mu);
    self->done = true;
    --s->running;
    --g_live;
  }
  s->done_cv.notify_all();
}

void raise_stop(State& s) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.stop.load()) return;
    s.stop.store(true);
    calls.swap(s.stop_calls);
    if (s.event_fd >= 0) {
      const std::uint64_t one = 1;
      ssize_t ignored = ::write(s.event_fd, &one, sizeof one);
      (void)ignored;
    }
  }
  s.stop_cv.notify_all();
  for (auto& call : calls) {
    try {
      call();
    } catch (...) {
    }
  }
}

// Joins until no thread but the caller runs, or until `deadline`
// (time_point::max(): no deadline). The number still running.
std::size_t join_state(State& s, ThreadGroup::Clock::time_point deadline) {
  const std::size_t self = t_group == &s ? 1 : 0;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    std::list<Member> finished;
    take_finished(s, finished);
    if (!finished.empty()) {
      lock.unlock();
      join_all(finished);
      lock.lock();
      continue;
    }
    const std::size_t others = s.running - self;
    if (others == 0) return 0;
    if (deadline == ThreadGroup::Clock::time_point::max()) {
      s.done_cv.wait(lock);
    } else if (s.done_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      take_finished(s, finished);
      lock.unlock();
      join_all(finished);
      lock.lock();
      return s.running - self;
    }
  }
}

}  // namespace

ThreadGroup::ThreadGroup(std::string name, Order order) : state_(std::make_shared<State>(std::move(name), order)) {
  std::lock_guard<std::mutex> g(registry_mu());
  registry().push_back(state_);
}

ThreadGroup::~ThreadGroup() {
  raise_stop(*state_);
  join_state(*state_, Clock::time_point::max());
  std::lock_guard<std::mutex> g(registry_mu());
  auto& r = registry();
  r.erase(std::remove_if(r.begin(), r.end(),
                         [this](const std::weak_ptr<State>& w) { return w.expired() || w.lock() == state_; }),
          r.end());
}

bool ThreadGroup::try_start_function(std::function<void()> body) {
  State& s = *state_;
  std::list<Member> finished;
  std::unique_lock<std::mutex> lock(s.mu);
  take_finished(s, finished);
  auto self = s.members.emplace(s.members.end());
  ++s.running;
  ++g_live;
  bool made = true;
  try {
    // The new thread marks itself ended under this lock, so it waits for the
    // assignment.
    self->thread = std::thread(run_member, state_, self, std::move(body));
  } catch (const std::system_error&) {
    s.members.erase(self);
    --s.running;
    --g_live;
    made = false;
  }
  lock.unlock();
  join_all(finished);
  return made;
}

void ThreadGroup::start_function(std::function<void()> body) {
  if (try_start_function(std::move(body))) return;
  std::fprintf(stderr, "Vorlek: thread niet gestart (%s)\n", state_->name.c_str());
  std::abort();
}

void ThreadGroup::request_stop() { raise_stop(*state_); }

bool ThreadGroup::stop_requested() const { return state_->stop.load(); }

void ThreadGroup::on_stop(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->stop.load()) {
      state_->stop_calls.push_back(std::move(call));
      return;
    }
  }
  call();
}

void ThreadGroup::give_up() {
  state_->given_up.store(true);
  raise_stop(*state_);
}

std::size_t ThreadGroup::join_until(Clock::time_point deadline) { return join_state(*state_, deadline); }

std::size_t ThreadGroup::running() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->running;
}

const std::string& ThreadGroup::name() const { return state_->name; }

bool stop_requested_here() { return t_group && t_group->stop.load(); }

bool given_up_here() { return t_group && t_group->given_up.load(); }

bool sleep_unless_stopped(std::chrono::nanoseconds d) {
  State* s = t_group;
  if (!s) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::unique_lock<std::mutex> lock(s->mu);
  return !s->stop_cv.wait_for(lock, d, [s] { return s->stop.load(); });
}

int stop_fd_here() {
  State* s = t_group;
  if (!s) return -1;
  std::lock_guard<std::mutex> g(s->mu);
  if (s->event_fd < 0) {
    s->event_fd = ::eventfd(s->stop.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s->event_fd;
}

ThreadGroup& app_threads() {
  static auto* group = new ThreadGroup("app");  // lives as long as the process
  return *group;
}

void start_app_thread(std::function<void()> body) { app_threads().start(std::move(body)); }

void stop_thread_groups() {
  for (const auto& s : all_groups()) {
    if (s->order == ThreadGroup::Order::with_others) raise_stop(*s);
  }
}

void stop_last_thread_groups() {
  for (const auto& s : all_groups()) {
    if (s->order == ThreadGroup::Order::last) raise_stop(*s);
  }
}

void give_up_thread_groups() {
  for (const auto& s : all_groups()) {
    if (s->order != ThreadGroup::Order::with_others) continue;
    s->given_up.store(true);
    raise_stop(*s);
  }
}

std::size_t join_thread_groups(ThreadGroup::Clock::time_point deadline) {
  std::size_t left = 0;
  for (const auto& s : all_groups()) {
    // A group not yet told to stop (the spawner) is not waited for.
    left += s->stop.load() ? join_state(*s, deadline) : join_state(*s, ThreadGroup::Clock::time_point::min());
  }
  return left;
}

std::string running_thread_groups() {
  std::string out;
  for (const auto& s : all_groups()) {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> g(s->mu);
      n = s->running - (t_group == s.get() ? 1 : 0);
    }
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += s->name + " " + std::to_string(n);
  }
  return out;
}

std::size_t live_owned_threads() { return g_live.load() - (t_group ? 1 : 0); }

}  // namespace vorlek
