// A pool of worker threads that runs indexed jobs: each job is a count of indices and a function,
// run by at most `width` workers at once, each taking the next index until none is left (an
// idle worker always finds the next sample, however long the others take).
//
// Starting a pool cannot end the process: a thread that fails to start (the system's thread
// limit, an address-space limit) stops and joins the ones already started, and the failure comes
// back as a value. (A pool whose constructor lets that failure escape with threads running ends
// the process instead.)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovarine {

class WorkerPool {
 public:
  // One submitted job: wait for it, then collect its first exception, if any.
  class Job {
   public:
    // True once every index has been run.
    bool wait_for(std::chrono::milliseconds timeout) const {
      return done_.wait_for(timeout) == std::future_status::ready;
    }
    void wait() const { done_.wait(); }
    // Rethrows the first exception a call of the job's function threw.
    void rethrow() const;
    // The calling thread runs indices of the job too, until none is left to hand out (beside
    // the job's `width` workers).
    void help();

   private:
    friend class WorkerPool;
    Job(std::size_t count, std::size_t width, std::function<void(std::size_t)> run);
    bool open() const { return next_.load(std::memory_order_relaxed) < count_ && active_ < width_; }
    void work();

    const std::size_t count_;
    const std::size_t width_;
    const std::function<void(std::size_t)> run_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> finished_{0};
    std::size_t active_ = 0;  // workers on this job; guarded by the pool's mutex
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
    std::promise<void> promise_;
    std::shared_future<void> done_;
  };

  // `workers` threads, or why they could not all start.
  static std::expected<std::unique_ptr<WorkerPool>, std::string> start(std::size_t workers);

  // Finishes the jobs already submitted, then stops and joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Runs `run(i)` for every i < count on at most `width` workers (at least one).
  std::shared_ptr<Job> submit(std::size_t count, std::size_t width,
                              std::function<void(std::size_t)> run);

 private:
  WorkerPool() = default;
  void serve();
  // The next job with an index left and room for one more worker, or null; under `mutex_`.
  std::shared_ptr<Job> next_job();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::atomic<std::size_t> submitted_{0};  // jobs submitted so far: what an idle worker watches
  std::vector<std::jthread> threads_;
};

}  // namespace kovarine
