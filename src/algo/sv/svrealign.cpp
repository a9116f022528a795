// Realignment of the calls that map poorly and of unexplained clips: their FASTQ, the mapping command run on it, the SAM read back, and the lines of the candidates and clip hits it moved.
#include "algo/sv/svdetect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/linereader.h"
#include "base/process.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "readdata/bamflags.h"

namespace korva::sv {

// The sequence doubles as its own quality string: both lines of a FASTQ record must have the same
// length, and base letters are valid quality characters. An empty sequence writes no record, which
// shifts nothing later, since the names carry the list index and not a running count.
void writeFastqRecord(FILE* fq, const char* name, const std::string& seq) {
    if (seq.empty()) return;
    fprintf(fq, "@%s\n%s\n+\n%s\n", name, seq.c_str(), seq.c_str());
}

namespace {

// Read names are cut at 1023 bytes, as the buffer they are formatted in.
void formatReadName(char (&name)[1024], const char* prefix, const char* middle, size_t index) {
    snprintf(name, sizeof name, "%s_%s_%zu", prefix, middle, index);
}

}  // namespace

// The list index goes into the read name, as in "IS_chr2_7" for entry 7 on contig "chr2", and
// readSamHits finds the candidate again by that number alone. The list must therefore keep its
// order and size from this call until the SAM has been read.
void writeCandidateFastq(const std::vector<SvCandidate>& list, FILE* fq, const char* prefix) {
    char name[1024];
    for (size_t i = 0; i < list.size(); ++i) {
        formatReadName(name, prefix, list[i].contig.c_str(), i);
        writeFastqRecord(fq, name, list[i].seqA);
    }
}

// The contig's place in the name is taken by "L" for seqA and "R" for seqB. L is written before R
// because readSamHits gathers the hits of the first read and matches those of the second against
// them; with the order turned round, the second read would find nothing to pair with.
void writePairedCandidateFastq(const std::vector<SvCandidate>& list, FILE* fq, const char* prefix) {
    char name[1024];
    for (size_t i = 0; i < list.size(); ++i) {
        formatReadName(name, prefix, "L", i);
        writeFastqRecord(fq, name, list[i].seqA);
        formatReadName(name, prefix, "R", i);
        writeFastqRecord(fq, name, list[i].seqB);
    }
}

void writeClipFastq(const std::vector<SvEvidence*>& records, const std::string& contig, const GroupTable& groups,
                    const EvidenceTable& table, std::vector<uint32_t>& hits, FILE* fq, size_t longClip,
                    uint32_t longSupport, size_t veryLongClip, uint32_t veryLongSupport) {
    // One slot for each record, also for those not written below, so that hits[i] and records[i]
    // belong together and the index in the read name serves both.
    hits.assign(records.size(), kNoHit);
    char name[1024];
    for (size_t i = 0; i < records.size(); ++i) {
        const SvEvidence& e = *records[i];
        if (!isActive(e, groups) || !mapsWell(e)) continue;
        const uint32_t s = uint32_t(groupSupport(groups, table, &e));
        // Two ways to qualify, each pairing a clip length, which must be exceeded, with a group
        // support, which need only be reached. A clip that fails one pair may still pass by the
        // other.
        if ((e.clip.size() > longClip && s >= longSupport) || (e.clip.size() > veryLongClip && s >= veryLongSupport)) {
            formatReadName(name, "RS", contig.c_str(), i);
            writeFastqRecord(fq, name, e.clip);
        }
    }
}

// Collects the active records that no known junction accounts for. The lists hold pointers into
// the vectors of ctx.table, so those vectors must not grow, shrink or be reordered while the lists
// are in use, which in realign is until writeClipHits is done.
RealignLists selectRealignRecords(SvContext& ctx) {
    RealignLists lists;
    for (auto& [contig, v] : ctx.table) {
        for (SvEvidence& e : v) {
            if (!isActive(e, ctx.groups)) continue;
            // A junction may have been stored as read from either strand, so the record's joined
            // sequence is tried both as it is and reverse complemented, each with its own break
            // offset.
            auto [fwd, rev] = joinedSequenceBothStrands(e);
            bool explained = false;
            for (const JunctionSeq& j : ctx.junctions) {
                if (matchesJunction(j, fwd) || matchesJunction(j, rev)) {
                    explained = true;
                    break;
                }
            }
            if (!explained) lists[contig].push_back(&e);
        }
    }
    return lists;
}

// Cuts at the first and the last underscore, so the middle part may hold underscores itself:
// "RS_chr1_alt_12" gives "RS", "chr1_alt" and "12". The prefix and the index must not contain any.
// A name with fewer than two underscores is refused, as both searches then give the same result.
bool splitReadName(const std::string& name, SvReadName& parts) {
    const size_t first = name.find('_');
    const size_t last = name.rfind('_');
    if (first == std::string::npos || first == last) return false;
    parts.prefix = name.substr(0, first);
    parts.middle = name.substr(first + 1, last - first - 1);
    parts.index = name.substr(last + 1);
    return true;
}

// Pairs one hit of a second read with the stored first-read hits on the same contig and strand,
// and moves the candidate to the closest pair. On the forward strand the first read gives pos1 and
// the second pos2; on the reverse strand they swap. Whether pos1 lies below or above pos2 is what
// tells a deletion from a duplication.
void matchMateHit(SvCandidate& c, uint32_t hit, int strand, const std::string& contig, SamHitState& state,
                  DepthTable& depths) {
    auto it = state.positions.find(contig);
    if (it == state.positions.end()) return;
    // The span the candidate has now is the one to beat, so later calls can only narrow it.
    // Example with one pileup, forward strand: candidate 1000 to 1500 (span 500), first hits at
    // 2000 and 2600, second hit at 2400. Distance 400 is taken, then 200 replaces it: pos1 = 2600,
    // pos2 = 2400.
    uint32_t best = uint32_t(std::llabs(int64_t(c.pos2) - int64_t(c.pos1)));
    for (uint32_t f : it->second[size_t(strand)]) {
        const uint32_t g = strand == 1 ? f : hit, h = strand == 1 ? hit : f;
        if (depths.count() == 2) {
            // the depth between the two ends must fall for a deletion and rise for a duplication
            const float x = depthRatio(depths.meanDepths(contig, g, h));
            if ((g < h && x > 1) || (h < g && x < 1)) continue;
        }
        const uint32_t d = uint32_t(std::llabs(int64_t(f) - int64_t(hit)));
        // Strictly less: of two pairs equally far apart, the one met first stays.
        if (d < best) {
            c.pos1 = g;
            c.pos2 = h;
            c.contig = contig;
            best = d;
        }
    }
}

// The counterpart of matchMateHit for two pileups: pairs are judged by their depth ratios, lower
// being better, and not by distance. The second read's ratio must beat the candidate's
// depthRatioB, and the sum of both ratios must beat state.best.
void matchMateHitByDepth(SvCandidate& c, const std::vector<float>& d, uint32_t hit, int strand,
                         const std::string& contig, SamHitState& state, DepthTable& depths) {
    (void)depths;
    const float ratio = depthRatio(d);
    // Written as a negation so that a ratio that is not a number is turned away too.
    if (!(ratio < c.depthRatioB)) return;
    auto it = state.slots.find(contig);
    if (it == state.slots.end()) return;
    const SamHitState::Slot& slot = it->second[size_t(strand)];
    // kNoHit means that no first-read hit was kept on this contig and strand, so there is no
    // position to pair with.
    if (slot.position == kNoHit) return;
    const uint32_t m = slot.position;
    // The two ends must lie in the order the strand calls for: the second read's before the
    // first's on the reverse strand, after it on the forward strand. Equal positions are refused
    // on both.
    if (strand == 0 ? !(hit < m) : !(m < hit)) return;
    const float t = depthRatio(slot.depths);
    // Example: state.best starts at 0.6 + 0.7 = 1.3. A pair with ratios 0.5 and 0.6 is taken and
    // lowers it to 1.1, which the next pair of this candidate must then beat.
    if (t + ratio < state.best) {
        state.best = t + ratio;
        c.pos1 = m;
        c.pos2 = hit;
        c.orientation = strand;
        c.contig = contig;
        c.depthsA = slot.depths;
        c.depthsB = d;
    }
}

namespace {

// A whole decimal number in [0, limit), else false.
bool parseIndex(const std::string& text, size_t limit, size_t& value) {
    // Ten digits at most keep v far below the 64-bit limit, so the loop cannot overflow and the
    // comparison with limit is made on the true value.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + uint64_t(ch - '0');
    }
    if (v >= limit) return false;
    value = size_t(v);
    return true;
}

// RS reads are clips of evidence records, and their hits go to the hit lists. DS and IS candidates
// were written as one sequence each, DD and ID as two, which must be paired again. The spelling
// has to match the prefixes passed to the FASTQ writers.
enum class SamKind { RS, DS, IS, DD, ID, Unknown };

SamKind samKind(const std::string& prefix) {
    if (prefix == "RS") return SamKind::RS;
    if (prefix == "DS") return SamKind::DS;
    if (prefix == "IS") return SamKind::IS;
    if (prefix == "DD") return SamKind::DD;
    if (prefix == "ID") return SamKind::ID;
    return SamKind::Unknown;
}

}  // namespace

