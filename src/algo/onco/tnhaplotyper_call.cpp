// TNhaplotyper somatic call decision: per-locus alleles and likelihoods, contamination downsampling, mate-overlap filter, tumour and normal LODs, sample fields and the region-level filters.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "algo/common/log10math.h"
#include "algo/onco/tnhaplotyper.h"
#include "readdata/read.h"

namespace korva::onco {

using assembler::Haplotype;
using vcall::Annotator;
using vcall::CallSite;
using vcall::GenotypeLikelihoods;

namespace {

// Symbolic VCF alleles ("<...>") compare by their one-byte code.
std::string comparable(const char* text, size_t len) {
    // The length test leaves a bare "<>" as literal text.
    if (len > 2 && text[0] == '<' && text[len - 1] == '>') return encodeSymbolicAllele(text, int(len));
    return std::string(text, len);
}

// Best and second-best values of a row; a later value replaces either only when strictly greater.
void topTwo(const double* row, int n, int& best, double& bestValue, double& secondValue) {
    // Unlike bestTwoAlleles there is no tolerance here. A duplicate of the maximum lands in
    // secondValue, so the caller sees a gap of 0. best stays -1 when nothing in the row exceeds
    // -INFINITY.
    best = -1;
    bestValue = secondValue = -INFINITY;
    for (int a = 0; a < n; ++a) {
        if (row[a] > bestValue) {
            secondValue = bestValue;
            bestValue = row[a];
            best = a;
        } else if (row[a] > secondValue) {
            secondValue = row[a];
        }
    }
}

}  // namespace

// Prints no newline, because callers append the likelihood columns or end the line themselves. The
// start is shifted to a 1-based position, and c.read must not be null.
void printReadLine(const ReadClip& c, bool tumour) {
    const Read& r = *c.read;
    fprintf(stderr, "%s\t%u\t%d\t%s\t%c", r.name, c.refBegin + 1, c.end - c.begin,
            r.cigarString().c_str(), tumour ? 'T' : 'N');
}

// Low when one allele holds nearly all reads or two alleles share them evenly. For {10, 4, 1} with
// total 15 the terms are 5 and 7, giving 5; for {8, 7} they are 7 and 1, giving 1. The counts come
// by value because sorting would otherwise reorder the caller's per-allele table.
int contaminationScore(std::vector<int> counts, int total) {
    std::sort(counts.begin(), counts.end());
    const int largest = counts.empty() ? 0 : counts.back();
    const int second = counts.size() < 2 ? 0 : counts[counts.size() - 2];
    return std::min(total - largest, total - 2 * second);
}

// Counts the decisive reads of one sample per allele, picks the removal that gives the lowest
// contaminationScore, then walks the reads again and sets CLIP_PASS_DOWNSAMPLE on those that stay.
// It needs locusAlts_, tumourRead_ and readLikelihoods_ as prepareLocus leaves them, and texts
// must name allele indexes below the allele count.
void TNhaplotyper::Engine::contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& clipstatus,
                                                   int mask, bool tumour, double fraction, bool debug,
                                                   const std::vector<std::pair<std::string, int>>& texts) {
    const int nAllele = int(locusAlts_.size()) + 1;
    const int nRead = int(clipstatus.size());
    if (int(readLikelihoods_.size()) != nRead * nAllele)
        throw std::logic_error("read-by-allele table does not match the locus");
    std::vector<int> allele(size_t(nRead), -1), counts(size_t(nAllele), 0);
    int total = 0;
    // Every bit of the mask must be set, not just one of them. Both passes over the reads use this
    // same test, so the counts and the later draws cover the same reads.
    auto eligible = [&](int r) {
        return (clipstatus[size_t(r)] & mask) == mask && bool(tumourRead_[size_t(r)]) == tumour;
    };
    for (int r = 0; r < nRead; ++r) {
        if (!eligible(r)) continue;
        const double* row = readLikelihoods_.data() + size_t(r) * size_t(nAllele);
        int best, second;
        bestTwoAlleles(row, nAllele, best, second);
        // Only reads that prefer one allele by more than 0.2 are assigned to it. The others keep
        // allele -1, do not enter the total and are kept in the second pass.
        if (best >= 0 && second >= 0 && row[best] - row[second] > 0.2) {
            allele[size_t(r)] = best;
            ++counts[size_t(best)];
            ++total;
        }
    }
    // The cast rounds down: 19 decisive reads at a fraction of 0.1 give 1.9, so one read is to be
    // removed. A small total can therefore lose no reads at all.
    const int toRemove = int(total * fraction);
    const char* sample = tumour ? tnAlgo->tumorName_.c_str() : tnAlgo->normalName_.c_str();
    if (debug) {
        fprintf(stderr, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n", sample, fraction, nAllele);
        for (const auto& [text, a] : texts) {
            fprintf(stderr, "reads for allele %s%s", text.c_str(), a == 0 ? "*\n" : "\n");
            for (int r = 0; r < nRead; ++r)
                if (allele[size_t(r)] == a) {
                    const ReadClip& c = clips[size_t(r)];
                    fprintf(stderr, "%s\t%u\t%d\t%s\n", c.read->name, c.refBegin + 1, c.end - c.begin,
                            c.read->cigarString().c_str());
                }
        }
        fprintf(stderr, "totalValidRead %d numReadsToRemove %d\n", total, toRemove);
    }
    // Starting from the full counts means that nothing is removed when toRemove is 0 or when no
    // candidate improves the score.
    std::vector<int> target(counts);
    if (toRemove > 0) {
        // Tries taking the removal from one allele or splitting it over two. With counts {20, 3}
        // and 3 to remove the starting score is 3; taking all three from the second allele leaves
        // {20, 0} with score 0, which wins.
        int best = contaminationScore(counts, total);
        for (const auto& ta : texts) {
            for (const auto& tb : texts) {
                const int a = ta.second, b = tb.second;
                std::vector<int> candidate(counts);
                if (a == b) {
                    candidate[size_t(a)] = std::max(0, counts[size_t(a)] - toRemove);
                } else {
                    // Halving rounds down, so an odd toRemove of 3 takes one read from each
                    // allele, two in total.
                    candidate[size_t(a)] = std::max(0, counts[size_t(a)] - toRemove / 2);
                    candidate[size_t(b)] = std::max(0, counts[size_t(b)] - toRemove / 2);
                }
                int newTotal = total;
                // The new total is rebuilt from what was really taken, because clamping at zero
                // and halving can both remove fewer reads than toRemove.
                for (int k = 0; k < nAllele; ++k) newTotal -= counts[size_t(k)] - candidate[size_t(k)];
                const int score = contaminationScore(candidate, newTotal);
                // Strictly lower is required, so among equal scores the first pair in the order of
                // texts is kept. Changing how texts is sorted can thus change which reads are
                // dropped.
                if (score < best) {
                    best = score;
                    target = candidate;
                }
            }
        }
        if (debug) {
            fputs("Allele:", stderr);
            for (const auto& [text, a] : texts) fprintf(stderr, "\t%s%s", text.c_str(), a == 0 ? "*" : "");
            fputs("\ncounts:", stderr);
            for (const auto& t : texts) fprintf(stderr, "\t%d", counts[size_t(t.second)]);
            fputs("\ntarget:", stderr);
            for (const auto& t : texts) fprintf(stderr, "\t%d", target[size_t(t.second)]);
            fputc('\n', stderr);
        }
    }
    // quota is how many reads of an allele must still go, remaining is how many of its reads have
    // not been visited, and state carries its draw from one read to the next. The seed depends
    // only on the counts and the quota, so a rerun drops the same reads.
    std::vector<int> quota(static_cast<size_t>(nAllele)), remaining(counts), state(static_cast<size_t>(nAllele));
    for (int a = 0; a < nAllele; ++a) {
        quota[size_t(a)] = counts[size_t(a)] - target[size_t(a)];
        // The draws run in 32 bits: products wrap and remainders keep the dividend's sign.
        state[size_t(a)] = int32_t(uint32_t(counts[size_t(a)]) * 32719u + uint32_t(quota[size_t(a)]));
    }
    for (int r = 0; r < nRead; ++r) {
        if (!eligible(r)) continue;
        const int a = allele[size_t(r)];
        bool keep = true;
        if (a >= 0) {
            int& q = quota[size_t(a)];
            // Mode 0 drops the first reads of the allele in read order until the quota is used up.
            // The other modes spread the removals over the allele's reads by drawing.
            if (contamination_downsample_mode == 0) {
                if (q > 0) {
                    keep = false;
                    --q;
                }
            } else if (q >= 1) {
                const int32_t step = int32_t(uint32_t(state[size_t(a)]) * 32719u + 32722u);
                // The draw is reduced by the number of unvisited reads, and the reduced value is
                // also the state for the next draw. The divisor is at least 1, since the current
                // read is itself still counted in remaining.
                state[size_t(a)] = (step % 32749) % remaining[size_t(a)];
                // A draw below the quota drops the read. When quota and remaining are equal each
                // draw falls below the quota, so the quota is always met by the last read of the
                // allele. A negative draw also counts as below.
                if (state[size_t(a)] < q) {
                    keep = false;
                    --q;
                }
            }
            // Must run for kept and dropped reads alike, or the draws would no longer be scaled to
            // the reads still to come.
            --remaining[size_t(a)];
        }
        // The bit is only ever set here, so the result relies on prepareLocus having cleared it
        // for this locus.
        if (keep) clipstatus[size_t(r)] |= CLIP_PASS_DOWNSAMPLE;
    }
}

// Writes the tumour fields, the repeat of the called allele and, if there is a normal, its fields,
// then runs the annotators. It overwrites parts of readLikelihoods_ and locusAlts_ near its end,
// so anything that needs the full tables must run before it. calledAlt is an index into
// locusAlts_; its likelihood column is calledAlt + 1.
void TNhaplotyper::Engine::addSampleFields(int pos, const Haplotype& ref, const Allele& refAllele,
                                           std::list<Read*>&, const std::vector<ReadClip>& clips,
                                           const std::vector<int>& status, int calledAlt, const Variant& anchor, VariantContext& record, RepeatInfo& repeat,
                                           int& normalAltQualSum, int& normalAltCount) {
    const int nAllele = int(locusAlts_.size()) + 1;
    const size_t nRead = clips.size();
    const Locus recEnd = Locus(pos + refAllele.length);
    auto row = [&](size_t r) { return readLikelihoods_.data() + r * size_t(nAllele); };
    // QSS and AD of one sample; returns the alternative sums.
    auto sampleBlock = [&](int sampleIndex, const char* name, bool normal, int& altQual, int& altCount) {
        addOxoGCounts(record, clips, status, readLikelihoods_.data(), nAllele - 1, calledAlt, sampleIndex, name,
                      normal);
        int qss[2] = {0, 0}, ad[2] = {0, 0};
        for (size_t r = 0; r < nRead; ++r) {
            const Read* read = clips[r].read;
            const double* v = row(r);
            if (!read || !(status[r] & CLIP_ANNOTATE) || std::isnan(v[0])) continue;
            if (!read->rg || read->rg->sampleIndex != sampleIndex) continue;
            // AD compares just the called allele with the reference and is counted before the
            // mapping quality and pairing tests. With reference -10, called -7 and another
            // alternative at -5, the read adds to AD but not to QSS, whose test needs the called
            // allele to be the best of all.
            const double d = v[calledAlt + 1] - v[0];
            if (d < -0.2) ++ad[0];
            if (d > 0.2) ++ad[1];
            if (!normal && (read->mapq < 1 || read->mapq > 254)) continue;
            if (!read->isPaired()) continue;

            int best, second;
            bestTwoAlleles(v, nAllele, best, second);
            if (best < 0 || second < 0 || !(v[best] - v[second] > 0.2)) continue;
            // The end is exclusive, so a read ending at pos does not cover it.
            if (read->end <= Locus(pos)) continue;
            int rb, re;
            if (!read->getAlignment(Locus(pos), recEnd, rb, re)) continue;
            const uint8_t* q = read->getQual();
            // rb is used as an index into the qualities, so a result outside the read has to be
            // dropped before the lookup. Only the one base quality at rb is added, not the sum
            // over the allele.
            if (!q || rb < 0 || rb >= read->length) continue;
            if (best == 0) qss[0] += q[rb];
            else if (best == calledAlt + 1) qss[1] += q[rb];
        }
        record.addFormat(name, "QSS", "%d,%d", qss[0], qss[1]);
        record.addFormat(name, "AD", "%d,%d", ad[0], ad[1]);
        altQual = qss[1];
        altCount = ad[1];
    };
    int tumourAltQual = 0, tumourAltCount = 0;
    sampleBlock(tumorIndex_, tnAlgo->tumorName_.c_str(), false, tumourAltQual, tumourAltCount);

    // Tandem repeat of the called allele against the locus's reference span.
    repeat = RepeatInfo();
    const Allele& alt = locusAlts_[size_t(calledAlt)];
    // Both lengths are in the locus frame: the anchor has the longest reference span, and the
    // alternative was already padded to match it. Equal lengths mean there is no inserted or
    // deleted sequence, so repeat keeps its default values.
    const int r = anchor.ref.length, a = alt.length;
    if (r != a) {
        const char* longer = a > r ? alt.bases : anchor.ref.bases;
        const int n = std::max(r, a) - 1;
        // The first base is skipped and the rest of the longer allele is searched for its smallest
        // repeating unit. For "ACACA" that leaves "CACA", and u becomes 2 with unit "CA".
        const char* S = longer + 1;
        int u = n;
        for (int i = 1; i <= n / 2; ++i) {
            if (n % i) continue;
            bool ok = true;
            for (int k = 0; k + i < n && ok; ++k) ok = S[k] == S[k + i];
            if (ok) {
                u = i;
                break;
            }
        }
        const std::string unit(S, size_t(u));
        // Counts how many bases after the first follow the unit cyclically. "ACACT" with unit "CA"
        // gives 3. An allele of one base gives 0, which equals x - 1 and so counts as fully
        // matched below.
        auto leading = [&](const char* X, int x) {
            if (x == 1 || X[1] != unit[0]) return 0;
            int m = 0;
            while (m < x - 1 && X[1 + m] == unit[size_t(m % u)]) ++m;
            return m;
        };
        const int64_t after = int64_t(pos) + 1 - ref.location.start;
        // Follows the reference haplotype from the base after pos for as long as it repeats the
        // unit, starting at the phase where an allele of length x leaves off. The bounds test
        // stops it at the end of the haplotype.
        auto extend = [&](int x) {
            int e = 0;
            const int phase = (x - 1) % u;
            for (int64_t k = after; k >= 0 && uint64_t(k) < ref.length; ++k, ++e)
                if (ref.bases[k] != unit[size_t((phase + e) % u)]) break;
            return e;
        };
        const int mRef = leading(anchor.ref.bases, r), mAlt = leading(alt.bases, a);
        // Take "A" followed by "CACACA" in the reference, with "ACA" deleted to "A": u is 2 and
        // extend returns 6. base is 1, refCount is (6 + 2) / 2 - 1 = 3, and altCount is 6 / 2 - 1
        // = 2, one unit fewer. When the reference allele is not made of the unit throughout,
        // refCount is 0.
        const int base = mRef == r - 1 ? (r - 1) / u : mRef / u;
        const int refCount = mRef == r - 1 ? (extend(r) + r - 1) / u - (r - 1) / u : 0;
        const int altTotal = mAlt == a - 1 ? extend(a) + a - 1 : mAlt;
        const int altCount = altTotal / u - base;
        repeat.refCount = refCount;
        repeat.altCount = altCount;
        // unitLength and unit are set only when both counts are non-zero. The example above writes
        // RPA as "3,2", and the str_contraction test in call_region later reads these same values.
        if (refCount && altCount) {
            record.addInfo("RU", "%s", unit.c_str());
            record.setInfoFlag("STR");
            record.addInfo("RPA", "%d,%d", refCount, altCount);
            repeat.unitLength = u;
            repeat.unit = unit;
        }
    }

    // Without a normal sample both sums stay zero, and the caller's filters read them as they are.
    normalAltQualSum = normalAltCount = 0;
    if (normalIndex_ >= 0)
        sampleBlock(normalIndex_, tnAlgo->normalName_.c_str(), true, normalAltQualSum, normalAltCount);

    // What the annotators see: annotation reads only, the called allele only.
    for (size_t rr = 0; rr < nRead; ++rr)
        if (!(status[rr] & CLIP_ANNOTATE)) row(rr)[0] = NAN;
    // The other alleles are emptied rather than erased, because erasing would shift the indexes
    // and the likelihood columns would no longer line up with the alleles.
    for (int k = 0; k < int(locusAlts_.size()); ++k)
        if (k != calledAlt) locusAlts_[size_t(k)].length = 0;
    // site points at locals of this method and at the engine's tables, so an annotator must not
    // keep it after annotate returns. The likelihoods it gets are the ones just masked above.
    CallSite site;
    site.pos = pos;
    site.ref = &refAllele;
    site.alts = &locusAlts_;
    std::vector<GenotypeLikelihoods> gls(2);
    site.genotypeLikelihoods = &gls;
    site.readClips = const_cast<std::vector<ReadClip>*>(&clips);
    site.readLikelihoods = readLikelihoods_.data();
    site.header = header;
    site.context = context_;
    site.keys = &vcAlgo->annotationKeys;
    for (Annotator* an : *annotators) an->annotate(record, site);
}

// Needs all calls of the region at once, since its values depend on how many there are and how far
// apart they lie. infos must run parallel to calls, one entry for each record.
void TNhaplotyper::Engine::finishRegion(std::vector<std::unique_ptr<VariantContext>>& calls,
                                        std::vector<CallInfo>& infos, bool detectPon) {
    const size_t n = calls.size();
    int minEd = 0, maxEd = 0;
    for (size_t i = 1; i < n; ++i) {
        // Distances are taken from the first call, not between neighbours: positions 100, 103 and
        // 110 give a minimum of 3 and a maximum of 10. The second call seeds both values, so the
        // initial zeros cannot win the minimum.
        const int d = calls[i]->pos - calls[0]->pos;
        minEd = i == 1 ? d : std::min(minEd, d);
        maxEd = i == 1 ? d : std::max(maxEd, d);
    }
    for (size_t i = 0; i < n; ++i) {
        VariantContext& rec = *calls[i];
        CallInfo& info = infos[i];
        rec.addInfo("ECNT", "%d", int(n));
        if (n == 1) {
            rec.addInfo("MIN_ED", "%s", ".");
            rec.addInfo("MAX_ED", "%s", ".");
        } else {
            rec.addInfoInt("MIN_ED", minEd);
            rec.addInfoInt("MAX_ED", maxEd);
        }
        if (!detectPon) {
            // Two calls without alternative reads in the normal get neither filter; the homologous
            // one needs at least three. A record that already has alt_allele_in_normal is left out
            // of both.
            if (!info.filters.count("alt_allele_in_normal") && n > 1) {
                if (info.normalAltCount > 0)
                    info.filters.insert("multi_event_alt_allele_in_normal");
                else if (n > 2)
                    info.filters.insert("homologous_mapping_event");
            }
            // Calls at 100 and 102 have a maximum of 2 and do not count as clustered, while 100
            // and 103 do.
            if (n > 1 && maxEd > 2) info.filters.insert("clustered_events");
        }
        // PASS is written only when no filter was collected, so every insertion into info.filters
        // has to happen before this point.
        if (info.filters.empty())
            rec.addFilter("PASS");
        else
            for (const std::string& name : info.filters) rec.addFilter(name.c_str());
    }
}

// Resets the state that the loci of one region share: which reads are tumour, the buffer for
// rewritten alleles and the haplotype marks. It has to run before the first prepareLocus of the
// region.
void TNhaplotyper::Engine::startRegionCalls(const Interval& region, const std::vector<ReadClip>& clips,
                                            VariantMap& variants, size_t nHaps) {
    const size_t nRead = clips.size();
    const std::string& tumorName = tnAlgo->tumorName_;
    tumourRead_.assign(nRead, 0);
    for (size_t r = 0; r < nRead; ++r) {
        const Read* read = clips[r].read;
        // A read without a read group or sample name gets 0 and is therefore handled with the
        // normal reads.
        tumourRead_[r] = read && read->rg && read->rg->sample && tumorName == read->rg->sample;
    }

    // Room for every normalised alternative allele of the region, so that pointers stay valid.
    size_t bytes = 0;
    // The region test and the rewriting condition must stay the same as in call_region and
    // prepareLocus. If they rewrote an allele that was not counted here, the writes would run past
    // the buffer.
    for (auto& [p, entries] : variants) {
        if (p < region.start || p >= region.end) continue;
        int L = 0;
        for (auto& e : entries) L = std::max(L, e.second.ref.length);
        for (auto& e : entries)
            if (e.second.ref.length < L || e.second.alt.flag == kIndelMark)
                bytes += size_t(L - e.second.ref.length + e.second.alt.length);
    }
    // Sized once for the whole region, since growing it later would move the storage and leave
    // earlier alleles pointing at freed memory.
    altBuffer_.assign(bytes + 1, 0);
    altUsed_ = 0;
    hapUsed_.assign(nHaps, 0);
}

// Brings all alternatives at p to one common reference span, merges equal ones, builds the
// read-by-allele table and marks the reads that survive downsampling. It returns the length of
// that span and sets anchor to the first entry that has it. entries must not be empty, because
// anchor is dereferenced.
int TNhaplotyper::Engine::prepareLocus(unsigned p, std::vector<std::pair<int, Variant>>& entries,
                                       const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods,
                                       size_t nHaps, std::vector<int>& clipstatus, bool trace, Variant*& anchor) {
    const size_t nRead = clips.size();
    // 1. Locus alleles.
    int L = 0;
    for (auto& e : entries) L = std::max(L, e.second.ref.length);
    anchor = nullptr;
    for (auto& e : entries)
        if (e.second.ref.length == L) {
            anchor = &e.second;
            break;
        }
    locusAlts_.clear();
    altVariants_.clear();
    // List 0 is reserved for the haplotypes that carry the reference, so alternative i is found at
    // i + 1 here and in the likelihood columns.
    hapLists_.assign(1, {});
    for (auto& [k, v] : entries) {
        Allele alt = v.alt;
        // Alternatives with a shorter reference get the missing reference tail appended. With
        // spans "A" and "ACA", a change of A to G becomes "GCA" and can be compared with the
        // longer event. An allele marked kIndelMark takes its first base from the reference.
        if (v.ref.length < L || v.alt.flag == kIndelMark) {
            char* out = altBuffer_.data() + altUsed_;
            int n = 0;
            out[n++] = v.alt.flag == kIndelMark ? v.ref.bases[0] : v.alt.bases[0];
            for (int j = 1; j < v.alt.length; ++j) out[n++] = v.alt.bases[j];
            const int pad = L - v.ref.length;
            // Reads beyond v.ref.length, so ref.bases has to point into a longer stretch of
            // sequence that covers the whole span.
            for (int j = 0; j < pad; ++j) out[n++] = v.ref.bases[v.ref.length + j];
            altUsed_ += size_t(n);
            // The flag field now holds the number of appended bases, which fillCallRecord uses to
            // cut them off again. The result is also written back to the entry, which altVariants_
            // points to.
            alt = Allele{out, n, pad, 0};
            v.alt = alt;
        }
        size_t found = locusAlts_.size();
        for (size_t i = 0; i < locusAlts_.size(); ++i)
            if (locusAlts_[i].length == alt.length && memcmp(locusAlts_[i].bases, alt.bases, size_t(alt.length)) == 0)
                found = i;
        // Haplotypes with the same allele text share one column, and altVariants_ keeps the first
        // entry that had it.
        if (found == locusAlts_.size()) {
            locusAlts_.push_back(alt);
            altVariants_.push_back(&v);
            hapLists_.push_back({k});
        } else {
            hapLists_[found + 1].push_back(k);
        }
        if (size_t(k) < nHaps) hapUsed_[size_t(k)] = 1;
    }
    // Haplotypes without an event here stand for the reference. The marks are cleared in the same
    // pass, ready for the next locus.
    for (size_t h = 0; h < nHaps; ++h) {
        if (!hapUsed_[h]) hapLists_[0].push_back(int(h));
        hapUsed_[h] = 0;
    }
    const int nAlt = int(locusAlts_.size());
    const int nAllele = nAlt + 1;
    // 2. Allele texts: the reference first, the others by (text, index).
    std::vector<std::pair<std::string, int>> texts;
    texts.emplace_back(std::string(anchor->ref.bases, size_t(L)), 0);
    for (int i = 0; i < nAlt; ++i)
        texts.emplace_back(std::string(locusAlts_[size_t(i)].bases, size_t(locusAlts_[size_t(i)].length)), i + 1);
    // Only the order of texts changes; each pair keeps its allele index, so columns and haplotype
    // lists are unaffected.
    std::sort(texts.begin() + 1, texts.end());
    if (trace) {
        fprintf(stderr, "Events at loc %d\n", int(p) + 1);
        fprintf(stderr, "[%s*", texts[0].first.c_str());
        for (size_t i = 1; i < texts.size(); ++i) fprintf(stderr, ", %s", texts[i].first.c_str());
        fputs("]\n", stderr);
        for (const auto& list : hapLists_) {
            for (size_t i = 0; i < list.size(); ++i) fprintf(stderr, i ? " %d" : "%d", list[i]);
            fputc('\n', stderr);
        }
    }
    // 4. Reads whose projected span reaches the locus.
    for (size_t r = 0; r < nRead; ++r) {
        int& st = clipstatus[r];
        // Keeps the two filter results that hold for the read at any locus and clears everything
        // the previous locus left behind, such as the overlap and annotation bits.
        st &= CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER;
        const ReadClip& c = clips[r];
        // Extends the aligned part over the rest of the read as if there were no gaps. With
        // refBegin 100 and begin 5 the span starts at 95. The 64-bit type lets it go below zero
        // near the start of a contig.
        const int64_t ps = int64_t(c.refBegin) - c.begin;
        const int64_t pe = int64_t(c.refEnd) + (c.read->length - c.end);
        // Accepts reads within a small margin on either side of the locus span, not just those
        // that overlap it.
        if (ps < int64_t(p) + L + 2 && int64_t(p) < pe + 2) st |= CLIP_NEAR_LOCUS;
    }
    // 5. Read-by-allele likelihoods: the best haplotype of each allele.
    readLikelihoods_.assign(nRead * size_t(nAllele), NAN);
    for (size_t r = 0; r < nRead; ++r) {
        const double* hrow = likelihoods.data() + r * nHaps;
        // Skipped reads keep NaN across the whole row, and later code tests column 0 to recognise
        // them.
        if ((clipstatus[r] & 7) != 7 || std::isnan(hrow[0])) continue;
        for (int a = 0; a < nAllele; ++a) {
            // Haplotype values {-4, -9, -2} with lists {0, 2} and {1} give -2 and -9. An allele
            // without haplotypes stays at -INFINITY, as the reference does when each haplotype
            // carries an event here.
            double best = -INFINITY;
            for (int h : hapLists_[size_t(a)]) best = std::max(best, hrow[h]);
            readLikelihoods_[r * size_t(nAllele) + size_t(a)] = best;
        }
    }
    auto lrow = [&](size_t r) { return readLikelihoods_.data() + r * size_t(nAllele); };
    if (trace) {
        fputs("org read likelihoods per allele\n", stderr);
        for (int pass = 0; pass < 2; ++pass)
            for (size_t r = 0; r < nRead; ++r) {
                if ((clipstatus[r] & 7) != 7 || bool(tumourRead_[r]) != (pass == 0)) continue;
                printReadLine(clips[r], tumourRead_[r]);
                for (int a = 0; a < nAllele; ++a) fprintf(stderr, "\t%f", lrow(r)[a]);
                fputc('\n', stderr);
            }
    }
    // 7. Contamination.
    for (bool tumour : {false, true}) {
        const double frac = tumour ? tumor_contamination_frac : normal_contamination_frac;
        // Without contamination every read with all three low status bits still gets the
        // downsampling bit, because the later steps test that bit alone.
        if (frac > 0) {
            contaminationDownsample(clips, clipstatus, 7, tumour, frac, trace, texts);
        } else {
            for (size_t r = 0; r < nRead; ++r)
                if (bool(tumourRead_[r]) == tumour && (clipstatus[r] & 7) == 7)
                    clipstatus[r] |= CLIP_PASS_DOWNSAMPLE;
        }
    }
    if (trace) {
        fputs("read filtered by contamination downsample\n", stderr);
        for (size_t r = 0; r < nRead; ++r)
            if ((clipstatus[r] & 15) == 7) {
                printReadLine(clips[r], tumourRead_[r]);
                fputc('\n', stderr);
            }
    }
    return L;
}

void TNhaplotyper::Engine::knownSites(unsigned p, bool& dbsnp, bool& cosmic) {
    std::vector<VCFCache::Record*> records;
    // A query can return records that began earlier and merely reach p, so the start is compared
    // as well. A reader that is not set counts as no match.
    auto startsHere = [&](VCFCache* reader) {
        if (!reader) return false;
        records.clear();
        reader->query(p, p + 1, records);
        for (VCFCache::Record* rec : records)
            if (uint32_t(rec->start) == p) return true;
        return false;
    };
    dbsnp = startsHere(dbsnpReader.get());
    cosmic = false;
    for (auto& c : cosmic_) cosmic = startsHere(c.get()) || cosmic;
}

void TNhaplotyper::Engine::fillCallRecord(VariantContext& rec, const Interval& region, const Haplotype& ref,
                                          unsigned p, int L, int called) const {
    const Variant& entry = *altVariants_[size_t(called)];
    const Allele& calledAlt = locusAlts_[size_t(called)];
    rec.chrom = region.contig;
    rec.pos = int32_t(p);
    rec.qual = NAN;
    // The end comes from the entry's own reference, not from the common span L, so the appended
    // bases do not lengthen the record.
    rec.end = int32_t(p) + entry.ref.length;
    const int pad = calledAlt.flag;
    const char* refFromP = ref.bases + (int64_t(p) - ref.location.start);
    if (pad == 0) {
        rec.ref = Allele{entry.ref.bases, entry.ref.length, 0, 0};
        rec.alt.push_back(Allele{calledAlt.bases, calledAlt.length, 0, 0});
    } else {
        // Cuts the appended tail off both alleles. With L of 3 and two appended bases, "GCA" goes
        // back to "G" and the reference to its first base.
        rec.ref = Allele{refFromP, L - pad, 0, 0};
        rec.alt.push_back(Allele{calledAlt.bases, calledAlt.length - pad, 0, 0});
    }
}

// Uses rec.pos and rec.end, so fillCallRecord must have run. Downsampling and mate overlap are not
// considered, which makes this a different set of reads from the one that made the call.
void TNhaplotyper::Engine::markAnnotationReads(const VariantContext& rec, const std::vector<ReadClip>& clips,
                                               std::vector<int>& clipstatus) const {
    for (size_t r = 0; r < clips.size(); ++r) {
        int& st = clipstatus[r];
        const Read* read = clips[r].read;
        // A read with the lowest bit set but not the next one is excluded, while a read lacking
        // the lowest bit is still accepted. Such a read can have a NaN row, which is why the
        // sample fields test for it.
        if ((st & CLIP_NEAR_LOCUS) && !((st & 1) && !(st & 2)) && read->start < Locus(rec.end) &&
            read->end > Locus(rec.pos))
            st |= CLIP_ANNOTATE;
    }
}

// Handles one locus at a time: prepareLocus builds the tables, overlapping mates are thinned,
// tumour and normal likelihoods are summed, and a record is made if an allele passes both initial
// limits. Filters that depend on the whole region are added after the loop, then the records are
// emitted. variants, mate and clipstatus are changed in place.
void TNhaplotyper::Engine::call_region(const Interval& region, const Haplotype& ref, std::list<Read*>& reads,
                                       std::vector<ReadClip>& clips, const std::vector<Allele>& alleles, int level,
                                       std::vector<int>& mate, std::vector<double>& likelihoods,
                                       VariantMap& variants, std::vector<int>& clipstatus) {
    const size_t nRead = clips.size();
    const size_t nHaps = alleles.size();
    const bool trace = level & 256;
    const bool hasNormal = normalIndex_ >= 0;
    const std::string& tumorName = tnAlgo->tumorName_;
    startRegionCalls(region, clips, variants, nHaps);

    std::vector<std::unique_ptr<VariantContext>> calls;
    std::vector<CallInfo> infos;
    std::vector<VCFCache::Record*> records;

    for (auto& [p, entries] : variants) {
        if (p < region.start || p >= region.end) continue;
        // 1-7. Locus alleles, reads near the locus, read-by-allele likelihoods, contamination.
        Variant* anchor = nullptr;
        const int L = prepareLocus(p, entries, clips, likelihoods, nHaps, clipstatus, trace, anchor);
        const int nAllele = int(locusAlts_.size()) + 1;
        auto lrow = [&](size_t r) { return readLikelihoods_.data() + r * size_t(nAllele); };
        // 8. Overlapping mates: of two mates covering the locus, at most one counts.
        for (size_t r = 0; r < nRead; ++r)
            if (mate[r] >= 0 && size_t(mate[r]) >= r) mate[r] = -1;
        // Only the later read of a pair still links to the earlier one here. An earlier read that
        // passes marks itself with its own index; if it did not pass, the later read takes that
        // slot. A slot that is already filled means both mates are present and have to be
        // compared.
        for (size_t r = 0; r < nRead; ++r) {
            if (!(clipstatus[r] & CLIP_PASS_DOWNSAMPLE)) continue;
            // Downsampling looks only at the status bits, so this catches a read that passed them
            // while its haplotype likelihoods were NaN.
            if (std::isnan(lrow(r)[0])) throw std::logic_error("downsampled read without likelihoods");
            clipstatus[r] |= CLIP_ALLELE_PASS_OVERLAP;
            const int m = mate[r];
            if (m < 0) {
                mate[r] = int(r);
            } else if (mate[size_t(m)] < 0) {
                mate[size_t(m)] = int(r);
            } else {
                const size_t i = size_t(mate[size_t(m)]);
                const ReadClip &cr = clips[r], &ci = clips[i];
                // If either mate's aligned part does not cover p, both keep the overlap bit.
                if (p >= cr.refBegin && p < cr.refEnd && p >= ci.refBegin && p < ci.refEnd) {
                    int br, bi;
                    double vr, sr, vi, si;
                    topTwo(lrow(r), nAllele, br, vr, sr);
                    topTwo(lrow(i), nAllele, bi, vi, si);
                    // When the mates agree, or one of them cannot decide, the one with the higher
                    // best likelihood stays. On an exact tie r stays and its earlier partner i is
                    // dropped.
                    if (vr - sr <= 0.001 || vi - si <= 0.001 || br == bi) {
                        if (vr < vi)
                            clipstatus[r] &= ~CLIP_ALLELE_PASS_OVERLAP;
                        else
                            clipstatus[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
                    } else if (tumourRead_[r]) {
                        // Tumour mates that clearly support different alleles contradict each
                        // other, so neither is counted.
                        clipstatus[r] &= ~CLIP_ALLELE_PASS_OVERLAP;
                        clipstatus[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
                    } else if (bi == 0) {
                        // In the normal, the mate supporting the reference gives way, so the
                        // evidence for an alternative is kept. If i supports an alternative
                        // instead, r is the one dropped.
                        clipstatus[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
                    } else {
                        clipstatus[r] &= ~CLIP_ALLELE_PASS_OVERLAP;
                    }
                }
            }
        }
        // Restores links in both directions for the next locus. For a pair 0 and 3, the loop above
        // leaves 0 in both slots, and this pass sets mate[0] back to 3. The normal likelihoods
        // below rely on it too.
        for (size_t k = 0; k < nRead; ++k)
            if (mate[k] >= 0) mate[size_t(mate[k])] = int(k);
        if (trace) {
            fputs("tumor read filtered by overlapping reads\n", stderr);
            for (size_t r = 0; r < nRead; ++r)
                if (tumourRead_[r] && (clipstatus[r] & (CLIP_PASS_DOWNSAMPLE | CLIP_ALLELE_PASS_OVERLAP)) ==
                                          CLIP_PASS_DOWNSAMPLE) {
                    printReadLine(clips[r], true);
                    fputc('\n', stderr);
                }
        }
        // 9. Tumour allele fractions.
        std::vector<int> count(size_t(nAllele), 0);
        for (size_t r = 0; r < nRead; ++r) {
            if (!tumourRead_[r] || !(clipstatus[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
            const double* v = lrow(r);
            // Each alternative is compared with the reference on its own, and differences below
            // 0.1 count for neither. count[0] gains one for every alternative that the reference
            // beats.
            for (int a = 1; a < nAllele; ++a)
                if (std::fabs(v[0] - v[a]) >= 0.1) ++count[v[a] < v[0] ? 0 : size_t(a)];
        }
        std::vector<double> f(size_t(nAllele), 0.0);
        // With 27 reference and 3 alternative counts the fraction is 0.1. Without any counts it
        // stays 0, which avoids dividing by zero.
        for (int a = 1; a < nAllele; ++a)
            if (count[0] + count[size_t(a)] >= 1) f[size_t(a)] = double(count[size_t(a)]) / (count[0] + count[size_t(a)]);
        // 10. Genotype likelihoods.
        std::vector<double> tumorGL(size_t(nAllele), 0.0), normalGL(size_t(nAllele), 0.0);
        for (size_t r = 0; r < nRead; ++r) {
            if (!(clipstatus[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
            const double* v = lrow(r);
            if (tumourRead_[r]) {
                tumorGL[0] += v[0];
                // Treats each read as a mixture of the alternative at fraction f and the reference
                // at 1 - f. With f 0.1, reference -4 and alternative -1 the sum is about 0.01, so
                // the read adds about -2 instead of -4, a gain of 2 for the alternative.
                for (int a = 1; a < nAllele; ++a)
                    tumorGL[size_t(a)] += jacobianLog10Sum(std::log10(f[size_t(a)]) + v[a],
                                                           v[0] + std::log10(1 - f[size_t(a)]));
            } else {
                const Read* tested = clips[r].read;
                const int m = mate[r];
                // For the earlier mate of a pair, the mapping quality is taken from the later mate
                // if that one passed the base filter. A quality of 0 leaves the read out of every
                // normal sum.
                if (m > int(r) && (clipstatus[size_t(m)] & CLIP_PASS_BASE_FILTER)) tested = clips[size_t(m)].read;
                if (tested->mapq == 0) continue;
                normalGL[0] += v[0];
                // The normal uses a fixed half-and-half mixture instead of an estimated fraction.
                // A read with -1 for both alleles gives -1 again, so it favours neither side.
                for (int a = 1; a < nAllele; ++a) normalGL[size_t(a)] += jacobianLog10Sum(v[a], v[0]) - kLog10Two;
            }
        }
        if (trace) {
            fputs("Calculated allelic fraction :", stderr);
            for (int a = 1; a < nAllele; ++a) fprintf(stderr, "\t%.6f", f[size_t(a)]);
            fputs("\nCalculated tumorGLs :", stderr);
            for (double g : tumorGL) fprintf(stderr, "\t%.6f", g);
            fputs("\nnormal read filtered by overlapping reads\n", stderr);
            for (size_t r = 0; r < nRead; ++r)
                if (!tumourRead_[r] && (clipstatus[r] & (CLIP_PASS_DOWNSAMPLE | CLIP_ALLELE_PASS_OVERLAP)) ==
                                           CLIP_PASS_DOWNSAMPLE) {
                    printReadLine(clips[r], false);
                    fputc('\n', stderr);
                }
            fputs("Calculated normalGLs :", stderr);
            for (double g : normalGL) fprintf(stderr, "\t%.6f", g);
            fputc('\n', stderr);
        }
        // 11. Normal LOD threshold: higher at a known germline site that is not a known somatic one.
        double threshold = -DBL_MAX;
        if (hasNormal) {
            bool dbsnp, cosmic;
            knownSites(p, dbsnp, cosmic);
            const bool atRisk = dbsnp && !cosmic;
            threshold = atRisk ? double(min_dbsnp_normal_lod) : min_normal_lod;
            if (trace)
                fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c NORMAL_LOD_THRESHOLD %.6f\n", dbsnp ? 't' : 'f',
                        cosmic ? 't' : 'f', atRisk ? 't' : 'f', threshold);
        }
        // 12. Candidates.
        int numPass = 0, called = -1;
        for (int a = 1; a < nAllele; ++a) {
            // These initial limits decide whether a record exists at all. The limits min_tumor_lod
            // and threshold only add filters to a record that was made.
            const bool tumourPass = tumorGL[size_t(a)] - tumorGL[0] >= min_init_tumor_lod;
            const bool normalPass = !hasNormal || normalGL[0] - normalGL[size_t(a)] >= min_init_normal_lod;
            if (tumourPass && normalPass) {
                ++numPass;
                // With several passing alleles the last one is reported, and numPass above 1 later
                // adds triallelic_site.
                called = a - 1;
            }
        }
        if (trace) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, called);
        if (numPass == 0) continue;
        // 13. The call.
        const int c = called + 1;
        const double tlod = tumorGL[size_t(c)] - tumorGL[0];
        // The sign is reversed compared with tlod: a positive value favours the reference in the
        // normal. Without a normal both sums are zero and so is nlod.
        const double nlod = normalGL[0] - normalGL[size_t(c)];
        calls.push_back(std::make_unique<VariantContext>());
        infos.emplace_back();
        VariantContext& rec = *calls.back();
        CallInfo& info = infos.back();
        const Allele& calledAlt = locusAlts_[size_t(called)];
        fillCallRecord(rec, region, ref, p, L, called);
        const char* refFromP = ref.bases + (int64_t(p) - ref.location.start);
        // 14.
        if (hasNormal && nlod < threshold) info.filters.insert("germline_risk");
        if (numPass != 1) info.filters.insert("triallelic_site");
        rec.addInfoInt("HCNT", int(hapLists_[size_t(c)].size()));
        rec.addInfoFloat("NLOD", nlod);
        rec.addInfoFloat("TLOD", tlod);
        // 15. Annotation reads.
        markAnnotationReads(rec, clips, clipstatus);
        if (trace) {
            fputs("annotation read likelihoods per allele\n", stderr);
            for (int pass = 0; pass < 2; ++pass)
                for (size_t r = 0; r < nRead; ++r) {
                    if (!(clipstatus[r] & CLIP_ANNOTATE) || bool(tumourRead_[r]) != (pass == 0)) continue;
                    printReadLine(clips[r], tumourRead_[r]);
                    for (int a = 0; a < nAllele; ++a) fprintf(stderr, "\t%f", lrow(r)[a]);
                    fputc('\n', stderr);
                }
        }
        // 16, 17. Genotypes and allele fractions.
        rec.addFormat(tumorName.c_str(), "GT", "%s", "0/1");
        rec.addFormat(tumorName.c_str(), "AF", "%0.3f", f[size_t(c)]);
        if (hasNormal) {
            int refCnt = 0, altCnt = 0;
            for (size_t r = 0; r < nRead; ++r) {
                if (tumourRead_[r] || !(clipstatus[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
                const double* v = lrow(r);
                // Uses the same 0.1 limit as the tumour fractions. Reads that favour an
                // alternative other than the called one add to neither count.
                for (int a = 1; a < nAllele; ++a) {
                    if (std::fabs(v[0] - v[a]) < 0.1) continue;
                    if (v[a] < v[0]) {
                        ++refCnt;
                    } else if (a == c) {
                        ++altCnt;
                        if (trace) {
                            fputs("normalAlt ", stderr);
                            printReadLine(clips[r], false);
                            for (int b = 0; b < nAllele; ++b) fprintf(stderr, "\t%f", v[b]);
                            fputc('\n', stderr);
                        }
                    }
                }
            }
            const char* normalName = tnAlgo->normalName_.c_str();
            rec.addFormat(normalName, "GT", "%s", "0/0");
            // Without informative reads the normal gets no AF field, and info.normalF keeps its
            // initial value for the filter test below.
            if (refCnt + altCnt > 0) {
                info.normalF = double(altCnt) / (refCnt + altCnt);
                rec.addFormat(normalName, "AF", "%0.3f", info.normalF);
            }
            if (trace) fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", refCnt, altCnt, info.normalF);
        }
        // 18. Sample fields and annotators.
        const Allele refAllele{refFromP, rec.ref.length, 0, 0};
        // After this call only the called allele still has its length and some rows start with
        // NaN, so the code below uses just calledAlt and anchor from the locus tables.
        addSampleFields(int(p), ref, refAllele, reads, clips, clipstatus, called, *anchor, rec, info.repeat, info.normalAltQualSum,
                        info.normalAltCount);
        // 19, 20.
        if (tlod < min_tumor_lod) info.filters.insert("t_lod_fstar");
        if (!detect_pon) {
            // Any record the query returns is enough; unlike the dbSNP lookup, neither its start
            // nor its alleles are compared. One hit settles it, so the remaining panels are
            // skipped.
            for (auto& pon : pon_) {
                records.clear();
                pon->query(p, p + 1, records);
                if (!records.empty()) {
                    info.filters.insert("panel_of_normals");
                    break;
                }
            }
            // A high count or a high fraction alone does not filter the call; the summed base
            // quality must exceed its limit as well.
            if ((info.normalAltCount >= max_normal_alt_cnt || info.normalF >= max_normal_alt_frac) &&
                info.normalAltQualSum > max_normal_alt_qsum)
                info.filters.insert("alt_allele_in_normal");
            // Fires when the alternative has exactly one unit fewer than the reference, such as
            // counts of 3 and 2. Repeats of a single base are left out by the length test.
            if (info.repeat.unitLength > 1 && info.repeat.refCount - info.repeat.altCount == 1)
                info.filters.insert("str_contraction");
        }
        // 21. dbSNP identity.
        if (dbsnpReader) {
            records.clear();
            dbsnpReader->query(p, p + 1, records);
            // The comparison uses the common span and the padded alternative, not the trimmed
            // alleles written to the record, so both sides must be in the same frame.
            const std::string anchorRef(anchor->ref.bases, size_t(L));
            const std::string altText(calledAlt.bases, size_t(calledAlt.length));
            bool matched = false;
            for (VCFCache::Record* db : records) {
                // Stopping here relies on the records being sorted by start. Earlier ones that
                // merely reach p are skipped one by one.
                if (uint32_t(db->start) > p) break;
                if (uint32_t(db->start) < p) continue;
                const char* dbRef = db->ref();
                if (comparable(dbRef, strlen(dbRef)) != anchorRef) continue;
                // Walks the comma-separated alternatives, so "A,GT" is tested as "A" and then
                // "GT". The loop ends at the terminator or at the first match.
                for (const char* t = db->alt(); *t && !matched;) {
                    const char* comma = strchr(t, ',');
                    const size_t len = comma ? size_t(comma - t) : strlen(t);
                    if (comparable(t, len) == altText) matched = true;
                    t = comma ? comma + 1 : t + len;
                }
                if (matched) {
                    rec.id = db->id();
                    rec.setInfoFlag("DB");
                    break;
                }
            }
        }
    }

    // Region-level values and filters, then the records in position order.
    finishRegion(calls, infos, detect_pon);
    // Comes after finishRegion, because the filters have to be in the records before they are
    // written.
    emitCalls(calls);
}

void TNhaplotyper::Engine::emitCalls(std::vector<std::unique_ptr<VariantContext>>& calls) {
    // Every region is called by the step it starts in (popRegions): all its calls go out.
    for (auto& call : calls) {
        VariantContext& rec = *call;
        // A pending block is written first, so it precedes the variant in the output. If there is
        // none and nothing is held yet, firstBlock is set to start and end at this call's
        // position.
        if (!currentBlock.empty()) {
            flushBlock();
        } else if (!firstHeld) {
            firstHeld = true;
            firstBlock.reset();
            firstBlock.start = firstBlock.end = uint32_t(rec.pos);
        }
        output(rec);
        // The next block is to begin right after the variant's reference span. Its end is set back
        // to the variant's position, which lies before the new start.
        currentBlock.start = uint32_t(rec.end);
        currentBlock.end = uint32_t(rec.pos);
    }
}

}  // namespace korva::onco
