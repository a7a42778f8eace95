// sorvexd: the messaging and identity daemon.
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/log.h"
#include "platform/queue.h"
#include "platform/roots.h"
#include "platform/timer.h"

int main() {
    using namespace svx::platform;
    Log::setSubsystem("com.orvale.svx");

    std::vector<std::shared_ptr<SignalSource>> signals;
    for (Signal s : {Signal::Quit, Signal::Terminate, Signal::HangUp, Signal::Interrupt}) {
        signals.push_back(SignalSource::create(Queue::main(), s, [s] {
            SVX_LOG_DEFAULT("SVXDaemon", "Received %s, shutting down", signalName(s));
            stopMainLoop();
        }));
    }
    // A client that goes away mid-write must not take the daemon with it.
    signals.push_back(SignalSource::create(Queue::main(), Signal::BrokenPipe, [] {}));

    SVX_LOG_DEFAULT("SVXDaemon", "sorvexd running, root %s", Roots::root().string());
    runMainLoop();

    for (auto& s : signals)
        s->cancel();
    SVX_LOG_DEFAULT("SVXDaemon", "sorvexd stopped");
    return EXIT_SUCCESS;
}