// Applies each mapped line to the candidate or record its read name points to. Candidates are
// changed in place while reading, so after a return of -1 they may already be partly moved. A line
// with too few fields or a name that does not split ends the read; a bad flag, position or index
// only skips its line. Hits of a first read must come before those of its mate, as they do when
// the mapper keeps the FASTQ's order.
int readSamHits(const char* samPath, RealignLists& records, DepthTable& depths, HitLists& hits,
                SvCandidateLists& candidates, int64_t maxSpan) {
    FILE* f = fopen(samPath, "r");
    if (!f) {
        fprintf(stderr, "Error in realigning: cannot read %s: %s\n", samPath, strerror(errno));
        return -1;
    }
    const bool twoPileups = depths.count() == 2;
    SamHitState state;
    uint64_t number = 0, skipped = 0, firstSkipped = 0;
    std::string firstReason;
    // Only the first skipped line is remembered, with its reason; the rest are counted, so that a
    // bad file gives one warning and not one for each line.
    auto skip = [&](const std::string& reason) {
        if (skipped++ == 0) {
            firstSkipped = number;
            firstReason = reason;
        }
    };
    int status = 0;
    // The mapper's output: a NUL byte or a line past the bound ends the read naming the line.
    LineReader in(f, samPath, kMaxRecordLine, "alignment file");
    for (;;) {
        try {
            if (!in.next()) break;
        } catch (const InputError& e) {
            fprintf(stderr, "%s\n", e.what());
            status = -1;
            break;
        }
        number = uint64_t(in.lineNumber());
        std::string& text = in.line();
        if (text[0] == '@') continue;
        std::vector<char*> fields = splitLine(text.data(), '\t');
        // A SAM alignment line has 11 mandatory fields.
        if (fields.size() < 11) {
            fprintf(stderr, "Wrong line from: %s:", samPath);
            for (char* field : fields) fprintf(stderr, " %s", field);
            fputc('\n', stderr);
            status = -1;
            break;
        }
        long long flag = 0;
        if (!parseWholeInteger(fields[1], 0, 0xFFFF, flag)) {
            skip("flag " + std::string(fields[1]).substr(0, 40));
            continue;
        }
        if (flag & kFlagUnmapped) continue;
        // Copied before the field may be split again for the message below.
        const std::string qname = fields[0];
        SvReadName name;
        if (!splitReadName(qname, name)) {
            fprintf(stderr, "Wrong Qname:");
            for (char* part : splitLine(fields[0], '_')) fprintf(stderr, " %s", part);
            fputc('\n', stderr);
            status = -1;
            break;
        }
        const SamKind kind = samKind(name.prefix);
        if (kind == SamKind::Unknown) {
            fprintf(stderr, "Unrecognized SV prefix: %s\n", name.prefix.c_str());
            continue;
        }
        // 1 for forward and 0 for reverse; the same value indexes the per-strand arrays of the
        // state.
        const int strand = (flag & kFlagReverse) ? 0 : 1;

        const std::string rname = fields[2];
        long long posValue = 0;
        // SAM positions count from 1, and 0 stands for a read without a position, hence the lower
        // bound.
        if (!parseWholeInteger(fields[3], 1, INT32_MAX, posValue)) {
            skip("position " + std::string(fields[3]));
            continue;
        }
        const int64_t pos = posValue;
        size_t idx = 0;
        if (kind == SamKind::RS || kind == SamKind::DS || kind == SamKind::IS) {
            // only forward-strand hits on the contig the sequence came from
            if (strand != 1 || name.middle != rname) continue;
            if (kind == SamKind::RS) {
                auto rit = records.find(rname);
                auto hit = hits.find(rname);
                if (rit == records.end() || hit == hits.end()) {
                    skip("unknown contig " + rname);
                    continue;
                }
                // The index has to fit both lists, as both are accessed with it.
                if (!parseIndex(name.index, std::min(rit->second.size(), hit->second.size()), idx)) {
                    skip("index " + name.index + " out of range");
                    continue;
                }
                const int64_t q = rit->second[idx]->position;
                uint32_t& h = hit->second[idx];
                // Of several hits the one nearest to the record's own position wins. With q = 5000
                // and hits at 9000, 4800 and 5300, h becomes 9000, then 4800 (200 away), and 5300
                // (300 away) leaves it there.
                if (h == kNoHit || std::llabs(pos - q) < std::llabs(int64_t(h) - q)) h = uint32_t(pos);
            } else if (kind == SamKind::DS) {
                if (!parseIndex(name.index, candidates.DS.size(), idx)) {
                    skip("index " + name.index + " out of range");
                    continue;
                }
                SvCandidate& c = candidates.DS[idx];
                // pos1 is the fixed end; pos2 moves only to a hit closer to it. With pos1 = 100
                // and pos2 = 900, a hit at 400 makes pos2 = 400, and a later one at 600 changes
                // nothing.
                if (std::llabs(pos - int64_t(c.pos1)) < std::llabs(int64_t(c.pos2) - int64_t(c.pos1)))
                    c.pos2 = uint32_t(pos);
            } else {
                if (!parseIndex(name.index, candidates.IS.size(), idx)) {
                    skip("index " + name.index + " out of range");
                    continue;
                }
                SvCandidate& c = candidates.IS[idx];
                const int64_t v = pos + c.offsetA;
                // The distance from pos2, signed so that a breakpoint on the wrong side comes out
                // negative. Example: pos2 = 1000, orientation = -1, offsetA = 30 and a hit at 770
                // give v = 800 and span = 200; a hit at 1170 gives v = 1200 and span = -200 and is
                // dropped.
                const int64_t span = (v - int64_t(c.pos2)) * c.orientation;
                if (span < 0 || span > maxSpan || v < 1 || v > INT32_MAX) continue;
                if (twoPileups) {
                    std::vector<float> d = depths.depthsAround(c.contig, uint32_t(v));
                    const float r = depthRatio(d);
                    if (r < c.depthRatioA) {
                        // Storing the new ratio makes it the mark for the next hit, so the hit
                        // with the lowest one stays, whatever the order of the lines.
                        c.depthRatioA = r;
                        c.pos1 = uint32_t(v);
                        (c.orientation == -1 ? c.depthsA : c.depthsB) = std::move(d);
                    }
                } else if (uint64_t(span) < uint32_t(uint32_t(c.offsetA) + c.pos1 - c.pos2)) {
                    // the bound is an unsigned 32-bit value: it admits every hit once the
                    // candidate's breakpoints lie further apart than its offset
                    c.pos1 = uint32_t(v);
                }
            }
            continue;
        }
        // the two-sequence kinds: hits on any contig and either strand
        const bool first = name.middle == "L";
        if (!first && name.middle != "R") {
            skip("read " + qname);
            continue;
        }
        std::vector<SvCandidate>& list = kind == SamKind::ID ? candidates.ID : candidates.DD;
        if (!parseIndex(name.index, list.size(), idx)) {
            skip("index " + name.index + " out of range");
            continue;
        }
        SvCandidate& c = list[idx];
        // A reference into the state, so that the assignment further down sets the index of the
        // right kind.
        uint32_t& current = kind == SamKind::ID ? state.currentID : state.currentDD;
        int64_t p;
        if (kind == SamKind::ID) {
            const int64_t o = first ? c.offsetA : c.offsetB;
            const int64_t length = int64_t(first ? c.seqA.size() : c.seqB.size());
            // The offset counts from the start of the written sequence, which lies at the far end
            // of a reverse hit. With pos = 1000, 80 bases and o = 30, the break is at 1030 on the
            // forward strand and at 1000 + 80 - 30 = 1050 on the reverse. The length is that of
            // the sequence, as the CIGAR is not read.
            p = strand == 1 ? pos + o : pos + length - o;
        } else if (first) {
            // The break lies after the last base of the first sequence and before the first base
            // of the second, and the reverse strand turns this round. A forward first read of 50
            // bases at 1000 gives 1050, a forward second read at 2000 gives 2000.
            p = strand == 1 ? pos + int64_t(c.seqA.size()) : pos;
        } else {
            p = strand == 1 ? pos : pos + int64_t(c.seqB.size());
        }
        if (p < 0 || p > INT32_MAX) continue;
        if (first) {
            if (idx != current) {
                // Both indices are cleared because ID and DD share the stored positions and slots:
                // otherwise a second read of one kind could be paired with first reads of the
                // other. The assignment to current must follow, as it refers to one of the two.
                state.currentID = state.currentDD = kNoHit;
                current = uint32_t(idx);
                state.positions.clear();
                state.slots.clear();
                // A pair has to beat the candidate's own two ratios together before it may replace
                // them.
                state.best = c.depthRatioA + c.depthRatioB;
            }
            if (kind == SamKind::ID && twoPileups) {
                std::vector<float> d = depths.depthsAround(rname, uint32_t(p));
                // A new contig starts with the candidate's own depths on both strands, so a hit is
                // kept only when its ratio is lower than what the candidate already has. One hit
                // is kept for each contig and strand.
                auto [it, fresh] = state.slots.try_emplace(rname);
                if (fresh)
                    for (SamHitState::Slot& s : it->second) s.depths = c.depthsA;
                SamHitState::Slot& slot = it->second[size_t(strand)];
                if (depthRatio(d) < depthRatio(slot.depths)) {
                    slot.depths = std::move(d);
                    slot.position = uint32_t(p);
                }
            } else {
                // Here every hit is kept, since the best one depends on where the second read
                // lands.
                state.positions[rname][size_t(strand)].push_back(uint32_t(p));
            }
        } else if (idx == current) {
            // a second read is only paired with the first read of its own candidate
            if (kind == SamKind::ID && twoPileups) {
                std::vector<float> d = depths.depthsAround(rname, uint32_t(p));
                matchMateHitByDepth(c, d, uint32_t(p), strand, rname, state, depths);
            } else {
                matchMateHit(c, uint32_t(p), strand, rname, state, depths);
            }
        }
    }
    fclose(f);
    if (skipped > 0)
        fprintf(stderr, "Warning: %s: %llu alignment lines skipped (line %llu: %s)\n", samPath,
                (unsigned long long)skipped, (unsigned long long)firstSkipped, firstReason.c_str());
    return status;
}

