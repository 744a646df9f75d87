#include "src/taskqueue/task_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"

namespace korvana::taskqueue {
namespace {

std::shared_ptr<spdlog::logger> task_queue_log() { return core::logger("src.core.task_queue"); }

// The first 12 hexadecimal characters of a random (version 4) UUID.
std::string new_task_id() {
  static const char* hex = "0123456789abcdef";
  uint64_t bits = core::random_bits();
  std::string id(12, '0');
  for (auto& c : id) {
    c = hex[bits & 15];
    bits >>= 4;
  }
  return id;
}

// Each channel wakes only its own workers: a task for one channel never
// stirs the workers of the others.
// Its workers start as tasks arrive, up to the number `start_workers`
// allowed it, so an idle queue holds no threads.
struct Channel {
  std::string name;
  std::deque<std::pair<Task, std::string>> tasks;  // task, producer's tenant
  size_t workers = 0;   // allowed by start_workers (kept across a stop)
  size_t allowed = 0;   // workers that may still be started until a stop
  size_t started = 0;   // running worker threads; each has its number
  size_t waiting = 0;   // of them, those waiting for a task
  std::condition_variable work_cv;
};

}  // namespace

struct TaskQueue::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable idle_cv;
  std::vector<std::unique_ptr<Channel>> channels;             // in creation order
  std::vector<std::pair<std::string, TaskHandler>> handlers;  // in registration order
  long long enqueued = 0, completed = 0, failed = 0;
  size_t running = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  // REQUIRES: mu held.
  Channel& channel(std::string_view name) {
    for (auto& c : channels)
      if (c->name == name) return *c;
    channels.push_back(std::make_unique<Channel>());
    channels.back()->name = std::string(name);
    return *channels.back();
  }
  // REQUIRES: mu held.
  TaskHandler handler(std::string_view type) const {
    for (const auto& [t, h] : handlers)
      if (t == type) return h;
    return nullptr;
  }
  // REQUIRES: mu held.
  bool idle() const {
    if (running) return false;
    for (const auto& c : channels)
      if (c->workers && !c->tasks.empty()) return false;
    return true;
  }

  void work(std::string channel_name, int number);
  // REQUIRES: mu held. Starts a worker when `ch` has more tasks than
  // waiting workers and room for another; otherwise wakes a waiting one.
  void serve(Channel& ch);
};

void TaskQueue::Impl::serve(Channel& ch) {
  if (ch.tasks.size() > ch.waiting && ch.started < ch.allowed && !stopping) {
    const int number = static_cast<int>(ch.started + 1);
    try {
      threads.emplace_back(
          [this, name = ch.name, number] { work(name, number); });
      ++ch.started;
      return;
    } catch (const std::system_error& e) {
      // No thread now: the task waits for a worker already running or
      // for the next task's attempt.
      task_queue_log()->warn("[queue/{}] worker start failed: {}", ch.name, e.what());
    }
  }
  if (ch.waiting > 0) ch.work_cv.notify_one();
}

void TaskQueue::Impl::work(std::string channel_name, int number) {
  const std::string tag = "[queue/" + channel_name + "/w" + std::to_string(number) + "]";
  while (true) {
    Task task;
    std::string tenant;
    TaskHandler fn;
    {
      std::unique_lock lock(mu);
      Channel& ch = channel(channel_name);
      ++ch.waiting;
      ch.work_cv.wait(lock, [&] { return stopping || !ch.tasks.empty(); });
      --ch.waiting;
      if (stopping) return;
      task = std::move(ch.tasks.front().first);
      tenant = std::move(ch.tasks.front().second);
      ch.tasks.pop_front();
      fn = handler(task.task_type);
      if (!fn) {
        ++failed;
        if (idle()) idle_cv.notify_all();
      } else {
        ++running;
      }
    }
    if (!fn) {
      task_queue_log()->warn("{} no handler: {}", tag, task.task_type);
      continue;
    }
    bool ok = true;
    auto started = std::chrono::steady_clock::now();
    try {
      context::TenantScope scope(tenant);
      fn(task.payload);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      task_queue_log()->info("{} {} done in {:.2f}s", tag, task.task_type, took.count());
    } catch (const core::Cancelled& e) {
      ok = false;
      task_queue_log()->error("{} task {} failed: {}", tag, task.task_id, e.what());
    } catch (const std::exception& e) {
      ok = false;
      task_queue_log()->error("{} task {} failed: {}", tag, task.task_id, e.what());
    } catch (...) {
      ok = false;
      task_queue_log()->error("{} task {} failed: unknown exception", tag, task.task_id);
    }
    std::lock_guard lock(mu);
    --running;
    ++(ok ? completed : failed);
    if (idle()) idle_cv.notify_all();
  }
}

