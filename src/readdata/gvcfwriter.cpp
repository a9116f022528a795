// GVCFWriter: pending reference block joined across step seams, overlap trimming, "#FGQB" lines of partial output and the merge of partial files.
#include "readdata/gvcfwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/runstatus.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

namespace korva::inline readdata {

namespace {

const std::vector<std::string> kBlockSamples{"samples"};

uint32_t blockLength(const GQBlock& g) { return g.end > g.start ? g.end - g.start : 0; }

void checkLists(const GQBlock& g, const char* what) {
    size_t n = blockLength(g);
    if (g.gq.size() != n || g.dp.size() != n || g.ref.size() != n)
        throw GVCFBlockError(std::string(what) + " block at position " + std::to_string(uint64_t(g.start) + 1) +
                             " does not hold one value per position");
}

void emptyAt(GQBlock& g, uint32_t pos) {
    g.reset();
    g.start = g.end = pos;
}

// Cuts g back to end at e (start <= e <= end).
void cutBack(GQBlock& g, uint32_t e) {
    g.end = e;
    size_t n = blockLength(g);
    g.gq.resize(n);
    g.dp.resize(n);
    g.ref.resize(n);
}

// Drops the first k positions of g.
void dropFront(GQBlock& g, uint32_t k) {
    g.gq.erase(g.gq.begin(), g.gq.begin() + k);
    g.dp.erase(g.dp.begin(), g.dp.begin() + k);
    g.ref.erase(g.ref.begin(), g.ref.begin() + k);
    g.start += k;
}

std::string position(uint32_t p) { return std::to_string(uint64_t(p) + 1); }

}  // namespace

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    if (b1.start > b2.end)
        throw GVCFBlockError("block at position " + position(b1.start) + " follows a block ending at " +
                             std::to_string(b2.end));
    if (b2.start > b1.end) return;  // a gap between them
    if (b2.end <= b1.end) {
        // b1 reaches as far as b2: b1 wins, cut back to b2's end.
        cutBack(b1, std::max(b2.end, b1.start));
        std::swap(b1, b2);
        emptyAt(b1, b2.start);
        return;
    }
    if (b1.minGQ == b2.minGQ) {
        if (b1.minPL.size() != b2.minPL.size())
            throw GVCFBlockError("blocks of one band at position " + position(b2.start) +
                                 " have PL lists of different lengths");
        size_t from = b1.end - b2.start;
        b1.gq.insert(b1.gq.end(), b2.gq.begin() + from, b2.gq.end());
        b1.dp.insert(b1.dp.end(), b2.dp.begin() + from, b2.dp.end());
        b1.ref.insert(b1.ref.end(), b2.ref.begin() + from, b2.ref.end());
        for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
        b1.end = b2.end;
        std::swap(b1, b2);
        emptyAt(b1, b2.start);
        return;
    }
    if (b2.start < b1.end) dropFront(b2, b1.end - b2.start);
}

GVCFWriter::GVCFWriter(const std::string& name) : VCFWriter(name) { emptyAt(gqblk, 0); }

GVCFWriter::GVCFWriter(const std::string& name, const GenomeIndex::Param& param) : VCFWriter(name, param) {
    emptyAt(gqblk, 0);
}

GVCFWriter::~GVCFWriter() {
    // Closed here, while the pending block can still be written.
    if (out_ || (index_ && !shard_)) {
        try {
            close();
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
    }
}

std::unique_ptr<VCFWriter> GVCFWriter::clone() {
    auto w = std::make_unique<GVCFWriter>(name_, param_);
    w->cloneFrom(*this);
    return w;
}

void GVCFWriter::writeBlockLine(GQBlock& block, const std::string& contig) {
    if (!block.write(out_.get(), contig.c_str()))
        raise("failed to write to file " + path_ + ", " + out_->error_string());
}

void GVCFWriter::writeGQBlock(GQBlock& block, int mode) {
    if (mode == 0) {
        if (block.start < block.end) {
            checkLists(block, "reference");
            const std::string& contig = current_ ? current_->name : contigName_;
            VariantContext vc(block, contig.c_str(), kBlockSamples[0].c_str());
            bool wrote;
            {
                IndexEntryGuard guard(this, block.start, block.end);
                wrote = vc.write(out_.get(), kBlockSamples);
            }
            if (!wrote) raise("failed to write to file " + path_ + ", " + out_->error_string());
        }
    } else {
        writeBlockLine(block, current_ ? current_->name : contigName_);
        if (mode < 0 && current_) current_->init(out_->seek(0, SEEK_CUR));
    }
    block.reset();
}

uint32_t GVCFWriter::skipWrittenRecords(GenomeIndex::ContigIndex& ci, IOHandle* source) {
    GQBlock& pending = gqblk;
    auto readFail = [&]() { raise("failed to read from temp file " + source->path() + ", " + source->error_string()); };
    if (source->seek(ci.beginOffset, SEEK_SET) < 0) readFail();
    int64_t lineStart = ci.beginOffset;
    int skipped = 0;
    uint32_t first = pending.end;
    char buf[1024];
    while (lineStart < ci.currentOffset) {
        ssize_t n = source->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0) readFail();
        if (n == 0) break;
        buf[n] = '\0';
        for (bool whole = buf[n - 1] == '\n'; !whole;) {
            char rest[1024];
            ssize_t m = source->read_until(rest, sizeof rest, '\n');
            if (m < 0) readFail();
            if (m == 0) break;
            whole = rest[m - 1] == '\n';
        }
        // CHROM, POS, ID and REF at least; other lines are passed over.
        char* tab1 = strchr(buf, '\t');
        char* tab2 = tab1 ? strchr(tab1 + 1, '\t') : nullptr;
        char* tab3 = tab2 ? strchr(tab2 + 1, '\t') : nullptr;
        if (!tab3) {
            lineStart = source->seek(0, SEEK_CUR);
            continue;
        }
        *tab1 = '\0';
        if (ci.name != buf) break;
        uint32_t s = static_cast<uint32_t>(strtoll(tab1 + 1, nullptr, 10) - 1);
        if (pending.empty()) {  // no block to overlap: every record stays
            first = s;
            break;
        }
        if (s < pending.start) {
            ++skipped;
            lineStart = source->seek(0, SEEK_CUR);
            continue;
        }
        first = s;
        if (s < pending.end) cutBack(pending, s);
        break;
    }
    if (source->seek(lineStart, SEEK_SET) < 0) readFail();
    // A loaded .tbi counts chunks, not records: a contig with records left keeps a positive count.
    const bool left = lineStart < ci.currentOffset;
    ci.trimFront(std::min(skipped, std::max(ci.count - (left ? 1 : 0), 0)), lineStart);
    return first;
}

