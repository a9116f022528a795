// Assembly results (status and sequence graph per k-mer size) and the set of candidate haplotypes of a region.
#pragma once

#include <list>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "algo/assembler/graph.h"
#include "algo/assembler/haplotype.h"

namespace korva::assembler {

// Misuse of the result set. Not a std::exception, so the assembler's per-k-mer-size handlers let it pass; the
// caller's engine turns it into a std::runtime_error with the same text.
class AssemblyError {
public:
    explicit AssemblyError(std::string text) : text_(std::move(text)) {}
    const char* what() const { return text_.c_str(); }

private:
    std::string text_;
};

enum AssemblyStatus { ASSEMBLY_FAILED = 0, ASSEMBLY_REFERENCE_ONLY = 1, ASSEMBLY_VARIATION = 2 };

// The outcome of one k-mer size; owns its graph.
struct AssemblyResult {
    int status;
    GRAPH::SeqGraph* graph;

    // Throws AssemblyError "graph is NULL, status is %d" for a nonzero status without a graph.
    AssemblyResult(int status, GRAPH::SeqGraph* graph);
    ~AssemblyResult();
    AssemblyResult(const AssemblyResult&) = delete;
    AssemblyResult& operator=(const AssemblyResult&) = delete;
};

class AssemblyResultSet {
public:
    // By length, then bases compared over that length.
    struct HaplotypeLess {
        bool operator()(const Haplotype* a, const Haplotype* b) const;
    };

    std::map<int, AssemblyResult*> resultsByKmerSize;
    std::set<Haplotype*, HaplotypeLess> haplotypeSet;
    std::list<Haplotype*> haplotypes;
    Haplotype* referenceHaplotype = nullptr;
    std::set<int> resultKmerSizes;
    bool variationPresent = false;

    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;
    ~AssemblyResultSet() { clear(); }

    // Adds a copy of the haplotype (owning its bases); false when the same bases are already held.
    bool add(const Haplotype* h);
    // Takes the result; false when the same result is already held under its k-mer size.
    bool add(AssemblyResult* r);
    // Both; a haplotype already held prints "SW Error: this haplo has already been added".
    bool add(const Haplotype* h, AssemblyResult* r);
    bool contains(const Haplotype& h) const;
    // Destroys the results with their graphs and the haplotypes.
    void clear();
    void dump(std::ostream& out) const;
};

}  // namespace korva::assembler
