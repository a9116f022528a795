// VCFWriter: one indexed VCF output written directly or step by step (per-step temporary files appended in genome order), plus copyAndIndexVcf.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "readdata/genomeindex.h"

namespace korva::inline readdata {

class IOHandle;
class VCFHeader;

class VCFWriter {
public:
    // One step's VCF output: its contig index. Step results of the algos derive from it.
    class Result {
    public:
        Result() = default;
        virtual ~Result() = default;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        std::unique_ptr<GenomeIndex::ContigIndex> ci;
    };

    // Indexes one record: construct it just before the record's line is written; when it goes
    // out of scope the record [start, end) is added with the output position after the line.
    // Nothing else may be written between indexed records of a contig.
    class IndexEntryGuard {
    public:
        IndexEntryGuard(VCFWriter* writer, uint32_t start, uint32_t end) : writer_(writer), start_(start), end_(end) {}
        ~IndexEntryGuard();
        IndexEntryGuard(const IndexEntryGuard&) = delete;
        IndexEntryGuard& operator=(const IndexEntryGuard&) = delete;

    private:
        VCFWriter* writer_;
        uint32_t start_, end_;
    };

    explicit VCFWriter(const std::string& name);
    VCFWriter(const std::string& name, const GenomeIndex::Param& param);
    // Closes an output the owner left open; a failure then goes to the run status.
    virtual ~VCFWriter();
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;

    // A step writer of the same kind sharing this writer's index as a factory.
    virtual std::unique_ptr<VCFWriter> clone();
    // Opens the output (BGZF when the name ends in ".gz"); a main writer also creates its index.
    virtual void open(const char* path);
    // Closes the last contig, flushes and releases the output, saves the index. A second call
    // does nothing. Throws std::runtime_error on failure.
    virtual void close();
    // Closes an output that failed part-way: it and its index are dropped, never renamed into
    // place; closing errors are passed over (the failure being reported is the one that stopped).
    void abandon();
    virtual void beginContig(const char* name);
    // Finishes the current contig index and moves it into the result.
    virtual void endContig(Result& result);
    // Hands a finished contig index of this output (endContig's) to the output's index. Throws
    // InputError "<who>: <path>: <error>" when the contig index carries an error, and "<who>:
    // <path>: contig <name> written twice" when the contig was handed over before (its records are
    // not in genome order); who is the writer's name unless given.
    void finishContig(std::unique_ptr<GenomeIndex::ContigIndex> ci, const std::string& who = "");
    // Appends the result's byte range of source with its index entries; null closes the contig.
    void merge(Result* result, IOHandle* source) { mergeStep(result, result ? result->ci.get() : nullptr, source); }
    // Appends a finished indexed VCF file.
    virtual void merge(const char* path);

    // Makes open create a new file only: an existing file or link at the output's name or at
    // either index name beside it is refused (temporary outputs never replace a user's file).
    void setExclusive(bool on) { exclusive_ = on; }

    void writeHeader(VCFHeader& header);
    // Appends one step's temporary file (opened as the output's kind).
    void mergeFile(Result* result, const char* tempPath);

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    const GenomeIndex::Param& param() const { return param_; }
    IOHandle* output() const { return out_.get(); }
    GenomeIndex* index() const { return index_; }
    GenomeIndex::ContigIndex* currentContig() const { return current_.get(); }
    bool isShard() const { return shard_; }

protected:
    // The step merge: the data [ci begin, ci current) of source with ci's index entries. ci is the
    // result's own contig index, or one of a finished file's index being appended (the file index
    // keeps it); null closes the contig.
    virtual void mergeStep(Result* result, GenomeIndex::ContigIndex* ci, IOHandle* source);
    // Makes this writer a step clone of main.
    void cloneFrom(const VCFWriter& main);
    // Finishes current and hands it to the index (or drops it when empty in a full output).
    void closeContig();
    // Starts current for name at the output's position.
    void startContig(const std::string& name);
    // Copies [ci begin, ci current) of source and appends ci's entries.
    void copyStep(const GenomeIndex::ContigIndex& ci, IOHandle* source);
    // Reads the '#' lines at the start of source (up to an "#FGQB" line when asked), copying
    // them to the output when write is set and parsing them into parsed when given; leaves
    // source at, and returns, the position after them.
    int64_t copyHeader(IOHandle* source, const char* path, bool write, bool stopAtBlockLines,
                       VCFHeader* parsed = nullptr);
    [[noreturn]] void raise(const std::string& what) const;
    // Renames the finished output and its index into place.
    void commit();
    // Opens path for reading as the output's kind; raises "failed to open file".
    std::unique_ptr<IOHandle> openSource(const char* path);
    // Loads the index of a finished file to append; raises when it cannot be loaded or is of
    // another kind than the output's (a BGZF file with .tbi and a plain one with .idx never mix).
    std::unique_ptr<GenomeIndex> loadFileIndex(const char* path);

    std::string name_;
    std::string path_;
    std::unique_ptr<IOHandle> out_;
    IOHandle* template_ = nullptr;  // a step writer's: the main writer's output (borrowed)
    // Sets the index this writer owns (a main writer's), null to drop it.
    void ownIndex(std::unique_ptr<GenomeIndex> index) {
        ownedIndex_ = std::move(index);
        index_ = ownedIndex_.get();
    }

    std::unique_ptr<GenomeIndex> ownedIndex_;  // a main writer's index
    GenomeIndex* index_ = nullptr;              // ownedIndex_, or a step writer's main writer's (borrowed)
    std::unique_ptr<GenomeIndex::ContigIndex> current_;
    GenomeIndex::Param param_;
    bool shard_ = false;
    std::string pending_;  // the name written until close renames the output into place
    bool failed_ = false;  // a step merge failed: the output is incomplete and gets no index
    bool exclusive_ = false;
};

// Copies a VCF text file into output (BGZF when the name ends in ".gz") and writes its index,
// or indexes input in place when output is null. The input comes from stream when given,
// from standard input for "-", else from the file. Throws std::runtime_error.
void copyAndIndexVcf(const char* input, const char* output, FILE* stream = nullptr);
// The index of a VCF file made by reading it (nothing is written): each contig's data from its
// first record line to the end of its last, whatever index lies beside the file. Throws InputError.
std::unique_ptr<GenomeIndex> indexVcfFile(const char* path);

}  // namespace korva::inline readdata
