// AlignedRead: a read under realignment and the output record built from its new placement.
#include "algo/readproc/realigner_read.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "readdata/bamindexhelper.h"
#include "readdata/read.h"

namespace korva::readproc {

// Holds a read together with its clips, scores and new placement, and turns them into an output
// record on demand. toBamRecord builds the record at its first call and keeps it, so newStart,
// newCigar and the mapping quality must be final by then. The destructor frees the record unless a
// releasing call has handed it to the caller.
AlignedRead::AlignedRead(const BAMRead* r, int32_t lead, int32_t trail)
    : read(r), leadClip(lead), trailClip(trail), realignedMappingQual(r ? r->mapq : 0) {}

AlignedRead::~AlignedRead() { bamRecordFree(record); }

BamRecord* AlignedRead::toBamRecord(bool release) {
    if (!record) {
        const BamRecord& src = read->record();
        const uint32_t nc = newCigar.empty() ? src.n_cigar : uint32_t(newCigar.size());
        // n_cigar has 16 bits; the check comes before the allocation, so the throw leaves nothing
        // to free.
        if (nc > 0xFFFF) throw std::length_error("realigned CIGAR too long");
        const uint8_t* srcSeq = bamRecordSeq(&src);
        // Two bases share a byte and each quality takes one: 5 bases need 3 + 5 bytes, plus the
        // aux fields.
        const int64_t seqBytes = (int64_t(src.l_qseq) + 1) / 2 + src.l_qseq + src.l_aux;
        const int64_t len = int64_t(src.l_qname) + 4 * int64_t(nc) + seqBytes;
        BamRecord* r = bamRecordAlloc();
        r->tid = src.tid;
        r->pos = src.pos;
        r->bin = src.bin;
        r->mapq = src.mapq;
        r->l_qname = src.l_qname;
        r->flag = src.flag;
        r->n_cigar = uint16_t(nc);
        r->l_qseq = src.l_qseq;
        r->mtid = src.mtid;
        r->mpos = src.mpos;
        r->isize = src.isize;
        r->l_aux = src.l_aux;
        // The stored record keeps the input file's contig ids; the run's ids and the FLAG the
        // read cache settled on are the read's.
        r->tid = read->tid;
        r->mtid = read->mateTid;
        r->flag = read->flag;
        try {
            bamRecordReserve(r, len);
        } catch (...) {
            // The record is not yet held by the object, so the destructor would not free it.
            bamRecordFree(r);
            throw;
        }
        uint8_t* p = r->data;
        memcpy(p, src.data, src.l_qname);
        p += src.l_qname;
        // The new CIGAR decides: while it is empty, newStart and realignedMappingQual are ignored.
        if (newCigar.empty()) {
            memcpy(p, bamRecordCigarPtr(&src), 4 * size_t(nc));
        } else {
            memcpy(p, newCigar.data(), 4 * size_t(nc));
            if (newStart != -1) r->pos = newStart;
            r->mapq = uint8_t(realignedMappingQual);
        }
        p += 4 * size_t(nc);
        // Bases, qualities and aux fields lie one after another, so one copy moves them all.
        memcpy(p, srcSeq, size_t(seqBytes));
        r->data_len = int32_t(len);
        if (!newCigar.empty() && newStart != -1) {
            // The end is computed from the CIGAR just copied, so this must follow the filling of
            // the data.
            uint32_t e = bamRecordEnd(r);
            r->bin = uint16_t(bamIndexBin(uint32_t(r->pos), e > uint32_t(r->pos) ? e : uint32_t(r->pos) + 1));
        }
        record = r;
    }
    BamRecord* out = record;
    // The caller now owns the record, and a further call would build a new one.
    if (release) record = nullptr;
    return out;
}

}  // namespace korva::readproc
