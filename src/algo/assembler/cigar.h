// CIGAR of a haplotype or realigned read: nine fixed operators, elements and the Cigar list with its text form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"

namespace korva::assembler {

// One immutable object per operator; elements point to them and compare them by identity.
struct CigarOperator {
    bool consumesReadBases;
    bool consumesReferenceBases;
    char letter;
    char text[2];
    uint8_t code;  // the BAM op code (BAM_CMATCH ... BAM_CDIFF)

    static const CigarOperator* const M;
    static const CigarOperator* const I;
    static const CigarOperator* const D;
    static const CigarOperator* const N;
    static const CigarOperator* const S;
    static const CigarOperator* const H;
    static const CigarOperator* const P;
    static const CigarOperator* const EQUAL;
    static const CigarOperator* const X;

    // The operator of a BAM op code 0-8; null for any other code.
    static const CigarOperator* fromCode(int code);
    // The operator of a CIGAR letter; null for any other byte.
    static const CigarOperator* fromLetter(char letter);
};

struct CigarElement {
    int length = 0;
    const CigarOperator* op = nullptr;
};

class Cigar {
public:
    Cigar() = default;
    // Parses a text such as "10M2I5M"; throws std::invalid_argument on a malformed text.
    static Cigar parse(const std::string& text);

    size_t size() const { return elements_.size(); }
    bool empty() const { return elements_.empty(); }
    const CigarElement& operator[](size_t i) const { return elements_[i]; }
    CigarElement& operator[](size_t i) { return elements_[i]; }
    const CigarElement& back() const { return elements_.back(); }
    CigarElement& back() { return elements_.back(); }
    std::vector<CigarElement>::const_iterator begin() const { return elements_.begin(); }
    std::vector<CigarElement>::const_iterator end() const { return elements_.end(); }
    void clear() { elements_.clear(); }
    void reserve(size_t n) { elements_.reserve(n); }
    void reverse();

    // Appends the element as it is.
    void add(int length, const CigarOperator* op) { elements_.push_back({length, op}); }
    // Appends the element, joining it to the last one when both have the same operator.
    void appendMerge(int length, const CigarOperator* op);
    void appendMerge(const CigarElement& e) { appendMerge(e.length, e.op); }
    // Puts the element first, joining it to the first one when both have the same operator.
    void prependMerge(int length, const CigarOperator* op);

    // Sum of the lengths of the elements that consume read bases.
    int getReadLength() const;
    // Sum of the lengths of the elements that consume reference bases (P excluded).
    int getRefLength() const;
    // "10M2I5M"; the empty text for an empty cigar.
    std::string toString() const;

    bool operator==(const Cigar& o) const;
    bool operator!=(const Cigar& o) const { return !(*this == o); }

private:
    std::vector<CigarElement> elements_;
};

}  // namespace korva::assembler
