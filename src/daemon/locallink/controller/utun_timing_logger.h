// Per-packet timing tables for packet logging: the packet paths add one event per packet, and the
// list is printed as one table once an event comes more than a second after the last print.
// Transport thread only; not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace svx {

// One packet's timing; times are seconds of the monotonic clock, bytes the packet's length.
class SVXUTunTimingEvent {
  public:
    virtual ~SVXUTunTimingEvent() = default;
    // Appends the event's line of the table.
    virtual void appendToString(std::string& text) const = 0;
    double timestamp() const { return m_timestamp; }

  protected:
    explicit SVXUTunTimingEvent(double timestamp) : m_timestamp(timestamp) {}

  private:
    double m_timestamp;
};

// The outgoing and incoming events: the same four times, the last one the send (outgoing) or
// the kernel (incoming) time.
class SVXUTunTimingEventPacket : public SVXUTunTimingEvent {
  public:
    void appendToString(std::string& text) const override;

  protected:
    SVXUTunTimingEventPacket(char kind, double timestamp, double duration, double processTime,
                             double compressionTime, double lastTime, std::int32_t bytes);

  private:
    char m_kind;
    double m_duration, m_processTime, m_compressionTime, m_lastTime;
    std::int32_t m_bytes;
};

class SVXUTunTimingEventOutgoing : public SVXUTunTimingEventPacket {
  public:
    SVXUTunTimingEventOutgoing(double timestamp, double duration, double processTime, double compressionTime,
                               double sendTime, std::int32_t bytes)
        : SVXUTunTimingEventPacket('o', timestamp, duration, processTime, compressionTime, sendTime, bytes) {}
};

class SVXUTunTimingEventIncoming : public SVXUTunTimingEventPacket {
  public:
    SVXUTunTimingEventIncoming(double timestamp, double duration, double processTime, double compressionTime,
                               double kernelTime, std::int32_t bytes)
        : SVXUTunTimingEventPacket('i', timestamp, duration, processTime, compressionTime, kernelTime,
                                   bytes) {}
};

class SVXUTunTimingEventKernelTest : public SVXUTunTimingEvent {
  public:
    SVXUTunTimingEventKernelTest(double timestamp, double kernelTime, std::int32_t bytes);
    void appendToString(std::string& text) const override;

  private:
    double m_kernelTime;
    std::int32_t m_bytes;
};

class SVXUTunTimingLogger {
  public:
    static std::shared_ptr<SVXUTunTimingEvent> outgoingEventWithTimestamp(double timestamp, double duration,
                                                                          double processTime,
                                                                          double compressionTime,
                                                                          double sendTime,
                                                                          std::int32_t bytes);
    static std::shared_ptr<SVXUTunTimingEvent> incomingEventWithTimestamp(double timestamp, double duration,
                                                                          double processTime,
                                                                          double compressionTime,
                                                                          double kernelTime,
                                                                          std::int32_t bytes);
    static std::shared_ptr<SVXUTunTimingEvent> kernelTestEventWithTimestamp(double timestamp,
                                                                            double kernelTime,
                                                                            std::int32_t bytes);

    // Appends the event (none: nothing); the first of a list sets the print time, and one that
    // comes more than 1 s after it prints the list, itself included.
    void addEvent(std::shared_ptr<SVXUTunTimingEvent> event);
    // Logs the table of the events so far and starts an empty list.
    void printCurrent();
    std::size_t eventCount() const { return m_events.size(); }

  private:
    std::vector<std::shared_ptr<SVXUTunTimingEvent>> m_events;
    double m_lastPrintTime = 0;
};

}  // namespace svx
