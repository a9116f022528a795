// Structural-variant detection: the run over evidence, SV record lines and depth windows.
#include "algo/sv/svdetect.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "algo/sv/svdetect_internal.h"
#include "readdata/fasta.h"

namespace korva::sv {

namespace {

// Turns breakpoint evidence into structural-variant lines. detectStructuralVariants loads and
// groups the evidence, opens the output, runs the inversion and then the deletion and duplication
// passes over every contig, and finally the optional realignment, with one SvContext carrying the
// state between them. The record writers order two breakpoints into POS and an END one past the
// last base, and all of them end in writeLine, which also remembers each line for alreadyWritten.
// DepthTable reads mean depths from per-contig files it opens on first use and keeps open.
constexpr uint32_t kMinSvSize = 150;
constexpr uint32_t kMaxSvSize = 1000000;

// The reference base at 1-based pos, or fallback.
char referenceBase(SvOutput& out, const std::string& contig, uint32_t pos, char fallback) {
    // Position 0 has no base before it, and pos - 1 would wrap to the largest uint32_t in the
    // 0-based fetch below.
    if (!out.reference || pos == 0) return fallback;
    char b = 0;
    if (out.reference->fetch(contig.c_str(), pos - 1, pos, &b) != 1) return fallback;
    return b;
}

bool writeLine(SvOutput& out, const char* type, const std::string& contig, uint32_t pos, uint32_t end, char refBase) {
    char ref = referenceBase(out, contig, pos, refBase);
    int32_t svlen = int32_t(end - pos);
    fprintf(out.file, "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t./.\n",
            contig.c_str(), int32_t(pos), ref, type, 100, -kSvConfidence, kSvConfidence, type, svlen, -kSvConfidence,
            kSvConfidence, int32_t(end));
    ++out.count;
    // Kept so that alreadyWritten can recognise the same variant when it is found again.
    out.lines.push_back(SvLine{type, contig, pos, end});
    // A false result of the record writers comes from their size filters; stream errors stay set
    // on the file and are checked once at the end of the run.
    return true;
}

// Deletion/duplication rule of a right-clipped breakpoint a, a left-clipped breakpoint b and a shift.
// The far end is e = b - s + 1 and the line spans [min(a, e), max(a, e)). Worked example: a = 1000, b = 1500,
// s = 0 give e = 1501, a deletion at 1000 with END 1501 and SVLEN 501 (s = -2 moves END to 1503); a = 1500,
// b = 1000, s = 0 give e = 1001, a duplication at 1001 with END 1500 and SVLEN 499.
bool delDupLine(SvOutput& out, const std::string& contig, int32_t a, int32_t b, int32_t s, char refBase) {
    // Unsigned arithmetic wraps where signed overflow would be undefined.
    int32_t e = int32_t(uint32_t(b) - uint32_t(s) + 1u);
    int64_t size = int64_t(e) - int64_t(a);
    if (!sizePasses(size)) return false;
    const char* type = uint32_t(b) <= uint32_t(a) ? "DUP" : "DEL";
    uint32_t lo = std::min(uint32_t(a), uint32_t(e));
    // The 1 taken off here is added back in end, so a = 1000 and e = 1501 give hi = 1500 and END
    // 1501.
    uint32_t hi = std::max(uint32_t(a), uint32_t(e)) - 1;
    uint32_t pos = std::min(lo, hi), end = std::max(lo, hi) + 1;
    return writeLine(out, type, contig, pos, end, refBase);
}

}  // namespace

// Both ends must agree within 100 bases, inclusive: POS 1000 matches 1100 but not 1101. The
// difference is taken in 64 bits because an unsigned one would wrap when b is larger.
bool alreadyWritten(const SvOutput& out, const char* type, const std::string& contig, uint32_t pos, uint32_t end) {
    auto near = [](uint32_t a, uint32_t b) { return std::llabs(int64_t(a) - int64_t(b)) <= kSvConfidence; };
    for (const SvLine& l : out.lines)
        if (l.type == type && l.contig == contig && near(l.pos, pos) && near(l.end, end)) return true;
    return false;
}

// The sign only tells the direction, so -499 passes as 499; both limits are inclusive. Callers
// pass differences of 32-bit values, whose magnitude fits uint32_t.
bool sizePasses(int64_t size) {
    uint32_t u = uint32_t(size < 0 ? -size : size);
    return u >= kMinSvSize && u <= kMaxSvSize;
}

// ---------------------------------------------------------------- SV lines

bool writeSvRecord(SvOutput& out, const char* type, const std::string& contig, uint32_t a, uint32_t b,
                   char refBase) {
    return writeLine(out, type, contig, std::min(a, b), std::max(a, b) + 1, refBase);
}

bool writeDelDupRecord(SvOutput& out, const std::string& contig, int32_t a, int32_t b, int32_t s, char refBase) {
    return delDupLine(out, contig, a, b, s, refBase);
}

bool writeDirectInversion(SvOutput& out, const std::string& contig, int32_t p1, int32_t p2, char refBase) {
    // The + 1 counts both breakpoints: p1 = 1000 and p2 = 1149 give 150, the smallest size that
    // passes.
    int64_t size = int64_t(int32_t(uint32_t(p2) - uint32_t(p1) + 1u));
    if (!sizePasses(size)) return false;
    return writeSvRecord(out, "INV", contig, uint32_t(p1), uint32_t(p2), refBase);
}

void writeInversionCandidates(const std::vector<SvCandidate>& list, SvOutput& out) {
    for (const SvCandidate& c : list) {
        // The two positions may come in either order, so they are sorted before the unsigned
        // subtraction, which would otherwise wrap.
        uint32_t lo = std::min(c.pos1, c.pos2), hi = std::max(c.pos1, c.pos2);
        uint32_t size = hi - lo + 1;
        if (size < kMinSvSize || size > kMaxSvSize) continue;
        writeLine(out, "INV", c.contig, lo, hi + 1, c.refBase);
    }
}

void writeDelDupCandidates(const std::vector<SvCandidate>& list, SvOutput& out) {
    for (const SvCandidate& c : list) {
        uint32_t p = c.pos1, q = c.pos2;
        // Orientation 1 makes pos1 the right-clipped side a; otherwise pos2 is. Without the swap,
        // pos1 = 1500, pos2 = 1000 and offsetA = 0 give a deletion at 1000 with END 1501.
        if (c.orientation == 1) std::swap(p, q);
        // the rule of writeDelDupRecord with a = q, b = p, s = offsetA ("DEL" when q < p)
        delDupLine(out, c.contig, int32_t(q), int32_t(p), c.offsetA, c.refBase);
    }
}

// ---------------------------------------------------------------- depths

DepthTable::DepthTable(std::vector<std::string> names) : names_(std::move(names)), sources_(names_.size()) {}

DepthTable::~DepthTable() {
    for (auto& m : sources_)
        for (auto& [c, s] : m)
            if (s.file) fclose(s.file);
}

// A missing file is cached too, as size 0, so it is looked up once per pileup and contig. The
// returned reference stays valid as the map grows, since std::map does not move its entries.
const DepthTable::Source& DepthTable::openDepthSource(size_t pileup, const std::string& contig) {
    auto& m = sources_[pileup];
    auto it = m.find(contig);
    if (it != m.end()) return it->second;
    Source s;
    // A contig name never names a file outside the pileup's folder.
    if (contig.find('/') == std::string::npos) {
        std::string path = names_[pileup] + "_" + contig + ".bpu";
        if (access(path.c_str(), F_OK) == 0) {
            s.file = fopen(path.c_str(), "rb");
            if (s.file && fseek(s.file, 0, SEEK_END) == 0) {
                long bytes = ftell(s.file);
                // Four bytes per position, a trailing partial count being dropped: 4003 bytes
                // cover 1000 positions. A failed ftell gives size 0, which reads as depth 0.
                s.size = bytes > 0 ? uint32_t(std::min<long>(bytes / 4, UINT32_MAX)) : 0;
            }
        }
    }
    return m.emplace(contig, s).first->second;
}

std::vector<float> DepthTable::meanDepths(const std::string& contig, uint32_t a, uint32_t b) {
    const uint32_t lo = std::min(a, b), hi = std::max(a, b);
    std::vector<float> out;
    std::vector<uint32_t> counts;
    for (size_t i = 0; i < names_.size(); ++i) {
        const Source& s = openDepthSource(i, contig);
        float mean = 0;
        // An empty window or one starting beyond the data keeps the mean 0; lo < hi also keeps the
        // division below from dividing by zero.
        if (lo < s.size && lo < hi && s.file) {
            const uint32_t e = std::min(s.size, hi);
            // position p lies at byte (p - 1) * 4: a window from 0 starts at position 1
            const uint32_t first = std::max(lo, 1u);
            uint32_t sum = 0;
            if (e > first && fseek(s.file, long(first - 1) * 4, SEEK_SET) == 0) {
                // in blocks, so that a wide window never needs a buffer of its own size
                uint32_t left = e - first;
                counts.resize(std::min<uint32_t>(left, 65536));
                while (left > 0) {
                    size_t want = std::min<size_t>(left, counts.size());
                    size_t got = fread(counts.data(), 4, want, s.file);
                    for (size_t j = 0; j < got; ++j) {
                        const uint8_t* p = reinterpret_cast<const uint8_t*>(&counts[j]);
                        // Assembled byte by byte, so the little-endian file reads the same on any
                        // host.
                        sum += uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                    }
                    if (got < want) break;
                    left -= uint32_t(got);
                }
            }
            // Divides by the full window, so positions past the end of the file count as depth 0:
            // ten counts of 30 in a 20-wide window give 15.
            mean = float(sum) / float(hi - lo);
        }
        out.push_back(mean);
    }
    return out;
}

std::vector<float> DepthTable::depthsAround(const std::string& contig, uint32_t p) {
    // Below 50 the unsigned subtraction would wrap; p = 30 uses the window [0, 80) instead.
    return meanDepths(contig, p < 50 ? 0 : p - 50, p + 50);
}

// Depths {20, 30} give 1.5. A first depth of 0 gives infinity, or NaN when both are 0, so callers
// must expect non-finite values.
float depthRatio(const std::vector<float>& d) { return d.size() == 2 ? d[1] / d[0] : -1.0f; }

// ---------------------------------------------------------------- driver

SvDetectStatus detectStructuralVariants(const char* evidencePath, const char* outputPath, const char* referencePath,
                                        const std::vector<std::string>& pileupNames, bool debug,
                                        const std::vector<std::string>& mapCommand, const std::string& tempPrefix) {
    SvContext ctx;
    DepthTable depths(pileupNames);
    ctx.depths = &depths;
    if (loadEvidence(evidencePath, ctx.table) != 0) return SvDetectStatus::Failed;
    if (debug) fprintf(stderr, "\rLoad %u.                     \n", countRecords(ctx.table));
    std::unique_ptr<FastaReference> reference;
    if (referencePath) {
        try {
            reference = std::make_unique<FastaReference>(referencePath);
        } catch (const std::exception& e) {
            fprintf(stderr, "Failed to open %s: %s\n", referencePath, e.what());
            return SvDetectStatus::Failed;
        }
    }
    if (debug) {
        for (const auto& [contig, v] : ctx.table) fprintf(stderr, "\rDedup %s........              ", contig.c_str());
    }
    deduplicate(ctx.table, ctx.groups);
    if (debug) fprintf(stderr, "\rDetecting                                 ");
    SvOutput out;
    out.path = outputPath;
    out.reference = reference.get();
    // Mode "w" empties an existing file, so the open waits until evidence and reference have
    // loaded.
    out.file = fopen(outputPath, "w");
    if (!out.file) {
        fprintf(stderr, "Failed to open %s: %s\n", outputPath, strerror(errno));
        return SvDetectStatus::Failed;
    }
    ctx.out = &out;
    // Each pass finishes all contigs before the next starts, which fixes the order of the lines.
    // Groups can span contigs, so deactivating a record here may also retire records elsewhere.
    for (auto& [contig, v] : ctx.table) inversionPasses(ctx, contig);
    for (auto& [contig, v] : ctx.table) delDupForwardPass(ctx, contig);
    for (auto& [contig, v] : ctx.table) delDupBackwardPass(ctx, contig);
    bool realigned = true;
    // Runs last because it works on the candidates and unexplained records the passes leave
    // behind. Without a command, realigned stays true and the run can still end as Ok.
    if (!mapCommand.empty()) realigned = realign(ctx, mapCommand, referencePath, tempPrefix, debug);
    // The individual fprintf results are not checked; flushing forces out buffered data and ferror
    // reports any earlier failure. errno is saved before fclose can change it.
    bool failed = fflush(out.file) != 0 || ferror(out.file);
    int saved = errno;
    // fclose stands first in the condition so that the file is closed even after a failure, whose
    // error is then kept.
    if (fclose(out.file) != 0 && !failed) {
        failed = true;
        saved = errno;
    }
    if (failed) {
        fprintf(stderr, "Failed to write %s: %s\n", outputPath, strerror(saved ? saved : EIO));
        return SvDetectStatus::Failed;
    }
    if (debug) fprintf(stderr, "\rIdentified %u SVs             \n", out.count);
    return realigned ? SvDetectStatus::Ok : SvDetectStatus::RealignFailed;
}

int detectStructuralVariants(const char* evidencePath, const char* outputPath, const char* referencePath,
                             const std::vector<std::string>& pileupNames, bool debug) {
    // With an empty mapping command RealignFailed cannot occur, so 1 means Failed.
    return detectStructuralVariants(evidencePath, outputPath, referencePath, pileupNames, debug, {}, std::string()) ==
                   SvDetectStatus::Ok
               ? 0
               : 1;
}

}  // namespace korva::sv