void GVCFWriter::mergeStep(VCFWriter::Result* base, GenomeIndex::ContigIndex* ci, IOHandle* source) {
    Result* r = nullptr;
    if (base) {
        r = dynamic_cast<Result*>(base);
        if (!r) raise("a step result without reference blocks cannot be merged into a gVCF writer");
    }
    GenomeIndex::ContigIndex* c = r ? ci : nullptr;
    GQBlock& P = gqblk;
    uint32_t b;
    if (current_ && c && current_->name == c->name) {
        b = P.start;
    } else {
        // Partial output keeps its edge blocks open as "#FGQB" lines; without reference blocks (no
        // gVCF) there are none, and the pieces are plain VCF files.
        const bool blockLines = param_.partial && param_.gvcf;
        bool holdBack = !c && blockLines;
        bool hadContig = current_ != nullptr;
        if (hadContig && !holdBack) {
            // A contig's only block stays open too: it is its leading line in partial output.
            writeGQBlock(P, firstBlock_ ? -1 : 0);
            firstBlock_ = false;
        }
        if (current_) closeContig();
        if (holdBack && hadContig) writeBlockLine(P, contigName_);  // the file's trailing block line
        emptyAt(P, 0);
        if (!c) return;
        startContig(c->name);
        contigName_ = c->name;
        firstBlock_ = blockLines;
        b = 0;
    }
    GQBlock& L = r->leadingBlock;
    GQBlock& T = r->trailingBlock;
    checkLists(L, "leading");
    checkLists(T, "trailing");
    if (L.empty() && T.empty() && c->count <= 0) return;  // nothing in this step

    // What of the step lies in ground the output already covers (up to b). An empty pending
    // block covers nothing: it only marks where the last record ended, and a record of the step
    // may start before that (inside a deletion), as it does in one pass without steps.
    if (!P.empty() && !T.empty() && T.start <= b) {
        c->count = 0;
        // Nothing of the step reaches past the pending block: it must not cut it back.
        if (T.end <= P.end) return;
        if (T.end < b) emptyAt(T, b);
        emptyAt(L, b);
    } else if (L.end <= b) {
        // A step (or a partial file's contig) without records has nothing to read: a loaded
        // index may not even give such a contig a data offset.
        emptyAt(L, c->count > 0 ? skipWrittenRecords(*c, source) : P.end);
    }

    P.end = std::max(P.end, P.start);
    if (P.start > L.end) {
        if (!P.empty())
            throw GVCFBlockError("pending block at position " + position(P.start) +
                                 " starts after the step's leading block ends at " + std::to_string(L.end));
        // The step starts with a record inside the last record of the output: nothing to join.
    } else {
        mergeGQBlock(P, L);
    }
    if (!T.empty()) mergeGQBlock(L, T);

    // Emit in position order.
    if (!P.empty()) {
        writeGQBlock(P, firstBlock_ ? -1 : 0);
        firstBlock_ = false;
    }
    std::swap(P, L);
    if (!P.empty()) {
        writeGQBlock(P, firstBlock_ ? -1 : 0);
        firstBlock_ = false;
    }
    if (c->count > 0) {
        if (firstBlock_) {
            writeGQBlock(P, -1);  // an empty leading line before the contig's first record
            firstBlock_ = false;
        }
        copyStep(*c, source);
    }
    std::swap(P, T);
}

