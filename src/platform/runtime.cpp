/*
 * Runs work on detached threads, either one thread for each task with a handle to stop and await
 * it, or a pool that reuses idle threads and grows when they are too few. A task's state is shared
 * between thread and handles, so it outlives whichever goes first. WakeSignal holds a single
 * permit that a waiter consumes.
 */
#include "platform/runtime.hpp"

#include <thread>

namespace nk::platform {

struct TaskHandle::State {
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
};

// Only asks for a stop: the function ends early only if it watches its token.
void TaskHandle::abort() const {
    if (state_) state_->stop.request_stop();
}

bool TaskHandle::is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->finished;
}

void TaskHandle::join() const {
    if (!state_) return;
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->finished; });
}

bool TaskHandle::join_for(std::chrono::milliseconds limit) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->finished; });
}

std::stop_token TaskHandle::stop_token() const {
    return state_ ? state_->stop.get_token() : std::stop_token{};
}

TaskHandle spawn(std::function<void(std::stop_token)> fn) {
    auto state = std::make_shared<TaskHandle::State>();
    std::thread([state, fn = std::move(fn)]() mutable {
        // An exception leaving fn would terminate the process, as nothing here catches it.
        fn(state->stop.get_token());
        fn = nullptr;  // release captures before reporting the end
        {
            std::lock_guard lock(state->mu);
            state->finished = true;
        }
        state->cv.notify_all();
    }).detach();
    return TaskHandle(state);
}

TaskPool::TaskPool(std::chrono::milliseconds idle_keep) : idle_keep_(idle_keep) {}

// Workers leave only when the queue is empty, so jobs already queued still run. Destroying the
// pool from one of its own jobs would wait for itself.
TaskPool::~TaskPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    all_done_.wait(lock, [&] { return threads_ == 0; });
}

TaskPool& TaskPool::shared() {
    // Never destroyed: detached loops may still submit work while the process exits.
    static auto* pool = new TaskPool();
    return *pool;
}

void TaskPool::submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    // Workers already notified but not yet awake still count as idle, hence the comparison with
    // the whole queue: 1 idle and 2 queued starts a thread.
    if (idle_ >= jobs_.size()) {
        cv_.notify_one();
        return;
    }
    // Counted before the thread starts, so the destructor cannot miss it.
    ++threads_;
    lock.unlock();
    std::thread([this] { worker(); }).detach();
}

void TaskPool::worker() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool const got =
                cv_.wait_for(lock, idle_keep_, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            // False means idle_keep_ passed with no work, so this thread ends.
            if (!got) break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Destroys the captures while unlocked, since their destructors may submit work too.
        job = nullptr;
        lock.lock();
    }
    --threads_;
    // Notified under the lock, so the destructor cannot finish while all_done_ is in use.
    if (threads_ == 0) all_done_.notify_all();
}

void WakeSignal::notify() {
    {
        std::lock_guard lock(mu_);
        // Repeated calls before a wait merge into one permit.
        permit_ = true;
    }
    cv_.notify_one();
}

bool WakeSignal::wait_for(std::chrono::milliseconds limit, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // Returns at once if a permit is waiting; a stop or the time limit without one gives false.
    cv_.wait_for(lock, stop, limit, [&] { return permit_; });
    bool const woken = permit_;
    permit_ = false;
    return woken;
}

bool WakeSignal::try_take() {
    std::lock_guard lock(mu_);
    bool const had = permit_;
    permit_ = false;
    return had;
}

}  // namespace nk::platform
