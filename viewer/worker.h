// worker.h: one thread that runs the viewer's long tasks (a method's images, a save) one after
// the other, away from the thread that draws, so that the window goes on answering.
//
// A task is its work, run on the worker's thread, and its ending, run on the poster's thread by
// poll() once the work has ended, in the order posted. The work must own, or share, everything it
// reads and writes: the worker's thread outlives the Worker until its tasks are done, and the
// process may end with it still running. No exception may leave a task's work.
#ifndef VIEWER_WORKER_H
#define VIEWER_WORKER_H

#include <functional>
#include <memory>
#include <string>

namespace viewer {

class Worker {
  public:
    Worker() = default;
    // Lets the thread end once the tasks posted are done; their endings are not run.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs work after the tasks posted before it, then done from poll(). status says what the
    // work does while it waits or runs, for the status line.
    void post(std::string status, std::function<void()> work, std::function<void()> done);
    // Whether a task waits, runs, or has ended without poll() having run its ending.
    bool busy() const;
    // The status of the task running, else of the first waiting, else of the last whose ending
    // poll() has not run yet, so that a task busy() counts still has its text.
    std::string status() const;
    // Runs the endings of the tasks whose work has ended, in order; true when it ran any.
    bool poll();
    // Waits until the work of every task posted has ended (their endings wait for poll()).
    void wait();

  private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace viewer

#endif
