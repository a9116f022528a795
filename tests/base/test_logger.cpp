// Tests of the log line format and the level filter.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "base/logger.h"

namespace korva {

namespace {

std::string readAll(FILE* f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

TEST(DriverLogger, LineFormatAndLevels) {
    FILE* f = tmpfile();
    ASSERT_TRUE(f);
    {
        FileLoggerEngine engine(f, LOG_INFO);
        Logger log("Haplotyper", &engine);
        log.log(LOG_INFO, "value %d", 42);
        log.log(LOG_DEBUG, "hidden");
        log.log(LOG_TRACE, "hidden");
        log.log(LOG_ERROR, "ends in newline\n");
        log.log(LOG_WARN, "%s", std::string(2000, 'x').c_str());  // cut to 1023 bytes
    }
    std::string text = readAll(f);
    fclose(f);
    const std::string stamp = "\\d{4}-\\d{2}-\\d{2}/\\d{2}:\\d{2}:\\d{2}\\.\\d{6} ";
    std::regex want(stamp + "Haplotyper INFO :value 42\n" + stamp + "Haplotyper ERROR:ends in newline\n\n" + stamp +
                    "Haplotyper WARN :x{1023}\n");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(DriverLogger, LevelNames) {
    EXPECT_STREQ(logLevelName(0), "ERROR");
    EXPECT_STREQ(logLevelName(1), "WARN ");
    EXPECT_STREQ(logLevelName(4), "TRACE");
    EXPECT_STREQ(logLevelName(9), "?????");
    Logger log("Trimmer");
    EXPECT_TRUE(log.enabled(LOG_INFO));
    EXPECT_FALSE(log.enabled(LOG_DEBUG));
}

// A logger without a tag is a programming error: its line is printed and the constructor throws (never
// an exit, which on a worker thread would run the static destructors under the other threads).
TEST(DriverLogger, NullTagThrows) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(Logger(nullptr), std::invalid_argument);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("INIT ERROR:Initial logger with NULL tag."), std::string::npos);
}

}  // namespace

}  // namespace korva
