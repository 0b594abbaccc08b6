#include "platform/LowPriorityThread.h"

#include <sys/resource.h>

#include <exception>
#include <system_error>
#include <thread>

namespace lumastra {

void runAtLowPriority(const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread worker;
    try {
        worker = std::thread([&] {
            // On Linux the nice value belongs to the thread; a refusal leaves it at normal priority.
            ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) + kLowPriorityNice);
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        work();
        return;
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace lumastra
