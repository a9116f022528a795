// Buffered POSIX byte stream, formatted writing onto any stream, openIOHandle and pread-backed FILE streams.
#include "readdata/iohandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "readdata/bgzfhandle.h"

namespace korva::inline readdata {

// Moves bytes between one file descriptor and a single buffer, and adapts such handles to stdio
// streams and line sources. When reading, offset_ is the file position of the buffered data's end;
// when writing, it is that of the buffer's start, so the logical position is offset_ - count_ or
// offset_ plus the pending bytes. read and read_until refill through fill, while write empties a
// full buffer through writeOut, as do flush and close. Clones and pread-backed streams keep their
// own offset on a shared descriptor, so whatever owns that descriptor must stay open as long as
// they are read.
const char* IOHandle::error_string() const { return strerror(errno_); }

// Returns a reference, so the empty string is static and outlives the call.
const std::string& IOHandle::path() const {
    static const std::string none;
    return none;
}

ssize_t IOHandle::printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ssize_t r = vprintf(fmt, args);
    va_end(args);
    return r;
}

// Formats into a stack buffer first and turns to the heap only for longer text. The first
// vsnprintf uses up args, so the second pass needs the copy in again, which every return path has
// to end.
ssize_t IOHandle::vprintf(const char* fmt, va_list args) {
    char small[1024];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, fmt, args);
    if (n < 0) {
        va_end(again);
        errno_ = EINVAL;
        return -1;
    }
    // n leaves out the terminating NUL: 1023 characters still fit in small, 1024 would be cut and
    // go to the heap.
    if (n < (int)sizeof small) {
        va_end(again);
        return write(small, (size_t)n);
    }
    char* big = (char*)malloc((size_t)n + 1);
    if (!big) {
        va_end(again);
        errno_ = ENOMEM;
        return -1;
    }
    vsnprintf(big, (size_t)n + 1, fmt, again);
    va_end(again);
    ssize_t r = write(big, (size_t)n);
    free(big);
    return r;
}

// A seekable descriptor is measured and then put back to position 0, wherever it stood before. One
// that cannot seek keeps size_ at -1, which later makes seek refuse everything but the tell of a
// writer.
POSIXIOHandle::POSIXIOHandle(int fd, bool write) : fd_(fd) {
    errno_ = 0;
    flags_ = write ? kWriteMode : 0;
    offset_ = 0;
    size_ = -1;
    if (fd >= 0) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end >= 0) {
            size_ = end;
            lseek(fd, 0, SEEK_SET);
        }
    }
    buf_ = (char*)malloc(kBufferSize);
    cur_ = buf_;
    bufSize_ = kBufferSize;
    // A writer starts with the whole buffer free, a reader with nothing buffered, so that its
    // first read calls fill.
    count_ = write ? bufSize_ : 0;
}

// Callers that must see a write failure themselves call close first; it leaves fd_ at -1, so the
// second close here does nothing and returns 0.
POSIXIOHandle::~POSIXIOHandle() {
    if (close() < 0) {
        std::string msg = "Failed to write to file " + (path_.empty() ? std::string("(descriptor)") : path_) +
                          ", " + strerror(errno_);
        setRunFailed(msg.c_str());
    }
    free(buf_);
}

int POSIXIOHandle::close() {
    if (fd_ < 0) return 0;
    int rc = 0;
    if (writing() && bufSize_ - count_ > 0 && writeOut() < 0) rc = -1;
    // ::close stands before the test of rc, so an owned descriptor is released even after a failed
    // write-out, and errno_ then keeps the earlier error.
    if (!positional() && ::close(fd_) < 0 && rc == 0) {
        errno_ = errno;
        rc = -1;
    }
    fd_ = -1;
    return rc;
}

std::unique_ptr<IOHandle> POSIXIOHandle::open(const char* path, const char* mode) {
    bool rd = mode[0] == 'r';
    // "wx": create a new file only; an existing file or a symbolic link at the name is refused.
    int wflags = strchr(mode, 'x') ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW : O_WRONLY | O_CREAT | O_TRUNC;
    // A stream the run was given is written where it stands: its offset is neither measured nor moved.
    const bool stream = !rd && !strchr(mode, 'x') && isStreamOutput(path);
    int fd = rd ? ::open(path, O_RDONLY) : openOutputDescriptor(path, wflags, 0666);
    if (fd < 0) return nullptr;
    // Given -1, the constructor does not touch the descriptor. size_ stays -1 and offset_ 0, so
    // tell on such a stream counts the bytes written through this handle.
    auto h = std::make_unique<POSIXIOHandle>(stream ? -1 : fd, !rd);
    h->fd_ = fd;
    h->path_ = path;
    return h;
}

