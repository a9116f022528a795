// GenomeIndex: contig list and ownership of contig indexes, offset translation, the choice of index kind and what a VCF without a readable index needs.
#include "readdata/genomeindex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/fileptr.h"
#include "readdata/linearindex.h"
#include "readdata/tabix.h"

namespace korva::inline readdata {

// Keeps one table of contigs for a variant file and picks which kind of index serves that file.
// The map owns each contig index under its name, while the contig vector keeps the listing order
// and borrows its name pointers from the map's keys, which stay put because map nodes do not move.
// A contig may be listed first with a null slot and receive its index later, but a filled slot is
// not replaced. The free functions choose between the two index kinds from the files beside the
// data and the ending of its name; loading or filling the result is left to the caller.
GenomeIndex::~GenomeIndex() = default;

bool GenomeIndex::addContigIndex(std::unique_ptr<ContigIndex> ci) {
    auto [it, inserted] = map_.try_emplace(ci->name);
    // A null slot means the contig was only listed so far: it is filled below without a second
    // entry in contigs_.
    if (!inserted && it->second != nullptr) {
        fprintf(stderr, "Contig %s is indexed twice: its records are not sorted together\n", ci->name.c_str());
        return false;
    }
    if (inserted) {
        Contig c;
        c.name = it->first.c_str();
        contigs_.push_back(c);
    }
    // The count has to be read before the move on the next line leaves ci null.
    total_ += ci->count;
    it->second = std::move(ci);
    return true;
}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
    contigs_ = list;
    for (auto& c : contigs_) {
        // emplace keeps an entry that already exists, so an index stored earlier survives.
        // Pointing the name at the key frees the list from the caller's strings; a null name is
        // stored as "".
        auto it = map_.emplace(c.name ? c.name : "", nullptr).first;
        c.name = it->first.c_str();
    }
}

GenomeIndex::ContigIndex* GenomeIndex::find(const std::string& name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second.get();
}

bool GenomeIndex::listContig(const std::string& name, uint32_t length, std::unique_ptr<ContigIndex> ci) {
    auto [it, inserted] = map_.try_emplace(name);
    if (!inserted) {
        // A name seen before is accepted only when it brings an index for a still empty slot; the
        // length passed then is ignored. Unlike addContigIndex, this method leaves total_ alone.
        if (ci == nullptr || it->second != nullptr) return false;
        it->second = std::move(ci);
        return true;
    }
    it->second = std::move(ci);
    Contig c;
    c.name = it->first.c_str();
    c.length = length;
    contigs_.push_back(c);
    return true;
}

bool GenomeIndex::reportContigErrors(const char* what, const std::string& file) const {
    // Walks in name order, not in contig order, and stops at the first error, so one line is
    // printed at most.
    for (auto& [name, ci] : map_) {
        if (ci && !ci->error.empty()) {
            fprintf(stderr, "%s %s: %s\n", what, file.c_str(), ci->error.c_str());
            return true;
        }
    }
    return false;
}

int64_t OffsetTranslator::operator()(int64_t v) const {
    if (map_.empty()) return v + shift_;
    // Finds the last entry at or before v and applies its shift; an offset ahead of the first
    // entry uses the first one's. With entries 100 to 300 and 500 to 900, 520 becomes 920, 500
    // becomes 900 and 60 becomes 260.
    auto it = map_.upper_bound(v);
    if (it != map_.begin()) --it;
    return v + (it->second - it->first);
}

namespace {

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

}  // namespace

bool compressedUnderPlainName(const std::string& dataPath) {
    // Only a regular file is looked into: a pipe's bytes are its reader's.
    struct stat st;
    if (dataPath.ends_with(".gz") || stat(dataPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FilePtr f(fopen(dataPath.c_str(), "rb"));
    unsigned char magic[2] = {0, 0};
    // A file shorter than two bytes, or one that cannot be opened, counts as not compressed.
    return f && fread(magic, 1, 2, f.get()) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

std::string vcfIndexAdvice(const std::string& dataPath) {
    if (!exists(dataPath)) return "";
    std::string s = "VCF files are read as BGZF-compressed .vcf.gz with a .tbi index, or as plain .vcf with a .idx "
                    "index; " + dataPath;
    if (dataPath.ends_with(".gz")) {
        if (exists(dataPath + ".csi") && !exists(dataPath + ".tbi"))
            s += " has only a .csi index (what bcftools index writes unless given -t), which is not read;";
        else
            s += " has no readable .tbi index;";
        return s + " make one with: tabix -p vcf " + dataPath;
    }
    if (compressedUnderPlainName(dataPath)) {
        std::string named = dataPath;
        // "a.vcf.bgz" becomes "a.vcf.gz", while "a.vcf" simply gains the ending.
        if (named.ends_with(".bgz")) named.resize(named.size() - 4);
        named += ".gz";
        return s + " is compressed but not named .gz: rename it " + named + ", then make its index with: tabix -p vcf " +
               named;
    }
    return s + (exists(dataPath + ".idx") ? " is plain text whose .idx index cannot be read" : " is plain text without "
                "a .idx index") + ": compress it with bgzip into " + dataPath +
           ".gz, then make its index with: tabix -p vcf " + dataPath + ".gz";
}

std::unique_ptr<GenomeIndex> openVariantIndex(const char* dataPath, const GenomeIndex::Param& param) {
    std::string p(dataPath);
    // An .idx wins even when the name ends in ".gz" or a .tbi also exists.
    if (exists(p + ".idx")) return std::make_unique<LinearIndex>(param);
    if (exists(p + ".tbi")) return std::make_unique<Tabix>(param);
    if (p.ends_with(".gz")) return std::make_unique<Tabix>(param);
    return std::make_unique<LinearIndex>(param);
}

std::unique_ptr<GenomeIndex> openVariantIndexForOutput(const char* dataPath, const GenomeIndex::Param& param,
                                                       bool keepBeside) {
    std::string p(dataPath);
    for (const char* ext : {".idx", ".tbi"}) {
        if (keepBeside) break;
        std::string stale = p + ext;
        // A failed removal only warns; the index object is still returned.
        if (exists(stale) && unlink(stale.c_str()) != 0)
            fprintf(stderr, "Warning: cannot remove stale index file %s: %s\n", stale.c_str(), strerror(errno));
    }
    if (p.ends_with(".gz")) return std::make_unique<Tabix>(param);
    return std::make_unique<LinearIndex>(param);
}

}  // namespace korva::inline readdata
