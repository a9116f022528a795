// BGZF stream: block loading with a one-block cache, virtual-offset seeks, block writing (compressed inline or on a pool), range copies.
#include "readdata/bgzfhandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/fileptr.h"
#include "base/runstatus.h"
#include "base/thread_coop.h"
#include "output/outputfiles.h"
#include "readdata/bgzfinflate.h"
#include "readdata/deflate.h"

namespace korva::inline readdata {

const uint8_t kBgzfEofMarker[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43,
                                    0x02, 0,    0x1b, 0,    3, 0, 0, 0, 0, 0,    0,    0, 0,    0};

namespace {

uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool headerOk(const uint8_t* h) {
    return h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) && h[10] == 6 && h[11] == 0 && h[12] == 'B' &&
           h[13] == 'C' && h[14] == 2 && h[15] == 0;
}

int parseLevel(const char* mode) {
    int level = -1;
    for (const char* p = mode; *p; ++p)
        if (*p >= '0' && *p <= '9') {
            level = (int)strtol(p, nullptr, 10);
            break;
        }
    if (strchr(mode, 'u')) level = 0;
    return level;
}

}  // namespace

struct BGZFHandle::Block {
    std::future<void> future;
    Buffer in;
    Buffer out;
    int inLen = 0;
    int outLen = 0;
    DeflatePolicy policy;

    void compress() {
        BgzfDeflater* d = BgzfDeflater::forThread(policy);
        outLen = d ? d->compress(in.get(), inLen, out.get()) : -1;
    }
};

struct BGZFHandle::Pool {
    thread_coop* coop = nullptr;
    std::vector<std::unique_ptr<Block>> blocks;
    std::deque<Block*> pending;
    std::deque<Block*> free;
};

void BGZFHandle::BufferFree::operator()(uint8_t* p) const { free(p); }

BGZFHandle::Buffer BGZFHandle::allocBuffer() { return Buffer(static_cast<uint8_t*>(malloc(kBlockSize))); }

BGZFHandle::BGZFHandle() : block_(allocBuffer()), compressed_(allocBuffer()), cache_(allocBuffer()) {
    static_assert(kBlockSize == BgzfDeflater::kFrameSize);
    assert(compressBound(0xff00) < 0x10000 && "compressBound(0xff00) < 0x10000");
    // The buffers that were allocated go with their owners.
    if (!block_ || !compressed_ || !cache_) throw std::bad_alloc();
}

BGZFHandle::~BGZFHandle() {
    if (file_) {
        bool w = writing();
        if (close() < 0 && w) {
            std::string msg = "Failed to write to file " + path_ + ", " + error_string();
            setRunFailed(msg.c_str());
        }
    }
    dropPool();
}

const char* BGZFHandle::error_string() const {
    if (errFlags_ & BGZF_ERR_IO) return errno_ ? strerror(errno_) : "truncated file";
    if (errFlags_ & BGZF_ERR_HEADER) return "corrupted or invalid header";
    if (errFlags_ & BGZF_ERR_ZLIB) return "zlib error";
    if (errFlags_ & BGZF_ERR_CRC) return "CRC32 checksum mismatch";
    if (errFlags_ & BGZF_ERR_MISUSE) return "usage error";
    return strerror(0);
}

int BGZFHandle::prepare(bool write) {
    closeStreams();
    flags_ = (uint8_t)((flags_ & kPositional) | (write ? kWriteMode : 0));
    if (write) {
        if (level_ < 0 || level_ > 9) level_ = -1;
        deflater_ = BgzfDeflater::make(DeflatePolicy::bgzf(level_));
        if (!deflater_) {
            errFlags_ |= BGZF_ERR_ZLIB;
            return -1;
        }
    }
    errFlags_ = 0;
    blockOffset_ = blockLength_ = 0;
    nextBlockAddress_ = blockAddress_ = 0;
    cacheLength_ = 0;
    cacheAddress_ = cacheNextAddress_ = 0;
    atEof_ = false;
    return 0;
}

void BGZFHandle::closeStreams() { deflater_.reset(); }

