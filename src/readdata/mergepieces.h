// Pieces of a sharded run given to a --merge, checked before anything is written: the files, and a variant piece's samples, contigs, kind and ground.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcfheader.h"

namespace korva::inline readdata {

// Refuses, naming the files, a piece that is a folder or a device (/dev/null is no piece) and
// a file given twice, by any path. Paths that do not exist are passed over: the reader of the
// piece names them. Throws InputError starting with what.
void checkPieceFiles(const std::string& what, const std::vector<std::string>& paths);

// A place in a piece: a contig, as its index in the piece's contig list, and a 0-based position.
struct PieceLocus {
    int contig = -1;
    uint32_t pos = 0;
    auto operator<=>(const PieceLocus&) const = default;
};

// What one piece of a sharded variant-calling run holds and where, as its header, its index and
// the lines at its edges tell. Partial gVCF pieces hold "#FGQB" lines: the reference blocks at
// their edges, kept open to be joined with the next piece's.
struct VcfPiece {
    std::string path;
    VCFHeader header;
    std::vector<std::pair<std::string, uint32_t>> contigs;  // the ##contig lines in order (UINT32_MAX: no length)
    bool compressed = false;  // BGZF with a .tbi index; else plain text with a .idx index
    bool blockLines = false;  // holds "#FGQB" lines
    bool empty = true;        // holds neither a record nor a reference block
    PieceLocus first;         // where its first record or reference block starts
    PieceLocus lastStart;     // where its last record starts (its first place when it has none)
    PieceLocus blockEnd;      // where the reference blocks after its last record end (contig -1: none)
    PieceLocus reach;         // where its records and reference blocks end
};

// Reads a piece: its header, its index and the lines at its edges (not the whole file). Throws
// InputError (name + ": " ...) naming the file when it cannot be read or is not a variant file
// of this driver's making.
VcfPiece readVcfPiece(const std::string& name, const std::string& path);

// Checks the pieces joined in the order given into output (by the algo name) before anything is
// written, and throws InputError naming the pieces when they do not make one file: each of the
// output's kind (BGZF or plain text), all written by one run of one algo (whichever: the same
// ##KorvamidCommandLine algos and the same INFO, FORMAT, FILTER and ALT fields), of one kind of
// piece (partial gVCF or plain VCF), with one sample list and one contig list, each one's data
// after the data of the ones before it. Ground that no piece of a gVCF covers (between two pieces, before the first,
// after the last) is said in one warning line each on standard error, naming the pieces: the
// pieces of a run restricted by --interval leave such ground too.
void checkVcfPieces(const std::string& name, const std::vector<VcfPiece>& pieces, const std::string& output);

}  // namespace korva::inline readdata
