// GVCFWriter: the VCFWriter of the variant callers; joins gVCF reference blocks across step seams, writes and merges partial gVCF files.
#pragma once

#include <stdexcept>
#include <string>

#include "readdata/gqblock.h"
#include "readdata/vcfwriter.h"

namespace korva::inline readdata {

// Blocks that cannot follow each other (out of order, lists that do not match their length,
// joined bands with minPL lists of different lengths).
class GVCFBlockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GVCFWriter : public VCFWriter {
public:
    // One step's output with its edge blocks. An empty trailing block means the step ended
    // without an open block; it never marks the step as lying in ground already written.
    class Result : public VCFWriter::Result {
    public:
        GQBlock leadingBlock;   // the first block the step closed, before its first record; not in the file
        GQBlock trailingBlock;  // the block still open when the step ended
    };

    explicit GVCFWriter(const std::string& name);
    GVCFWriter(const std::string& name, const GenomeIndex::Param& param);
    ~GVCFWriter() override;

    std::unique_ptr<VCFWriter> clone() override;
    using VCFWriter::merge;
    // Appends a partial gVCF file of a sharded run, joining its edge blocks.
    void merge(const char* path) override;

    // Writes a block as a gVCF record (mode 0), a trailing "#FGQB" line (1) or a leading one
    // (-1, the contig's indexed range then begins after it); then resets the block.
    void writeGQBlock(GQBlock& block, int mode);

    GQBlock gqblk;  // the pending block: the last reference block seen, not yet written

protected:
    // The step merge with block joining; result must be a GVCFWriter::Result (null at close).
    void mergeStep(VCFWriter::Result* result, GenomeIndex::ContigIndex* ci, IOHandle* source) override;

private:
    void writeBlockLine(GQBlock& block, const std::string& contig);
    // Drops the step's records that lie before the pending block (none when it is empty); returns
    // where the step's first remaining record starts (or the pending block's end when none remains).
    uint32_t skipWrittenRecords(GenomeIndex::ContigIndex& ci, IOHandle* source);

    bool firstBlock_ = false;  // partial output: the contig's next block becomes its leading line
    std::string contigName_;   // contig of the current contig index (kept after it is closed)
};

// Joins block b1 with the following block b2; the joined block ends up in b2.
// Throws GVCFBlockError when the two cannot follow each other.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);

}  // namespace korva::inline readdata
