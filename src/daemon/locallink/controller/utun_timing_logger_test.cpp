#include "daemon/locallink/controller/utun_timing_logger.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

TEST(UTunTimingLoggerTest, EachEventKindPrintsItsLine) {
    const struct {
        std::shared_ptr<SVXUTunTimingEvent> event;
        const char* line;
    } cases[] = {
        {SVXUTunTimingLogger::outgoingEventWithTimestamp(12.5, 0.25, 0.125, 0.0625, 0.03125, 1400),
         " o              [000012.500000]        0.250000000       0.125000000       0.062500000       "
         "0.031250000              1400\n"},
        {SVXUTunTimingLogger::incomingEventWithTimestamp(3, 1, 0.5, 0, 2, -1),
         " i              [000003.000000]        1.000000000       0.500000000       0.000000000       "
         "2.000000000                -1\n"},
        {SVXUTunTimingLogger::kernelTestEventWithTimestamp(0.000001, 0.75, 64),
         " k              [000000.000001]                  -                 -                 -       "
         "0.750000000                64\n"},
    };
    for (const auto& c : cases) {
        std::string text;
        c.event->appendToString(text);
        EXPECT_EQ(text, c.line);
    }
    EXPECT_EQ(cases[0].event->timestamp(), 12.5);
}

// Events 0.4 s apart: the first sets the print time, the fourth (1.2 s after it) prints all four.
TEST(UTunTimingLoggerTest, AnEventMoreThanASecondAfterTheLastPrintPrintsTheListWithIt) {
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXUTunTimingLogger logger;
    logger.addEvent(nullptr);
    EXPECT_EQ(logger.eventCount(), 0u);
    for (int i = 0; i < 4; ++i) {
        if (i)
            dispatcher.advance(0.4);
        logger.addEvent(SVXUTunTimingLogger::kernelTestEventWithTimestamp(i, 0, i));
        EXPECT_EQ(log.count("Timing events: ("), i < 3 ? 0u : 1u) << i;
    }
    EXPECT_EQ(logger.eventCount(), 0u);
    EXPECT_TRUE(log.contains("[  timestamp  ]        total-time   processing-time  compression-only"));
    EXPECT_TRUE(log.contains(" k              [000003.000000]"));
    // The next event starts a new list and a new second.
    dispatcher.advance(0.9);
    logger.addEvent(SVXUTunTimingLogger::kernelTestEventWithTimestamp(5, 0, 1));
    dispatcher.advance(0.9);
    logger.addEvent(SVXUTunTimingLogger::kernelTestEventWithTimestamp(6, 0, 1));
    EXPECT_EQ(log.count("Timing events: ("), 1u);
    EXPECT_EQ(logger.eventCount(), 2u);
}

}  // namespace
}  // namespace svx
