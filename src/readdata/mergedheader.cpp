// Merged header of all alignment inputs: contig merge and translation, header-text checks, read groups, output header text.
#include "readdata/mergedheader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/runstatus.h"

namespace korva::inline readdata {

namespace {

using TagMap = std::map<std::string, std::string>;

// Splits the items after the type of one header line into key -> value (the last repeat wins).
TagMap parseItems(const std::string& line, size_t firstTab) {
    // Only the first colon of an item separates key from value, so "DS:a:b" gives DS the value
    // "a:b". An item without a colon becomes a key with an empty value. For
    // "@HD\tVN:1.5\tSO:coordinate" firstTab is 3 and the result maps VN to 1.5 and SO to
    // coordinate.
    TagMap tags;
    size_t pos = firstTab + 1;
    while (true) {
        size_t tab = line.find('\t', pos);
        std::string item = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
        size_t colon = item.find(':');
        if (colon == std::string::npos) tags[item] = "";
        else tags[item.substr(0, colon)] = item.substr(colon + 1);
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    return tags;
}

// The source need not end in a NUL; one is added after the n bytes. A failed allocation throws, so
// that makeBamHeader can release its half-built header in one place.
char* copyText(const char* s, size_t n) {
    char* out = static_cast<char*>(malloc(n + 1));
    if (!out) throw std::bad_alloc();
    memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

}  // namespace

// The order of the steps matters: mergeContigs fills usable_, nameMap and contigs,
// buildTranslation sizes its tables by the complete contig list and creates the read-group maps,
// and mergeText fills those maps. Faults are printed as they are found and only noted in ok, so a
// single run reports the problems of all inputs before the exception.
MergedHeader::MergedHeader(const std::vector<BAMHandle*>& handles) : inputs(handles) {
    bool ok = mergeContigs();
    buildTranslation();
    std::map<std::string, TagMap> firstTags;                   // ID -> tags of its first line
    std::map<std::string, std::vector<std::string>> rgPaths;   // ID -> inputs that had it, differing ones after the first
    for (size_t i = 0; i < inputs.size(); ++i)
        if (usable_[i] && !mergeText(int(i), firstTags, rgPaths)) ok = false;
    for (const auto& [id, paths] : rgPaths) {
        // A single path means that no later input disagreed with the first one, so there is
        // nothing to report.
        if (paths.size() < 2) continue;
        std::string msg = "Readgroup " + id + " is present in multiple bam files with different attributes; it is present in ";
        for (size_t k = 0; k < paths.size(); ++k) msg += (k ? ", " : "") + paths[k];
        msg += ". You can use Korvamid util merge to make the readgroups unique.";
        fprintf(stderr, "%s\n", msg.c_str());
    }
    if (!ok) throw InputError("Invalid input BAM files");
}

// Contigs keep the order in which they are first seen. Inputs listing chr1, chr2 and chr2, chr3
// give chr1, chr2, chr3. A contig that several inputs share must have the same length in each; on
// a mismatch the first length stays and the result is false.
bool MergedHeader::mergeContigs() {
    bool ok = true;
    std::vector<size_t> contigSource;  // per merged contig, the input that listed it first
    usable_.assign(inputs.size(), true);
    for (size_t i = 0; i < inputs.size(); ++i) {
        BAMHandle* h = inputs[i];
        if (!h->header) {
            // A handle that fails prints its own line; the merge goes on with the other inputs, and
            // the missing header is reported just below.
            try {
                static_cast<void>(h->readHeader());
            } catch (const std::exception&) {
            }
        }
        if (!h->header) {
            fprintf(stderr, "Cannot read header from BAM file %s\n", h->path.c_str());
            // An unusable input keeps its place in inputs, so the per-input tables still line up
            // by index; the later steps skip it.
            usable_[i] = false;
            ok = false;
            continue;
        }
        const BamHeader* bh = h->header;
        for (int32_t j = 0; j < bh->n_targets; ++j) {
            // The proposed id is the map's size before the insertion, which is also the index the
            // contig gets in contigs. For a known name emplace changes nothing and returns the
            // existing entry.
            auto [it, isNew] = nameMap.emplace(bh->target_name[j], int(nameMap.size()));
            if (isNew) {
                // The name pointer is borrowed from the key in nameMap, so that entry must live as
                // long as the contig does.
                contigs.push_back(Contig{it->first.c_str(), 0, bh->target_len[j]});
                contigSource.push_back(i);
            } else if (contigs[size_t(it->second)].length != bh->target_len[j]) {
                // Both files and both lengths: the one that first listed the contig and this one.
                fprintf(stderr, "Incompatible contig length (%s) among input BAM files: %u in %s, %u in %s\n",
                        bh->target_name[j], contigs[size_t(it->second)].length,
                        inputs[contigSource[size_t(it->second)]]->path.c_str(), bh->target_len[j], h->path.c_str());
                ok = false;
            }
        }
    }
    return ok;
}

// Builds both directions of the contig translation. With merged contigs chr1, chr2, chr3 and an
// input that lists chr2, chr3, its mergedToInput row is {-1, 0, 1}, where -1 means the input lacks
// the contig, and its inputToName row is {chr2, chr3}.
void MergedHeader::buildTranslation() {
    mergedToInput.assign(inputs.size(), {});
    inputToName.assign(inputs.size(), {});
    for (size_t i = 0; i < inputs.size(); ++i) {
        mergedToInput[i].assign(contigs.size(), -1);
        if (!usable_[i]) continue;
        const BamHeader* bh = inputs[i]->header;
        inputToName[i].resize(size_t(bh->n_targets));
        for (int32_t j = 0; j < bh->n_targets; ++j) {
            // The result needs no check against end(), because mergeContigs has entered every
            // target name of each usable input.
            auto it = nameMap.find(bh->target_name[j]);
            mergedToInput[i][size_t(it->second)] = j;
            inputToName[i][size_t(j)] = it->first.c_str();
        }
    }
    // addReadGroup indexes this by input and stores pointers to the keys of its maps, so it is
    // sized once, before any header text is read.
    readGroupMaps.assign(inputs.size(), {});
}

bool MergedHeader::mergeText(int input, std::map<std::string, TagMap>& firstTags,
                             std::map<std::string, std::vector<std::string>>& rgPaths) {
    const BamHeader* bh = inputs[size_t(input)]->header;
    const std::string& path = inputs[size_t(input)]->path;
    // The text ends at its first NUL (BAM writers may pad it).
    std::string text = bh->text ? std::string(bh->text, strnlen(bh->text, bh->l_text)) : std::string();
    bool ok = true, noHD = true, noRG = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a newline is still handled: pos moves to the end of the text and the
        // loop ends after it.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t tab = line.find('\t');
        // Lines that do not start with @ or that have no tab are passed over without an error.
        if (line.empty() || line[0] != '@' || tab == std::string::npos) continue;
        std::string type = line.substr(1, tab - 1);
        if (type == "CO") {
            // Comment and program lines are collected as they stand from each input, repeats
            // included.
            coLines.push_back(line);
        } else if (type == "PG") {
            pgLines.push_back(line);
        } else if (type == "HD") {
            noHD = false;
            TagMap tags = parseItems(line, tab);
            auto so = tags.find("SO");
            // A missing SO item counts the same as a wrong one: only SO:coordinate is accepted.
            if (so == tags.end() || so->second != "coordinate") {
                fprintf(stderr, "BAM file %s is not sorted by coordinate\n", path.c_str());
                ok = false;
            }
        } else if (type == "SQ") {
            TagMap tags = parseItems(line, tab);
            auto md5 = tags.find("M5");
            // Only lines with a checksum matter here, since the contigs themselves come from the
            // binary header. A line without M5 is therefore skipped before its SN is looked at.
            if (md5 == tags.end()) continue;
            auto sn = tags.find("SN");
            if (sn == tags.end()) {
                fprintf(stderr, "BAM file %s does not have SN at one @SQ line\n", path.c_str());
                ok = false;
                continue;
            }
            // The first checksum seen for a name stays, and later inputs are compared with it. An
            // input that gives none neither conflicts nor removes it.
            auto [it, isNew] = m5.emplace(sn->second, md5->second);
            if (!isNew && it->second != md5->second) {
                fprintf(stderr, "BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n",
                        path.c_str(), sn->second.c_str(), md5->second.c_str(), it->second.c_str());
                ok = false;
            }
        } else if (type == "RG") {
            // Cleared before the line is checked, so an input whose only read group is faulty is
            // not also reported as having none.
            noRG = false;
            TagMap tags = parseItems(line, tab);
            if (!addReadGroup(input, line, tags, firstTags, rgPaths)) ok = false;
        }
    }
    if (noHD) {
        fprintf(stderr, "The header line (@HD) is missing in BAM file %s\n", path.c_str());
        ok = false;
    }
    if (noRG) {
        fprintf(stderr, "There is no readgroup (@RG) in BAM file %s\n", path.c_str());
        ok = false;
    }
    return ok;
}

// Each input gets its own ReadGroup entry even for an ID that another input has too, so
// getReadGroup can resolve an ID within its input. The output header line is kept once per ID. If
// two inputs both have ID a with equal tags, readGroups gains two entries and rgLines one.
bool MergedHeader::addReadGroup(int input, const std::string& line, TagMap& tags,
                                std::map<std::string, TagMap>& firstTags,
                                std::map<std::string, std::vector<std::string>>& rgPaths) {
    const std::string& path = inputs[size_t(input)]->path;
    auto idTag = tags.find("ID");
    if (idTag == tags.end()) {
        fprintf(stderr, "Readgroup from %s does not have ID", path.c_str());
        return false;
    }
    const std::string& id = idTag->second;
    // The index stored here is right only because the push_back below adds the group at exactly
    // this position. On a repeat within one input the function returns before anything is pushed.
    auto [entry, isNew] = readGroupMaps[size_t(input)].emplace(id, int(readGroups.size()));
    if (!isNew) {
        fprintf(stderr, "Readgroup %s occurred more than once in BAM file %s\n", id.c_str(), path.c_str());
        return false;
    }
    bool ok = true;
    ReadGroup rg;
    rg.id = entry->first.c_str();
    rg.tags = tags;
    rg.index = int32_t(readGroups.size());
    auto sm = rg.tags.find("SM");
    if (sm != rg.tags.end()) {
        // Samples are numbered by first appearance and shared between inputs: groups with SM s1,
        // s1, s2 get the sample indexes 0, 0, 1.
        auto [sample, newSample] = sampleMap.emplace(sm->second, int(sampleMap.size()));
        if (newSample) samples.push_back(sample->first.c_str());
        rg.sample = sample->first.c_str();
        rg.sampleIndex = sample->second;
    } else {
        fprintf(stderr, "Readgroup %s from BAM file %s has no SM tag\n", id.c_str(), path.c_str());
        ok = false;
    }
    // Has to follow the assignment of rg.tags. Moving a std::map hands over its nodes, so
    // addresses of strings inside it stay valid when the group moves into readGroups.
    rg.pointIntoTags();
    readGroups.push_back(std::move(rg));

    auto first = firstTags.find(id);
    if (first == firstTags.end()) {
        firstTags.emplace(id, tags);
        rgPaths[id].push_back(path);
        // The line goes out as the first input wrote it; a later input with the same ID adds no
        // second line.
        rgLines.push_back(line);
    } else if (first->second != tags) {
        rgPaths[id].push_back(path);
        ok = false;
    }
    return ok;
}

ReadGroup* MergedHeader::getReadGroup(const BamRecord* rec, int input) {
    return getReadGroup(rec, input, bamAuxFind(rec, "RG"));
}

// field points to the type byte of the RG tag, with the value after it, or is null when the read
// has none. The returned pointer leads into readGroups and holds only as long as that vector does
// not grow.
ReadGroup* MergedHeader::getReadGroup(const BamRecord* rec, int input, const uint8_t* field) {
    const std::string& path = inputs[size_t(input)]->path;
    const char* name = bamRecordName(rec);
    if (!field) throw InputError(std::string("Read (") + name + " from " + path + ") has no readgroup");
    std::string value;
    // Another type, or a value with no NUL inside the record, leaves value empty; the lookup then
    // throws unless the header has a read group with an empty ID.
    if (*field == 'Z') {
        // The value ends at its NUL, which must lie inside the record.
        const uint8_t* s = field + 1;
        const uint8_t* limit = rec->data + rec->data_len;
        const void* nul = s < limit ? memchr(s, 0, size_t(limit - s)) : nullptr;
        if (nul) value.assign(reinterpret_cast<const char*>(s), static_cast<const uint8_t*>(nul) - s);
    }
    const auto& map = readGroupMaps[size_t(input)];
    auto it = map.find(value);
    if (it == map.end())
        throw InputError(std::string("Read (") + name + " from " + path + ") has a readgroup (" + value +
                         ") not present in the BAM header");
    return &readGroups[size_t(it->second)];
}

// Paths come in input order, separated by commas, and the break keeps an input from appearing
// twice. The names are compared as text, so the caller's pointer need not be the one stored in
// inputToName.
std::string MergedHeader::inputsWith(const char* contig) const {
    std::string paths;
    for (size_t i = 0; i < inputs.size() && i < inputToName.size(); ++i)
        for (const char* name : inputToName[i])
            if (strcmp(name, contig) == 0) {
                paths += (paths.empty() ? "" : ", ") + inputs[i]->path;
                break;
            }
    return paths;
}

// Returns 0 and puts list into reference order, or returns -1 and leaves list as it was. Each
// mismatch is printed before it gives up. A list of chr3, chr1 against a reference of chr1, chr2,
// chr3 becomes chr1, chr3.
int MergedHeader::checkContigs(std::vector<Contig>& list, const std::vector<Contig>& reference) const {
    std::map<std::string, size_t> refIndex;
    for (size_t r = 0; r < reference.size(); ++r) refIndex.emplace(reference[r].name, r);
    bool ok = true;
    // Keyed by position in the reference, so walking the map gives the contigs in reference order
    // with no separate sort.
    std::map<size_t, Contig> ordered;
    for (const Contig& c : list) {
        auto it = refIndex.find(c.name);
        // With several inputs the line says which of them hold the contig.
        if (it == refIndex.end()) {
            fprintf(stderr, "Contig %s from the bam files is not present in the reference; it is present in %s\n",
                    c.name, inputsWith(c.name).c_str());
            ok = false;
        } else if (reference[it->second].length != c.length) {
            fprintf(stderr,
                    "Contig %s has different size in the bam files than in the reference; it has length %u in %s "
                    "and %u in the reference\n",
                    c.name, c.length, inputsWith(c.name).c_str(), reference[it->second].length);
            ok = false;
        } else {
            ordered[it->second] = c;
        }
    }
    if (!ok) return -1;
    list.clear();
    for (const auto& [r, c] : ordered) list.push_back(c);
    return 0;
}

// Reordering contigs makes the ids in nameMap and the rows of mergedToInput stale, so both are
// rebuilt here. inputToName holds names by the input's own ids and stays valid.
int MergedHeader::checkReference(const std::vector<Contig>& reference) {
    if (checkContigs(contigs, reference) < 0) return -1;
    for (size_t m = 0; m < contigs.size(); ++m) nameMap[contigs[m].name] = int(m);
    int result = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        mergedToInput[i].assign(contigs.size(), -1);
        int prev = -1;
        for (size_t j = 0; j < inputToName[i].size(); ++j) {
            int m = nameMap[inputToName[i][j]];
            // Ids now follow the reference, so within one input they must not fall. Against a
            // reference A, B, C, an input that lists B, A gives 1 and then 0, and is reported. The
            // loop goes on, so the other inputs are checked as well.
            if (m < prev) {
                fprintf(stderr,
                        "Contigs in bam file %s are not in the same order as the reference contigs. You can use "
                        "Korvamid \"util merge -r REFERENCE\" to reorder bam in the reference order.\n",
                        inputs[i]->path.c_str());
                result = -1;
            }
            prev = m;
            mergedToInput[i][size_t(m)] = int(j);
        }
    }
    return result;
}

// The inverse of parseItems: type PG with the pairs ID, x and PN, y gives "@PG\tID:x\tPN:y". No
// newline is added, as makeBamHeader puts one after each line.
std::string makeHeaderLine(const std::string& type, const std::vector<std::pair<std::string, std::string>>& items) {
    std::string line = "@" + type;
    for (const auto& [key, value] : items) line += "\t" + key + ":" + value;
    return line;
}

// Builds the text and the binary contig table from the same list, so the two agree in names,
// lengths and order. firstLine must come without its newline; null selects a default @HD line with
// coordinate order. The caller owns the returned header.
BamHeader* makeBamHeader(const char* firstLine, const std::vector<Contig>& contigs,
                         const std::map<std::string, std::string>& m5, const std::vector<std::string>& rgLines,
                         const std::vector<std::string>& pgLines, const std::vector<std::string>& coLines) {
    std::string text = firstLine ? firstLine : "@HD\tVN:1.5\tSO:coordinate";
    text += "\n";
    for (const Contig& c : contigs) {
        text += "@SQ\tSN:";
        text += c.name;
        text += "\tLN:" + std::to_string(c.length);
        auto it = m5.find(c.name);
        if (it != m5.end()) text += "\tM5:" + it->second;
        text += "\n";
    }
    for (const auto* lines : {&rgLines, &pgLines, &coLines})
        for (const std::string& l : *lines) text += l + "\n";

    BamHeader* h = bamHeaderAlloc();
    try {
        size_t n = contigs.size();
        // calloc may return null for zero elements, which the test below would take for a failed
        // allocation, so at least one element is requested.
        h->target_name = static_cast<char**>(calloc(n ? n : 1, sizeof(char*)));
        h->target_len = static_cast<uint32_t*>(calloc(n ? n : 1, sizeof(uint32_t)));
        if (!h->target_name || !h->target_len) throw std::bad_alloc();
        for (size_t k = 0; k < n; ++k) {
            h->target_name[k] = copyText(contigs[k].name, strlen(contigs[k].name));
            // Raised only once the name is in place, so when a later copy throws, n_targets counts
            // exactly the names that exist and have to be released.
            h->n_targets = int32_t(k + 1);
            h->target_len[k] = contigs[k].length;
        }
        h->text = copyText(text.data(), text.size());
        // The length leaves out the NUL that copyText adds.
        h->l_text = uint32_t(text.size());
    } catch (...) {
        // Releases what the header holds, then the struct itself, and passes the exception on to
        // the caller.
        bamHeaderFree(h);
        free(h);
        throw;
    }
    return h;
}

}  // namespace korva::inline readdata
