// The nine CIGAR operators and the Cigar list operations.
#include "algo/assembler/cigar.h"

#include <algorithm>
#include <stdexcept>

namespace korva::assembler {

namespace {
// Indexed by BAM op code; the objects are constant-initialised, so they exist before any static constructor runs.
constexpr CigarOperator kOperators[9] = {
    {true, true, 'M', {'M', 0}, BAM_CMATCH},     {true, false, 'I', {'I', 0}, BAM_CINS},
    {false, true, 'D', {'D', 0}, BAM_CDEL},      {false, true, 'N', {'N', 0}, BAM_CREF_SKIP},
    {true, false, 'S', {'S', 0}, BAM_CSOFT_CLIP}, {false, false, 'H', {'H', 0}, BAM_CHARD_CLIP},
    {false, false, 'P', {'P', 0}, BAM_CPAD},     {true, true, '=', {'=', 0}, BAM_CEQUAL},
    {true, true, 'X', {'X', 0}, BAM_CDIFF},
};
}  // namespace

// These constants point into the table, as do the results of fromCode and fromLetter. Each
// operator thus has a single address, and comparing pointers is enough to compare operators.
const CigarOperator* const CigarOperator::M = &kOperators[BAM_CMATCH];
const CigarOperator* const CigarOperator::I = &kOperators[BAM_CINS];
const CigarOperator* const CigarOperator::D = &kOperators[BAM_CDEL];
const CigarOperator* const CigarOperator::N = &kOperators[BAM_CREF_SKIP];
const CigarOperator* const CigarOperator::S = &kOperators[BAM_CSOFT_CLIP];
const CigarOperator* const CigarOperator::H = &kOperators[BAM_CHARD_CLIP];
const CigarOperator* const CigarOperator::P = &kOperators[BAM_CPAD];
const CigarOperator* const CigarOperator::EQUAL = &kOperators[BAM_CEQUAL];
const CigarOperator* const CigarOperator::X = &kOperators[BAM_CDIFF];

const CigarOperator* CigarOperator::fromCode(int code) {
    return code >= 0 && code < 9 ? &kOperators[code] : nullptr;
}

// Matching is case-sensitive: 'M' is found, 'm' gives null.
const CigarOperator* CigarOperator::fromLetter(char letter) {
    for (const CigarOperator& op : kOperators)
        if (op.letter == letter) return &op;
    return nullptr;
}

// Digits build up a length and the next letter closes the element. In "10M2I", len goes 1, 10,
// then M is stored and len returns to -1 before the 2. An empty text gives an empty cigar, while
// "*" is refused because it is no operator.
Cigar Cigar::parse(const std::string& text) {
    Cigar c;
    // -1 means that no digit has been read yet. This tells "0M", which is accepted, from "M",
    // which is not.
    long len = -1;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            len = (len < 0 ? 0 : len) * 10 + (ch - '0');
            // Checked after every digit, so the length always fits an int when it is stored.
            if (len > 0x7fffffff) throw std::invalid_argument("cigar length too large: " + text);
            continue;
        }
        const CigarOperator* op = CigarOperator::fromLetter(ch);
        if (!op || len < 0) throw std::invalid_argument("malformed cigar: " + text);
        // Uses add and not appendMerge, so "5M5M" stays two elements and toString gives back the
        // same text.
        c.add(static_cast<int>(len), op);
        len = -1;
    }
    // Digits left over without a letter, as in "10M5", are an error.
    if (len >= 0) throw std::invalid_argument("malformed cigar: " + text);
    return c;
}

void Cigar::reverse() { std::reverse(elements_.begin(), elements_.end()); }

// Only the last element is looked at. Appending 5M to 10M gives 15M, but 5= after 10M stays
// separate because M and = are different operators.
void Cigar::appendMerge(int length, const CigarOperator* op) {
    if (!elements_.empty() && elements_.back().op == op)
        elements_.back().length += length;
    else
        elements_.push_back({length, op});
}

// Mirrors appendMerge at the front. Without a join, the insertion shifts all the elements.
void Cigar::prependMerge(int length, const CigarOperator* op) {
    if (!elements_.empty() && elements_.front().op == op)
        elements_.front().length += length;
    else
        elements_.insert(elements_.begin(), CigarElement{length, op});
}

// For "10M2I3D5M4S" this is 10 + 2 + 5 + 4 = 21: soft-clipped bases count, deleted ones do not.
// Each element's operator is dereferenced, so none may be null.
int Cigar::getReadLength() const {
    int n = 0;
    for (const CigarElement& e : elements_)
        if (e.op->consumesReadBases) n += e.length;
    return n;
}

// For "10M2I3D5M4S" this is 10 + 3 + 5 = 18: insertions and clips take up no reference.
int Cigar::getRefLength() const {
    int n = 0;
    for (const CigarElement& e : elements_)
        if (e.op->consumesReferenceBases && e.op != CigarOperator::P) n += e.length;
    return n;
}

std::string Cigar::toString() const {
    std::string s;
    for (const CigarElement& e : elements_) {
        s += std::to_string(e.length);
        s += e.op->letter;
    }
    return s;
}

// Compares element by element, so "5M5M" differs from "10M" although both cover the same bases.
// Cigars built with the merging methods avoid such splits.
bool Cigar::operator==(const Cigar& o) const {
    if (elements_.size() != o.elements_.size()) return false;
    for (size_t i = 0; i < elements_.size(); ++i)
        if (elements_[i].length != o.elements_[i].length || elements_[i].op != o.elements_[i].op) return false;
    return true;
}

}  // namespace korva::assembler
