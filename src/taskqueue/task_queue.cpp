#include "src/taskqueue/task_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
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
struct Channel {
  std::string name;
  std::deque<std::pair<Task, std::string>> tasks;  // task, producer's tenant
  size_t workers = 0;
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
};

void TaskQueue::Impl::work(std::string channel_name, int number) {
  const std::string tag = "[queue/" + channel_name + "/w" + std::to_string(number) + "]";
  while (true) {
    Task task;
    std::string tenant;
    TaskHandler fn;
    {
      std::unique_lock lock(mu);
      Channel& ch = channel(channel_name);
      ch.work_cv.wait(lock, [&] { return stopping || !ch.tasks.empty(); });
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
  Channel* ch = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    ch = &impl_->channel(channel);  // channels live as long as the queue
    ch->tasks.emplace_back(std::move(task), context::current_tenant());
    ++impl_->enqueued;
  }
  ch->work_cv.notify_one();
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
        impl_->threads.emplace_back([impl = impl_.get(), name = std::string(p.channel), i] {
          impl->work(name, static_cast<int>(i));
        });
        names.push_back(std::string(p.channel) + "/w" + std::to_string(i));
      }
      started[std::string(p.channel)] = p.count;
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
  impl_->stopping = false;  // a later start_workers serves again
}

TaskQueue& task_queue() {
  static TaskQueue* queue = new TaskQueue();  // lives until exit; workers may still run
  return *queue;
}

}  // namespace korvana::taskqueue
