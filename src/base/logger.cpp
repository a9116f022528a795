// Logging sink and Logger tags; the default sink writes line-buffered standard error.
#include "base/logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace korva::inline base {

namespace {
constexpr int kGlobalLevel = LOG_INFO;
// Indexed by LogLevel, so the order must follow the enum; the padding to five characters keeps
// messages aligned.
const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
}  // namespace

const char* logLevelName(int level) {
    if (level < 0 || level > LOG_TRACE) return "?????";
    return kLevelNames[level];
}

FileLoggerEngine::~FileLoggerEngine() {
    if (!file_) return;
    if (own_) fclose(file_);
    else fflush(file_);
}

// Writes whatever level it is given: the filtering is done by Logger::log, and level_ is not
// consulted here. The time is local, with microseconds padded to six digits.
void FileLoggerEngine::write(int level, const char* message, const char* tag) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    char when[80];
    strftime(when, sizeof when, "%F/%T", &tmv);
    fprintf(file_, "%s.%06d %s %s:%s\n", when, int(tv.tv_usec), tag, logLevelName(level), message);
}

LoggerEngine* globalLogger() {
    // Never destroyed: standard error stays usable for messages printed during exit.
    static LoggerEngine* engine = [] {
        // Runs once, on the first call, before anything goes through the shared engine.
        setlinebuf(stderr);
        return new FileLoggerEngine(stderr, kGlobalLevel);
    }();
    return engine;
}

int globalLogLevel() { return kGlobalLevel; }

Logger::Logger(const char* tag, LoggerEngine* engine) : tag_(tag) {
    if (!tag) {
        // A temporary engine that does not own stderr: its destructor flushes the stream and
        // leaves it open.
        FileLoggerEngine init(stderr, kGlobalLevel);
        init.write(LOG_ERROR, "Initial logger with NULL tag.", "INIT");
        throw std::invalid_argument("Initial logger with NULL tag.");
    }
    // The level is the global one even when the caller supplies its own engine.
    level_ = globalLogLevel();
    engine_ = engine ? engine : globalLogger();
}

void Logger::log(int level, const char* fmt, ...) const {
    // Tested before formatting, so a disabled message costs no vsnprintf.
    if (!enabled(level)) return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    engine_->write(level, msg, tag_);
}

}  // namespace korva::inline base
