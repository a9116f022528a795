// The rules on index names beside an output: the names readers look an index up by, the files beside an output that may own one, the earlier indexes that go with a commit, and where a run stops for one.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "output/outputfiles.h"
#include "output/runfiles.h"

namespace korva::inline output {

// The names an index of the data file `file` (a file name or path) may have beside it, as readers
// look for them: file + each index suffix, then, with otherNames, for a BAM, CRAM or BGZF file the name
// with its last ending replaced by the index ending of that format, and for a file of any one ending
// by ".csi" ("o.bai" and "o.csi" for "o.bam", "o.crai" and "o.csi" for "o.cram", "out.csi" for "out.txt").
std::vector<std::string> indexNamesOf(const std::string& file, bool otherNames = true);
// indexNamesOf, but for the names that another file beside it may own (as readers look for indexes): a file the
// folder's listing holds under the name looked up (or, on a mount blind to case, under that name in another case), or
// for ".csi" any file of the stem and one ending ("s.bcf" for "s.csi"), whose first bytes show data that index indexes
// (BGZF for ".bai", ".csi" and ".tbi", CRAM for ".crai", ".bai" and ".csi"), or that cannot be looked at without
// waiting (a FIFO, a device, a file this process cannot read); a link as what it leads to (a link to a folder or to
// nothing owns none). So "o.bai" beside "o.bam" while a BAM "o" is there, "o.csi" while a BGZF "o.gz" is, "calls.bai"
// beside a VCF "calls" while "calls.bam" is, "x.vcf.tbi" beside "x.vcf" while a BGZF "x.vcf.gz" is; but not "o.csi"
// beside a text report "o" or a "gzip -k" copy "o.gz". With held, only those that hold a regular file; without
// otherNames, only file + each index suffix (a plain VCF's: its readers take no index under the stem).
std::vector<std::string> indexNamesOfData(const std::string& file, bool held = false, bool otherNames = true);
// The other outputs of a run: each as the user named it, the file it writes (in comparable form) and how it is indexed.
struct PlannedOutput {
    std::string path, target;
    IndexKind index;
};
using PlannedOutputs = std::vector<PlannedOutput>;
// Why the output `file` (a file name or path), indexed as index, cannot be put in place without harm to another file
// beside it, for a message (empty when it can): a name readers of the output take before its new index ("o.bam.csi",
// "o.csi" and "o.bai" beside "o.bam") holds a file that another file there may own (indexNamesOfData), which would
// stay, and readers would read the new output through it; or, with written (the new index goes beside file), a name
// of its new index does ("s.bai" of "s.bam" beside a BAM "s"), which it would replace, or is one that readers of a
// file there that may own it take before that file's own index, whatever it holds ("s.bai" of a BAM "s" beside
// "s.bam", which Picard reads through it). The same between the output and each of planned, the run's other outputs.
std::string indexNameClash(const std::string& file, IndexKind index, bool written = true,
                           const PlannedOutputs& planned = {});

// ---- The commit's index names ----

// The names of an indexed output a reader looks for its index by (with held, those that hold a regular file): beside
// the file the data replaces, and beside path when it is a link; none that may index another file there, as "o.bai"
// beside "o.bam" while a regular file "o" is (indexNamesOfData). With all, every such name, whoever may own it: no
// file there is looked at, nor the folder listed.
std::vector<std::string> indexNamesBeside(const Commit& c, bool held = false, bool all = false);
// The names the commits write, in comparable form: each resolved once, however many outputs look them up.
std::set<std::string> writtenNames(const std::vector<Commit>& all);
// The earlier index files of an indexed output that get no new one: every name a reader looks for an
// index of the file by (indexNamesBeside) that holds a regular file, is no name the commits write (written,
// from writtenNames), and is no file the run reads or streams to. Called under the lock.
std::vector<std::string> earlierIndexes(const Commit& c, const std::set<std::string>& written);

}  // namespace korva::inline output
