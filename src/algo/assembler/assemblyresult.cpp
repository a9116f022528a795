// AssemblyResult and AssemblyResultSet.
#include "algo/assembler/assemblyresult.h"

#include <cstdio>
#include <cstring>

namespace korva::assembler {

// Holds what assembling a region produced: one result per k-mer size, and the distinct haplotypes
// found. A result owns its graph, and the set owns both the results it takes and the copies it
// makes of haplotypes. The list keeps haplotypes in the order added, while the ordered set holds
// the same pointers to find duplicates by their bases. Misuse, such as null input or a second
// result for one k-mer size, throws AssemblyError.
AssemblyResult::AssemblyResult(int s, GRAPH::SeqGraph* g) : status(s), graph(g) {
    if (s != ASSEMBLY_FAILED && !g) throw AssemblyError("graph is NULL, status is " + std::to_string(s));
}

AssemblyResult::~AssemblyResult() { delete graph; }

bool AssemblyResultSet::HaplotypeLess::operator()(const Haplotype* a, const Haplotype* b) const {
    if (a->length != b->length) return a->length < b->length;
    // Two empty haplotypes count as equal, and memcmp is not called on bases that may be null.
    if (a->length == 0) return false;
    return memcmp(a->bases, b->bases, a->length) < 0;
}

bool AssemblyResultSet::contains(const Haplotype& h) const {
    // The cast is needed because the set's key is a non-const pointer; the comparison only reads
    // the haplotype.
    return haplotypeSet.count(const_cast<Haplotype*>(&h)) != 0;
}

bool AssemblyResultSet::add(const Haplotype* h) {
    if (!h) throw AssemblyError("input haplotype == NULL");
    if (contains(*h)) return false;
    Haplotype* copy = new Haplotype(*h);
    haplotypeSet.insert(copy);
    haplotypes.push_back(copy);
    // The first reference haplotype added stays the reference; later ones do not replace it.
    if (copy->isRef && !referenceHaplotype) referenceHaplotype = copy;
    return true;
}

bool AssemblyResultSet::add(AssemblyResult* r) {
    if (!r) throw AssemblyError("NULL AssemblyResult");
    // A result without a graph is filed under -1, so the set can hold one such result, and a
    // different second one throws.
    const int key = r->graph ? r->graph->kmerSize : -1;
    auto it = resultsByKmerSize.find(key);
    if (it != resultsByKmerSize.end()) {
        if (it->second == r) return false;
        throw AssemblyError("a different assembly result with the same kmerSize was already added");
    }
    resultsByKmerSize[key] = r;
    resultKmerSizes.insert(key);
    return true;
}

bool AssemblyResultSet::add(const Haplotype* h, AssemblyResult* r) {
    if (!h) throw AssemblyError("input haplotype == NULL");
    if (!r) throw AssemblyError("input assembly result == NULL");
    // The result goes in first, so if it clashes with one already held, the exception leaves the
    // haplotypes unchanged. When the haplotype is a duplicate, the return value tells only whether
    // the result was new.
    bool b = add(r);
    if (contains(*h)) {
        fputs("SW Error: this haplo has already been added\n", stdout);
        return b;
    }
    add(h);
    // Only this overload sets the flag; adding a haplotype without a result does not.
    if (!h->isRef) variationPresent = true;
    return true;
}

void AssemblyResultSet::clear() {
    for (auto& kv : resultsByKmerSize) delete kv.second;
    resultsByKmerSize.clear();
    // The list and the set share these pointers, so they are deleted through the list alone.
    for (Haplotype* h : haplotypes) delete h;
    haplotypes.clear();
    haplotypeSet.clear();
    resultKmerSizes.clear();
}

void AssemblyResultSet::dump(std::ostream& out) const {
    if (haplotypes.empty()) return;
    out << "Ref haplotype coords " << haplotypes.front()->location.toString() << '\n';
    out << "Haplotype count " << haplotypes.size() << '\n';
    out << "Kmer sizes count " << resultsByKmerSize.size() << '\n';
    out << "Kmer sizes values ";
    for (auto& kv : resultsByKmerSize) out << kv.first << ',';
    out << '\n';
    for (auto& kv : resultsByKmerSize) out << "Kmer size " << kv.first << " count 1\n";
}

}  // namespace korva::assembler