int BGZFHandle::openStream(FILE* f, const char* name, const char* mode) {
    path_ = name ? name : "";
    bool rd = strchr(mode, 'r') || strchr(mode, 'R');
    bool wr = !rd && (strchr(mode, 'w') || strchr(mode, 'W'));
    if (!rd && !wr) {
        if (f && f != stdin && f != stdout) fclose(f);
        errFlags_ |= BGZF_ERR_MISUSE;
        return -1;
    }
    if (!f) {
        errFlags_ |= BGZF_ERR_IO;
        errno_ = errno;
        return -1;
    }
    file_ = f;
    if (wr) {
        level_ = parseLevel(mode);
        setbuffer(file_, (char*)cache_.get(), kBlockSize);
    } else {
        setvbuf(file_, nullptr, _IOFBF, kBlockSize);  // whole blocks per system call
    }
    return prepare(wr);
}

int BGZFHandle::openFile(const char* path, const char* mode) {
    bool rd = strchr(mode, 'r') || strchr(mode, 'R');
    bool wr = !rd && (strchr(mode, 'w') || strchr(mode, 'W'));
    if (!rd && !wr) {
        errFlags_ |= BGZF_ERR_MISUSE;
        return -1;
    }
    FILE* f;
    if (strcmp(path, "-") == 0) f = rd ? stdin : stdout;
    else f = rd ? fopen(path, "r") : openOutputStream(path, "w");
    return openStream(f, path, mode);
}

std::unique_ptr<IOHandle> BGZFHandle::open(const char* path, const char* mode) {
    auto h = std::make_unique<BGZFHandle>();  // first: a stream opened is never left without its owner
    FILE* f = nullptr;
    if (mode[0] != 'r' && strchr(mode, 'x')) {
        // "wx": create a new file only; an existing file or a symbolic link at the name is refused.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 && !(f = fdopen(fd, "w"))) ::close(fd);
    } else {
        f = mode[0] == 'r' ? fopen(path, mode) : openOutputStream(path, mode);
    }
    if (!f) return nullptr;
    h->file_ = f;
    h->path_ = path;
    h->level_ = level_;
    bool wr = mode[0] != 'r';
    if (wr) setbuffer(f, (char*)h->cache_.get(), kBlockSize);
    else setvbuf(f, nullptr, _IOFBF, kBlockSize);
    if (h->prepare(wr) < 0) {
        // A handle whose zlib stream could not be made is unusable: give none.
        fclose(h->file_);
        h->file_ = nullptr;
        errno = ENOMEM;
        return nullptr;
    }
    return h;
}

std::unique_ptr<IOHandle> BGZFHandle::clone() {
    if (!file_ || writing()) {
        errFlags_ |= BGZF_ERR_MISUSE;
        return nullptr;
    }
    auto h = std::make_unique<BGZFHandle>();
    FILE* f = preadFileOpen(file_, kBlockSize);
    if (!f) {
        errFlags_ |= BGZF_ERR_IO;
        errno_ = errno;
        return nullptr;
    }
    h->file_ = f;
    h->path_ = path_;
    h->level_ = level_;
    h->flags_ = kPositional;
    if (h->prepare(false) < 0) {
        fclose(h->file_);
        h->file_ = nullptr;
        return nullptr;
    }
    return h;
}

