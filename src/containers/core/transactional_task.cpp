#include "containers/core/transactional_task.h"

#include <memory>

#include "platform/launch.h"

namespace svx::containers {

void KqmRunTransactionalTask(platform::Queue& queue, std::function<void()> task) {
    auto transaction = std::make_shared<platform::Transactions::Transaction>(
        platform::Transactions::sharedInstance().begin());
    queue.async([transaction, task = std::move(task)]() {
        task();
        transaction->end();
    });
}

}  // namespace svx::containers
