#include "daemon/identity/encryption_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"

namespace svx {
namespace {

// Both maps, row by row; -1 marks a value without a code of that kind.
TEST(EncryptionTypesTest, ErrorValuesMapToTheirMessageLogAndMetricsCodes) {
    struct Row {
        std::int64_t errorType;
        std::int64_t messageLog;
        std::int64_t metrics;
    };
    const Row rows[] = {
        {0, 0, -1},    {100, 29, 1},  {101, 28, 2}, {110, 39, 3},   {120, -1, 4},  {200, 40, 5},
        {201, 41, 6},  {250, -1, 7},  {300, 42, 8}, {301, 43, 9},   {400, -1, 10}, {500, 47, 11},
        {600, 48, 12}, {601, 49, 13}, {7, -1, -1},  {-100, -1, -1},
    };
    for (const Row& row : rows) {
        platform::CapturedLog log;
        const std::int64_t messageLog = MessageLogErrorTypeFromSVXEncryptionErrorType(row.errorType);
        const bool messageLogWarned =
            log.contains("MessageLogErrorTypeFromSVXEncryptionErrorType unknown/unhandled error type: " +
                         std::to_string(row.errorType));
        EXPECT_EQ(messageLog, row.messageLog < 0 ? 1 : row.messageLog) << row.errorType;
        EXPECT_EQ(messageLogWarned, row.messageLog < 0) << row.errorType;

        log.clear();
        const std::int64_t metrics = QldErrorTypeFromSVXEncryptionErrorType(row.errorType);
        EXPECT_EQ(metrics, row.metrics < 0 ? row.errorType : row.metrics) << row.errorType;
        EXPECT_EQ(log.contains("SVXEncryptionErrorType unknown/unhandled error type: " +
                               std::to_string(row.errorType)),
                  row.metrics < 0)
            << row.errorType;
    }
}

// A warning reaches the warning, general and transport logs.
TEST(EncryptionTypesTest, AnUnmappedValueWarnsInEachOfTheThreeLogs) {
    platform::CapturedLog log;
    EXPECT_EQ(MessageLogErrorTypeFromSVXEncryptionErrorType(400), 1);
    std::vector<std::string> categories;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.level, platform::LogLevel::Error);
        categories.push_back(record.category);
    }
    EXPECT_EQ(categories, (std::vector<std::string>{"Warning", "General", "Transport"}));
}

}  // namespace
}  // namespace svx