// Reads one whole compressed block at the stream position into dst (kBlockSize bytes).
// 0 with *bsize set; 1 at end of file (no byte); -1 on failure with flags set.
int BGZFHandle::readBlockRaw(uint8_t* dst, int* bsize, bool eofIsError) {
    size_t n = fread(dst, 1, kBgzfHeaderSize, file_);
    if (n == 0) {
        if (ferror(file_)) {
            errFlags_ |= BGZF_ERR_IO;
            errno_ = errno;
            return -1;
        }
        if (eofIsError) {
            errFlags_ |= BGZF_ERR_IO;
            errno_ = 0;
            return -1;
        }
        return 1;
    }
    if (n < (size_t)kBgzfHeaderSize || !headerOk(dst)) {
        errFlags_ |= BGZF_ERR_HEADER;
        return -1;
    }
    int bs = dst[16] | (dst[17] << 8);
    // A block holds at least its header, an empty DEFLATE stream's worth of data and its trailer.
    if (bs + 1 < kBgzfHeaderSize + kBgzfTrailerSize) {
        errFlags_ |= BGZF_ERR_HEADER;
        return -1;
    }
    size_t rest = (size_t)bs + 1 - kBgzfHeaderSize;
    errno = 0;
    if (fread(dst + kBgzfHeaderSize, 1, rest, file_) != rest) {
        errFlags_ |= BGZF_ERR_IO;
        errno_ = ferror(file_) ? errno : 0;
        return -1;
    }
    *bsize = bs;
    return 0;
}

void BGZFHandle::swapWithCache() {
    std::swap(block_, cache_);
    std::swap(blockLength_, cacheLength_);
    std::swap(blockAddress_, cacheAddress_);
    std::swap(nextBlockAddress_, cacheNextAddress_);
}

void BGZFHandle::markUsedUp() {
    // Keep the finished block as the cache: a record that straddles into the next block
    // is often read again from here.
    if (blockLength_ > 0 && cacheAddress_ <= blockAddress_) {
        std::swap(block_, cache_);
        cacheLength_ = blockLength_;
        cacheAddress_ = blockAddress_;
        cacheNextAddress_ = nextBlockAddress_;
    }
    blockAddress_ = nextBlockAddress_;
    blockLength_ = 0;
    blockOffset_ = 0;
}

int BGZFHandle::loadNextBlock() {
    if (blockLength_ != 0) blockOffset_ = 0;
    if (cacheLength_ > 0 && cacheAddress_ == nextBlockAddress_) {
        swapWithCache();
        if (fseeko(file_, nextBlockAddress_, SEEK_SET) < 0) {
            errFlags_ |= BGZF_ERR_IO;
            errno_ = errno;
            return -1;
        }
        atEof_ = false;
        return 0;
    }
    if (cacheAddress_ < blockAddress_ && blockLength_ > 0) {
        std::swap(block_, cache_);
        cacheLength_ = blockLength_;
        cacheAddress_ = blockAddress_;
        cacheNextAddress_ = nextBlockAddress_;
    }
    blockAddress_ = nextBlockAddress_;
    blockLength_ = 0;
    int bsize = 0;
    int rc = readBlockRaw(compressed_.get(), &bsize, false);
    if (rc < 0) return -1;
    if (rc == 1) {
        atEof_ = true;
        return 0;
    }
    atEof_ = false;
    nextBlockAddress_ += bsize + 1;
    int total = bsize + 1;
    uint32_t isize = le32(compressed_.get() + total - 4);
    uint32_t crc = le32(compressed_.get() + total - 8);
    if (isize > (uint32_t)kBlockSize) {
        errFlags_ |= BGZF_ERR_ZLIB;
        return -1;
    }
    uint32_t sum = 0;
    int got = inflateBgzfData(compressed_.get() + kBgzfHeaderSize, total - kBgzfHeaderSize - kBgzfTrailerSize, block_.get(),
                              kBlockSize, &sum);
    if (got < 0 || (uint32_t)got != isize) {
        errFlags_ |= BGZF_ERR_ZLIB;
        return -1;
    }
    if (sum != crc) {
        errFlags_ |= BGZF_ERR_CRC;
        return -1;
    }
    blockLength_ = got;
    return 0;
}

