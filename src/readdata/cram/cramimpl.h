// The CRAM file handle: records through the htslib CRAM codec, region cursor over the CRAM index, clones and the CRAM option tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "readdata/bamhandle.h"

// The codec's types, declared here so that users of the handle need no htslib headers (whose
// macros clash with the program's names).
typedef struct cram_fd cram_fd;
typedef struct bam1_t bam1_t;
struct hFILE;
typedef struct cram_ref_table cram_ref_table;

namespace korva::inline readdata {

class CramRef;
class FastaReference;

// Option keys, null-terminated: read options apply to reading handles, write options to
// writing ones.
extern const char* const cramReadOptionKeys[];
extern const char* const cramWriteOptionKeys[];

using CramOptionMap = std::map<std::string, std::string>;

class CRAMImpl : public BAMHandle {
public:
    class FetchState;

    explicit CRAMImpl(const std::string& path);
    ~CRAMImpl() override;

    void open(const char* mode) override;
    void close() override;
    [[nodiscard]] std::unique_ptr<BAMHandle> clone() override;
    [[nodiscard]] int setThreadPool(thread_coop* pool) override { return 0; }
    [[nodiscard]] int readHeader() override;
    [[nodiscard]] int writeHeader() override;
    [[nodiscard]] int seekToUnmapped() override;
    [[nodiscard]] int read(BamRecord** rec) override;
    [[nodiscard]] int write(BamRecord* rec) override;
    int64_t tell() override;
    [[nodiscard]] int flush() override;
    void setIndex(std::unique_ptr<BamIndexBase> idx) override;
    void setHeader(BamHeader* h) override;
    int eofMarkerSize() override { return 38; }
    std::string indexSuffix() override { return ".crai"; }
    std::unique_ptr<BAMHandle::FetchState> newFetchState() override;

    // Gives the codec its reference bases through the reader's CramRef cache; null leaves the
    // codec as it is. The reader stays with the caller.
    void setReference(FastaReference* reader);
    // Positions for the records overlapping [beg, end) of reference tid: the seek status,
    // negative when the index places nothing there (the handle then reads nothing).
    [[nodiscard]] int seek(int32_t tid, int32_t beg, int32_t end);

    // Number of references of the file's SAM header (0 before open).
    int32_t referenceCount() const;

    cram_fd* codec = nullptr;
    int32_t seekStatus = 0;
    bool writeMode = false;
    bool ownsHeader = false;
    FastaReference* reference = nullptr;
    CramRef* referenceCache = nullptr;
    // Read options the codec does not keep itself; copied to clones.
    int verbose = 0;
    int ignoreCrc32 = 0;
    int sliceBamCacheMax = 0;
    // A write to this file failed and its line was printed: closing it fails the run without a line of its own.
    bool writeReported = false;

private:
    friend void cramOptionsApply(CRAMImpl* handle, const CramOptionMap& options);
    [[noreturn]] void fail(const char* category, const char* fmt);
    // fail with the reason err (errno; EIO when 0) after the path: "<what> <path>: <reason>".
    [[noreturn]] void failWith(const char* category, const char* what, int err);
    // Opens the codec on a stream of this file (takes the stream); false on failure.
    bool openCodec(struct hFILE* stream, const char* mode);
    void closeCodec(bool report);
    void freeOwnedHeader();

    cram_ref_table* refTable_ = nullptr;
    int fileFd_ = -1;        // descriptor under the reading codec (owned by its stream)
    int32_t nRefs_ = 0;      // references of the codec's SAM header
    bam1_t* scratch_ = nullptr;  // the codec's record, converted into the caller's
};

// Region cursor of a CRAM handle; a window that continues the previous one starts from
// the record read past that window, without seeking.
class CRAMImpl::FetchState : public BAMHandle::FetchState {
public:
    explicit FetchState(BAMHandle* h);
    ~FetchState() override;

    void setRegion(int32_t tid, int32_t beg, int32_t end, int32_t minStart) override;
    bool next() override;
    bool nextAny() override { return next(); }
    void finish() override;

    BamRecord* held = nullptr;

private:
    bool belongs(const BamRecord* r) const;
    void takeHeld();
};

// Splits "key=value,key,..." into options (a bare key gets "1"). False after printing
// "Unknown cram option key %s" for a key of neither table; fault, when given, then holds what
// was wrong with the first bad item ("unknown key foo").
bool cramOptionsParse(const std::string& text, CramOptionMap& options, std::string* fault = nullptr);
// Prints the keys of both tables on standard error.
void cramOptionsHelp();
// Sets the options of the handle's table (read or write) on its codec. Values are range-checked:
// an invalid one prints "Invalid cram option <key> value <text>" and raises
// std::runtime_error "cram set option error"; so does a value the codec refuses.
void cramOptionsApply(CRAMImpl* handle, const CramOptionMap& options);

}  // namespace korva::inline readdata