// Overwrites the buffer from its start, so it may be called only when count_ is 0. At the end of
// the file it succeeds and leaves count_ at 0, which the callers take as the end.
int POSIXIOHandle::fill() {
    assert(!writing() && "!rw_mode");
    ssize_t n = positional() ? pread(fd_, buf_, bufSize_, offset_) : ::read(fd_, buf_, bufSize_);
    if (n < 0) {
        errno_ = errno;
        return -1;
    }
    offset_ += n;
    cur_ = buf_;
    count_ = n;
    return 0;
}

// Keeps refilling until len bytes are copied, so a short count means the end of the stream, not a
// short system read.
ssize_t POSIXIOHandle::read(void* buf, size_t len) {
    if (fd_ < 0 || writing()) {
        errno_ = EBADF;
        return -1;
    }
    if (len == 0) return 0;
    char* out = (char*)buf;
    size_t done = 0;
    while (done < len) {
        if (count_ == 0) {
            if (fill() < 0) return -1;
            if (count_ == 0) break;
        }
        size_t n = std::min<size_t>(len - done, (size_t)count_);
        memcpy(out + done, cur_, n);
        cur_ += n;
        count_ -= n;
        done += n;
    }
    return (ssize_t)done;
}

ssize_t POSIXIOHandle::peek(void* buf, size_t n) {
    if (fd_ < 0 || writing()) {
        errno_ = EBADF;
        return -1;
    }
    // The bytes have to fit in the buffer all at once, so a larger request is cut to its size.
    n = std::min<size_t>(n, (size_t)bufSize_);
    if ((size_t)count_ < n) {
        // Move what is left to the front and read on behind it until n bytes or the end.
        memmove(buf_, cur_, (size_t)count_);
        cur_ = buf_;
        while ((size_t)count_ < n) {
            ssize_t got = positional() ? pread(fd_, buf_ + count_, bufSize_ - count_, offset_)
                                       : ::read(fd_, buf_ + count_, bufSize_ - count_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                errno_ = errno;
                return -1;
            }
            if (got == 0) break;
            // offset_ and count_ grow together, so the logical position offset_ - count_ is the
            // same after the peek as before.
            offset_ += got;
            count_ += got;
        }
    }
    n = std::min<size_t>(n, (size_t)count_);
    memcpy(buf, cur_, n);
    return (ssize_t)n;
}

// Adds no NUL after the bytes. A result that does not end in delim means that max was reached or
// the stream ended.
ssize_t POSIXIOHandle::read_until(void* buf, size_t max, char delim) {
    if (fd_ < 0 || writing()) {
        errno_ = EBADF;
        return -1;
    }
    if (max == 0) return 0;
    char* out = (char*)buf;
    size_t done = 0;
    while (done < max) {
        if (count_ == 0) {
            if (fill() < 0) return -1;
            if (count_ == 0) break;
        }
        size_t avail = std::min<size_t>(max - done, (size_t)count_);
        const char* hit = (const char*)memchr(cur_, delim, avail);
        // The 1 takes the delimiter along: with "ab\ncd" buffered and '\n' sought, hit is at 2 and
        // n is 3, leaving "cd" for the next call.
        size_t n = hit ? (size_t)(hit - cur_) + 1 : avail;
        memcpy(out + done, cur_, n);
        cur_ += n;
        count_ -= n;
        done += n;
        if (hit) break;
    }
    return (ssize_t)done;
}

// The system may accept fewer bytes than asked, so the loop goes on with the rest, and an
// interrupted call is repeated. Only after the last byte is the buffer marked free again.
int POSIXIOHandle::writeOut() {
    int64_t pending = bufSize_ - count_;
    const char* p = buf_;
    while (pending > 0) {
        ssize_t n = positional() ? pwrite(fd_, p, pending, offset_) : ::write(fd_, p, pending);
        if (n < 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            return -1;
        }
        p += n;
        pending -= n;
        offset_ += n;
    }
    cur_ = buf_;
    count_ = bufSize_;
    return 0;
}