// Copies up to max bytes, stopping after delim when delim >= 0; loads blocks as needed and
// stops early at an empty block or the end of the file.
ssize_t BGZFHandle::readUpTo(void* buf, size_t max, int delim) {
    if (max == 0) return 0;
    assert(!writing() && "rw_mode == 0");
    if (!file_) {
        errFlags_ |= BGZF_ERR_MISUSE;
        return -1;
    }
    uint8_t* out = (uint8_t*)buf;
    size_t done = 0;
    while (done < max) {
        if (blockOffset_ >= blockLength_) {
            if (blockLength_ > 0 && blockOffset_ > blockLength_) {
                errFlags_ |= BGZF_ERR_MISUSE;  // virtual offset beyond its block
                return -1;
            }
            if (loadNextBlock() < 0) return -1;
            if (blockLength_ == 0) break;
            if (blockOffset_ > blockLength_) {
                errFlags_ |= BGZF_ERR_MISUSE;
                return -1;
            }
            continue;
        }
        size_t avail = std::min(max - done, (size_t)(blockLength_ - blockOffset_));
        const uint8_t* start = block_.get() + blockOffset_;
        const uint8_t* hit = delim >= 0 ? (const uint8_t*)memchr(start, delim, avail) : nullptr;
        size_t n = hit ? (size_t)(hit - start) + 1 : avail;
        memcpy(out + done, start, n);
        blockOffset_ += (int)n;
        done += n;
        if (hit) break;
    }
    if (blockLength_ > 0 && blockOffset_ == blockLength_) markUsedUp();
    return (ssize_t)done;
}

ssize_t BGZFHandle::read(void* buf, size_t len) { return readUpTo(buf, len, -1); }

ssize_t BGZFHandle::read_until(void* buf, size_t max, char delim) {
    return readUpTo(buf, max, (unsigned char)delim);
}

int64_t BGZFHandle::seek(int64_t offset, int whence) {
    if (offset == 0 && whence == SEEK_CUR) return bgzfVoffset(blockAddress_, blockOffset_);
    if (writing() || whence != SEEK_SET || offset < 0 || !file_) {
        errFlags_ |= BGZF_ERR_MISUSE;
        return -1;
    }
    int64_t addr = offset >> 16;
    int off = (int)(offset & 0xffff);
    if (addr == blockAddress_) {
        blockOffset_ = off;
        return 0;
    }
    if (cacheLength_ > 0 && addr == cacheAddress_) {
        swapWithCache();
        blockOffset_ = off;
        if (fseeko(file_, nextBlockAddress_, SEEK_SET) < 0) {
            errFlags_ |= BGZF_ERR_IO;
            errno_ = errno;
            return -1;
        }
        return 0;
    }
    if (cacheAddress_ < blockAddress_ && blockLength_ > 0) {
        std::swap(block_, cache_);
        cacheLength_ = blockLength_;
        cacheAddress_ = blockAddress_;
        cacheNextAddress_ = nextBlockAddress_;
    }
    nextBlockAddress_ = blockAddress_ = addr;
    blockLength_ = 0;
    blockOffset_ = off;
    atEof_ = false;
    if (fseeko(file_, addr, SEEK_SET) < 0) {
        errFlags_ |= BGZF_ERR_IO;
        errno_ = errno;
        return -1;
    }
    return 0;
}

ssize_t BGZFHandle::write(const void* buf, size_t len) {
    if (!writing() || !file_) {
        errFlags_ |= BGZF_ERR_MISUSE;
        return -1;
    }
    const uint8_t* in = (const uint8_t*)buf;
    size_t done = 0;
    while (done < len) {
        size_t n = std::min(len - done, (size_t)(kMaxBlockData - blockOffset_));
        memcpy(block_.get() + blockOffset_, in + done, n);
        blockOffset_ += (int)n;
        done += n;
        if (blockOffset_ == kMaxBlockData && flush() < 0) return -1;
    }
    return (ssize_t)len;
}

int BGZFHandle::writeCompressed(const uint8_t* data, int len) {
    if (fwrite(data, 1, (size_t)len, file_) != (size_t)len) {
        errFlags_ |= BGZF_ERR_IO;
        errno_ = errno;
        return -1;
    }
    blockAddress_ += len;
    return 0;
}

int BGZFHandle::writeFinished(Block* b) {
    if (b->outLen < 0) {
        errFlags_ |= BGZF_ERR_ZLIB;
        return -1;
    }
    if (numbering_) blockStarts_.push_back(blockAddress_);
    if (writeCompressed(b->out.get(), b->outLen) < 0) return -1;
    b->outLen = 0;
    return 0;
}