void GVCFWriter::merge(const char* path) {
    if (!out_) raise(std::string("no output open to append ") + path);
    // The piece's own index is checked for its kind, then the piece is indexed afresh: an index
    // remade by tabix (as after copying the pieces) spans the "#FGQB" lines at a contig's edges
    // and lists no contig without records, and the merge takes each contig's records exactly.
    std::unique_ptr<GenomeIndex> fileIndex = loadFileIndex(path);
    fileIndex = indexVcfFile(path);
    if (fileIndex->total() > 0 && index_->total() == 0 && !(current_ && current_->count > 0)) {
        ownIndex(fileIndex->cloneEmpty());
    }
    std::unique_ptr<IOHandle> source = out_->open(path, "r");
    if (!source) raise(std::string("failed to open file ") + path + ", " + strerror(errno));
    auto invalid = [&](const std::string& why) { raise(std::string("invalid partial gVCF file ") + path + ": " + why); };

    VCFHeader header;
    // Where the next unread line starts; the step merges move the source elsewhere.
    int64_t cursor = copyHeader(source.get(), path, out_->seek(0, SEEK_CUR) == 0, true, &header);
    auto readFail = [&]() { raise(std::string("failed to read from file ") + path + ", " + source->error_string()); };
    std::map<std::string, uint32_t> lengths;
    for (auto& [assembly, list] : header.getContigs())
        for (const Contig& c : list) lengths.emplace(c.name, c.length);

    // The next "#FGQB" line, read once and kept until a contig takes it.
    char name[1024] = "";
    GQBlock block;
    bool haveBlock = false;
    // The piece's contigs in the order of its ##contig lines. An index lists what it was made
    // from: this writer's lists every contig, one remade by tabix only those with records, so a
    // contig that holds nothing but block lines (one without reads) is known from the header.
    std::vector<std::string> order;
    if (auto defs = header.definitions.find("contig"); defs != header.definitions.end())
        for (const VCFHeader::Definition& d : defs->second) order.push_back(d.id);
    if (order.empty())
        for (const Contig& c : fileIndex->contigs()) order.emplace_back(c.name);
    // A block line is checked before its per-position lists are allocated.
    auto checkBlock = [&](const char* contig, uint32_t start, uint32_t end) {
        if (!lengths.count(contig) && !fileIndex->find(contig))
            invalid(std::string("block line of contig ") + contig + ", which neither its header nor its index lists");
        if (end < start) invalid(std::string("block of contig ") + contig + " with a negative length");
        auto it = lengths.find(contig);
        if (it != lengths.end() && it->second != UINT32_MAX && end > it->second)
            invalid(std::string("block of contig ") + contig + " at position " + position(start) +
                    " reaches past the contig's end");
    };
    auto peek = [&]() {
        if (haveBlock) return;
        if (source->seek(cursor, SEEK_SET) < 0) readFail();
        if (!block.read(source.get(), name, sizeof name, checkBlock))
            raise(std::string("invalid FGQB line format in file ") + path);
        cursor = source->seek(0, SEEK_CUR);
        haveBlock = true;
    };
    auto takeBlock = [&](GQBlock& into) {
        std::swap(into, block);
        haveBlock = false;
        name[0] = '\0';
    };

    Result r;
    for (const std::string& contigName : order) {
        const Contig contig{contigName.c_str(), 0, 0};
        GenomeIndex::ContigIndex* ci = fileIndex->find(contig.name);
        std::unique_ptr<GenomeIndex::ContigIndex> none;  // a contig the index has no entry for
        if (!ci) {
            none = fileIndex->newContigIndex(contig.name);
            ci = none.get();
        }
        peek();

        bool mine = name[0] && strcmp(name, contig.name) == 0;
        if (name[0] && !mine) {
            // The line belongs to a later contig: this one holds nothing here.
            if (ci->count > 0) invalid(std::string("contig ") + contig.name + " has records but no leading block line");
            continue;
        }
        emptyAt(r.leadingBlock, 0);
        emptyAt(r.trailingBlock, 0);
        if (ci->count > 0) {
            if (cursor > ci->beginOffset || ci->currentOffset < ci->beginOffset)
                invalid(std::string("lines out of order at contig ") + contig.name);
            if (mine) takeBlock(r.leadingBlock);
            haveBlock = false;
            cursor = ci->currentOffset;
            peek();
            if (name[0] && strcmp(name, contig.name) == 0) takeBlock(r.trailingBlock);
        } else {
            if (!mine) continue;
            takeBlock(r.leadingBlock);
            peek();
            if (name[0] && strcmp(name, contig.name) == 0)
                takeBlock(r.trailingBlock);
            else
                std::swap(r.leadingBlock, r.trailingBlock);  // its only block stays pending
        }
        if (!r.leadingBlock.empty() && !r.trailingBlock.empty() && r.leadingBlock.end > r.trailingBlock.start)
            invalid(std::string("block lines out of order at contig ") + contig.name);
        try {
            mergeStep(&r, ci, source.get());
        } catch (const GVCFBlockError& e) {
            invalid(e.what());
        }
    }
    peek();
    if (name[0]) invalid(std::string("block line of contig ") + name + " out of order");
}

}  // namespace korva::inline readdata