// Turns each clip hit into a deletion or duplication between the record's position and the place
// its clip mapped to. Records and hits must be the lists used for the FASTQ, as they are matched
// by index.
void writeClipHits(const RealignLists& records, const HitLists& hits, SvOutput& out, GroupTable& groups) {
    for (const auto& [contig, list] : records) {
        auto hit = hits.find(contig);
        if (hit == hits.end()) continue;
        for (size_t i = 0; i < list.size() && i < hit->second.size(); ++i) {
            SvEvidence& e = *list[i];
            const uint32_t h = hit->second[i];
            // Asked again for each record, as deactivate below may have switched off a later one
            // of the list.
            if (!isActive(e, groups) || h == kNoHit) continue;
            uint32_t u, v;
            if (e.side == 'R') {
                // On side R the clip follows the anchor, so the junction runs from the record's
                // position to the start of the hit. On side L the clip comes first, and the
                // junction runs from the end of its hit to the record's position.
                u = uint32_t(e.position);
                v = h;
            } else {
                u = h + uint32_t(e.clip.size());
                v = uint32_t(e.position);
            }
            // The unsigned difference is read back as a signed one, so a duplication, where v lies
            // below u, gives a negative size and not a huge one.
            if (sizePasses(int64_t(int32_t(v - u)))) {
                const char* type = u < v - 1 ? "DEL" : "DUP";
                // Example: u = 1000, v = 1501 gives DEL with a = 1000, b = 1500. With u = 1500, v
                // = 1000 it is DUP with a = 1000, b = 1499. If u equals v, b is one less than a,
                // which is why the query below orders them again.
                const uint32_t a = std::min(u, v), b = std::max(u, v) - 1;
                if (!alreadyWritten(out, type, contig, std::min(a, b), std::max(a, b) + 1))
                    writeSvRecord(out, type, contig, a, b, e.clip.empty() ? 'N' : e.clip[0]);
            }
            // Done for every record that has a hit, also when the size did not pass or the call
            // had been written before.
            deactivate(e, groups);
        }
    }
}