BGZFHandle::Block* BGZFHandle::popFinishedBlock() {
    if (!pool_ || pool_->pending.empty()) return nullptr;
    Block* b = pool_->pending.front();
    pool_->pending.pop_front();
    // While the block is not ready, help with queued tasks one at a time, so the writer makes
    // progress when every pool thread is busy; a ready block costs no detour (taking the task
    // just submitted would leave the pool threads idle).
    while (b->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        thread_coop::Task task;
        if (!pool_->coop->pop(task, false)) {
            b->future.wait();
            break;
        }
        (*task)();
    }
    b->future.get();  // raises what the task raised
    return b;
}

int BGZFHandle::flush() {
    if (!writing() || !file_) {
        errFlags_ |= BGZF_ERR_MISUSE;
        return -1;
    }
    if (blockOffset_ == 0) return 0;
    if (!pool_) {
        int size = deflater_->compress(block_.get(), blockOffset_, compressed_.get());
        if (size < 0) {
            errFlags_ |= BGZF_ERR_ZLIB;
            return -1;
        }
        if (numbering_) {
            blockStarts_.push_back(blockAddress_);
            ++blocksIssued_;
        }
        if (writeCompressed(compressed_.get(), size) < 0) return -1;
        blockOffset_ = 0;
        return 0;
    }
    Block* b;
    if (!pool_->free.empty()) {
        b = pool_->free.front();
        pool_->free.pop_front();
    } else {
        b = popFinishedBlock();
        assert(b && "b");
        if (writeFinished(b) < 0) {
            pool_->free.push_back(b);
            return -1;
        }
    }
    std::swap(block_, b->in);
    b->inLen = blockOffset_;
    b->future = pool_->coop->submit([b] { b->compress(); });
    pool_->pending.push_back(b);
    if (numbering_) ++blocksIssued_;
    blockOffset_ = 0;
    return 0;
}

void BGZFHandle::numberBlocks() {
    numbering_ = true;
    blocksIssued_ = 0;
    blockStarts_.clear();
}

int64_t BGZFHandle::resolveNumbered(int64_t numbered) const {
    int64_t serial = numbered >> 16;
    int inBlock = int(numbered & 0xffff);
    if (serial >= 0 && serial < int64_t(blockStarts_.size())) return bgzfVoffset(blockStarts_[size_t(serial)], inBlock);
    // The block being filled starts where the written ones end, once none is in flight.
    if (serial == blocksIssued_ && (!pool_ || pool_->pending.empty())) return bgzfVoffset(blockAddress_, inBlock);
    return -1;
}

int BGZFHandle::flushTry(int len) {
    if (len + blockOffset_ > kMaxBlockData) return flush();
    return 0;
}

int BGZFHandle::drainPool() {
    while (pool_ && !pool_->pending.empty()) {
        Block* b = popFinishedBlock();
        if (writeFinished(b) < 0) {
            pool_->free.push_back(b);
            return -1;
        }
        pool_->free.push_back(b);
    }
    return 0;
}

// Releases the pool state without writing; tasks still queued or running finish first.
void BGZFHandle::dropPool() {
    if (!pool_) return;
    pool_->coop->runQueued();
    for (auto& b : pool_->blocks)
        if (b->future.valid()) {
            try {
                b->future.get();
            } catch (...) {
            }
        }
    pool_.reset();
}

int BGZFHandle::setThreadPool(thread_coop* coop) {
    if (!writing()) return 0;
    if (pool_) {
        if (drainPool() < 0) return -1;
        dropPool();
    }
    if (!coop) return 0;
    auto p = std::make_unique<Pool>();
    p->coop = coop;
    // Two Blocks per pool thread: a pool thread that gets the processor late (or the writer,
    // busy with its own share) still finds queued blocks, so the pipeline does not stall on
    // every hand-over. At least one Block even for a pool without threads.
    size_t n = 2 * std::max<size_t>(1, coop->threadCount());
    for (size_t i = 0; i < n; ++i) {
        auto b = std::make_unique<Block>();
        b->policy = deflater_->policy();
        b->in = allocBuffer();
        b->out = allocBuffer();
        if (!b->in || !b->out) continue;
        p->free.push_back(b.get());
        p->blocks.push_back(std::move(b));
    }
    // Without a usable Block the handle keeps compressing inline.
    if (!p->blocks.empty()) pool_ = std::move(p);
    return 0;
}

