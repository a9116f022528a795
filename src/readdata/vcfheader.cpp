// VCFHeader: building, querying, parsing, writing and merging VCF headers.
#include "readdata/vcfheader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "base/linereader.h"
#include "base/strings.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"

namespace korva::inline readdata {

namespace {

// Keeps a VCF header as three stores, plain lines, definitions grouped by key, and sample names,
// and converts them from and to text. Reading hands each '#' line to parseLine, which sorts it
// into one of the stores; the add, set and remove methods edit the same stores, and formatText
// turns them back into text for write. A definition holds its items as raw "name=value" strings
// with the ID taken out and its place remembered, so a parsed line is written with its items in
// the order read. Lookups return pointers into these stores, so they last only until the header is
// edited.
struct StandardFormat {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// The null id in the last row ends the search in addStandardFormat, so new rows go above it.
// Descriptions carry their own quotes because definition values are stored and written verbatim.
const StandardFormat standardFormatTable[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
    {nullptr, nullptr, nullptr, nullptr},
};

// Serves both ways: parseLine compares the column line with it and formatText writes it, so a
// change here alters what is accepted as well as what is written.
const char kColumnLine[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
constexpr size_t kColumnLineLen = sizeof(kColumnLine) - 1;  // 38

}  // namespace

// Does not look for duplicates: a second call with the same key adds a second line, which getValue
// reaches with n = 1. The leading "##" is not stored; formatText adds it.
void VCFHeader::addLine(const char* key, const char* value) {
    std::string s(key);
    s += '=';
    s += value;
    lines.push_back(std::move(s));
}

// Replaces the first definition with this id as a whole, in its old place in the list, or appends
// a new one. Old attributes are not merged with the new. Values go in as given, so one that needs
// quotes must arrive quoted.
void VCFHeader::setDefinition(const std::string& key, const std::string& id,
                              const std::vector<std::pair<std::string, std::string>>& items) {
    auto& list = definitions[key];
    Definition* d = nullptr;
    for (auto& e : list)
        if (e.id == id) {
            d = &e;
            break;
        }
    if (d == nullptr) {
        list.emplace_back();
        d = &list.back();
    }
    d->id = id;
    // Places the ID ahead of the attributes when the definition is written.
    d->idAt = 0;
    d->attributes.clear();
    for (auto& [name, value] : items) d->attributes.push_back(name + "=" + value);
}

// Takes name and value pairs of C strings up to a null pointer. The caller must pass that null,
// since nothing else stops va_arg from reading beyond the arguments. A null value ends the list
// too: addInfo with a null number stores no Type or Description either.
void VCFHeader::addDefinition(const char* key, const char* id, ...) {
    std::vector<std::pair<std::string, std::string>> items;
    va_list ap;
    va_start(ap, id);
    for (;;) {
        const char* name = va_arg(ap, const char*);
        if (name == nullptr) break;
        const char* value = va_arg(ap, const char*);
        if (value == nullptr) break;  // a dangling name without value is ignored
        items.emplace_back(name, value);
    }
    va_end(ap);
    setDefinition(key, id, items);
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description) {
    addDefinition("INFO", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description) {
    addDefinition("FORMAT", id, "Number", number, "Type", type, "Description", description, nullptr);
}

// An id that is not in the table adds nothing and gives no sign of it.
void VCFHeader::addStandardFormat(const char* id) {
    for (const StandardFormat* f = standardFormatTable; f->id; ++f)
        if (strcmp(f->id, id) == 0) {
            addFormat(f->id, f->number, f->type, f->description);
            return;
        }
}

// Including the '=' in the comparison limits removal to the exact key: "source" removes "source=x"
// but leaves "source2=x". Definitions are not touched.
void VCFHeader::removeLines(const char* key) {
    std::string p(key);
    p += '=';
    std::erase_if(lines, [&](const std::string& l) { return l.starts_with(p); });
}

void VCFHeader::removeLinesByKeyPrefix(const char* prefix) {
    size_t n = strlen(prefix);
    std::erase_if(lines, [&](const std::string& l) {
        // A line without '=' counts as all key, because find then gives npos and min cuts it to
        // the line's size. The prefix must fit inside the key: "a=b" does not match "a=bc", whose
        // key is one character long.
        size_t keyLen = std::min(l.find('='), l.size());
        return keyLen >= n && l.compare(0, n, prefix) == 0;
    });
}

// A null id removes all definitions of the key. Once the list is empty, the key itself goes too.
void VCFHeader::removeDefinition(const char* key, const char* id) {
    auto it = definitions.find(key);
    if (it == definitions.end()) return;
    if (id == nullptr)
        it->second.clear();
    else
        std::erase_if(it->second, [&](const Definition& d) { return d.id == id; });
    if (it->second.empty()) definitions.erase(it);
}

// With a null key, n picks a whole plain line; otherwise it picks the nth value of that key,
// counted from 0. With the lines a=1, b=2, a=3, getValue("a", 1) gives "3". Definitions are not
// searched.
const char* VCFHeader::getValue(const char* key, int n) const {
    if (n < 0) return nullptr;
    if (key == nullptr) return static_cast<size_t>(n) < lines.size() ? lines[n].c_str() : nullptr;
    size_t klen = strlen(key);
    for (auto& l : lines) {
        if (l.size() > klen && l.compare(0, klen, key) == 0 && l[klen] == '=') {
            if (n-- == 0) return l.c_str() + klen + 1;
        }
    }
    return nullptr;
}

// parseLine may store several definitions with the same id; the first one wins here.
const VCFHeader::Attributes* VCFHeader::findDefinition(const char* key, const char* id) const {
    auto it = definitions.find(key);
    if (it == definitions.end()) return nullptr;
    for (auto& d : it->second)
        if (d.id == id) return &d.attributes;
    return nullptr;
}

bool VCFHeader::getDefinitionItems(const char* key, const char* id, const char** number,
                                   const char** type, const char** description) const {
    // Cleared before the lookup, so an unknown id or an absent attribute leaves null rather than
    // the caller's old pointer. Each of the three outputs may be null when not wanted.
    if (number) *number = nullptr;
    if (type) *type = nullptr;
    if (description) *description = nullptr;
    const Attributes* a = findDefinition(key, id);
    if (a == nullptr) return false;
    for (auto& item : *a) {
        if (number && item.starts_with("Number=")) *number = item.c_str() + 7;
        if (type && item.starts_with("Type=")) *type = item.c_str() + 5;
        if (description && item.starts_with("Description=")) *description = item.c_str() + 12;
    }
    return true;
}

bool VCFHeader::getInfoDefinition(const char* id, const char** number, const char** type,
                                  const char** description) const {
    return getDefinitionItems("INFO", id, number, type, description);
}

bool VCFHeader::getFormatDefinition(const char* id, const char** number, const char** type,
                                    const char** description) const {
    return getDefinitionItems("FORMAT", id, number, type, description);
}

// Groups contigs by their assembly attribute, keeping header order within each group; those
// without one fall under the empty string.
std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const {
    std::map<std::string, std::vector<Contig>> result;
    auto it = definitions.find("contig");
    if (it == definitions.end()) return result;
    for (auto& d : it->second) {
        std::string assembly;
        // The largest value stands for an unknown length, which is why the parse below accepts
        // lengths only up to one less.
        uint32_t length = 0xffffffffu;
        for (auto& item : d.attributes) {
            if (item.starts_with("assembly=")) assembly = item.substr(9);
            // A length that is no whole number from 0 to 2^32 - 2 ("12x", "+5", "-5") is unknown.
            long long v = 0;
            if (item.starts_with("length="))
                length = parseWholeInteger(std::string_view(item).substr(7), 0, 0xfffffffeLL, v) ? uint32_t(v)
                                                                                               : 0xffffffffu;
        }
        Contig c;
        c.name = d.id.c_str();
        c.start = 0;
        c.length = length;
        result[assembly].push_back(c);
    }
    return result;
}

// Adds one header line to what is already stored, without checking for duplicates. False means
// only that the line is empty or does not begin with '#'; a '#' line of unknown form still gives
// true.
bool VCFHeader::parseLine(const std::string& raw) {
    if (raw.empty() || raw[0] != '#') return false;
    size_t len = raw.size();
    while (len > 0 && (raw[len - 1] == '\r' || raw[len - 1] == '\n' || raw[len - 1] == '\t')) --len;
    std::string_view line(raw.data(), len);

    if (line.size() >= 2 && line[1] == '#') {
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            lines.emplace_back(line.substr(2));
            return true;
        }
        std::string_view key = line.substr(2, eq - 2);
        // For "##k=<ID=a>", eq is 3 and the size is 10, so inner is the 4 characters "ID=a".
        // "##k=<>" passes as well and becomes a definition with neither ID nor attributes.
        if (eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>' && line.size() > eq + 2) {
            auto& def = definitions[std::string(key)].emplace_back();
            def.idAt = -1;
            std::string_view inner = line.substr(eq + 2, line.size() - eq - 3);
            if (!inner.empty()) {
                size_t p = 0;
                for (;;) {
                    // Splits at each comma, quoted or not; formatText puts commas back between the
                    // pieces, which restores the text.
                    size_t c = inner.find(',', p);
                    std::string_view item = inner.substr(p, c == std::string_view::npos ? c : c - p);
                    // Only the first "ID=" item becomes the id, and idAt records how many
                    // attributes stood before it. "Number=1,ID=DP,Type=Integer" gives idAt 1 and
                    // the attributes Number=1 and Type=Integer. A later "ID=" stays an ordinary
                    // attribute.
                    if (def.idAt < 0 && item.size() >= 3 && item.compare(0, 3, "ID=") == 0) {
                        def.id = item.substr(3);
                        def.idAt = static_cast<int>(def.attributes.size());
                    } else {
                        def.attributes.emplace_back(item);
                    }
                    if (c == std::string_view::npos) break;
                    p = c + 1;
                }
            }
            return true;
        }
        // "##fileformat" (and any leading part of that key) is rewritten on output, never stored;
        // the version it names is kept for that.
        if (key == "fileformat" && eq + 1 < line.size()) version = line.substr(eq + 1);
        // Thus "##file=x" is dropped, while "##fileDate=x" is kept because its key departs from
        // "fileformat" at the fifth character.
        if (key.size() <= 10 && std::string_view("fileformat").substr(0, key.size()) == key) return true;
        lines.emplace_back(line.substr(2));
        return true;
    }

    // Set by the first six characters alone, whereas sample names are taken only if all eight
    // fixed columns match.
    if (line.compare(0, 6, "#CHROM") == 0) columnLine = true;
    if (line.size() > kColumnLineLen && line.compare(0, kColumnLineLen, kColumnLine) == 0 &&
        line[kColumnLineLen] == '\t') {
        size_t p = kColumnLineLen + 1;
        size_t tab = line.find('\t', p);
        std::string_view col = line.substr(p, tab == std::string_view::npos ? tab : tab - p);
        // Samples need a tab after the ninth column, so a line ending in FORMAT gives none. The
        // ninth column may be FORMAT or a leading part of it, even empty.
        if (tab != std::string_view::npos && col.size() <= 6 &&
            std::string_view("FORMAT").substr(0, col.size()) == col) {
            p = tab + 1;
            for (;;) {
                size_t t = line.find('\t', p);
                samples.emplace_back(line.substr(p, t == std::string_view::npos ? t : t - p));
                if (t == std::string_view::npos) break;
                p = t + 1;
            }
        }
    }
    return true;
}

namespace {

// Says once per file that header lines of it were skipped: the header is read again by every
// reader of the file.
void warnSkippedHeaderLines(const std::string& path, int64_t first, int64_t count) {
    // Shared by all threads of the process. The lock is held through the print, so readers opening
    // the same file together still produce one warning.
    static std::mutex lock;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> hold(lock);
    if (!warned.insert(path).second) return;
    fprintf(stderr, "Warning: VCF file %s: %lld header %s longer than %lld bytes skipped (the first at line %lld)\n",
            path.c_str(), (long long)count, count == 1 ? "line" : "lines", (long long)maxVcfRecordSize(),
            (long long)first);
}

}  // namespace

int64_t VCFHeader::read(IOHandle* in, const std::string& path) {
    // The header ends at the first line that does not begin with '#', of which only a first piece
    // is read (the callers seek afterwards, and a device or binary file may have no line end at
    // all). A header line holding a NUL byte is refused; one longer than a record may be is
    // skipped, read to its end in pieces of a bounded size.
    LineReader lines(handleLineSource(in), path, static_cast<size_t>(maxVcfRecordSize()), "VCF file");
    lines.cutLongLines();
    int64_t skipped = 0, firstSkipped = 0;
    while (lines.peek() == '#') {
        lines.next();
        // A cut line is not parsed, since its remaining piece could yield a broken definition or
        // too few samples.
        if (lines.cut()) {
            if (skipped++ == 0) firstSkipped = lines.lineNumber();
            continue;
        }
        // The local reader hides the member named lines; parseLine fills the member. Its result
        // can be ignored because peek has already seen the '#'.
        parseLine(lines.line());
    }
    if (skipped) warnSkippedHeaderLines(path, firstSkipped, skipped);
    recordsFollow = lines.peek() >= 0;
    return lines.lineNumber();
}

// Appends to out without clearing it. INFO and FORMAT definitions are sorted by id in the header
// itself, so the method is not const, and an Attributes pointer taken earlier may then show
// another definition. Other keys, contig among them, keep their stored order.
void VCFHeader::formatText(std::string& out) {
    out += "##fileformat=";
    out += version;
    out += '\n';
    for (auto& [key, list] : definitions) {
        if (key == "INFO" || key == "FORMAT")
            std::stable_sort(list.begin(), list.end(),
                             [](const Definition& a, const Definition& b) { return a.id < b.id; });
        for (auto& d : list) {
            out += "##";
            out += key;
            out += "=<";
            // Items in the order read: the ID where it stood, none for a line that had none.
            const size_t idAt = d.idAt < 0 ? SIZE_MAX : std::min(size_t(d.idAt), d.attributes.size());
            // Runs one step past the last attribute so that an ID standing at the end is still
            // written. With idAt 1, id DP and the attributes Number=1 and Type=Integer, step 0
            // writes "Number=1" and step 1 writes ",ID=DP" and then ",Type=Integer".
            for (size_t i = 0; i <= d.attributes.size(); ++i) {
                if (i == idAt) {
                    if (i > 0) out += ',';
                    out += "ID=";
                    out += d.id;
                }
                if (i == d.attributes.size()) break;
                if (i > 0 || idAt == 0) out += ',';
                out += d.attributes[i];
            }
            out += ">\n";
        }
    }
    for (auto& l : lines) {
        out += "##";
        out += l;
        out += '\n';
    }
    out += kColumnLine;
    // FORMAT appears only together with samples; without them the line ends at INFO.
    if (!samples.empty()) {
        out += "\tFORMAT";
        for (auto& s : samples) {
            out += '\t';
            out += s;
        }
    }
    out += '\n';
}

bool VCFHeader::write(IOHandle* out) {
    std::string text;
    formatText(text);
    return out->write(text.data(), text.size()) >= 0;
}

// Adds what the other header has and this one lacks; on a shared id this header's definition
// stays, even if the attributes differ. sampleIndex gets one entry per sample of other: its new
// position here, or -1 if the name was already present. Merging samples B, C into A, B gives -1, 2
// and the list A, B, C.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleIndex) {
    sampleIndex.assign(other.samples.size(), -1);
    for (size_t i = 0; i < other.samples.size(); ++i) {
        if (std::find(samples.begin(), samples.end(), other.samples[i]) == samples.end()) {
            sampleIndex[i] = static_cast<int>(samples.size());
            samples.push_back(other.samples[i]);
        }
    }
    // Compares whole lines, so the same key with two different values keeps both.
    for (auto& l : other.lines)
        if (std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
    for (auto& [key, list] : other.definitions) {
        auto& mine = definitions[key];
        for (auto& d : list) {
            bool have = std::any_of(mine.begin(), mine.end(), [&](const Definition& e) { return e.id == d.id; });
            if (have) continue;
            // A contig this header does not know makes the merge fail. Samples, plain lines and
            // perhaps some definitions have been added by then, and nothing is rolled back.
            if (key == "contig") return false;
            mine.push_back(d);
        }
    }
    return true;
}

// Wraps text in quotes and escapes what would end the value or break the line: a"b becomes "a\"b",
// and the byte 0x1b becomes \x1b.
std::string quotedHeaderValue(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test;
        // as unsigned they are copied unchanged, which keeps UTF-8 text intact.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
            case '\\':
                out += '\\';
                out += ch;
                break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

bool isVcfFile(const char* path) {
    std::unique_ptr<IOHandle> h(openIOHandle(path, "r"));
    if (!h) return false;
    char buf[12];
    ssize_t n = h->read(buf, sizeof buf);
    // The length is tested first, so a shorter file or a failed read gives false without comparing
    // bytes that were not filled.
    return n == 12 && memcmp(buf, "##fileformat", 12) == 0;
}

}  // namespace korva::inline readdata
