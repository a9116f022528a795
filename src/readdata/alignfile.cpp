// Opening alignment inputs: format detection by content, index loading and attachment.
#include "readdata/alignfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "readdata/bamimpl.h"
#include "readdata/bamindex.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramindex.h"

bool isCramFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    struct stat st;
    char magic[4];
    bool cram = fstat(fileno(f), &st) == 0 && st.st_size >= 26 && fread(magic, 1, 4, f) == 4 &&
                memcmp(magic, "CRAM", 4) == 0;
    fclose(f);
    return cram;
}

BAMHandle* openAlignmentFile(const std::string& path, FastaReference* ref, bool wantIndex) {
    if (isCramFile(path)) {
        if (!ref) throw std::invalid_argument("cram input needs reference");
        std::unique_ptr<CRAMImpl> h(new CRAMImpl(path));
        h->open("r");
        h->setReference(ref);
        if (wantIndex) h->setIndex(new CramIndex(path, nullptr, "0", h->referenceCount()));
        return h.release();
    }
    std::unique_ptr<BAMImpl> h(new BAMImpl(path));
    h->open("r");
    if (wantIndex) {
        std::unique_ptr<BamIndex> idx(new BamIndex(path, "0"));
        (idx->bam_index_build)(path);
        bamIndexPrint(idx.get(), stderr);
        h->setIndex(idx.release());
    }
    return h.release();
}
