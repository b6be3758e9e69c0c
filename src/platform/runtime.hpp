#pragma once
// The run time of the backend: a growing pool for command bodies and blocking work, task
// handles that can be aborted, and a notify-one wake signal for the background loops.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace nk::platform {

// Handle of a task started with `spawn`. Copies share the task. Aborting asks the task to
// stop through its stop token; the task decides where it can stop.
class TaskHandle {
  public:
    TaskHandle() = default;

    void abort() const;
    [[nodiscard]] bool is_finished() const;
    // Waits until the task's function has returned. A default handle is finished.
    void join() const;
    [[nodiscard]] bool join_for(std::chrono::milliseconds limit) const;
    [[nodiscard]] std::stop_token stop_token() const;

    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

// Runs `fn` on a thread of its own (long-lived loops, file jobs, the folder probe).
TaskHandle spawn(std::function<void(std::stop_token)> fn);

// A pool that never makes a job wait behind another: when every thread is busy it starts one
// more. Idle threads end after a while.
class TaskPool {
  public:
    explicit TaskPool(std::chrono::milliseconds idle_keep = std::chrono::seconds(30));
    ~TaskPool();
    TaskPool(TaskPool const&) = delete;
    TaskPool& operator=(TaskPool const&) = delete;

    void submit(std::function<void()> job);

    template <class F>
    [[nodiscard]] auto run(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        submit([task] { (*task)(); });
        return fut;
    }

    // The process-wide pool.
    static TaskPool& shared();

  private:
    void worker();

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::chrono::milliseconds idle_keep_;
};

// Notify-one wake signal with one stored permit: a notify while nobody waits makes the next
// wait return at once; several notifies before that count as one. Never blocks the notifier.
class WakeSignal {
  public:
    void notify();
    // Waits until notified, the time is up or a stop is requested. Returns true when the wait
    // consumed a notification.
    bool wait_for(std::chrono::milliseconds limit, std::stop_token stop = {});
    // Consumes a stored permit without waiting; true when there was one.
    bool try_take();

  private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool permit_ = false;
};

}  // namespace nk::platform
