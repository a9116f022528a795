// Opening alignment inputs: format detection by content, index loading and attachment.
#include "readdata/alignfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/fileptr.h"
#include "base/runstatus.h"
#include "readdata/bamimpl.h"
#include "readdata/bamrecord.h"
#include "readdata/bamindex.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramindex.h"

namespace korva::inline readdata {

bool isCramFile(const std::string& path) {
    FilePtr f(fopen(path.c_str(), "rb"));
    if (!f) return false;
    struct stat st;
    char magic[4];
    return fstat(fileno(f.get()), &st) == 0 && st.st_size >= 26 && fread(magic, 1, 4, f.get()) == 4 &&
           memcmp(magic, "CRAM", 4) == 0;
}

namespace {

// The SO value of the header's @HD line ("queryname" in "@HD\tVN:1.6\tSO:queryname"); "" when
// there is none.
std::string sortOrder(const BamHeader* h) {
    if (!h || !h->text || h->l_text < 3) return "";
    const std::string text(h->text, h->l_text);
    if (text.compare(0, 3, "@HD") != 0) return "";
    const std::string line = text.substr(0, text.find('\n'));
    const size_t so = line.find("\tSO:");
    if (so == std::string::npos) return "";
    const size_t from = so + 4;
    const size_t to = line.find_first_of("\t\r", from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// An index cannot be loaded because there is none: a file whose header says it is sorted
// otherwise than by coordinate cannot have one (samtools index refuses it), and that is what
// the run reports instead of the index file's name. Returns without a word otherwise, also when
// the header cannot be read (the index message stands then).
void refuseUnsorted(BAMHandle* h, const std::string& path) {
    std::string so;
    try {
        if (h->readHeader() < 0) return;
        so = sortOrder(h->header);
    } catch (const std::exception&) {
        return;
    }
    if (so.empty() || so == "coordinate") return;
    throw InputError(path + " is not coordinate-sorted (@HD SO:" + so + "): `samtools sort " + path +
                     "` orders it by position, then `samtools index` makes its index");
}

}  // namespace

std::unique_ptr<BAMHandle> openAlignmentFile(const std::string& path, FastaReference* ref, bool wantIndex) {
    if (isCramFile(path)) {
        if (!ref) throw std::invalid_argument("cram input needs reference");
        auto h = std::make_unique<CRAMImpl>(path);
        h->open("r");
        h->setReference(ref);
        if (wantIndex) {
            try {
                h->setIndex(std::make_unique<CramIndex>(path, nullptr, "0", h->referenceCount()));
            } catch (const InputError&) {
                if (!fileExists(path + ".crai") && !fileExists(path + ".bai")) refuseUnsorted(h.get(), path);
                throw;
            }
        }
        return h;
    }
    auto h = std::make_unique<BAMImpl>(path);
    h->open("r");
    if (wantIndex) {
        auto idx = std::make_unique<BamIndex>(path, "0");
        try {
            (idx->bam_index_build)(path);
        } catch (const InputError&) {
            if (!fileExists(bamIndexPath(path))) refuseUnsorted(h.get(), path);
            throw;
        }
        bamIndexPrint(idx.get(), stderr);
        h->setIndex(std::move(idx));
    }
    return h;
}

}  // namespace korva::inline readdata
