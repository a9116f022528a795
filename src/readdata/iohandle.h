// Byte streams behind data files: the IOHandle interface, the buffered POSIX stream and pread-backed FILE streams.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/linereader.h"

namespace korva::inline readdata {

// Positions in a source file -> positions where they landed in an output (filled by copy_range).
using BlockMap = std::map<int64_t, int64_t>;

// A byte stream opened either for reading or for writing, never both. Failures are
// reported by return values (negative counts, null handles) and an error code kept in
// the handle; nothing here throws.
class IOHandle {
public:
    enum : uint8_t { kWriteMode = 1, kPositional = 2 };

    IOHandle() = default;
    virtual ~IOHandle() = default;
    IOHandle(const IOHandle&) = delete;
    IOHandle& operator=(const IOHandle&) = delete;

    // A second, independent read cursor on the same open file; null on failure.
    [[nodiscard]] virtual std::unique_ptr<IOHandle> clone() = 0;
    // Opens another file as a new handle of this handle's kind; null on failure.
    [[nodiscard]] virtual std::unique_ptr<IOHandle> open(const char* path, const char* mode) = 0;
    // Bytes read (0 at end of file), -1 on failure.
    [[nodiscard]] virtual ssize_t read(void* buf, size_t len) = 0;
    // len, or -1 on failure.
    [[nodiscard]] virtual ssize_t write(const void* buf, size_t len) = 0;
    // seek(0, SEEK_CUR) is tell. -1 on failure.
    [[nodiscard]] virtual int64_t seek(int64_t offset, int whence) = 0;
    // Reads up to and including the next delim, at most max bytes; -1 on failure.
    [[nodiscard]] virtual ssize_t read_until(void* buf, size_t max, char delim) = 0;
    [[nodiscard]] virtual int flush() = 0;
    // Appends the bytes of src between begin and end to this handle.
    // 0; -1 when src is not of this kind; -2 on a read failure of src; -3 on a write failure here.
    [[nodiscard]] virtual int copy_range(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) = 0;
    virtual int error() const { return errno_; }
    // The system error number (errno) of the last failure, 0 when it was none (error() of a BGZF handle gives its
    // flag bits instead).
    virtual int errorNumber() const { return errno_; }
    virtual const char* error_string() const;
    // The path the handle was opened on, for messages (empty when it has none).
    virtual const std::string& path() const;

    bool writing() const { return (flags_ & kWriteMode) != 0; }
    bool positional() const { return (flags_ & kPositional) != 0; }

    // Formats and writes the text; the result is that of write (length or -1).
    [[nodiscard]] ssize_t printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    [[nodiscard]] ssize_t vprintf(const char* fmt, va_list args);

protected:
    uint8_t flags_ = 0;
    int errno_ = 0;  // system error number of the last failure (0 = none)
};

// Buffered stream over a file descriptor. A handle opened on a path or a descriptor owns
// the descriptor; a clone reads the same descriptor with pread at its own offset and
// never moves or closes it.
class POSIXIOHandle : public IOHandle {
public:
    static constexpr int64_t kBufferSize = 16384;

    POSIXIOHandle(int fd, bool write);
    ~POSIXIOHandle() override;

    [[nodiscard]] std::unique_ptr<IOHandle> clone() override;
    [[nodiscard]] std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
    [[nodiscard]] ssize_t read(void* buf, size_t len) override;
    [[nodiscard]] ssize_t write(const void* buf, size_t len) override;
    [[nodiscard]] int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] ssize_t read_until(void* buf, size_t max, char delim) override;
    [[nodiscard]] int flush() override;
    [[nodiscard]] int copy_range(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) override;
    // Reading: copies the next n bytes (at most kBufferSize) into buf without consuming them,
    // so that a stream that cannot seek (a pipe) can be told by its first bytes. The count
    // copied, fewer at the end of the stream; -1 on failure.
    [[nodiscard]] ssize_t peek(void* buf, size_t n);

    // Writes out buffered bytes and closes the descriptor (if owned). 0, or -1 with the
    // error kept; afterwards the handle has no descriptor. The destructor does the same
    // and reports a failure through the run status.
    [[nodiscard]] int close();

    // The path the handle was opened on (empty when made on a descriptor); used in messages.
    const std::string& path() const override { return path_; }
    void setPath(const std::string& p) { path_ = p; }
    int fd() const { return fd_; }

private:
    int fill();
    int writeOut();

    int fd_ = -1;
    int64_t offset_ = 0;  // file position of the next fill (reading) or write-out (writing)
    int64_t size_ = -1;   // -1 when the descriptor cannot seek
    char* buf_ = nullptr;
    char* cur_ = nullptr;
    int64_t bufSize_ = kBufferSize;
    int64_t count_ = 0;   // reading: bytes left from cur_; writing: free bytes left
    std::string path_;
};

// Opens path with the right handle: BGZF when the last name component ends in ".gz",
// otherwise a POSIXIOHandle. Modes "r", "w" and "wx" (creates a new file only: an existing file
// or a symbolic link at the name is refused, errno EEXIST or ELOOP). Prints "Failed to open ..." and returns
// null on failure.
[[nodiscard]] std::unique_ptr<IOHandle> openIOHandle(const char* path, const char* mode);

// A read-only FILE over file's descriptor that keeps its own offset (pread), so several
// threads can read one open regular file. bufsize 0 means 65,536. Null on failure
// (errno ESPIPE when the descriptor is not a regular file).
[[nodiscard]] FILE* preadFileOpen(FILE* file, int bufsize);

// A LineReader source over handle: each call reads at most up to the next line end, so the handle
// stands right after the last line the reader took (callers may seek or read on from there).
[[nodiscard]] LineReader::Source handleLineSource(IOHandle* handle);

// A read-only FILE that reads through handle, which it owns from then on (also on failure:
// null, with the handle closed).
[[nodiscard]] FILE* handleFileOpen(std::unique_ptr<IOHandle> handle);

}  // namespace korva::inline readdata
