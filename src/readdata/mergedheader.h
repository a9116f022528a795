// Merged header of all alignment inputs: one contig dictionary with per-input translation, read groups, samples, and the output header builder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/locus.h"
#include "readdata/readgroup.h"

namespace korva::inline readdata {

// Joins the headers of the inputs. Every failed check prints one line on standard error; after
// all inputs were examined the constructor throws std::runtime_error "Invalid input BAM files".
// After construction only checkReference changes it (contig order and ids), before any read is
// fetched; pointers to contigs, read groups and samples stay valid for its whole life.
class MergedHeader {
public:
    // Reads the header of any handle that has none yet. The handles are not owned.
    explicit MergedHeader(const std::vector<BAMHandle*>& inputs);
    ~MergedHeader() = default;
    MergedHeader(const MergedHeader&) = delete;
    MergedHeader& operator=(const MergedHeader&) = delete;

    // Read group of a record of input `input`, by its "RG" tag. Throws std::runtime_error for a
    // record without the tag or with an ID that the input's header lacks.
    ReadGroup* getReadGroup(const BamRecord* rec, int input);
    // The same from the record's "RG" field already found (its type character, or null).
    ReadGroup* getReadGroup(const BamRecord* rec, int input, const uint8_t* rgField);

    // Puts the merged contigs into reference order and checks every input's contig order.
    // 0 on success; -1 after printing the problems (callers end the run with status 1).
    int checkReference(const std::vector<Contig>& reference);

    // Replaces list by its members in reference order; -1 (list unchanged) after printing a line
    // for each contig the reference lacks or has with another length, naming the inputs that hold it.
    int checkContigs(std::vector<Contig>& list, const std::vector<Contig>& reference) const;
    // The paths of the inputs whose header has the contig, joined by ", ".
    std::string inputsWith(const char* contig) const;

    // Merged contig id of a name; -1 when no input has it.
    int contigId(const char* name) const {
        auto it = nameMap.find(name);
        return it == nameMap.end() ? -1 : it->second;
    }

    std::vector<BAMHandle*> inputs;                      // input index = position
    std::vector<std::vector<int>> mergedToInput;         // [input][merged id] -> input's id, -1 when absent
    std::vector<std::vector<const char*>> inputToName;   // [input][input's id] -> key in nameMap
    std::map<std::string, int> nameMap;                  // contig name -> merged id
    std::vector<Contig> contigs;                         // merged id = position; names are nameMap keys
    std::map<std::string, std::string> m5;               // contig name -> M5 of its @SQ line
    std::vector<std::map<std::string, int>> readGroupMaps;  // [input] read-group ID -> position in readGroups
    // One per @RG line with an ID, over all inputs: an ID met in two inputs has two records (equal
    // tags are guaranteed). Per-read-group arrays are sized to this list and indexed by
    // ReadGroup::index; whatever must be joined per ID (output tables, statistics) keys by `id`.
    std::vector<ReadGroup> readGroups;
    std::vector<std::string> rgLines;                    // one @RG line per distinct ID
    std::vector<std::string> pgLines;
    std::vector<std::string> coLines;
    std::map<std::string, int> sampleMap;                // SM -> sample index, first-seen order
    std::vector<const char*> samples;                    // keys of sampleMap by index

private:
    bool mergeContigs();
    void buildTranslation();
    bool mergeText(int input, std::map<std::string, std::map<std::string, std::string>>& firstTags,
                   std::map<std::string, std::vector<std::string>>& rgPaths);
    bool addReadGroup(int input, const std::string& line, std::map<std::string, std::string>& tags,
                      std::map<std::string, std::map<std::string, std::string>>& firstTags,
                      std::map<std::string, std::vector<std::string>>& rgPaths);

    std::vector<bool> usable_;  // false for an input whose header could not be read
};

// "@" + type, then "\t" + key + ":" + value for each pair in order; no line end.
std::string makeHeaderLine(const std::string& type, const std::vector<std::pair<std::string, std::string>>& items);

// A new header (owned by the caller; release with bamHeaderFree, then free): the first line
// ("@HD\tVN:1.5\tSO:coordinate" when null), one @SQ line per contig (with M5 when known), then
// the @RG, @PG and @CO lines in their orders.
BamHeader* makeBamHeader(const char* firstLine, const std::vector<Contig>& contigs,
                         const std::map<std::string, std::string>& m5, const std::vector<std::string>& rgLines,
                         const std::vector<std::string>& pgLines, const std::vector<std::string>& coLines);

}  // namespace korva::inline readdata
