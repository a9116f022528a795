// BGZF block stream: random-access reading by virtual offsets, block-wise compressed writing, optional pool compression.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/deflate.h"
#include "readdata/iohandle.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::inline readdata {

// Error flag bits of a BGZFHandle (error() returns them).
enum : uint32_t {
    BGZF_ERR_ZLIB = 1,    // "zlib error"
    BGZF_ERR_HEADER = 2,  // "corrupted or invalid header"
    BGZF_ERR_IO = 4,      // system error text, or "truncated file" when the file ended early
    BGZF_ERR_MISUSE = 8,  // "usage error"
    BGZF_ERR_CRC = 16,    // "CRC32 checksum mismatch"
};

// The 28-byte empty block every BGZF file ends with.
extern const uint8_t kBgzfEofMarker[28];

// Virtual offset: (file offset of a block << 16) | offset inside its uncompressed data.
inline int64_t bgzfVoffset(int64_t blockAddress, int inBlock) { return (blockAddress << 16) | inBlock; }

class BGZFHandle : public IOHandle {
public:
    static constexpr int kBlockSize = 65536;     // largest whole block, and buffer size
    static constexpr int kMaxBlockData = 0xff00; // uncompressed bytes per written block

    BGZFHandle();
    // Closes like close(); a failure of a writing handle is reported through the run status.
    ~BGZFHandle() override;

    // Opens this constructed handle on a path ("-" = standard input/output). Mode: 'r'
    // for reading, 'w' for writing, a digit for the level, 'u' for level 0. 0, or -1.
    [[nodiscard]] int openFile(const char* path, const char* mode);
    // Same on a stream the caller opened; the handle takes ownership of f (even on failure).
    // name is used in messages.
    [[nodiscard]] int openStream(FILE* f, const char* name, const char* mode);

    // IOHandle: a new handle of this kind on path; writing handles take this one's level.
    [[nodiscard]] std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
    // A second reader of the same file through its own pread cursor; starts unpositioned.
    [[nodiscard]] std::unique_ptr<IOHandle> clone() override;
    [[nodiscard]] ssize_t read(void* buf, size_t len) override;
    [[nodiscard]] ssize_t read_until(void* buf, size_t max, char delim) override;
    // Tell (0, SEEK_CUR) on any handle; SEEK_SET to a virtual offset on readers.
    [[nodiscard]] int64_t seek(int64_t offset, int whence) override;
    [[nodiscard]] ssize_t write(const void* buf, size_t len) override;
    [[nodiscard]] int flush() override;
    // Appends the virtual-offset range [begin, end) of src (a reading BGZFHandle), copying
    // whole blocks without recompressing; records src -> here positions in map.
    [[nodiscard]] int copy_range(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) override;
    int error() const override { return (int)errFlags_; }
    int errorNumber() const override { return (errFlags_ & BGZF_ERR_IO) ? errno_ : 0; }
    const char* error_string() const override;

    // Flushes first when len more bytes would not fit into the current block.
    [[nodiscard]] int flushTry(int len);
    // Writing: flush, drain the pool, append the end-of-file marker. 0, or -1.
    [[nodiscard]] int close();
    // Gives writes to a task pool (null detaches it after writing every pending block).
    [[nodiscard]] int setThreadPool(thread_coop* pool);

    // Numbered positions, for a writer that indexes records while its blocks are compressed on
    // a pool (a block's file offset is only known once every block before it is written):
    // (blocks issued since numberBlocks() << 16) | offset in the current block. Only blocks
    // written through write() and flush() are counted.
    void numberBlocks();
    int64_t numberedTell() const { return (blocksIssued_ << 16) | blockOffset_; }
    // The virtual offset of a numbered position, or -1 while its block's place is not known.
    int64_t resolveNumbered(int64_t numbered) const;

    // Reading: 1 when the file ends with the end-of-file marker, 0 when not, -1 when it
    // cannot be told (not seekable). Leaves the read position unchanged.
    [[nodiscard]] int checkEofMarker();

    // Reading: true once a block load met the end of the file (no further block).
    bool eof() const { return atEof_; }
    const std::string& path() const override { return path_; }
    int level() const { return level_; }
    bool isOpen() const { return file_ != nullptr; }

    struct Block;
    struct Pool;

    // A buffer of one whole block (kBlockSize bytes) from malloc.
    struct BufferFree {
        void operator()(uint8_t* p) const;
    };
    using Buffer = std::unique_ptr<uint8_t[], BufferFree>;
    // A new block buffer; null when there is no memory for it.
    static Buffer allocBuffer();

private:
    int prepare(bool write);
    int loadNextBlock();
    ssize_t readUpTo(void* buf, size_t max, int delim);
    int readBlockRaw(uint8_t* dst, int* bsizeOut, bool setFlagsOnEmpty);
    void markUsedUp();
    void swapWithCache();
    int writeCompressed(const uint8_t* data, int len);
    int writeFinished(Block* b);
    Block* popFinishedBlock();
    int drainPool();
    void dropPool();
    void closeStreams();

    FILE* file_ = nullptr;
    std::string path_;
    uint32_t errFlags_ = 0;
    int level_ = -1;
    std::unique_ptr<BgzfDeflater> deflater_;  // writing: the block compressor of the level's policy
    Buffer block_;       // uncompressed data of the current block / bytes waiting
    Buffer compressed_;  // one compressed block
    Buffer cache_;       // reading: previous block; writing: stdio buffer
    int blockLength_ = 0;
    int blockOffset_ = 0;
    int64_t blockAddress_ = 0;
    int64_t nextBlockAddress_ = 0;
    int cacheLength_ = 0;
    int64_t cacheAddress_ = 0;
    int64_t cacheNextAddress_ = 0;
    bool atEof_ = false;
    std::unique_ptr<Pool> pool_;
    bool numbering_ = false;
    int64_t blocksIssued_ = 0;
    std::vector<int64_t> blockStarts_;  // numbered blocks' file offsets, in order
};

// Compresses the plain file in into BGZF at out (in + ".gz" when out is null). When out
// names in itself, the compressed copy is written to a temporary file in the same
// directory and renamed over in only once complete. Throws std::runtime_error
// "Failed to open file ..." or "Failed to write file ...".
void bgzipFile(const char* in, const char* out);

}  // namespace korva::inline readdata