// Success means the bytes were taken into the buffer; a disk error may show only in a later write,
// flush or close.
ssize_t POSIXIOHandle::write(const void* buf, size_t len) {
    if (fd_ < 0 || !writing()) {
        errno_ = EBADF;
        return -1;
    }
    if (len == 0) return 0;
    const char* in = (const char*)buf;
    size_t done = 0;
    while (done < len) {
        // The buffer is emptied only when more bytes need room. Writing 20000 bytes to a new
        // handle copies 16384, writes them out and keeps 3616 pending.
        if (count_ == 0 && flush() < 0) return -1;
        size_t n = std::min<size_t>(len - done, (size_t)count_);
        memcpy(cur_, in + done, n);
        cur_ += n;
        count_ -= n;
        done += n;
    }
    return (ssize_t)len;
}

int POSIXIOHandle::flush() {
    if (fd_ < 0 || !writing()) {
        errno_ = EBADF;
        return -1;
    }
    return writeOut();
}

int64_t POSIXIOHandle::seek(int64_t offset, int whence) {
    // A file written from its start knows where it is, also a pipe or device that cannot seek.
    if (fd_ >= 0 && writing() && offset == 0 && whence == SEEK_CUR) return offset_ + (bufSize_ - count_);
    if (fd_ < 0 || size_ == -1) {
        errno_ = EBADF;
        return -1;
    }
    // Buffered but unread bytes are subtracted: after a first fill of 16384 bytes and a read of
    // 100, offset_ is 16384, count_ 16284 and the result 100.
    if (offset == 0 && whence == SEEK_CUR) return offset_ - count_;
    if (writing()) {
        errno_ = EBADF;
        return -1;
    }
    int64_t pos = offset_ - count_;
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = pos + offset; break;
    case SEEK_END: target = size_ + offset; break;
    default: errno_ = EINVAL; return -1;
    }
    // size_ is the length measured when the file was opened. The end itself is a valid target,
    // anything past it is not.
    if (target < 0 || target > size_) {
        errno_ = EINVAL;
        return -1;
    }
    // File position of buf_[0]. With a full second buffer offset_ is 32768 and bufStart 16384; a
    // seek to 20000 then only sets cur_ to buf_ + 3616 and count_ to 12768, without a system call.
    int64_t bufStart = offset_ - ((cur_ - buf_) + count_);
    if (target >= bufStart && target < offset_) {
        cur_ = buf_ + (target - bufStart);
        count_ = offset_ - target;
        return target;
    }
    cur_ = buf_;
    count_ = 0;
    // The owner's descriptor stands at offset_, so lseek is needed only when the target differs. A
    // clone passes its offset to each pread and must not move the shared descriptor.
    if (!positional() && target != offset_) {
        if (lseek(fd_, target, SEEK_SET) < 0) {
            errno_ = errno;
            return -1;
        }
    }
    offset_ = target;
    return target;
}

// end is exclusive, and src is left standing behind the copied range. After -2 the error number is
// in src, after -1 or -3 in this handle.
int POSIXIOHandle::copy_range(IOHandle* src, int64_t begin, int64_t end, BlockMap*) {
    auto* s = dynamic_cast<POSIXIOHandle*>(src);
    if (!s) {
        errno_ = EINVAL;
        return -1;
    }
    if (s->seek(begin, SEEK_SET) < 0) return -2;
    char chunk[1024];
    while (begin < end) {
        size_t want = (size_t)std::min<int64_t>(end - begin, sizeof chunk);
        ssize_t n = s->read(chunk, want);
        if (n < 0) return -2;
        if (n == 0) {
            // The source ended before the range did: a failure, never a shorter copy.
            s->errno_ = EIO;
            return -2;
        }
        if (write(chunk, (size_t)n) < 0) return -3;
        begin += n;
    }
    return 0;
}

std::unique_ptr<IOHandle> POSIXIOHandle::clone() {
    if (fd_ < 0 || writing()) {
        errno_ = EBADF;
        return nullptr;
    }
    // Constructing on -1 skips measuring (and so leaves the descriptor's offset alone).
    auto c = std::make_unique<POSIXIOHandle>(-1, false);
    c->fd_ = fd_;
    c->flags_ = kPositional;
    // The clone starts with an empty buffer, so it takes the logical position; offset_ alone would
    // skip the bytes this handle has buffered but not yet handed out.
    c->offset_ = offset_ - count_;
    c->size_ = size_;
    c->path_ = path_;
    return c;
}