namespace {

// The SAM a mapping command may write for a FASTQ of n bytes: every read's lines (all its hits
// with -a) come to far less than this multiple of its FASTQ record, the header (one line per
// contig of the reference) to less than the fixed part. A command that writes more is taken for
// a runaway: it would fill the disk beside the output.
uint64_t samBound(uint64_t fastqBytes) { return 64 * fastqBytes + (uint64_t(64) << 20); }

// The mapping command as its words, quoted where a word holds a blank or is empty.
std::string commandText(const std::vector<std::string>& words) {
    // This text serves messages only; the program is started from the separate words, so a quote
    // inside a word needs no escaping here.
    std::string text;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        text += w.empty() || w.find_first_of(" \t'\"") != std::string::npos ? "'" + w + "'" : w;
    }
    return text;
}

// Runs words + reference + fastq (runProgram: no shell, a process group of its own), standard
// output copied to samFd up to samBound of the FASTQ, standard error on /dev/null unless debug.
// True when the program exited with status 0 and wrote something for a FASTQ that holds reads;
// else prints why. A program that outlives its output, or leaves its output held open, is ended
// with a warning after the grace of runProgram, and its output is used.
bool runMapCommand(const std::vector<std::string>& words, const char* referencePath, const std::string& fastqPath,
                   int samFd, bool debug) {
    // The command gets the reference and then the FASTQ as its last two arguments and must write
    // SAM to standard output. The word list must not be empty, since its first word names the
    // program in the messages.
    std::vector<std::string> args = words;
    args.push_back(referencePath);
    args.push_back(fastqPath);
    struct stat fq;
    // If the size cannot be had it counts as 0, which leaves only the fixed part of the bound and
    // turns off the test for empty output below.
    const uint64_t fastqBytes = stat(fastqPath.c_str(), &fq) == 0 ? uint64_t(fq.st_size) : 0;
    // A FASTQ of 1,000,000 bytes allows 64,000,000 + 67,108,864 = 131,108,864 bytes of SAM.
    const uint64_t bound = samBound(fastqBytes);
    const ProgramRun run = runProgram(args, samFd, bound, debug);
    const char* program = words[0].c_str();
    if (run.spawnError != 0) {
        fprintf(stderr, "Error in realigning: cannot run %s: %s\n", program, strerror(run.spawnError));
        return false;
    }
    if (run.waitError != 0) {
        fprintf(stderr, "Error in realigning: %s: %s\n", program, strerror(run.waitError));
        return false;
    }
    // Output faults are reported ahead of the exit status, so that the message names the cause and
    // not merely how the program ended.
    std::string failure;
    switch (run.outputFault) {
    case ProgramRun::OutputFault::None:
        break;
    case ProgramRun::OutputFault::Read:
        failure = std::string("cannot read its output: ") + strerror(run.outputError);
        break;
    case ProgramRun::OutputFault::Write:
        failure = std::string("cannot write its output: ") + strerror(run.outputError);
        break;
    case ProgramRun::OutputFault::Bound:
        failure = "wrote more than " + std::to_string(bound) + " bytes of SAM for a FASTQ of " +
                  std::to_string(fastqBytes) + " bytes; stopped";
        break;
    }
    if (!failure.empty()) {
        fprintf(stderr, "Error in realigning: %s %s\n", program, failure.c_str());
        return false;
    }
    const std::string command = commandText(words);
    const int graceSeconds = kProgramExitGraceMs / 1000;
    if (run.lingered)
        fprintf(stderr,
                "Warning: the mapping command '%s' was still running %d s after its output ended: its process group "
                "was ended\n",
                command.c_str(), graceSeconds);
    if (!run.escaped.empty()) {
        // The group is gone; what holds the output now is named, not waited for.
        std::string pids;
        for (int pid : run.escaped) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
        fprintf(stderr,
                "Warning: the mapping command '%s' exited but %s %s outside its process group still held its output "
                "%d s later: not waited for\n",
                command.c_str(), run.escaped.size() == 1 ? "process" : "processes", pids.c_str(), graceSeconds);
    } else if (run.heldOpen) {
        fprintf(stderr,
                "Warning: the mapping command '%s' exited but its output stayed open for %d s: its process group was "
                "ended\n",
                command.c_str(), graceSeconds);
    }
    const int status = run.status;
    // A lingering program was ended from here after its output was complete, so its status says
    // nothing about the mapping and is not held against it.
    if ((WIFEXITED(status) && WEXITSTATUS(status) == 0) || run.lingered) {
        if (run.outputBytes == 0 && fastqBytes > 0) {
            fprintf(stderr, "Error in realigning: the mapping command '%s' wrote nothing for a FASTQ of %llu bytes\n",
                    command.c_str(), static_cast<unsigned long long>(fastqBytes));
            return false;
        }
        return true;
    }
    if (WIFSIGNALED(status))
        fprintf(stderr, "Error in realigning: %s killed by signal %d\n", program, WTERMSIG(status));
    else
        fprintf(stderr, "Error in realigning: %s exited with status %d\n", program, WEXITSTATUS(status));
    return false;
}