TaskQueue::TaskQueue() : impl_(std::make_unique<Impl>()) {}
TaskQueue::~TaskQueue() { stop(); }

void TaskQueue::register_handler(std::string task_type, TaskHandler handler) {
  std::lock_guard lock(impl_->mu);
  for (auto& [t, h] : impl_->handlers) {
    if (t == task_type) {
      h = std::move(handler);
      return;
    }
  }
  impl_->handlers.emplace_back(std::move(task_type), std::move(handler));
}

std::string TaskQueue::enqueue(std::string_view channel, std::string task_type, Json payload) {
  Task task{new_task_id(), std::move(task_type), std::move(payload), core::epoch_seconds()};
  std::string id = task.task_id;
  std::lock_guard lock(impl_->mu);
  Channel& ch = impl_->channel(channel);  // channels live as long as the queue
  ch.tasks.emplace_back(std::move(task), context::current_tenant());
  ++impl_->enqueued;
  impl_->serve(ch);
  return id;
}

std::vector<std::string> TaskQueue::start_workers() {
  struct Plan {
    const char* channel;
    const char* key;
    const char* def;
    long long count;
  };
  std::vector<Plan> plan = {{"browser", "Q_BROWSER_WORKERS", "1", 0},
                            {"ai", "Q_AI_WORKERS", "5", 0},
                            {"io", "Q_IO_WORKERS", "3", 0}};
  for (auto& p : plan) {
    std::string raw = env::get_or(p.key, p.def);
    auto n = core::parse_int(core::trim(raw));
    if (!n) throw std::invalid_argument(std::string(p.key) + " is not an integer: " + raw);
    p.count = *n;
  }
  std::vector<std::string> names;
  Json started = Json::object();
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& p : plan) {
      Channel& ch = impl_->channel(p.channel);
      for (long long i = 1; i <= p.count; ++i) {
        ch.workers += 1;
        ch.allowed += 1;
        names.push_back(std::string(p.channel) + "/w" + std::to_string(i));
      }
      started[std::string(p.channel)] = p.count;
      // Tasks that came before their workers get them now.
      while (ch.tasks.size() > ch.waiting && ch.started < ch.allowed) {
        const size_t before = ch.started;
        impl_->serve(ch);
        if (ch.started == before) break;
      }
    }
  }
  task_queue_log()->info("[queue] workers started: {}", dump_python(started));
  return names;
}

Json TaskQueue::stats() const {
  std::lock_guard lock(impl_->mu);
  Json queues = Json::object();
  for (const auto& c : impl_->channels) queues[c->name] = c->tasks.size();
  Json handlers = Json::array();
  for (const auto& [t, h] : impl_->handlers) handlers.push_back(t);
  return Json{{"queues", std::move(queues)},
              {"handlers", std::move(handlers)},
              {"stats",
               {{"enqueued", impl_->enqueued},
                {"completed", impl_->completed},
                {"failed", impl_->failed}}}};
}

bool TaskQueue::wait_idle(long long timeout_ms) const {
  std::unique_lock lock(impl_->mu);
  return impl_->idle_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->idle(); });
}

void TaskQueue::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    threads.swap(impl_->threads);
  }
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->channels) c->work_cv.notify_all();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->channels) c->allowed = c->started = c->waiting = 0;
  impl_->stopping = false;  // a later start_workers serves again
}

TaskQueue& task_queue() {
  static TaskQueue* queue = new TaskQueue();  // lives until exit; workers may still run
  return *queue;
}

}  // namespace korvana::taskqueue
