// worker.cpp: the viewer's background thread; see worker.h.
#include "worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace viewer {

struct Worker::Shared {
    struct Task {
        std::string status;
        std::function<void()> work, done;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Task> waiting;  // posted, not started
    std::deque<Task> ended;    // worked, ending not run
    std::string running;       // the status of the task running; empty when none runs
    bool working = false;
    bool stop = false;      // the Worker is gone: end once nothing waits
    bool threaded = false;  // the thread runs; read and written by the poster alone
};

Worker::~Worker() {
    if (!shared_) return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
}

void Worker::post(std::string status, std::function<void()> work, std::function<void()> done) {
    if (!shared_) shared_ = std::make_shared<Shared>();
    if (!shared_->threaded) {
        try {
            // Detached: it holds the shared state itself, and ends once stopped and idle.
            std::thread([shared = shared_] { run(shared); }).detach();
            shared_->threaded = true;
        } catch (const std::system_error&) {
            // No thread to be had: the work runs here, and the window waits for it.
            work();
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->ended.push_back({std::move(status), nullptr, std::move(done)});
            return;
        }
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->waiting.push_back({std::move(status), std::move(work), std::move(done)});
    shared_->changed.notify_all();
}

bool Worker::busy() const {
    if (!shared_) return false;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->working || !shared_->waiting.empty() || !shared_->ended.empty();
}

std::string Worker::status() const {
    if (!shared_) return "";
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->working) return shared_->running;
    if (!shared_->waiting.empty()) return shared_->waiting.front().status;
    // Ended, its result not yet taken by poll(): still busy, and its text stays with it.
    return shared_->ended.empty() ? "" : shared_->ended.back().status;
}

bool Worker::poll() {
    if (!shared_) return false;
    std::deque<Shared::Task> ended;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ended.swap(shared_->ended);
    }
    for (Shared::Task& task : ended)
        if (task.done) task.done();
    return !ended.empty();
}

void Worker::wait() {
    if (!shared_) return;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->working && shared_->waiting.empty(); });
}

void Worker::run(const std::shared_ptr<Shared>& shared) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->stop || !shared->waiting.empty(); });
        if (shared->waiting.empty()) return;  // stopped
        Shared::Task task = std::move(shared->waiting.front());
        shared->waiting.pop_front();
        shared->working = true;
        shared->running = task.status;
        lock.unlock();
        task.work();
        lock.lock();
        shared->working = false;
        shared->running.clear();
        shared->ended.push_back(std::move(task));
        shared->changed.notify_all();
    }
}

}  // namespace viewer