// A temporary file created exclusively (never one that was already there), removed on destruction.
struct TempFile {
    std::string path;
    int fd = -1;
    // Kept apart from fd, which is set to -1 once the descriptor is closed or handed on, while the
    // file still has to be removed.
    bool created = false;
    explicit TempFile(std::string p) : path(std::move(p)) {
        // O_EXCL makes the call fail if the path exists, and mode 0600 keeps the file to its
        // owner. O_CLOEXEC stops the descriptor from leaking into a program that is started while
        // it is open.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = fd >= 0;
        if (!created) fprintf(stderr, "Error in realigning: cannot create %s: %s\n", path.c_str(), strerror(errno));
    }
    ~TempFile() {
        if (fd >= 0) close(fd);
        if (created) unlink(path.c_str());
    }
    // A copy would close the same descriptor and remove the same file a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

// The names of the reads of the FASTQ the run wrote (every fourth line from the first, without
// its '@'); false after a message when it cannot be read back.
bool fastqReadNames(const std::string& path, std::unordered_set<std::string>& names) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "r"), fclose);
    if (!f) {
        fprintf(stderr, "Error in realigning: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    try {
        LineReader in(f.get(), path, kMaxRecordLine, "FASTQ file");
        while (in.next())
            if (in.lineNumber() % 4 == 1 && !in.line().empty()) names.insert(in.line().substr(1));
    } catch (const InputError& e) {
        fprintf(stderr, "Error in realigning: %s\n", e.what());
        return false;
    }
    return true;
}

