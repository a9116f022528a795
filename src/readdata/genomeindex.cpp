// GenomeIndex: contig list and ownership of contig indexes, offset translation and the choice of index kind.
#include "readdata/genomeindex.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "readdata/linearindex.h"
#include "readdata/tabix.h"

namespace korva::inline readdata {

GenomeIndex::~GenomeIndex() {
    for (auto& [name, ci] : map_) delete ci;
}

bool GenomeIndex::addContigIndex(ContigIndex* ci) {
    auto [it, inserted] = map_.emplace(ci->name, ci);
    if (!inserted) {
        if (it->second != nullptr) {
            fprintf(stderr, "Contig %s is indexed twice: its records are not sorted together\n", ci->name.c_str());
            delete ci;
            return false;
        }
        it->second = ci;
    } else {
        Contig c;
        c.name = it->first.c_str();
        contigs_.push_back(c);
    }
    total_ += ci->count;
    return true;
}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
    contigs_ = list;
    for (auto& c : contigs_) {
        auto it = map_.emplace(c.name ? c.name : "", nullptr).first;
        c.name = it->first.c_str();
    }
}

GenomeIndex::ContigIndex* GenomeIndex::find(const std::string& name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
}

bool GenomeIndex::listContig(const std::string& name, uint32_t length, ContigIndex* ci) {
    auto [it, inserted] = map_.emplace(name, ci);
    if (!inserted) {
        if (ci == nullptr || it->second != nullptr) return false;
        it->second = ci;
        return true;
    }
    Contig c;
    c.name = it->first.c_str();
    c.length = length;
    contigs_.push_back(c);
    return true;
}

bool GenomeIndex::reportContigErrors(const char* what, const std::string& file) const {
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
    auto it = map_.upper_bound(v);
    if (it != map_.begin()) --it;
    return v + (it->second - it->first);
}

namespace {

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

}  // namespace

GenomeIndex* openVariantIndex(const char* dataPath, const GenomeIndex::Param& param) {
    std::string p(dataPath);
    if (exists(p + ".idx")) return new LinearIndex(param);
    if (exists(p + ".tbi")) return new Tabix(param);
    if (p.ends_with(".gz")) return new Tabix(param);
    return new LinearIndex(param);
}

GenomeIndex* openVariantIndexForOutput(const char* dataPath, const GenomeIndex::Param& param, bool keepBeside) {
    std::string p(dataPath);
    for (const char* ext : {".idx", ".tbi"}) {
        if (keepBeside) break;
        std::string stale = p + ext;
        if (exists(stale) && unlink(stale.c_str()) != 0)
            fprintf(stderr, "Warning: cannot remove stale index file %s: %s\n", stale.c_str(), strerror(errno));
    }
    if (p.ends_with(".gz")) return new Tabix(param);
    return new LinearIndex(param);
}

}  // namespace korva::inline readdata
