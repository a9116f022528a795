// Probe subcommands of the read record: read-dump (SAM columns from Read fields) and read-roundtrip (decode, encode, write).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "probe.h"
#include "readdata/alignfile.h"
#include "readdata/bamimpl.h"
#include "readdata/read.h"

using namespace korva;

namespace {

struct RecordHolder {
    BamRecord* r = nullptr;
    ~RecordHolder() { bamRecordFree(r); }
};

const char* contigName(const BamHeader* h, int32_t tid) {
    return tid >= 0 && tid < h->n_targets ? h->target_name[tid] : "*";
}

// The eleven SAM columns of a read, taken from the Read fields and accessors.
void dumpRead(std::string& out, const BamHeader* h, const Read& r) {
    char buf[256];
    out += r.name;
    snprintf(buf, sizeof buf, "\t%u\t%s\t%" PRId64 "\t%u\t", r.flag, contigName(h, r.tid),
             int64_t(int32_t(r.start)) + 1, r.mapq);
    out += buf;
    out += r.ncigar ? r.cigarString() : "*";
    const char* mate = r.mateTid < 0 ? "*" : r.mateTid == r.tid ? "=" : contigName(h, r.mateTid);
    snprintf(buf, sizeof buf, "\t%s\t%" PRId64 "\t%d\t", mate, int64_t(r.mateStart) + 1, r.tlen);
    out += buf;
    if (r.length == 0) {
        out += "*\t*";
    } else {
        out.append(r.getSeq(), size_t(r.length));
        out += '\t';
        const uint8_t* q = r.getQual();
        if (q[0] == 0xff) {
            out += '*';
        } else {
            for (int32_t i = 0; i < r.length; ++i) out += char(q[i] + 33);
        }
    }
    out += '\n';
}

int32_t findContig(const BamHeader* h, const char* name) {
    for (int32_t i = 0; i < h->n_targets; ++i)
        if (strcmp(name, h->target_name[i]) == 0) return i;
    throw std::runtime_error(std::string("Unknown contig ") + name);
}

// read-dump FILE [CONTIG|'*']: every read (or those of a contig, or the unmapped ones) as SAM columns 1-11.
int readDump(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "Usage: read-dump <file.bam> [contig|'*']\n");
        return 1;
    }
    std::unique_ptr<BAMHandle> h(openAlignmentFile(argv[1], nullptr, argc == 3));
    if (h->readHeader() != 0) throw std::runtime_error("cannot read the header");
    std::string out;
    auto emit = [&](const BamRecord* rec) {
        BAMRead r(rec, nullptr, false, argv[1]);
        dumpRead(out, h->header, r);
        if (out.size() > (1 << 20)) {
            fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    };
    if (argc == 2) {
        RecordHolder rec;
        while (h->read(&rec.r) > 0) emit(rec.r);
    } else {
        std::unique_ptr<BAMHandle::FetchState> fs(makeFetchState(h.get()));
        if (strcmp(argv[2], "*") == 0) fs->setRegion(-1, 0, 0, 0);
        else fs->setRegion(findContig(h->header, argv[2]), 0, INT32_MAX, 0);
        for (; fs->current; fs->advance()) emit(fs->current);
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// read-roundtrip IN OUT [--plain]: turns every record into a read and back and writes a BAM file.
// By default through BAMRead::encode (tags kept, "PG" dropped); --plain uses Read::encode on a
// decoded view (no tags, bin recomputed).
int readRoundtrip(int argc, char** argv) {
    bool plain = argc == 4 && strcmp(argv[3], "--plain") == 0;
    if (argc != 3 && !plain) {
        fprintf(stderr, "Usage: read-roundtrip <in.bam> <out.bam> [--plain]\n");
        return 1;
    }
    std::unique_ptr<BAMHandle> in(openAlignmentFile(argv[1], nullptr, false));
    if (in->readHeader() < 0) {
        fprintf(stderr, "Failed to read the header of %s\n", argv[1]);
        return 1;
    }
    BAMImpl out(argv[2]);
    out.open("w");
    out.setHeader(in->header);
    if (out.writeHeader() != 0) {
        out.header = nullptr;  // owned by the input handle
        fprintf(stderr, "Failed to write to %s\n", argv[2]);
        return 1;
    }
    RecordHolder rec;
    BamRecord enc{};
    std::string bases;
    try {
        while (in->read(&rec.r) > 0) {
            if (plain) {
                Read v;
                v.decode(*rec.r);
                bases.resize(size_t(v.length));
                bamRecordBases(rec.r, bases.data(), false);
                v.seq = bases.data();
                v.encode(enc);
            } else {
                BAMRead r(rec.r, nullptr, false, argv[1]);
                r.encode(enc);
            }
            if (out.write(&enc) < 0) throw std::runtime_error(std::string("Failed to write to ") + argv[2]);
        }
        out.close();
    } catch (...) {
        out.header = nullptr;  // owned by the input handle
        free(enc.data);
        throw;
    }
    out.header = nullptr;
    free(enc.data);
    return 0;
}

probe::Register readCommand1("read-dump", "<file.bam> [contig|'*']   SAM columns 1-11 from the read records", readDump);
probe::Register readCommand2("read-roundtrip", "<in.bam> <out.bam> [--plain]   decode and encode every read into a new BAM",
                   readRoundtrip);

}  // namespace
