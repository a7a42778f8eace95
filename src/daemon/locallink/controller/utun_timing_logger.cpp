#include "daemon/locallink/controller/utun_timing_logger.h"

#include <chrono>
#include <cstdio>

#include "daemon/core/monotonic_time.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTun";
constexpr double kPrintInterval = 1.0;
constexpr std::size_t kTextCapacity = 5000;
constexpr const char* kHeader =
    "                [  timestamp  ]        total-time   processing-time  compression-only            kernel "
    "            bytes \n";

template <class... Args>
void appendFormatted(std::string& text, const char* format, Args... args) {
    char line[256];
    const int length = std::snprintf(line, sizeof line, format, args...);
    if (length > 0)
        text.append(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
}

}  // namespace

SVXUTunTimingEventPacket::SVXUTunTimingEventPacket(char kind, double timestamp, double duration,
                                                   double processTime, double compressionTime,
                                                   double lastTime, std::int32_t bytes)
    : SVXUTunTimingEvent(timestamp),
      m_kind(kind),
      m_duration(duration),
      m_processTime(processTime),
      m_compressionTime(compressionTime),
      m_lastTime(lastTime),
      m_bytes(bytes) {}

void SVXUTunTimingEventPacket::appendToString(std::string& text) const {
    appendFormatted(text, " %c              [%013.06lf] %18.09f%18.09f%18.09f%18.09f%18ld\n", m_kind,
                    timestamp(), m_duration, m_processTime, m_compressionTime, m_lastTime, long{m_bytes});
}

SVXUTunTimingEventKernelTest::SVXUTunTimingEventKernelTest(double timestamp, double kernelTime,
                                                           std::int32_t bytes)
    : SVXUTunTimingEvent(timestamp), m_kernelTime(kernelTime), m_bytes(bytes) {}

void SVXUTunTimingEventKernelTest::appendToString(std::string& text) const {
    appendFormatted(text, " k              [%013.06lf] %18s%18s%18s%18.09f%18ld\n", timestamp(), "-", "-",
                    "-", m_kernelTime, long{m_bytes});
}

std::shared_ptr<SVXUTunTimingEvent> SVXUTunTimingLogger::outgoingEventWithTimestamp(
    double timestamp, double duration, double processTime, double compressionTime, double sendTime,
    std::int32_t bytes) {
    return std::make_shared<SVXUTunTimingEventOutgoing>(timestamp, duration, processTime, compressionTime,
                                                        sendTime, bytes);
}

std::shared_ptr<SVXUTunTimingEvent> SVXUTunTimingLogger::incomingEventWithTimestamp(
    double timestamp, double duration, double processTime, double compressionTime, double kernelTime,
    std::int32_t bytes) {
    return std::make_shared<SVXUTunTimingEventIncoming>(timestamp, duration, processTime, compressionTime,
                                                        kernelTime, bytes);
}

std::shared_ptr<SVXUTunTimingEvent> SVXUTunTimingLogger::kernelTestEventWithTimestamp(double timestamp,
                                                                                      double kernelTime,
                                                                                      std::int32_t bytes) {
    return std::make_shared<SVXUTunTimingEventKernelTest>(timestamp, kernelTime, bytes);
}

void SVXUTunTimingLogger::addEvent(std::shared_ptr<SVXUTunTimingEvent> event) {
    if (!event)
        return;
    const double now = SVXMonotonicTime();
    if (m_events.empty())
        m_lastPrintTime = now;
    m_events.push_back(std::move(event));
    if (now - m_lastPrintTime > kPrintInterval) {
        m_lastPrintTime = now;
        printCurrent();
    }
}

void SVXUTunTimingLogger::printCurrent() {
    const auto events = std::move(m_events);
    m_events.clear();
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    text.reserve(kTextCapacity);
    text += kHeader;
    for (const auto& event : events)
        event->appendToString(text);
    const double generation = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SVX_LOG_DEFAULT(kLogCategory, "Timing events: (%0.9f to generate)\n%s", generation, text);
}

}  // namespace svx
