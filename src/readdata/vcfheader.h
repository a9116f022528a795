// VCFHeader: meta lines, structured definitions (INFO, FORMAT, FILTER, contig, ...) and sample names of a VCF file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/locus.h"

namespace korva::inline readdata {

class IOHandle;

class VCFHeader {
public:
    // One structured line "##key=<ID=...,name=value,...>": the ID and the other items,
    // each stored as written (a Description keeps its double quotes).
    struct Definition {
        std::string id;
        std::vector<std::string> attributes;
        int idAt = 0;  // place of the ID among the items as read; -1 when the line had none
    };
    using Attributes = std::vector<std::string>;

    std::string version = "VCFv4.2";  // the "##fileformat" value: as read, or set by the writer
    std::vector<std::string> lines;    // plain meta lines, without the leading "##"
    std::vector<std::string> samples;  // column order
    bool columnLine = false;           // a "#CHROM" line was read
    bool recordsFollow = false;        // read stopped at a data line (not at the end of the file)
    std::map<std::string, std::vector<Definition>> definitions;  // by key, byte order

    // Building.
    void addSample(const char* name) { samples.emplace_back(name); }
    void clearSamples() { samples.clear(); }
    // Appends the plain line key=value (never shortened).
    void addLine(const char* key, const char* value);
    // Adds or replaces (in place) the definition of `id` under `key`; the variable part is
    // (name, value) C-string pairs ended by a null pointer.
    void addDefinition(const char* key, const char* id, ...);
    void setDefinition(const std::string& key, const std::string& id,
                       const std::vector<std::pair<std::string, std::string>>& items);
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    // Adds the built-in FORMAT definition of AD, DP, GQ, GT or PL; other IDs add nothing.
    void addStandardFormat(const char* id);

    // Removing.
    // Every plain line that begins with key followed by '='.
    void removeLines(const char* key);
    // Every plain line whose key (the text before its first '=') begins with prefix.
    void removeLinesByKeyPrefix(const char* prefix);
    // A null id removes every definition of key; a key whose list empties is removed.
    void removeDefinition(const char* key, const char* id);
    void removeInfoDefinition(const char* id) { removeDefinition("INFO", id); }
    void removeFormatDefinition(const char* id) { removeDefinition("FORMAT", id); }

    // Querying.
    // Text after "key=" in the n-th plain line of that key; with a null key the n-th line; null past the end.
    const char* getValue(const char* key, int n) const;
    // Attribute list of the first definition of key with that ID, or null.
    const Attributes* findDefinition(const char* key, const char* id) const;
    // Out-arguments point at the text after "Number=", "Type=" and "Description="
    // (null when missing; the later of two wins). False when there is no such definition.
    bool getInfoDefinition(const char* id, const char** number, const char** type,
                           const char** description) const;
    bool getFormatDefinition(const char* id, const char** number, const char** type,
                             const char** description) const;
    // Contig definitions in header order grouped by their "assembly=" value ("" without one);
    // names point into this header, length is "length=" (0xffffffff when absent).
    std::map<std::string, std::vector<Contig>> getContigs() const;
    // The contig list of the file at path whose header this is: its only assembly group, else
    // the group with most contigs in the file's index (needs the index; defined with VCFCache).
    void getContigList(const char* path, std::vector<Contig>& out) const;

    // Reading and writing.
    // Parses header lines from the current position up to the first line that does not begin
    // with '#', which is read too (the position afterwards is not defined). Returns the number
    // of header lines; recordsFollow tells whether a data line ended them. A header line longer
    // than maxVcfRecordSize is skipped (said once per path on standard error). Throws InputError
    // naming path and the line for a NUL byte or a read failure.
    int64_t read(IOHandle* in, const std::string& path);
    // Parses one header line (without its newline). False when the line is not a header line.
    bool parseLine(const std::string& line);
    // Appends the whole header text; INFO and FORMAT definitions are sorted by ID first.
    void formatText(std::string& out);
    // Writes the header; callers check the handle's error afterwards.
    [[nodiscard]] bool write(IOHandle* out);
    // Adds the samples, plain lines and definitions of other. sampleIndex gets, per sample of
    // other, its new column here or -1 when the name was already present. False on the first
    // contig definition of other that this header lacks.
    bool merge(const VCFHeader& other, std::vector<int>& sampleIndex);

private:
    bool getDefinitionItems(const char* key, const char* id, const char** number, const char** type,
                            const char** description) const;
};

// text as the double-quoted value of a structured line ("##key=<...,name=value>"): a backslash before each '"'
// and '\'; a line feed, carriage return and tab as \n, \r and \t; any other control byte (below 0x20, and 0x7f)
// as \xhh; other bytes as they are. The value then ends at its closing quote and the line at its end for any
// reader (htslib ends a quoted value at the first quote not escaped by a backslash).
std::string quotedHeaderValue(std::string_view text);

// True when the file (BGZF when its name ends in ".gz") begins with "##fileformat".
bool isVcfFile(const char* path);

}  // namespace korva::inline readdata
