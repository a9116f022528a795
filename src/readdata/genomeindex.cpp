// GenomeIndex: contig list and ownership of contig indexes, offset translation and the choice of index kind.
#include "readdata/genomeindex.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "readdata/linearindex.h"
#include "readdata/tabix.h"

namespace korva::inline readdata {

GenomeIndex::~GenomeIndex() = default;

bool GenomeIndex::addContigIndex(std::unique_ptr<ContigIndex> ci) {
    auto [it, inserted] = map_.try_emplace(ci->name);
    if (!inserted && it->second != nullptr) {
        fprintf(stderr, "Contig %s is indexed twice: its records are not sorted together\n", ci->name.c_str());
        return false;
    }
    if (inserted) {
        Contig c;
        c.name = it->first.c_str();
        contigs_.push_back(c);
    }
    total_ += ci->count;
    it->second = std::move(ci);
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
    return it == map_.end() ? nullptr : it->second.get();
}

bool GenomeIndex::listContig(const std::string& name, uint32_t length, std::unique_ptr<ContigIndex> ci) {
    auto [it, inserted] = map_.try_emplace(name);
    if (!inserted) {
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

std::unique_ptr<GenomeIndex> openVariantIndex(const char* dataPath, const GenomeIndex::Param& param) {
    std::string p(dataPath);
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
        if (exists(stale) && unlink(stale.c_str()) != 0)
            fprintf(stderr, "Warning: cannot remove stale index file %s: %s\n", stale.c_str(), strerror(errno));
    }
    if (p.ends_with(".gz")) return std::make_unique<Tabix>(param);
    return std::make_unique<LinearIndex>(param);
}

}  // namespace korva::inline readdata
