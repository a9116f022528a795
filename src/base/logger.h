// Logging: per-source-file Logger tags writing through one process-wide LoggerEngine sink.
#pragma once

#include <cstdio>

namespace korva::inline base {

enum LogLevel { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3, LOG_TRACE = 4 };

// Five-character name of a level ("ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"); "?????" outside 0-4.
const char* logLevelName(int level);

class LoggerEngine {
public:
    virtual ~LoggerEngine() = default;
    virtual void write(int level, const char* message, const char* tag) = 0;
};

// Writes "%F/%T.micro tag LEVEL:message" lines to a C stream.
class FileLoggerEngine : public LoggerEngine {
public:
    // own: close the stream in the destructor (otherwise only flush it).
    FileLoggerEngine(FILE* file, int level, bool own = false) : file_(file), level_(level), own_(own) {}
    ~FileLoggerEngine() override;
    void write(int level, const char* message, const char* tag) override;
    int level() const { return level_; }

private:
    FILE* file_;
    int level_;
    bool own_;
};

// The process-wide sink (standard error, made line-buffered) and its level.
LoggerEngine* globalLogger();
int globalLogLevel();

// A static object per logging source file.
class Logger {
public:
    // A null tag is a programming error: reported once, then std::invalid_argument is thrown.
    // engine: null means the process-wide sink.
    explicit Logger(const char* tag, LoggerEngine* engine = nullptr);

    bool enabled(int level) const { return level_ >= level; }
    // Formats the message (at most 1023 bytes kept) and writes it when the level is enabled.
    void log(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    const char* tag() const { return tag_; }
    int level() const { return level_; }

private:
    int level_ = LOG_INFO;
    LoggerEngine* engine_ = nullptr;
    const char* tag_;
};

}  // namespace korva::inline base
