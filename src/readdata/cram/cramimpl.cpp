// CRAM file handle on the htslib CRAM codec: opening, header, records, positioning through the CRAM index, clones, option tables.
#include "readdata/cram/cramimpl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include <htslib/cram.h>
#include <htslib/hfile.h>
#include <htslib/sam.h>

#include "base/runstatus.h"
#include "base/strings.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/cram/cramcodec.h"
#include "readdata/cram/cramhandle_glue.h"
#include "readdata/cram/cramindex.h"
#include "readdata/cram/cramref.h"

namespace korva::inline readdata {

// Adapts htslib's CRAM codec to the program's BAM handle interface, converting headers and records
// between the two layouts. Opening wraps a stream in a codec and ties a reference table to it;
// reads and writes then pass through one reused scratch record. A seek asks the CRAM index for a
// slice and leaves its outcome in seekStatus, which makes later reads report the end of data when
// nothing was found. The fetch cursor filters those reads into windows and can carry one record
// over to the next window. Option text is checked first and applied to an open codec later.
const char* const cramReadOptionKeys[] = {"verbose", "decode_md", "ignore_md5", "slice_bam_cache_max", "ignore_crc32",
                                          nullptr};
// The order of the keys matters: cramOptionsApply walks the table, so options take effect in this
// order, whatever order the option text had.
const char* const cramWriteOptionKeys[] = {"verbose",          "prefix",      "reads_per_slice",
                                           "slices_per_container", "bases_per_container", "embed_ref",
                                           "no_ref",           "use_bzip2",   "use_rans",
                                           "use_lzma",         "version",     "multi_ref_per_slice",
                                           "compression_level", nullptr};

namespace {

// Every handle writes up to this many slices per container.
constexpr int kSlicesPerContainer = 10;
// Read buffer of a clone's stream.
constexpr size_t kCloneBuffer = 4194304;
// Largest 32-bit position, given to the codec as the range end so that it does not stop at a
// window's end; FetchState::next() ends the window instead.
constexpr int32_t kOpenEnd = 2147483647;

// The scan stops at the null pointer that ends each key table, so a table without it would be read
// past its end.
bool inTable(const char* const* table, const std::string& key) {
    for (; *table; ++table)
        if (key == *table) return true;
    return false;
}

// Accepted integer range of each integer option; text options have none.
struct IntRange {
    // Both bounds are part of the range: compression_level accepts 0 and 9, but not 10.
    const char* key;
    long lo, hi;
};
constexpr IntRange kIntRanges[] = {
    {"verbose", 0, 10},          {"decode_md", 0, 1},        {"ignore_md5", 0, 1},
    {"slice_bam_cache_max", 0, INT_MAX}, {"ignore_crc32", 0, 1}, {"reads_per_slice", 1, 100000000},
    {"slices_per_container", 1, INT_MAX}, {"bases_per_container", 1, INT_MAX}, {"embed_ref", 0, 1},
    {"no_ref", 0, 1},            {"use_bzip2", 0, 1},        {"use_rans", 0, 1},
    {"use_lzma", 0, 1},          {"multi_ref_per_slice", -1, 1}, {"compression_level", 0, 9},
};

// The integer value of an option, or false when the text is not a whole number in its range.
bool optionInt(const std::string& key, const std::string& text, int& out) {
    // A key without a row, such as prefix or version, also gives false, so callers ask
    // isIntOption() first to tell a text option from a bad number. out is left untouched on
    // failure.
    for (const IntRange& r : kIntRanges) {
        if (key != r.key) continue;
        long long v = 0;
        if (!parseWholeInteger(text, r.lo, r.hi, v)) return false;
        out = int(v);
        return true;
    }
    return false;
}

bool isIntOption(const std::string& key) {
    for (const IntRange& r : kIntRanges)
        if (key == r.key) return true;
    return false;
}

// The file name as the codec's stream layer must see it: never as a URL scheme.
std::string localName(const std::string& path) { return !path.empty() && path[0] == '/' ? path : "./" + path; }

}  // namespace

// ---------------- handle ----------------

CRAMImpl::CRAMImpl(const std::string& p) : BAMHandle(p, "CRAM") {}

CRAMImpl::~CRAMImpl() {
    // A destructor must not throw, so a failed last write is recorded as a failed run instead of
    // being raised.
    closeCodec(false);
    freeOwnedHeader();
    if (scratch_) bam_destroy1(scratch_);
}

// fmt must hold exactly one %s, which takes the path. The message is printed here and the
// exception carries only the category.
void CRAMImpl::fail(const char* category, const char* fmt) {
    fprintf(stderr, fmt, path.c_str());
    throw ReportedError(category);
}

void CRAMImpl::failWith(const char* category, const char* what, int err) {
    // An err of 0 means no reason was recorded; it is shown as EIO rather than as a success
    // message.
    fprintf(stderr, "%s %s: %s\n", what, path.c_str(), strerror(err ? err : EIO));
    throw ReportedError(category);
}

// A header passed in through setHeader() belongs to the caller and is left alone; only one built
// by readHeader() is freed.
void CRAMImpl::freeOwnedHeader() {
    if (ownsHeader && header) {
        bamHeaderFree(header);
        free(header);
        header = nullptr;
    }
    ownsHeader = false;
}

// Takes over the stream: on each failure path it is closed here, either directly or by closing the
// codec that holds it. The caller must not close it again after false.
bool CRAMImpl::openCodec(hFILE* stream, const char* mode) {
    if (!stream) return false;
    codec = cram_dopen(stream, path.c_str(), mode);
    if (!codec) {
        hclose_abruptly(stream);
        return false;
    }
    refTable_ = cram_ref_table_attach(codec);
    if (!refTable_) {
        cram_close(codec);
        codec = nullptr;
        return false;
    }
    // A cache from an earlier setReference() is handed to the new codec's table, so the reference
    // outlives a reopening.
    if (referenceCache) cram_ref_table_set_cache(refTable_, referenceCache);
    sam_hdr_t* sh = cram_fd_get_header(codec);
    // Kept so that read() can check reference ids for each record without asking the codec again;
    // setHeader() renews it.
    nRefs_ = sh ? sam_hdr_nref(sh) : 0;
    cram_handle_set_slices_per_container(codec, kSlicesPerContainer);
    if (mode[0] == 'r') {
        cram_set_option(codec, CRAM_OPT_DECODE_MD, 1);
    } else {
        // Written as CRAM 2.1 (without rANS) unless the write option "version" says otherwise.
        cram_set_option(codec, CRAM_OPT_VERSION, "2.1");
        cram_set_option(codec, CRAM_OPT_USE_RANS, 0);
    }
    return true;
}

// With report set, a failed write is thrown; without it, the run is only marked as failed.
// Failures on closing a handle opened for reading are ignored.
void CRAMImpl::closeCodec(bool report) {
    if (!codec) return;
    cram_crai_attach(codec, nullptr);  // the .crai table belongs to the index
    // Cleared so that an old errno value is not taken for the reason of a failed close.
    errno = 0;
    int rc = cram_handle_close(codec);
    const int err = errno ? errno : EIO;
    // The handle is reset before anything can throw, so a second call returns at once instead of
    // closing the codec twice. The descriptor was owned by the stream and is gone as well.
    codec = nullptr;
    fileFd_ = -1;
    cram_ref_table_detach(refTable_);
    refTable_ = nullptr;
    if (rc != 0 && writeMode) {
        // When the failure was already reported elsewhere, the message is left out but the
        // category or the run's failed state is still set.
        if (report && writeReported) throw ReportedError("file write error");
        if (report) failWith("file write error", "Failed to write to", err);
        setRunFailed(writeReported ? nullptr : ("Failed to write to " + path + ": " + strerror(err)).c_str());
    }
}

void CRAMImpl::open(const char* mode) {
    // Must come before writeMode is changed, because closeCodec() uses it to decide whether a
    // failure of the old codec counts.
    closeCodec(false);
    const char* m = mode && *mode ? mode : "r";
    writeMode = m[0] != 'r';
    std::string codecMode(1, writeMode ? 'w' : 'r');
    // Both b and c as second letter select the codec's b mode, and the first digit anywhere in the
    // mode is the level, 5 by default: "r" becomes "r5" and "wc9" becomes "wb9".
    if (m[0] && (m[1] == 'b' || m[1] == 'c')) codecMode += 'b';
    const char* digit = strpbrk(m, "0123456789");
    codecMode += digit ? *digit : '5';
    hFILE* stream;
    if (writeMode) {
        // A stream the run was given is written where it stands, never opened again by name.
        if (isStreamOutput(path)) {
            const int fd = openOutputDescriptor(path, O_WRONLY);
            stream = fd < 0 ? nullptr : hdopen(fd, "wb");
            if (fd >= 0 && !stream) ::close(fd);
        } else {
            stream = hopen(localName(path).c_str(), "wb");
        }
    } else {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        stream = fd < 0 ? nullptr : cram_pread_hfile(fd, 0);
        // The stream owns this descriptor; the copy kept here only serves clone(), which
        // duplicates it, and must not be closed.
        fileFd_ = fd;
    }
    errno = 0;
    if (!openCodec(stream, codecMode.c_str())) {
        const int err = errno;
        fileFd_ = -1;
        // A new file is made and its file definition written: that write may fail.
        if (writeMode) failWith("file open error", "Failed to write to", err);
        fail("file open error", "cannot open cram file %s\n");
    }
    seekStatus = 0;
}

void CRAMImpl::close() {
    // Dropped first, so a later open() starts without a reference cache until setReference() is
    // called again.
    referenceCache = nullptr;
    closeCodec(true);
    freeOwnedHeader();
}

std::unique_ptr<BAMHandle> CRAMImpl::clone() {
    if (!codec) return nullptr;
    // Duplicated descriptors share one file offset, which does no harm because the clone's stream
    // reads with pread at its own position. A handle opened for writing keeps no fileFd_, so
    // cloning it ends in the error below.
    int fd = fileFd_ >= 0 ? dup(fileFd_) : -1;
    // dup() does not carry over the close-on-exec flag that open() asked for, so it is set again.
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto c = std::make_unique<CRAMImpl>(path);
    if (fd < 0 || !c->openCodec(cram_pread_hfile(fd, kCloneBuffer), "r")) {
        c.reset();
        fail("cram clone erorr", "Failed to clone cram handle for file %s\n");
    }
    c->fileFd_ = fd;
    if (auto* ci = dynamic_cast<CramIndex*>(index)) cram_crai_attach(c->codec, ci->craiTable());
    cram_set_option(c->codec, CRAM_OPT_DECODE_MD, cram_handle_decode_md(codec));
    cram_set_option(c->codec, CRAM_OPT_VERBOSITY, verbose);
    cram_set_option(c->codec, CRAM_OPT_IGNORE_MD5, cram_handle_ignore_md5(codec));
    c->verbose = verbose;
    c->ignoreCrc32 = ignoreCrc32;
    c->sliceBamCacheMax = sliceBamCacheMax;
    c->writeMode = writeMode;
    c->shareIndex(index);
    return c;
}

int32_t CRAMImpl::referenceCount() const { return codec ? nRefs_ : 0; }

int CRAMImpl::readHeader() {
    if (!codec) fail("cram read erorr", "Failed to read header from cram file %s\n");
    // A header the codec already holds is only borrowed. One read here belongs to this method and
    // is destroyed below, after its text and names have been copied.
    sam_hdr_t* sh = cram_fd_get_header(codec);
    bool readHere = false;
    if (!sh) {
        sh = cram_handle_read_header(codec);
        readHere = true;
    }
    if (!sh) fail("cram read erorr", "Failed to read header from cram file %s\n");
    BamHeader* h = bamHeaderAlloc();
    bool ok = true;
    int n = sam_hdr_nref(sh);
    const char* text = sam_hdr_str(sh);
    size_t textLen = text ? sam_hdr_length(sh) : 0;
    // The program's header stores lengths in 32 bits, so longer text is refused instead of being
    // cut; the same limit holds for each reference length below.
    if (n < 0 || textLen > UINT32_MAX) ok = false;
    if (ok) {
        h->target_name = static_cast<char**>(calloc(size_t(n) + 1, sizeof(char*)));
        h->target_len = static_cast<uint32_t*>(calloc(size_t(n) + 1, sizeof(uint32_t)));
        h->text = static_cast<char*>(malloc(textLen + 1));
        ok = h->target_name && h->target_len && h->text;
    }
    for (int i = 0; ok && i < n; ++i) {
        const char* name = sam_hdr_tid2name(sh, i);
        hts_pos_t len = sam_hdr_tid2len(sh, i);
        if (!name || len < 0 || len > hts_pos_t(UINT32_MAX)) {
            ok = false;
            break;
        }
        h->target_name[i] = strdup(name);
        h->target_len[i] = uint32_t(len);
        // Raised with each entry, so that a header given up halfway counts no slots beyond the one
        // reached.
        h->n_targets = i + 1;
        ok = h->target_name[i] != nullptr;
    }
    if (ok) {
        if (textLen) memcpy(h->text, text, textLen);
        h->text[textLen] = '\0';
        h->l_text = uint32_t(textLen);
    }
    if (readHere) sam_hdr_destroy(sh);
    if (!ok) {
        bamHeaderFree(h);
        free(h);
        fail("cram read erorr", "Failed to read header from cram file %s\n");
    }
    // The old header goes only once the new one is complete, so a failed read leaves the handle's
    // header as it was.
    freeOwnedHeader();
    header = h;
    ownsHeader = true;
    return 0;
}

int CRAMImpl::writeHeader() {
    if (!codec || !header) fail("file write error", "Failed to write to %s\n");
    sam_hdr_t* sh = sam_hdr_parse(header->l_text, header->text);
    if (!sh) fail("file write error", "Failed to write to %s\n");
    int rc = cram_handle_write_header(codec, sh);
    // Destroyed before the pending error is rethrown, since the throw would otherwise skip it.
    sam_hdr_destroy(sh);
    cram_glue_rethrow_pending();
    return rc;
}

void CRAMImpl::setHeader(BamHeader* h) {
    // Setting the same pointer again keeps its ownership as it is. Any other header is borrowed,
    // since freeOwnedHeader() clears ownsHeader.
    if (h != header) freeOwnedHeader();
    header = h;
    if (!h || !codec) return;
    sam_hdr_t* sh = sam_hdr_parse(h->l_text, h->text);
    if (!sh || cram_set_header_refs(codec, sh) != 0) {
        fprintf(stderr, "Failed to attach the header to cram file %s\n", path.c_str());
        throw InputError("file format error");
    }
    // The codec's header may now list other references, and read() rejects ids that lie outside
    // this count.
    sam_hdr_t* now = cram_fd_get_header(codec);
    nRefs_ = now ? sam_hdr_nref(now) : 0;
}

void CRAMImpl::setIndex(std::unique_ptr<BamIndexBase> idx) {
    BAMHandle::setIndex(std::move(idx));
    auto* ci = dynamic_cast<CramIndex*>(index);
    // An index of another type clears the codec's table, so the codec does not go on using the
    // previous one.
    if (codec) cram_crai_attach(codec, ci ? ci->craiTable() : nullptr);
}

void CRAMImpl::setReference(FastaReference* reader) {
    reference = reader;
    // A null reader clears only the reference pointer; the cache already given to the codec stays
    // in place.
    if (!reader) return;
    referenceCache = CramRef::instance(reader);
    cram_ref_table_set_cache(refTable_, referenceCache);
}

// Returns a positive size for a record and 0 at the end of data or after a seek that found
// nothing. A damaged file or a record that does not fit the program's layout throws. *rec is
// allocated when null and otherwise reused.
int CRAMImpl::read(BamRecord** rec) {
    if (seekStatus < 0 || !codec) return 0;
    if (!*rec) *rec = bamRecordAlloc();
    if (!scratch_ && !(scratch_ = bam_init1())) throw std::bad_alloc();
    // A negative result stands for both the end and an error. A pending exception goes first
    // because it is more specific, then cram_handle_read_failed() tells a truncated file from a
    // normal end.
    if (cram_handle_get_record(codec, &scratch_) < 0) {
        cram_glue_rethrow_pending();
        if (cram_handle_read_failed(codec)) fail("file read error", "Failed to read from %s: corrupted or truncated\n");
        return 0;
    }
    const bam1_core_t& c = scratch_->core;
    // The codec's record has 64-bit positions, up to 3 padding NULs after the name and 32-bit
    // CIGAR counts; the program's record has none of these.
    const int nameLen = int(c.l_qname) - int(c.l_extranul);
    // These checks come before the narrowing casts below, which would otherwise turn large values
    // into wrong but plausible ones.
    const char* why = nullptr;
    if (nameLen < 1 || nameLen > 255) why = "read name too long";
    else if (c.n_cigar > 65535) why = "more than 65535 CIGAR operations";
    else if (c.pos < -1 || c.pos > INT32_MAX || c.mpos < -1 || c.mpos > INT32_MAX) why = "position out of range";
    else if (c.isize < INT32_MIN || c.isize > INT32_MAX) why = "template length out of range";
    else if (c.tid < -1 || c.tid >= nRefs_ || c.mtid < -1 || c.mtid >= nRefs_)
        why = "reference id out of range";
    else if (scratch_->l_data < int(c.l_qname)) why = "record data too short";
    if (why) {
        fprintf(stderr, "Failed to read from %s: %s\n", path.c_str(), why);
        throw InputError("file read error");
    }
    BamRecord* r = *rec;
    // The name "r1" takes 3 bytes with its NUL and the codec pads it to 4. So nameLen is 3, the
    // remaining data starts at byte 4 of the codec's buffer, and it is moved to byte 3 of the
    // program's.
    const int32_t rest = scratch_->l_data - int32_t(c.l_qname);
    const int32_t dataLen = nameLen + rest;
    bamRecordReserve(r, dataLen);
    memcpy(r->data, scratch_->data, size_t(nameLen));
    memcpy(r->data + nameLen, scratch_->data + c.l_qname, size_t(rest));
    r->data_len = dataLen;
    r->tid = c.tid;
    r->pos = int32_t(c.pos);
    r->bin = c.bin;
    r->mapq = c.qual;
    r->l_qname = uint8_t(nameLen);
    r->flag = c.flag;
    r->n_cigar = uint16_t(c.n_cigar);
    r->l_qseq = c.l_qseq;
    r->mtid = c.mtid;
    r->mpos = int32_t(c.mpos);
    r->isize = int32_t(c.isize);
    // Whatever is left after name, CIGAR, packed bases and qualities is aux data. With 20 data
    // bytes, a 3-byte name, one CIGAR operation and 5 bases, that is 20 - 4 - 3 - 5 - 3 = 5. A
    // damaged record can make this negative, so bamRecordCheck() comes after it.
    r->l_aux = dataLen - 4 * int32_t(c.n_cigar) - nameLen - c.l_qseq - (c.l_qseq + 1) / 2;
    if ((why = bamRecordCheck(r)) != nullptr) {
        fprintf(stderr, "Failed to read from %s: %s\n", path.c_str(), why);
        throw InputError("file read error");
    }
    return dataLen + 36;
}

int CRAMImpl::write(BamRecord* rec) {
    if (!codec || !rec) return -1;
    if (!scratch_ && !(scratch_ = bam_init1())) throw std::bad_alloc();
    // l_qname counts the closing NUL, while bam_set1 wants the length without it. The sequence is
    // passed as empty because bam_set1 expects plain letters and the record holds packed bases;
    // they are added below.
    if (bam_set1(scratch_, rec->l_qname > 0 ? size_t(rec->l_qname - 1) : 0, bamRecordName(rec), rec->flag, rec->tid,
                 rec->pos, rec->mapq, rec->n_cigar, reinterpret_cast<const uint32_t*>(bamRecordCigarPtr(rec)),
                 rec->mtid, rec->mpos, rec->isize, 0, nullptr, nullptr, size_t(rec->l_aux)) < 0)
        return -1;
    // Bases and qualities are copied in their packed form; the aux bytes follow.
    bam1_t* b = scratch_;
    b->core.l_qseq = rec->l_qseq;
    // Two bases share a byte and each quality takes one, so 5 bases need 3 + 5 = 8 bytes.
    size_t seqBytes = size_t((rec->l_qseq + 1) / 2) + size_t(rec->l_qseq);
    size_t tail = seqBytes + size_t(rec->l_aux);
    // Uses the codec record's name length, not the program's, because bam_set1 pads the name with
    // NULs; the bases would otherwise land too early.
    size_t head = size_t(b->core.l_qname) + 4 * size_t(rec->n_cigar);
    // bam_set1 made room for an empty sequence only, so the buffer may have to grow; realloc keeps
    // the name and CIGAR already in it.
    if (size_t(b->m_data) < head + tail) {
        auto* d = static_cast<uint8_t*>(realloc(b->data, head + tail));
        if (!d) return -1;
        b->data = d;
        b->m_data = uint32_t(head + tail);
    }
    // Bases, qualities and aux bytes lie next to each other in both layouts, so one copy moves
    // them all.
    memcpy(b->data + head, bamRecordSeq(rec), tail);
    b->l_data = int(head + tail);
    int rc = cram_handle_put_record(codec, b);
    cram_glue_rethrow_pending();
    return rc;
}

int64_t CRAMImpl::tell() {
    hFILE* f = codec ? cram_fd_get_fp(codec) : nullptr;
    return f ? int64_t(htell(f)) : 0;
}

int CRAMImpl::flush() {
    if (!codec) return 0;
    // Gives 0 without doing anything when the handle is reading or no container is pending.
    int rc = cram_handle_flush(codec);
    cram_glue_rethrow_pending();
    if (rc < 0) fail("cram write erorr", "Failed to flush cram file %s\n");
    return rc;
}

// Positions the codec at the slice the index names for the window. end only narrows the index
// query: the codec's range stays open, so the caller must stop at the window's end itself.
int CRAMImpl::seek(int32_t tid, int32_t beg, int32_t end) {
    static TimerStats* timer = getTimer("CRAMImpl::seek");
    ScopedTimer timed(timer);
    auto* idx = dynamic_cast<CramIndex*>(index);
    if (!idx || !codec) {
        fprintf(stderr, "Index not loaded for CRAM file %s\n", path.c_str());
        throw InputError("cram seek error");
    }
    CramIndex::IndexQueryResult where;
    idx->query(tid, beg, end, &where);
    // Reads without coordinates are read with no range.
    cram_handle_set_range(codec, tid == -1 ? -2 : tid, int64_t(beg) + 1, kOpenEnd);
    int status;
    if (where.entry) {
        status = cram_seek_to_slice(codec, where.containerOffset, where.landmark, 1);
    } else if (!where.chunks.empty()) {
        // A chunk start packs two values: the upper 48 bits are the container offset and the lower
        // 16 the landmark. For example, 0x1F40003 gives offset 500 and landmark 3.
        uint64_t v = where.chunks.front().begin;
        status = cram_seek_to_slice(codec, int64_t(v >> 16), int(v & 0xffff), 0);
    } else {
        // No data for this window is not an error: the negative status makes read() return 0 until
        // a later seek succeeds.
        seekStatus = -1;
        return -1;
    }
    if (status < 0) {
        seekStatus = status;
        cram_glue_rethrow_pending();
        fprintf(stderr, "Failed to position in cram file %s\n", path.c_str());
        throw InputError("cram seek error");
    }
    seekStatus = status;
    return status;
}

int CRAMImpl::seekToUnmapped() { return seek(-1, -1, -1); }

// ---------------- cursor ----------------

std::unique_ptr<BAMHandle::FetchState> CRAMImpl::newFetchState() { return std::make_unique<FetchState>(this); }

CRAMImpl::FetchState::FetchState(BAMHandle* h) : BAMHandle::FetchState(h) {
    tid = 0;
    // An end of -1 cannot match the start of a window that begins at 0 or later, so the first
    // region is not taken for a continuation.
    beg = end = minStart = -1;
}

CRAMImpl::FetchState::~FetchState() { bamRecordFree(held); }

// Applies the same window test as next(), for a held record that next() will not see again; the
// two must stay in step.
bool CRAMImpl::FetchState::belongs(const BamRecord* r) const {
    if (tid < 0) return r->tid < 0;
    if (r->tid != tid) return false;
    int64_t s = r->pos;
    int64_t e = r->n_cigar ? int64_t(bamRecordEnd(r)) : s + 1;
    if (e <= s) e = s + 1;
    return s < end && e > beg && s >= minStart;
}

// Relies on records sorted by reference and start: the first one past the window ends it. That
// record stays in current, so finish() can save it for the next window.
bool CRAMImpl::FetchState::next() {
    for (;;) {
        if (handle->read(&current) <= 0) {
            // Nothing was read into the record: it must not be kept as the next window's start.
            bamRecordFree(current);
            current = nullptr;
            return false;
        }
        const BamRecord* r = current;
        if (tid < 0) {
            if (r->tid < 0) return true;
            continue;
        }
        if (r->tid < 0 || r->tid > tid) return false;
        if (r->tid < tid) continue;
        int64_t s = r->pos;
        int64_t e = r->n_cigar ? int64_t(bamRecordEnd(r)) : s + 1;
        // A record whose CIGAR covers no reference base still counts as one base long, so it can
        // overlap a window.
        if (e <= s) e = s + 1;
        if (s >= end) return false;
        // In the window 100 to 200, a read covering 95 to 105 overlaps. It is returned when
        // minStart is 95 or less, but skipped when minStart is 100, which keeps adjoining windows
        // from returning it twice.
        if (e <= beg || s < minStart) continue;
        return true;
    }
}

// Moves the record that ended the window into held, where takeHeld() can find it. Reads without
// coordinates have no window to follow and are freed.
void CRAMImpl::FetchState::finish() {
    bamRecordFree(held);
    held = nullptr;
    if (tid >= 0) {
        held = current;
    } else {
        bamRecordFree(current);
    }
    current = nullptr;
}

void CRAMImpl::FetchState::takeHeld() {
    bamRecordFree(current);
    current = nullptr;
    // A held record that starts beyond this window stays held for a later one, and current stays
    // null, so the window is empty without reading on.
    if (held && belongs(held)) {
        current = held;
        held = nullptr;
    }
}

// Picks the cheapest way to the new window: go on from the held record when it adjoins the last
// one, rewind the current slice when that covers the start, or else seek through the index.
void CRAMImpl::FetchState::setRegion(int32_t t, int32_t b, int32_t e, int32_t ms) {
    auto* h = dynamic_cast<CRAMImpl*>(handle);
    if (!h) return;
    const int32_t prevTid = tid, prevEnd = end;
    if (t < 0) {
        // Only the change from mapped to unplaced reads needs a seek; records of the old window
        // are dropped first because they have coordinates.
        if (prevTid >= 0) {
            bamRecordFree(held);
            held = nullptr;
            bamRecordFree(current);
            current = nullptr;
            tid = t;
            beg = b;
            end = e;
            minStart = ms;
            if (h->seekToUnmapped() >= 0) {
                advance();
                return;
            }
            takeHeld();
            return;
        }
        // Later batches of reads without coordinates go on from the record in hand.
        tid = t;
        beg = b;
        end = e;
        minStart = ms;
        return;
    }
    if (current && !held) {  // a window left before its end: its next record starts the new one
        held = current;
        current = nullptr;
    }
    // The last window ended where this one begins, and reads that start earlier are not wanted, so
    // the stream already stands at the right place.
    if (t == prevTid && prevEnd == ms && prevEnd == b) {
        tid = t;
        beg = b;
        end = e;
        minStart = ms;
        takeHeld();
        return;
    }
    bamRecordFree(held);
    held = nullptr;
    bamRecordFree(current);
    current = nullptr;
    tid = t;
    beg = b;
    end = e;
    minStart = ms;
    int32_t sliceRef = 0, sliceRecords = 0, sliceNumber = 0;
    int64_t sliceStart = 0, sliceSpan = 0;
    // Only for moving forward on the same reference. The codec's range is set before the rewind so
    // that the slice is read again with the new start.
    if (t == prevTid && prevEnd <= b && h->codec &&
        cram_current_slice(h->codec, &sliceRef, &sliceStart, &sliceSpan, &sliceRecords, &sliceNumber) == 0) {
        cram_handle_set_range(h->codec, t, int64_t(b) + 1, kOpenEnd);
        // The slice start is 1-based and its end is excluded: a slice at 1001 with span 500 covers
        // 1001 to 1500, so b = 1200 is rewound to, while b = 1500 goes through the index.
        if (sliceRef == t && int64_t(b) + 1 >= sliceStart && int64_t(b) + 1 < sliceStart + sliceSpan &&
            cram_slice_rewind(h->codec) == 0) {
            // An earlier seek may have left a negative status, with which read() would return
            // nothing.
            h->seekStatus = 0;
            advance();
            return;
        }
    }
    auto* idx = dynamic_cast<CramIndex*>(h->index);
    int32_t seekEnd = idx && idx->usesBai() ? kOpenEnd : e;
    if (h->seek(t, b, seekEnd) < 0) {
        finish();
        return;
    }
    advance();
}

// ---------------- options ----------------

bool cramOptionsParse(const std::string& text, CramOptionMap& options, std::string* fault) {
    // Bad entries are printed and parsing goes on, so that one run shows them all; fault receives
    // only the first.
    CramOptionMap parsed;
    splitKeyValues(text, ",", "=", parsed);
    bool ok = true;
    auto note = [&](const std::string& what) {
        if (ok && fault) *fault = what;
        ok = false;
    };
    for (auto& [key, value] : parsed) {
        if (!inTable(cramReadOptionKeys, key) && !inTable(cramWriteOptionKeys, key)) {
            fprintf(stderr, "Unknown cram option key %s\n", key.c_str());
            note("unknown key " + key);
            continue;
        }
        if (value.empty()) value.push_back('1');  // a bare key switches a flag on
        // Text options are not checked here: a bare version becomes "1", passes, and is refused
        // only by cramOptionsApply().
        int v;
        if (isIntOption(key) && !optionInt(key, value, v)) {
            fprintf(stderr, "Invalid cram option %s value %s\n", key.c_str(), value.c_str());
            note("invalid value " + value + " of " + key);
        }
    }
    // Merged even when a fault was found, with new values replacing old ones, so the caller must
    // look at the result before using the map.
    for (auto& [key, value] : parsed) options[key] = value;
    return ok;
}

void cramOptionsHelp() {
    fprintf(stderr, "supported cram options as key/value pairs, separated by \",\":\n");
    // The set sorts the keys and lists verbose, which stands in both tables, once.
    std::set<std::string> keys;
    for (const char* const* k = cramReadOptionKeys; *k; ++k) keys.insert(*k);
    for (const char* const* k = cramWriteOptionKeys; *k; ++k) keys.insert(*k);
    for (const std::string& k : keys) fprintf(stderr, "\t%s\n", k.c_str());
}

void cramOptionsApply(CRAMImpl* handle, const CramOptionMap& options) {
    if (!handle || !handle->codec) return;
    cram_fd* fd = handle->codec;
    // Keys that belong only to the other direction are passed over in silence: embed_ref has no
    // effect on a handle opened for reading.
    const char* const* table = handle->writeMode ? cramWriteOptionKeys : cramReadOptionKeys;
    for (const char* const* k = table; *k; ++k) {
        auto it = options.find(*k);
        if (it == options.end()) continue;
        const std::string& key = it->first;
        const std::string& value = it->second;
        // Accepted but not applied, so the handle keeps the kSlicesPerContainer that openCodec()
        // set.
        if (key == "slices_per_container" || key == "bases_per_container") continue;
        int v = 0;
        if (isIntOption(key) && !optionInt(key, value, v)) {
            fprintf(stderr, "Invalid cram option %s value %s\n", key.c_str(), value.c_str());
            throw std::runtime_error("cram set option error");
        }
        if (key == "verbose") {
            handle->verbose = v;
            cram_set_option(fd, CRAM_OPT_VERBOSITY, v);
        } else if (key == "decode_md") {
            cram_set_option(fd, CRAM_OPT_DECODE_MD, v);
        } else if (key == "ignore_md5") {
            cram_set_option(fd, CRAM_OPT_IGNORE_MD5, v);
        } else if (key == "ignore_crc32") {
            handle->ignoreCrc32 = v;
        } else if (key == "slice_bam_cache_max") {
            handle->sliceBamCacheMax = v;
        } else if (key == "prefix") {
            if (value.empty() || cram_set_option(fd, CRAM_OPT_PREFIX, value.c_str()) != 0)
                throw std::runtime_error("cram set option error");
        } else if (key == "version") {
            // The codec would also take its draft versions, which this program does not write.
            if (value != "1.0" && value != "2.0" && value != "2.1" && value != "3.0") {
                size_t dot = value.find('.');
                // Shaped means digits, one dot and digits. "2.5" is therefore unknown, while "3",
                // "3." and "3.0.1" are malformed.
                bool shaped = dot != std::string::npos && dot > 0 && dot + 1 < value.size() &&
                              value.find_first_not_of("0123456789") == dot &&
                              value.find_first_not_of("0123456789", dot + 1) == std::string::npos;
                if (shaped) fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
                else fprintf(stderr, "Malformed version string %s\n", value.c_str());
                throw std::runtime_error("cram set option error");
            }
            if (cram_set_option(fd, CRAM_OPT_VERSION, value.c_str()) != 0)
                throw std::runtime_error("cram set option error");
            // openCodec() turned rANS off for its 2.1 default; CRAM 3.0 is the version that brings
            // this compression method, so it is switched on here.
            if (value == "3.0") cram_set_option(fd, CRAM_OPT_USE_RANS, 1);
        } else if (key == "reads_per_slice") {
            cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, v);
        } else if (key == "embed_ref") {
            cram_set_option(fd, CRAM_OPT_EMBED_REF, v);
        } else if (key == "no_ref") {
            cram_set_option(fd, CRAM_OPT_NO_REF, v);
        } else if (key == "use_bzip2") {
            cram_set_option(fd, CRAM_OPT_USE_BZIP2, v);
        } else if (key == "use_rans") {
            cram_set_option(fd, CRAM_OPT_USE_RANS, v);
        } else if (key == "use_lzma") {
            cram_set_option(fd, CRAM_OPT_USE_LZMA, v);
        } else if (key == "multi_ref_per_slice") {
            cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, v);
        } else if (key == "compression_level") {
            cram_handle_set_level(fd, v);
        }
    }
}

}  // namespace korva::inline readdata