// A mapping command that answers other reads than those of its FASTQ (one that ignores the FASTQ
// it is given, or maps a file of its own) has failed: its hits would move nothing, or the wrong
// calls. True when every alignment line of the SAM names a read of the FASTQ; else prints the
// first line that does not.
bool samAnswersFastq(const std::string& samPath, const std::unordered_set<std::string>& names,
                     const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(samPath.c_str(), "r"), fclose);
    if (!f) return true;  // readSamHits reports it
    try {
        LineReader in(f.get(), samPath, kMaxRecordLine, "alignment file");
        while (in.next()) {
            const std::string& line = in.line();
            if (line.empty() || line[0] == '@') continue;
            // Without a tab the whole line is taken as the name, which then fails the lookup.
            const std::string qname = line.substr(0, line.find('\t'));
            if (names.count(qname)) continue;
            fprintf(stderr,
                    "Error in realigning: the mapping command '%s' wrote alignments of other reads than those of its "
                    "FASTQ: line %lld of its output names read %s, which the FASTQ does not hold\n",
                    command.c_str(), static_cast<long long>(in.lineNumber()), qname.substr(0, 200).c_str());
            return false;
        }
    } catch (const InputError&) {
        // readSamHits reports a file it cannot read as it reads it.
    }
    return true;
}

}  // namespace

