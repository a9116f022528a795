// Shared behaviour of alignment file handles and cursors, and the cursor registry.
#include "readdata/bamhandle.h"

#include <cstdlib>

namespace korva::inline readdata {

// Shared defaults for handles and cursors: skipHeader() parses through readHeader() but keeps the
// attached header, and advance() steps with nextAny() for negative tid, else next(), calling
// finish() when nothing is left.
BamIndexBase::BamIndexBase(const std::string& p, const char* m) : path(p) {
    mode = m ? int32_t(strtol(m, nullptr, 10)) : 0;
}

BAMHandle::~BAMHandle() = default;

std::unique_ptr<BAMHandle::FetchState> BAMHandle::newFetchState() { return nullptr; }

int BAMHandle::skipHeader() {
    // BAMImpl::readHeader() frees the attached header before storing its own, so it must see null
    // here or saved would dangle.
    BamHeader* saved = header;
    header = nullptr;
    int rc;
    try {
        rc = readHeader();
    } catch (...) {
        header = saved;
        throw;
    }
    if (header) {
        bamHeaderFree(header);
        free(header);
    }
    header = saved;
    return rc;
}

BAMHandle::FetchState::~FetchState() { bamRecordFree(current); }

bool BAMHandle::FetchState::nextAny() { return handle->read(&current) > 0; }

void BAMHandle::FetchState::advance() {
    if (!handle) return;
    bool ok = tid < 0 ? nextAny() : next();
    if (!ok) finish();
}

void BAMHandle::FetchState::finish() {
    bamRecordFree(current);
    // Null ends the caller's loop and keeps the destructor from freeing the record twice.
    current = nullptr;
}

std::unique_ptr<BAMHandle::FetchState> makeFetchState(BAMHandle* h) { return h->newFetchState(); }

}  // namespace korva::inline readdata