int BGZFHandle::close() {
    if (!file_) return 0;
    int rc = 0;
    if (writing()) {
        try {
            if (flush() < 0 || setThreadPool(nullptr) < 0) rc = -1;
        } catch (const std::exception&) {
            errFlags_ |= BGZF_ERR_ZLIB;
            rc = -1;
        }
        if (rc == 0 && fwrite(kBgzfEofMarker, 1, sizeof kBgzfEofMarker, file_) != sizeof kBgzfEofMarker) {
            errFlags_ |= BGZF_ERR_IO;
            errno_ = errno;
            rc = -1;
        }
        if (rc == 0 && fflush(file_) != 0) {
            errFlags_ |= BGZF_ERR_IO;
            errno_ = errno;
            rc = -1;
        }
        dropPool();
    }
    closeStreams();
    blockLength_ = blockOffset_ = 0;
    blockAddress_ = nextBlockAddress_ = 0;
    cacheLength_ = 0;
    cacheAddress_ = cacheNextAddress_ = 0;
    FILE* f = file_;
    file_ = nullptr;
    if (f == stdin) return rc;
    if (f == stdout) {
        if (fflush(f) != 0 && rc == 0) {
            errFlags_ |= BGZF_ERR_IO;
            errno_ = errno;
            rc = -1;
        }
        return rc;
    }
    if (fclose(f) != 0 && rc == 0) {
        errFlags_ |= BGZF_ERR_IO;
        errno_ = errno;
        rc = -1;
    }
    return rc;
}

int BGZFHandle::checkEofMarker() {
    if (!file_ || writing()) return -1;
    off_t pos = ftello(file_);
    if (pos < 0) return -1;
    if (fseeko(file_, -(off_t)sizeof kBgzfEofMarker, SEEK_END) < 0) {
        // Shorter than the marker (or not seekable).
        if (errno == EINVAL && fseeko(file_, pos, SEEK_SET) == 0) return 0;
        return -1;
    }
    uint8_t tail[sizeof kBgzfEofMarker];
    size_t n = fread(tail, 1, sizeof tail, file_);
    int result = n == sizeof tail && memcmp(tail, kBgzfEofMarker, sizeof tail) == 0 ? 1 : 0;
    clearerr(file_);
    if (fseeko(file_, pos, SEEK_SET) < 0) return -1;
    return result;
}

