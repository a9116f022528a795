// VCFCache: the windowed reader of an indexed VCF file (text blocks split in place into small records), and the contig check of VCF inputs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/genomeindex.h"

namespace korva::inline readdata {

class IOHandle;
class VCFHeader;
class FastaReference;

class VCFCache {
public:
    // One loaded data line. The tabs ending the first nine columns are replaced by NUL, so
    // each of those columns is a C string; the first-sample column runs to the end of the line.
    struct Record {
        enum Column { ID, REF, ALT, QUAL, FILTER, INFO, FORMAT, SAMPLE, kColumns };
        char* line = nullptr;  // starts at CHROM
        int32_t start = 0;     // POS - 1 (compared as unsigned)
        int32_t end = 0;       // exclusive end: INFO END= when present, else start + length of REF
        int32_t offsets[kColumns] = {};  // byte offsets from line; a missing column is an empty string

        const char* chrom() const { return line; }
        const char* column(Column c) const { return line + offsets[c]; }
        const char* id() const { return column(ID); }
        const char* ref() const { return column(REF); }
        const char* alt() const { return column(ALT); }
        const char* qual() const { return column(QUAL); }
        const char* filter() const { return column(FILTER); }
        const char* info() const { return column(INFO); }
        const char* format() const { return column(FORMAT); }
        const char* sample() const { return column(SAMPLE); }
    };

    // A text block: this head, then the line text.
    struct Block {
        Block* next;
        int32_t used;
        int32_t capacity;   // allocation size minus the head
        uint32_t minStart;  // smallest record start in the block
        uint32_t maxEnd;    // largest record end in the block
        char* text() { return reinterpret_cast<char*>(this + 1); }
    };
    static constexpr int32_t kDefaultBlockSize = 16384;

    // Opens the file and its index. Throws std::runtime_error with the whole message.
    explicit VCFCache(const char* path);
    // A reader for another thread: shares the index (other must outlive it), has its own handle,
    // blocks and records.
    VCFCache(const VCFCache& other);
    VCFCache& operator=(const VCFCache&) = delete;
    ~VCFCache();

    // Reads the file's header, leaving the reading position where it was.
    void getHeader(VCFHeader& header);
    // Selects a contig (none when the index does not know it); a new contig drops everything.
    void setContig(const char* name);
    // Moves the window to [start, end) and loads every record overlapping it.
    void advance(uint32_t start, uint32_t end);
    // Appends, in file order, the loaded records with start < end and end > start. The pointers
    // stay valid until the next advance, setContig or the reader's destruction.
    void query(uint32_t start, uint32_t end, std::vector<Record*>& out);

    // Splits one NUL-terminated line (without its newline) in place; 0, -1 when the line has no
    // tab after CHROM or none after POS, -2 when POS is not a whole number from 1 to 2147483647
    // ("12x", "", "0": the record would have no place).
    static int parseLine(Record& record, char* line);

    const std::string& path() const { return path_; }
    const GenomeIndex* index() const { return index_; }
    // Number of loads that had to ask the index for file ranges (tests and benchmarks).
    uint64_t indexedLoads() const { return indexedLoads_; }
    uint64_t loads() const { return loads_; }
    int32_t blockSize() const { return blockSize_; }

private:
    void load(uint32_t from, uint32_t to);
    void clear();
    Block* takeBlock();
    void giveBack(Block* b);
    [[noreturn]] void fail(const std::string& msg) const;
    // "Error reading vcf file" with the path and the handle's reason, and when the last offset
    // taken from the index is no place in the file, that the index belongs to another file.
    [[noreturn]] void readFailed() const;

    std::string path_;
    std::unique_ptr<GenomeIndex> ownedIndex_;  // null in a reader for another thread
    GenomeIndex* index_ = nullptr;             // ownedIndex_, or the one of the reader copied (borrowed)
    std::unique_ptr<IOHandle> handle_;
    GenomeIndex::ContigIndex* contig_ = nullptr;
    uint32_t windowStart_ = 0;
    uint32_t loadedEnd_ = 0;
    std::deque<Record> records_;
    Block* head_ = nullptr;
    Block* tail_ = nullptr;
    int32_t blockCount_ = 0;
    int32_t blockSize_ = 0;  // 0: the default size, recycled through the thread's free list
    bool continuable_ = false;  // the last load read sequentially up to the handle's position
    int64_t indexedAt_ = -1;    // the last offset a load took from the index
    uint64_t indexedLoads_ = 0;
    uint64_t loads_ = 0;
};

// The longest line a reader holds: MAX_VCF_RECORD_SIZE (a number with an optional K, M or G
// suffix), read once; 16 MiB when unset, 0 or malformed, at most 1 GiB.
int64_t maxVcfRecordSize();
// Parses a MAX_VCF_RECORD_SIZE value (null = unset) into the limit it gives.
int64_t parseVcfRecordSize(const char* text);

// Checks the contigs of a VCF input against the reference (true without a reference). Prints
// one line per unknown contig (only with report) and per length mismatch, then returns false.
// A file none of whose contigs (header lines, else those its index lists) is a reference contig
// also fails, after one line naming the file and a few contigs of each side. A file whose header
// names reference contigs but whose records all lie on others fails with report; without it, it
// passes after a warning naming where its records lie.
// Throws InputError "Cannot open file <path>" when the file cannot be opened.
bool checkVcfContigs(FastaReference* reference, const char* path, bool report);

// How requireVcfContigs words its refusal: "Contigs in vcf <path> are not compatible with
// reference", or, as the joint caller has always put it, "contigs in vcf <path> are not compatible
// with the reference".
enum class VcfRefusalWording { Standard, JointCaller };

// The check an algo makes of each VCF it is given: checkVcfContigs, and when that fails (after its
// own lines) throws std::invalid_argument with the algo's name, ": " and the refusal.
void requireVcfContigs(FastaReference* reference, const char* path, bool report, const std::string& algo,
                       VcfRefusalWording wording = VcfRefusalWording::Standard);

}  // namespace korva::inline readdata