std::unique_ptr<IOHandle> openIOHandle(const char* path, const char* mode) {
    const char* base = strrchr(path, '/');
    // Only the last path component is searched for a dot, so "run.gz/data" opens as a plain file.
    // The comparison is case-sensitive.
    base = base ? base + 1 : path;
    const char* dot = strrchr(base, '.');
    std::unique_ptr<IOHandle> h;
    if (dot && strcmp(dot + 1, "gz") == 0) {
        BGZFHandle proto;
        h = proto.open(path, mode);
    } else {
        POSIXIOHandle proto(-1, false);
        h = proto.open(path, mode);
    }
    if (!h) {
        fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno ? errno : EIO));
        return nullptr;
    }
    return h;
}

namespace {

// State of one pread-backed stream, allocated with malloc and released by preadClose. size is the
// file length at opening and bounds every seek.
struct PreadCookie {
    int fd;
    int bufsize;
    char* buf;
    int64_t offset;
    int64_t size;
};

// Advances the stream's own offset by what was read; the descriptor's offset, shared with other
// streams, does not move.
ssize_t preadRead(void* c, char* buf, size_t size) {
    auto* k = (PreadCookie*)c;
    ssize_t n = pread(k->fd, buf, size, k->offset);
    if (n > 0) k->offset += n;
    return n;
}

// Moves only the stored offset. On success the new absolute position must also go back through
// pos, as stdio expects of a cookie seek function.
int preadSeek(void* c, off64_t* pos, int whence) {
    auto* k = (PreadCookie*)c;
    int64_t target = k->offset;
    if (whence == SEEK_SET) target = *pos;
    else if (whence == SEEK_CUR) target = k->offset + *pos;
    else if (whence == SEEK_END) target = k->size + *pos;
    if (target < 0 || target > k->size) {
        errno = EINVAL;
        return -1;
    }
    k->offset = target;
    *pos = target;
    return 0;
}

// Leaves the descriptor open, since it belongs to the FILE given to preadFileOpen.
int preadClose(void* c) {
    auto* k = (PreadCookie*)c;
    free(k->buf);
    free(k);
    return 0;
}

ssize_t handleRead(void* c, char* buf, size_t size) { return static_cast<IOHandle*>(c)->read(buf, size); }

// The stream's close takes the handle back from the cookie and closes it.
int handleClose(void* c) {
    std::unique_ptr<IOHandle> handle(static_cast<IOHandle*>(c));
    return 0;
}

}  // namespace

// Captures the bare pointer without owning it, so the handle must outlive the source.
LineReader::Source handleLineSource(IOHandle* handle) {
    return [handle](char* buf, size_t size) -> ssize_t {
        ssize_t n = handle->read_until(buf, size, '\n');
        // Handles keep their error to themselves; copying it to errno, with EIO when there is
        // none, ensures that a failure does not come with errno 0.
        if (n < 0) errno = handle->errorNumber() ? handle->errorNumber() : EIO;
        return n;
    };
}

FILE* handleFileOpen(std::unique_ptr<IOHandle> handle) {
    cookie_io_functions_t io{};
    io.read = handleRead;
    io.close = handleClose;
    // The cookie has to be an IOHandle pointer, because handleRead and handleClose cast it back to
    // exactly that type. No seek function is set, so the stream can only be read forward.
    FILE* f = fopencookie(handle.get(), "r", io);
    if (f) handle.release();  // the stream owns it now: its close deletes it
    return f;
}

// The new stream starts at offset 0, wherever file itself stands.
FILE* preadFileOpen(FILE* file, int bufsize) {
    int fd = fileno(file);
    struct stat st;
    if (fstat(fd, &st) < 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = ESPIPE;
        return nullptr;
    }
    if (bufsize <= 0) bufsize = 65536;
    auto* k = (PreadCookie*)malloc(sizeof(PreadCookie));
    if (!k) return nullptr;
    k->fd = fd;
    k->bufsize = bufsize;
    // Never below BUFSIZ: some stdio interposers assume setbuffer gets at least that much.
    k->buf = (char*)malloc((size_t)std::max(bufsize, BUFSIZ));
    k->offset = 0;
    k->size = st.st_size;
    if (!k->buf) {
        free(k);
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io{};
    io.read = preadRead;
    io.seek = preadSeek;
    io.close = preadClose;
    io.write = nullptr;
    FILE* f = fopencookie(k, "r", io);
    // Without a stream preadClose will not run, so both blocks are freed here.
    if (!f) {
        free(k->buf);
        free(k);
        return nullptr;
    }
    // stdio is given the requested size even where the block was rounded up to BUFSIZ. The buffer
    // must live until the stream closes, which is why the cookie holds it.
    setbuffer(f, k->buf, (size_t)bufsize);
    return f;
}

}  // namespace korva::inline readdata
