// VariantContext: one VCF data line held as ready-to-write text, plus the symbolic allele codes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korva::inline readdata {

class IOHandle;
struct GQBlock;

// One allele: bases (not owned, not NUL-terminated) and their count.
// `flag` belongs to the callers (counts, reference-haplotype marks); the writer never reads it.
// `tail` belongs to the writer: in an ALT entry, the number of trailing REF bases appended
// after the entry's own bases (0 = none). Callers leave it 0 unless they mean it.
struct Allele {
    const char* bases = nullptr;
    int length = 0;
    int flag = 0;
    int tail = 0;
};

// Symbolic alleles: a one-byte allele whose byte is below 0x20 is a code into this table.
constexpr int kSymbolicAlleleSlots = 32;
constexpr int kDelAlleleCode = 4;      // "<*:DEL>"
constexpr int kNonRefAlleleCode = 14;  // "<NON_REF>"
extern const char* const symbolicAlleleTable[kSymbolicAlleleSlots];

// Pointer to the static one-byte string of a code (code 0 reads as the empty string).
const char* symbolicAlleleCode(int code);

// The code byte of the slot whose text is exactly text[0..length), or the empty string (code 0).
const char* encodeSymbolicAllele(const char* text, int length);

extern const Allele nonRefAllele;  // written as "<NON_REF>"
extern const Allele starAllele;    // written as "*"
extern const std::vector<std::string> emptyValues;

// FORMAT key order of a written line: "GT" first, the others in byte order.
struct FormatKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class VariantContext {
public:
    using Values = std::vector<std::string>;
    using InfoMap = std::map<std::string, Values>;
    using SampleMap = std::map<std::string, Values, FormatKeyLess>;
    using FormatMap = std::map<std::string, SampleMap>;

    Allele ref;                // bytes belong to the caller (or to this record after a copy)
    std::vector<Allele> alt;   // output order
    std::string chrom;
    int32_t pos = 0;           // 0-based first REF base
    int32_t end = 0;           // 0-based exclusive end of the reference span (indexing only)
    std::string id;
    std::string filter;
    double qual;               // NaN = missing
    InfoMap info;
    FormatMap format;

    VariantContext();
    // The gVCF reference-block record of a non-empty block; REF points into block.ref,
    // and the block's dp and gq lists are sorted in place.
    VariantContext(GQBlock& block, const char* contig, const char* sample);

    // Copies are deep: allele bytes are copied into storage owned by the copy.
    VariantContext(const VariantContext& o);
    VariantContext& operator=(const VariantContext& o);
    VariantContext(VariantContext&&) noexcept = default;
    VariantContext& operator=(VariantContext&&) noexcept = default;
    ~VariantContext() = default;

    void clear();  // everything but REF
    void addFilter(const char* name);

    const Values& getInfo(const char* key) const;
    const Values& getFormat(const char* sample, const char* key) const;
    void eraseInfo(const char* key);
    void eraseFormat(const char* sample, const char* key);

    void addInfo(const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void vaddInfo(const char* key, const char* fmt, va_list args);
    void addInfoInt(const char* key, int value);
    void addInfoFloat(const char* key, double value);
    void setInfoFlag(const char* key, bool on = true);

    void addFormat(const char* sample, const char* key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void vaddFormat(const char* sample, const char* key, const char* fmt, va_list args);
    void addFormatInt(const char* sample, const char* key, int value);

    // Appends the record as one line (with its newline) to out; `samples` is the output's
    // sample list in column order (no FORMAT column when empty).
    void formatLine(std::string& out, const std::vector<std::string>& samples) const;
    // Writes the line to the stream; true when the handle took it and reports no error.
    [[nodiscard]] bool write(IOHandle* out, const std::vector<std::string>& samples) const;

private:
    std::unique_ptr<char[]> ownedBases_;
    void copyAllelesFrom(const VariantContext& o);
};

// Formats printf-style text: one vsnprintf into a 64-byte stack buffer in the common case,
// a second pass (on a va_copy) into an exactly sized string otherwise.
std::string vformatText(const char* fmt, va_list args);

}  // namespace korva::inline readdata
