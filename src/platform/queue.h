// Work queues: the main queue (the main thread's run loop), serial queues and global concurrent
// queues, all created through the process's dispatcher so that a test can run every queue of the
// code under test on a manual executor (see platform/manual_dispatcher.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace svx::platform {

enum class QoS { Background, Utility, Default, UserInitiated, UserInteractive };
const char* qosName(QoS qos);

class Queue {
public:
    using Task = std::function<void()>;

    virtual ~Queue() = default;

    // A new serial queue on the process's dispatcher.
    static std::shared_ptr<Queue> createSerial(std::string label, QoS qos = QoS::Default);
    // The main queue: run by runMainLoop() on the main thread (or by the manual executor).
    static Queue& main();
    // A global concurrent queue of that quality of service.
    static Queue& global(QoS qos = QoS::Default);

    virtual const std::string& label() const = 0;
    virtual QoS qos() const = 0;

    virtual void async(Task task) = 0;
    virtual void asyncAfter(double seconds, Task task) = 0;
    // Runs the task on this queue and waits for it; inline when already on this queue.
    virtual void sync(const Task& task) = 0;
    // True while the calling code runs on this queue (for a concurrent queue: on one of its workers).
    virtual bool isCurrent() const = 0;

    // Ends the process with a log line naming `what` when the caller is not on this queue.
    void assertCurrent(const char* what) const;
    // Ends the process when the caller is on this queue (sync from it would deadlock, for instance).
    void assertNotCurrent(const char* what) const;
};

// Runs the main queue on the calling (main) thread until stopMainLoop() is called.
void runMainLoop();
// Makes runMainLoop() return once the task now running finishes; callable from any thread.
void stopMainLoop();

}  // namespace svx::platform
