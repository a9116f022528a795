// Score-info text merging: VcfHandle (sorted line reader), VcfFileMerger (k-way merge into an indexed VCF) and VcfMerger (contig-group block files sorted and appended in order on the task pool).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/locus.h"

namespace korva::inline base {
class thread_coop;
}

namespace korva::inline readdata {
class IOHandle;
class VCFHeader;
class VCFWriter;
}

namespace korva::dedup {

// One parsed score-info line; text points into a reader buffer (newline and NUL included).
struct ScoreInfoLine {
    int32_t contig = 0;
    int32_t pos = 0;      // POS as written (1-based)
    int32_t length = 0;   // bytes with the newline
    int32_t idLength = 0; // bytes of the third column
    const char* text = nullptr;
};

// Line order: contig index, POS, then the whole text.
bool scoreInfoLineLess(const ScoreInfoLine& a, const ScoreInfoLine& b);

// Parses one line (NUL-terminated, newline kept) against the contig map. 1: parsed; 0: the
// contig is not listed (the line is dropped); -1: malformed (no tab, fewer than 3 columns, or a
// POS outside 1..2^31-1).
int parseScoreInfoLine(const char* text, size_t length, const std::map<std::string, int>& names, ScoreInfoLine& out);

// Reader of one sorted score-info file (BGZF when the name ends in ".gz"), in batches of lines.
class VcfHandle {
public:
    static constexpr size_t kBatchBytes = 524288;

    class FetchState {
    public:
        VcfHandle* handle = nullptr;      // null once the file is exhausted
        const ScoreInfoLine* line = nullptr;
        std::vector<char> text;           // the batch's lines
        std::string pending;              // a line read but not yet stored
        std::deque<ScoreInfoLine> lines;
        size_t used = 0;
        size_t next = 0;
    };
    // Orders cursors so that std::priority_queue keeps the smallest current line on top.
    struct iterator {
        std::shared_ptr<FetchState> state;
        bool operator<(const iterator& o) const { return scoreInfoLineLess(*o.state->line, *state->line); }
    };

    // Throws InputError "VcfHandle: Cannot not open file <path>, <error>".
    VcfHandle(const std::vector<Contig>& contigs, const std::string& path);
    virtual ~VcfHandle();
    VcfHandle(const VcfHandle&) = delete;
    VcfHandle& operator=(const VcfHandle&) = delete;

    // Loads the next batch; true when it holds a line (then current). Throws on malformed lines.
    bool fill(FetchState& st);
    bool next(FetchState& st);
    // Steps the cursor; at the end frees its buffers and clears handle and line.
    void advance(FetchState& st);
    const std::string& path() const { return path_; }

private:
    bool store(FetchState& st, const std::string& line);
    [[noreturn]] void corrupt() const;

    std::unique_ptr<IOHandle> handle_;
    std::string path_;
    std::map<std::string, int> names_;
};

// Merges sorted score-info files into one sorted, indexed VCF file (created new: an existing file
// or index at the name is refused). header may be null. Throws on failure.
void VcfFileMerger(const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                   const std::string& output, VCFHeader* header = nullptr);

// Collects the lines of every step's score-info file into block files per contig group, then
// sorts, merges and appends the groups in contig order into the indexed output.
class VcfMerger {
public:
    static constexpr int kGroups = 256;

    struct Block {
        FILE* fp = nullptr;
        std::string path;
        int lines = 0;
    };
    class Data {
    public:
        Data(int g, VCFWriter* w) : group(g), writer(w) {}
        virtual ~Data() = default;
        int group;
        VCFWriter* writer;
    };

    VcfMerger(const std::vector<Contig>& contigs, const std::string& output, int blockSize, thread_coop* pool);
    // Runs finish when it has not run; releases every block file left.
    virtual ~VcfMerger();
    VcfMerger(const VcfMerger&) = delete;
    VcfMerger& operator=(const VcfMerger&) = delete;

    // Adds headerLines (key, value) before the ##contig lines.
    virtual void addHeaderLines(VCFHeader& header);
    std::vector<std::pair<std::string, std::string>> headerLines;
    // Distributes the lines of one step's file (path names it in messages). Throws InputError when
    // a block file cannot be created (an existing file of that name is never replaced) or written,
    // or when a line holds a NUL byte or is endless.
    virtual void addFile(FILE* in, const std::string& path);
    // Opens path, adds it, closes it.
    virtual void writeTo(const std::string& path);
    // Writes the output and its index. The first failure of any group is printed once, marks the
    // run as failed (exit status 1) and removes the incomplete output; returns false then. Every
    // group passes its turn on, so no task waits forever.
    virtual bool finish();
    // Drops every block file without writing the output (a run that never finished).
    void discard();

    const std::vector<int>& contigGroups() const { return groupOf_; }
    const std::vector<std::vector<Block>>& groups() const { return groups_; }
    // Test hook: called at the start of each group's task.
    std::function<void(int)> onGroupStart;

protected:
    void mergeGroup(Data* job);
    void fail(const std::string& msg);
    void removeGroupFiles(int g);

    const std::vector<Contig>& contigs_;
    std::string output_;
    std::vector<std::vector<Block>> groups_;
    std::vector<int> groupOf_;
    std::map<std::string, int> names_;
    int blockSize_;
    int turn_ = 0;
    std::mutex lock_;
    std::condition_variable turnSignal_;
    thread_coop* pool_;
    bool finished_ = false;
    std::string error_;  // first failure of a group task
};

}  // namespace korva::dedup
