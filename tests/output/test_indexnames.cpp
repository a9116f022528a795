// Tests of the rules on index names beside an output: which file beside it may own one, and where a run stops for one.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "output/indexnames.h"
#include "support/scratch.h"

namespace korva {

namespace {

// The first bytes of the data an index may index: BGZF (a BAM, a BCF, a compressed VCF) and CRAM.
const std::string kBgzf("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0", 18);
const std::string kCram = "CRAM\x03\x00";

class IndexNames : public scratch::ScratchTest {
protected:
    IndexNames() : ScratchTest("korva-indexnames") {}
    std::string at(const std::string& name) const { return path(name); }
    // Makes the folder's entries: "name" a file of that content, "name/" a folder, "name -> target" a link, "name|"
    // a FIFO.
    void make(const std::vector<std::pair<std::string, std::string>>& entries) const {
        for (const auto& [name, what] : entries) {
            if (name.back() == '/') ASSERT_EQ(mkdir(at(name).c_str(), 0755), 0) << name;
            else if (name.back() == '|') ASSERT_EQ(mkfifo(at(name.substr(0, name.size() - 1)).c_str(), 0644), 0);
            else if (what.compare(0, 3, "-> ") == 0) ASSERT_EQ(symlink(what.substr(3).c_str(), at(name).c_str()), 0);
            else writeFile(at(name), what);
        }
    }
};

TEST_F(IndexNames, AStopNamesTheIndexAndTheFileItMayBelongTo) {
    // Each row: the folder's entries, the output, how it is indexed and the other outputs of the run, and the line of
    // the stop ("" where the run goes on). "@" stands for the scratch folder.
    auto first = [](const std::string& index, const std::string& owner, const std::string& output) {
        return "@/" + index + " may be the index of @/" + owner + ", and readers of @/" + output +
               " take it before its new index: remove or rename one of them";
    };
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string output;
        IndexKind kind;
        PlannedOutputs others;
        std::string stop;
    } rows[] = {
        {"a link named after the sample, to its folder", {{"s.bai", "i"}, {"samples/", ""}, {"s", "-> samples"}},
         "s.bam", IndexKind::bam, {}, ""},
        {"a link to nothing", {{"s.bai", "i"}, {"s", "-> gone"}}, "s.bam", IndexKind::bam, {}, ""},
        {"a loop of links", {{"s.bai", "i"}, {"s", "-> t"}, {"t", "-> s"}}, "s.bam", IndexKind::bam, {}, ""},
        {"a link to a text file", {{"s.bai", "i"}, {"notes", "a note\n"}, {"s", "-> notes"}}, "s.bam", IndexKind::bam,
         {}, ""},
        {"a link to a BAM", {{"s.bai", "i"}, {"b.bam", kBgzf}, {"s", "-> b.bam"}}, "s.bam", IndexKind::bam, {},
         first("s.bai", "s", "s.bam")},
        {"a link to a FIFO, looked at without waiting", {{"o.csi", "i"}, {"f|", ""}, {"o", "-> f"}}, "o.bam",
         IndexKind::bam, {}, first("o.csi", "o", "o.bam")},
        {"a CRAM o owns o.bai", {{"o.bai", "i"}, {"o", kCram}}, "o.bam", IndexKind::bam, {},
         first("o.bai", "o", "o.bam")},
        {"a BCF s.bcf owns s.csi", {{"s.csi", "i"}, {"s.bcf", kBgzf}}, "s.bam", IndexKind::bam, {},
         first("s.csi", "s.bcf", "s.bam")},
        {"a VCF out.gz owns out.csi, taken for a BAM out.txt", {{"out.csi", "i"}, {"out.gz", kBgzf}}, "out.txt",
         IndexKind::bam, {}, first("out.csi", "out.gz", "out.txt")},
        {"an index is no data: s.bam.tbi owns no s.bam.csi", {{"s.bam.csi", "i"}, {"s.bam.tbi", kBgzf}}, "s.bam",
         IndexKind::bam, {}, ""},
        {"a gzip copy owns none", {{"out.csi", "i"}, {"out.gz", "\x1f\x8b\x08\x00 not BGZF"}}, "out.txt",
         IndexKind::bam, {}, ""},
        {"a BAM s beside s.bam, whose s.bai Picard takes first", {{"s.bam", kBgzf}}, "s", IndexKind::bam, {},
         "@/s.bai, the new index of @/s, is a name readers of @/s.bam take before its own index: name one of them "
         "otherwise"},
        {"a CRAM s beside s.cram", {{"s.cram", kCram}}, "s", IndexKind::cram, {},
         "@/s.crai, the new index of @/s, is a name readers of @/s.cram take before its own index: name one of them "
         "otherwise"},
        {"a plain VCF s beside s.bam", {{"s.bam", kBgzf}}, "s", IndexKind::linear, {}, ""},
        {"a BAM s written with s.bam", {}, "s", IndexKind::bam, {{"s.bam", "", IndexKind::bam}},
         "@/s.bai, the new index of @/s, is a name readers of s.bam take before its own index: name one of them "
         "otherwise"},
        {"s.bam written with a BAM s", {}, "s.bam", IndexKind::bam, {{"s", "", IndexKind::bam}},
         "@/s.bai, the new index of s, is a name readers of @/s.bam take before its own index: name one of them "
         "otherwise"},
        {"s.bam written with a report s", {}, "s.bam", IndexKind::bam, {{"s", "", IndexKind::none}}, ""},
        {"outputs of other stems", {}, "a.bam", IndexKind::bam, {{"b.bam", "", IndexKind::bam}}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(scratch::removeTree(dir_) && mkdir(dir_.c_str(), 0700) == 0);
        make(row.entries);
        PlannedOutputs others = row.others;
        for (PlannedOutput& o : others) o.target = comparable(at(o.path));
        std::string stop = row.stop;
        for (size_t p; (p = stop.find('@')) != std::string::npos;) stop.replace(p, 1, dir_);
        EXPECT_EQ(indexNameClash(at(row.output), row.kind, true, others), stop);
    }
}

TEST_F(IndexNames, TheStemsCsiIsAnIndexNameOfAFileOfAnyEnding) {
    // htslib takes out.csi for a BAM out.txt before out.txt.bai: it is an earlier index of that output, and goes where
    // no file beside it may own it. A plain VCF's readers take no index under the stem.
    make({{"out.csi", "i"}, {"x.csi", "i"}});
    const std::vector<std::string> bam = indexNamesOfData(at("out.txt"), true);
    EXPECT_EQ(bam, std::vector<std::string>{at("out.csi")});
    EXPECT_EQ(indexNamesOfData(at("x.vcf"), true, false), std::vector<std::string>());
}

}  // namespace

}  // namespace korva