// Writes the FASTQ, maps it, checks the SAM, reads the hits and only then writes calls, so a
// failure at any step returns false before this function has put a line into the output. Both
// temporary files are removed on every return.
bool realign(SvContext& ctx, const std::vector<std::string>& mapCommand, const char* referencePath,
             const std::string& tempPrefix, bool debug) {
    if (debug) fprintf(stderr, "\rRealigning...   \r");
    if (!referencePath) {
        fprintf(stderr, "Error in realigning: no reference to align to\n");
        return false;
    }
    RealignLists records = selectRealignRecords(ctx);
    HitLists hits;
    TempFile fastq(tempPrefix + ".fq");
    if (!fastq.created) return false;
    FILE* fq = fdopen(fastq.fd, "w");
    if (!fq) {
        fprintf(stderr, "Error in realigning: cannot write %s: %s\n", fastq.path.c_str(), strerror(errno));
        return false;
    }
    fastq.fd = -1;  // the stream owns it now
    writeCandidateFastq(ctx.candidates.IS, fq, "IS");
    writePairedCandidateFastq(ctx.candidates.ID, fq, "ID");
    writeCandidateFastq(ctx.candidates.DS, fq, "DS");
    writePairedCandidateFastq(ctx.candidates.DD, fq, "DD");
    // hits[contig] creates the entry for each contig of the records, so readSamHits finds a hit
    // list wherever it finds a record list.
    for (auto& [contig, list] : records)
        writeClipFastq(list, contig, ctx.groups, ctx.table, hits[contig], fq);
    // Written data may still sit in the stream's buffer, so a full disk can show up only at the
    // flush or the close. errno is saved at once because fclose, which must run in either case,
    // may change it.
    bool failed = fflush(fq) != 0 || ferror(fq);
    int saved = errno;
    if (fclose(fq) != 0 && !failed) {
        failed = true;
        saved = errno;
    }
    if (failed) {
        fprintf(stderr, "Error in realigning: cannot write %s: %s\n", fastq.path.c_str(), strerror(saved));
        return false;
    }
    TempFile sam(tempPrefix + ".sam");
    if (!sam.created) return false;
    const bool ran = runMapCommand(mapCommand, referencePath, fastq.path, sam.fd, debug);
    close(sam.fd);
    // Marks the descriptor as closed; otherwise the destructor would close that number again,
    // which may by then belong to another open file.
    sam.fd = -1;
    if (!ran) return false;
    std::unordered_set<std::string> names;
    if (!fastqReadNames(fastq.path, names)) return false;
    // Must come before readSamHits, which changes candidates as it goes: output for foreign reads
    // is refused while they are still untouched.
    if (!samAnswersFastq(sam.path, names, commandText(mapCommand))) return false;
    if (readSamHits(sam.path.c_str(), records, *ctx.depths, hits, ctx.candidates) != 0) return false;
    writeInversionCandidates(ctx.candidates.IS, *ctx.out);
    writeInversionCandidates(ctx.candidates.ID, *ctx.out);
    writeDelDupCandidates(ctx.candidates.DS, *ctx.out);
    writeDelDupCandidates(ctx.candidates.DD, *ctx.out);
    // Runs after the candidates are written, as it asks the same output whether a call is already
    // there.
    writeClipHits(records, hits, *ctx.out, ctx.groups);
    return true;
}

}  // namespace korva::sv
