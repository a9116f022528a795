// TNsnv outputs: the track lines of covered positions, the call_stats lines and VCF records of the calls, and the walker writing each window's text in genome order.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "algo/onco/tnsnv.h"
#include "algo/onco/tnsnv_window.h"
#include "base/runstatus.h"

namespace korva::onco {

namespace {

// writeWindow tests this only after adding a window's text, so a buffer can grow past the limit by
// that text before it is flushed.
constexpr size_t kTrackFlush = size_t(1) << 16;  // bytes of track text held before a write

// The rejection reasons as the call_stats table names them, by bit from 0x1 on.
const char* const kReasonNames[] = {"fstar_tumor_lod",
                                    "nearby_gap_events",
                                    "possible_contamination",
                                    "germline_risk",
                                    "normal_lod",
                                    "alt_allele_in_normal",
                                    "clustered_read_position",
                                    "strand_artifact",
                                    "poor_mapping_region_mapq0",
                                    "poor_mapping_region_alternate_allele_mapq",
                                    "seen_in_panel_of_normals",
                                    "triallelic_site"};

}  // namespace

// An output that was not opened has a null files_[k] and its text is dropped, so callers need no
// check of their own. A short write throws.
void TNsnv::Engine::writeFile(int k, const char* text, size_t n) {
    if (files_[k] && fwrite(text, 1, n, files_[k]) != n)
        throw InputError(a_->name() + ": failed to write " + paths_[k] + ": " + strerror(errno));
}

// The track lines of one position. A gap from the last position written starts a new block; the walker
// decides the header of the window's first position, which depends on the windows before it.
void TNsnv::Engine::Window::writeWiggle(const PositionRecord& rec) {
    const tnsnv::Models& m = *a_->models_;
    const bool germline = (rec.flags & F_DBSNP) && !(rec.flags & F_COSMIC);
    char head[256];
    int headLen = 0;
    // The window's first position gets no header here, only its place in trackFirst_; writeWindow
    // puts the header in front if one is needed. After that a header follows each gap: with 100,
    // 101 and 105 written, 105 differs from 102 and gives start=106, as the track counts from 1.
    if (trackFirst_ < 0) {
        trackFirst_ = rec.position;
    } else if (int64_t(rec.position) != trackLast_ + 1 || a_->p_.verboseWiggle) {
        headLen = snprintf(head, sizeof head, "fixedStep chrom=%s start=%u step=1\n", contig_.c_str(), rec.position + 1);
    }
    trackLast_ = rec.position;
    // Values go through to_chars, which writes exactly what printf's "%d" and "%.6f" write.
    char v[64];
    for (int k = STD_COV; k < kOutputs; ++k) {
        if (!want_[k]) continue;
        std::string& out = track_[k];
        if (headLen) out.append(head, size_t(headLen));
        // end marks the end of the text built in v. The conversions may use all but the last byte,
        // which is kept for the newline.
        char* end = v;
        switch (k) {
            case STD_COV: *end++ = (rec.flags & F_COVERED) ? '1' : '0'; break;
            case Q20_COV: *end++ = rec.tumorQ20 >= 20 && rec.normalQ20 >= 20 ? '1' : '0'; break;
            // Power is the chance of seeing the event in the tumour times, if there is a normal,
            // that of the normal. Sites in dbSNP but not in COSMIC take the normal factor from
            // dbsnpNormalPower.
            case POWER: {
                double power = m.tumorPower.power(int(rec.tumorDepth));
                if (a_->hasNormal())
                    power *= germline ? m.dbsnpNormalPower.power(int(rec.normalDepth)) : m.normalPower.power(int(rec.normalDepth));
                end = std::to_chars(v, v + sizeof v - 1, power, std::chars_format::fixed, 6).ptr;
                break;
            }
            case TUMOR_DEPTH: end = std::to_chars(v, v + sizeof v - 1, int(rec.tumorDepth)).ptr; break;
            case NORMAL_DEPTH: end = std::to_chars(v, v + sizeof v - 1, int(rec.normalDepth)).ptr; break;
        }
        *end++ = '\n';
        out.append(v, size_t(end - v));
    }
}

// Writes what is held, however little. Text below kTrackFlush stays in trackBuf_ until this is
// called, so the last windows' text needs a closing flush.
void TNsnv::Engine::flushTrack(int k) {
    writeFile(k, trackBuf_[k].data(), trackBuf_[k].size());
    trackBuf_[k].clear();
}

// Windows must come here in genome order: the text is appended as it comes, and nextTrackPos_
// carries the end of the last track run from one window to the next.
void TNsnv::Engine::writeWindow(Window& w) {
    writeFile(CALL_STATS, w.callStats_.data(), w.callStats_.size());
    size_t from = 0;
    // Each entry holds a record's position and the offset in vcf_ where its text ends; the start
    // is the end of the one before. With ends 120 and 250 the second record is bytes 120 to 249.
    for (const auto& [position, to] : w.vcfRecords_) {
        // The guard lives for one pass of the loop, so it surrounds the write of exactly one
        // record.
        VCFWriter::IndexEntryGuard guard(writer_.get(), position, position + 1);
        if (writer_->output()->write(w.vcf_.data() + from, to - from) < 0)
            throw InputError(a_->name() + ": failed to write " + paths_[VCF]);
        from = to;
    }
    // A window without track positions leaves nextTrackPos_ alone, so the next one is still
    // compared with the last position really written.
    if (w.trackFirst_ < 0) return;
    // A covered run going on from the last window continues its block.
    char head[256];
    int headLen = 0;
    // The very first track position gets no header here; it is only remembered in firstTrackPos_.
    if (noTrackValue_) {
        firstTrackPos_ = w.trackFirst_;
        noTrackValue_ = false;
    } else if (w.trackFirst_ != nextTrackPos_ || a_->p_.verboseWiggle) {
        headLen = snprintf(head, sizeof head, "fixedStep chrom=%s start=%u step=1\n", contig_.c_str(),
                           unsigned(w.trackFirst_ + 1));
    }
    // If a window's track ends at 499 this becomes 500: a next window starting at 500 goes on
    // without a header, one starting at 510 gets start=511.
    nextTrackPos_ = w.trackLast_ + 1;
    for (int k = STD_COV; k < kOutputs; ++k) {
        if (!files_[k]) continue;
        std::string& out = trackBuf_[k];
        // With headLen 0 this appends nothing, and the unset head is not read.
        out.append(head, size_t(headLen));
        out += w.track_[k];
        if (out.size() >= kTrackFlush) flushTrack(k);
    }
}

void TNsnv::Engine::Window::writeCallStats(const LocusRecord& L, int k) {
    if (!want_[CALL_STATS]) return;
    formatCallStats(L, k);
    callStats_ += line_;
}

// The call_stats line of alternative k, into line_.
void TNsnv::Engine::Window::formatCallStats(const LocusRecord& L, int k) {
    const Params& p = a_->p_;
    const PositionRecord& lp = L.pos;
    const AltCandidate& A = L.alt[k];
    const int64_t pos = lp.position;
    char context[8];
    // Three reference letters on each side with x for the site itself, such as ACGxTTA. refAt
    // fills in letters for places outside the loaded reference, so sites near a contig end need no
    // special case.
    for (int d = -3; d <= 3; ++d) context[d + 3] = d == 0 ? 'x' : refAt(pos + d);
    context[7] = 0;
    const bool db = lp.flags & F_DBSNP, cosmic = lp.flags & F_COSMIC;
    const char* site = db && cosmic ? "DBSNP+COSMIC" : cosmic ? "COSMIC" : db ? "DBSNP" : "NOVEL";
    const char* normalName = a_->normalName_.empty() ? "none" : a_->normalName_.c_str();
    std::string& o = line_;
    o.clear();
    char buf[1024];
    // snprintf returns the length the full text would have had, which can exceed buf. The cap at
    // 1023 keeps append inside the buffer and cuts longer text.
    auto add = [&](int n) { o.append(buf, size_t(std::min<int>(n, int(sizeof buf) - 1))); };
    add(snprintf(buf, sizeof buf, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", contig_.c_str(), int(pos + 1), context,
                 lp.refLetter, A.altLetter, a_->tumorName_.c_str(), normalName, 0, site));
    add(snprintf(buf, sizeof buf, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%d\t", (lp.flags & F_COVERED) ? "COVERED" : "UNCOVERED",
                 L.power, L.tumorPower, L.normalPower, L.normalPowerNsp, L.normalPowerWsp, int(L.totalReads)));
    add(snprintf(buf, sizeof buf, "%d\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", int(L.mapq0Reads), A.tumorLod,
                 A.fstarLod, A.forwardLod, A.reverseLod, A.tumorFraction, double(p.contaminationFrac), A.contaminantLod));
    add(snprintf(buf, sizeof buf, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t", int(lp.tumorQ20), int(A.refCount),
                 int(A.altCount), int(A.refSum), int(A.altSum), int(A.refMaxMapq), int(A.altMaxMapq), lp.insReads,
                 lp.delReads));
    const char* gt = tnsnv::genotypeBases[A.bestNormalGenotype];
    add(snprintf(buf, sizeof buf, "%c%c\t%.6f\t%.6f\t%d\t%d\t%d\t%d\t%d\t%.6f\t", gt[0], gt[1], A.normalLod,
                 A.normalFraction, int(lp.normalQ20), int(A.normalRef), int(A.normalAlt), int(A.normalRefSum),
                 int(A.normalAltSum), A.powerPositiveArtifact));
    add(snprintf(buf, sizeof buf, "%.6f\t(%d,%d,%d,%d)\t", A.powerNegativeArtifact, int(A.strandCounts[0]),
                 int(A.strandCounts[1]), int(A.strandCounts[2]), int(A.strandCounts[3])));
    // A negative median stands for no value. Both columns are still filled, so later columns keep
    // their places.
    if (A.fpirMedian < 0) o += "n/a\tn/a\t";
    else add(snprintf(buf, sizeof buf, "%.6f\t%.6f\t", A.fpirMedian, A.fpirMad));
    if (A.rpirMedian < 0) o += "n/a\tn/a\t";
    else add(snprintf(buf, sizeof buf, "%.6f\t%.6f\t", A.rpirMedian, A.rpirMad));
    add(snprintf(buf, sizeof buf, "%d\t", lp.panelAlleles));
    bool first = true;
    // Bit b selects name b, so the table's order must match the reason flags. Reasons 0x9 give
    // "fstar_tumor_lod,germline_risk" and REJECT; with no reasons the column is empty and the line
    // ends in KEEP.
    for (int b = 0; b < 12; ++b) {
        if (!(A.reasons & (1 << b))) continue;
        if (!first) o += ',';
        o += kReasonNames[b];
        first = false;
    }
    o += A.reasons ? "\tREJECT\n" : "\tKEEP\n";
}

// Writes the call_stats line as well, even when no VCF is wanted. Both texts are built in line_,
// so the first must be appended to callStats_ before line_ is cleared for the second.
void TNsnv::Engine::Window::writeVcfRecord(const LocusRecord& L, int k) {
    writeCallStats(L, k);
    if (!want_[VCF]) return;
    const PositionRecord& lp = L.pos;
    const AltCandidate& A = L.alt[k];
    const bool pass = A.reasons == 0;
    const bool db = lp.flags & F_DBSNP;
    std::string& o = line_;
    o.clear();
    char buf[512];
    // dbsnpId is an offset into idText_, where ids end in a zero byte. A negative offset or an
    // empty id prints as a dot.
    snprintf(buf, sizeof buf, "%s\t%u\t%s\t%c\t%c\t.\t%s\t", contig_.c_str(), lp.position + 1,
             db && lp.dbsnpId >= 0 && idText_[size_t(lp.dbsnpId)] ? idText_.c_str() + lp.dbsnpId : ".", lp.refLetter, A.altLetter, pass ? "PASS" : "REJECT");
    o += buf;
    std::string info;
    if (db) info = "DB";
    if (pass) info += info.empty() ? "SOMATIC;VT=SNP" : ";SOMATIC;VT=SNP";
    o += info.empty() ? "." : info;
    // SS is listed only for passing records, so the ":2" and ":0" added below must stay under the
    // same condition or the values would not match FORMAT.
    o += pass ? "\tGT:AD:BQ:DP:FA:SS\t" : "\tGT:AD:BQ:DP:FA\t";
    // Without alternative reads there is no mean quality; the test also avoids dividing by zero.
    std::string bq = A.altCount > 0 ? std::to_string(A.altSum / A.altCount) : ".";
    snprintf(buf, sizeof buf, "0/1:%d,%d:%s:%d:%0.3f", int(A.refCount), int(A.altCount), bq.c_str(), int(A.t2Depth),
             A.tumorFraction);
    o += buf;
    if (pass) o += ":2";
    if (a_->hasNormal()) {
        snprintf(buf, sizeof buf, "\t0:%d,%d:.:%d:%0.3f", int(A.normalRef), int(A.normalAlt), int(lp.normalDepth),
                 A.normalFraction);
        o += buf;
        if (pass) o += ":0";
    }
    o += '\n';
    vcf_ += o;
    // Stored after the append, so the offset is the end of this record, which writeWindow relies
    // on when it cuts vcf_ into records.
    vcfRecords_.emplace_back(lp.position, vcf_.size());
}

}  // namespace korva::onco