int BGZFHandle::copy_range(IOHandle* srcHandle, int64_t begin, int64_t end, BlockMap* map) {
    auto* src = dynamic_cast<BGZFHandle*>(srcHandle);
    if (!src || !src->file_ || src->writing() || !writing() || !file_) {
        errno_ = EINVAL;
        return -1;
    }
    if (end <= begin) return 0;
    if (src->seek(begin, SEEK_SET) < 0) return -2;
    int64_t endAddr = end >> 16;
    int endOff = (int)(end & 0xffff);
    int64_t nextKey;
    int inOff = (int)(begin & 0xffff);
    if (inOff > 0) {
        if (src->blockLength_ == 0) {
            if (src->loadNextBlock() < 0) return -2;
        }
        if (src->blockLength_ == 0 || inOff > src->blockLength_) {
            src->errFlags_ |= BGZF_ERR_MISUSE;  // begin is not a position in the file
            return -2;
        }
        bool sameBlock = endAddr == src->blockAddress_;
        int stop = sameBlock ? std::min(endOff, src->blockLength_) : src->blockLength_;
        int n = std::max(0, stop - inOff);
        if (n + blockOffset_ > kMaxBlockData && flush() < 0) return -3;
        if (map) (*map)[begin] = seek(0, SEEK_CUR);
        if (n > 0 && write(src->block_.get() + inOff, (size_t)n) < 0) return -3;
        if (sameBlock) {
            src->blockOffset_ = stop;
            return 0;
        }
        nextKey = src->nextBlockAddress_ << 16;
        src->markUsedUp();
    } else {
        nextKey = begin;
    }
    if (flush() < 0 || drainPool() < 0) return -3;
    if (map) (*map)[nextKey] = blockAddress_ << 16;

    if (fseeko(src->file_, src->blockAddress_, SEEK_SET) < 0) {
        src->errFlags_ |= BGZF_ERR_IO;
        src->errno_ = errno;
        return -2;
    }
    src->blockLength_ = 0;
    src->blockOffset_ = 0;
    src->nextBlockAddress_ = src->blockAddress_;
    while (src->blockAddress_ < endAddr) {
        int bsize = 0;
        if (src->readBlockRaw(src->compressed_.get(), &bsize, true) != 0) return -2;
        if (writeCompressed(src->compressed_.get(), bsize + 1) < 0) return -3;
        src->blockAddress_ += bsize + 1;
        src->nextBlockAddress_ = src->blockAddress_;
    }
    if (endOff > 0) {
        if (src->loadNextBlock() < 0) return -2;
        if (src->blockLength_ < endOff) {
            src->errFlags_ |= src->blockLength_ == 0 && src->atEof_ ? BGZF_ERR_IO : BGZF_ERR_MISUSE;
            if (src->atEof_) src->errno_ = 0;
            return -2;
        }
        if (write(src->block_.get(), (size_t)endOff) < 0) return -3;
        src->blockOffset_ = endOff;
    }
    return 0;
}

void bgzipFile(const char* in, const char* out) {
    std::string outName = out ? std::string(out) : std::string(in) + ".gz";
    FilePtr input(fopen(in, "r"));  // read-only: nothing is lost on a close failure
    FILE* fin = input.get();
    if (!fin) throw InputError(std::string("Failed to open file ") + in + ": " + strerror(errno));
    // In place also when the output is another name of the input file (./a, a link).
    struct stat inSt, outSt;
    bool inPlace = outName == in || (fstat(fileno(fin), &inSt) == 0 && stat(outName.c_str(), &outSt) == 0 &&
                                     inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino);
    std::string tmpName;
    BGZFHandle h;
    int rc;
    if (inPlace) {
        // Never destroy the original before its compressed copy is complete.
        tmpName = outName + ".XXXXXX";
        int fd = mkstemp(tmpName.data());
        if (fd < 0) throw InputError("Failed to open file " + outName + ": " + strerror(errno));
        struct stat st;
        if (fstat(fileno(fin), &st) == 0) fchmod(fd, st.st_mode & 07777);
        FILE* f = fdopen(fd, "w");
        if (!f) ::close(fd);
        rc = h.openStream(f, outName.c_str(), "w");
    } else {
        rc = h.openFile(outName.c_str(), "w");
    }
    auto fail = [&](const std::string& msg) {
        (void)h.close();  // failing already: msg is the error reported
        if (!tmpName.empty()) unlink(tmpName.c_str());
        throw InputError(msg);
    };
    if (rc < 0) fail("Failed to open file " + outName + ": " + h.error_string());
    char chunk[0x4000];
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, fin);
        if (n == 0) break;
        if (h.write(chunk, n) < 0) fail("Failed to write file " + outName + ": " + h.error_string());
    }
    if (ferror(fin)) fail(std::string("Failed to read file ") + in + ": " + strerror(errno ? errno : EIO));
    if (h.close() < 0) fail("Failed to write file " + outName + ": " + h.error_string());
    input.reset();
    if (inPlace && rename(tmpName.c_str(), outName.c_str()) < 0) {
        const int err = errno;
        unlink(tmpName.c_str());
        throw InputError("Failed to write file " + outName + ": " + strerror(err));
    }
}

}  // namespace korva::inline readdata
