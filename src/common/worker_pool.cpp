#include "common/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <format>
#include <new>
#include <system_error>
#include <utility>

namespace kovarine {

WorkerPool::Job::Job(std::size_t count, std::size_t width, std::function<void(std::size_t)> run)
    : count_(count),
      width_(width == 0 ? 1 : width),
      run_(std::move(run)),
      done_(promise_.get_future().share()) {
  // No index will ever finish an empty job, so without this rethrow would wait for ever.
  if (count_ == 0) promise_.set_value();
}

// Reads `failure_` without its mutex: the wait ends only after the last index has finished, and
// nothing writes it after that.
void WorkerPool::Job::rethrow() const {
  done_.wait();
  if (failure_) std::rethrow_exception(failure_);
}

void WorkerPool::Job::work() {
  // Each index goes to one thread. The counter runs past `count_`, since every thread draws one
  // index too many before it stops.
  for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
    try {
      run_(i);
    } catch (...) {
      const std::scoped_lock lock(failure_mutex_);
      // Keeps the first exception only; the remaining indices still run, so the finished count can
      // reach `count_`.
      if (!failure_) failure_ = std::current_exception();
    }
    // fetch_add returns the old value, so just one thread sees the total reached; a second
    // set_value would throw.
    if (finished_.fetch_add(1) + 1 == count_) promise_.set_value();
  }
}

// How long a worker that ran out of jobs watches for the next one before it sleeps: a session
// stepped in a loop submits its next call within microseconds, and waking a sleeping thread
// takes tens of them, longer than a step of W1 takes. A caller that helped watches as long for
// the indices the workers still run.
constexpr std::chrono::microseconds kWatch{200};

void WorkerPool::Job::help() {
  work();
  const auto until = std::chrono::steady_clock::now() + kWatch;
  while (finished_.load(std::memory_order_acquire) < count_ &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

namespace {

constexpr char kThreadName[] = "kovarine-pool";  // at most 15 characters

// When the process may run on exactly as many CPUs as the pool has workers, each worker keeps to
// one of them. Left to the scheduler, two workers woken together were often placed on one CPU
// while the other idled (the waiting caller had just run there), and shared it for many time
// slices: a run of the CSNN on two CPUs took 1.1 to 1.5 times as long as it does apart. With more
// CPUs than workers the workers stay free to move.
void spread(std::vector<std::jthread>& threads) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  if (static_cast<std::size_t>(CPU_COUNT(&allowed)) != threads.size()) return;
  std::size_t next = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && next < threads.size(); ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // A worker left unpinned still runs; nothing to report.
    (void)pthread_setaffinity_np(threads[next++].native_handle(), sizeof one, &one);
  }
}

}  // namespace

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(std::size_t workers) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool);
  try {
    pool->threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      pool->threads_.emplace_back([raw = pool.get()] { raw->serve(); });
    }
  } catch (const std::system_error& e) {
    // `pool` going out of scope stops and joins the threads already started.
    return std::unexpected(
        std::format("cannot start a pool of {} worker threads: {}", workers, e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        std::format("cannot start a pool of {} worker threads: out of memory", workers));
  }
  for (std::jthread& thread : pool->threads_) {
    // Named, so that a profiler or a debugger shows which threads are the simulator's.
    (void)pthread_setname_np(thread.native_handle(), kThreadName);
  }
  spread(pool->threads_);
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    const std::scoped_lock lock(mutex_);
    // Set under the lock, so a worker cannot test the flag, miss the notification and then sleep
    // on.
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins every worker
}

std::shared_ptr<WorkerPool::Job> WorkerPool::submit(std::size_t count, std::size_t width,
                                                    std::function<void(std::size_t)> run) {
  std::shared_ptr<Job> job(new Job(count, width, std::move(run)));
  if (count == 0) return job;
  {
    const std::scoped_lock lock(mutex_);
    jobs_.push_back(job);
  }
  submitted_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  return job;
}

// Call with `mutex_` held. Jobs are looked at oldest first.
std::shared_ptr<WorkerPool::Job> WorkerPool::next_job() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if ((*it)->next_.load(std::memory_order_relaxed) >= (*it)->count_) {
      it = jobs_.erase(it);  // every index handed out: nobody needs to find it any more
    } else if ((*it)->open()) {
      return *it;
    } else {
      ++it;
    }
  }
  return nullptr;
}

void WorkerPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Job> job = next_job();
    if (job == nullptr && !stopping_) {
      const std::size_t seen = submitted_.load(std::memory_order_relaxed);
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatch;
      while (submitted_.load(std::memory_order_acquire) == seen &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
    }
    wake_.wait(lock, [&] { return job != nullptr || (job = next_job()) != nullptr || stopping_; });
    if (!job) return;  // stopping, and no job left to help with
    ++job->active_;
    lock.unlock();
    job->work();
    lock.lock();
    --job->active_;  // every index of the job is handed out: no other worker needs the room
  }
}

}  // namespace kovarine
