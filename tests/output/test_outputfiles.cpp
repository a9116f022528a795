// Tests of the run's files: inputs and outputs registered at set-up, pending outputs renamed into place, links and devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "support/scratch.h"

namespace korva {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Data that begins as a BGZF file does (a BAM, a compressed VCF): the kind a .bai, .csi or .tbi index indexes.
std::string bgzf(const std::string& rest) {
    return std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0", 18) + rest;
}

class DriverOutputFiles : public scratch::ScratchTest {
protected:
    DriverOutputFiles() : ScratchTest("korva-outputfiles") {}
    void SetUp() override {
        forgetRunFiles();
        ScratchTest::SetUp();
        path_ = dir_ + "/report.txt";
        std::ofstream(path_) << "an earlier report\n";
    }
    void TearDown() override {
        removeStepFolders();
        forgetRunFiles();
        EXPECT_TRUE(hidden(true).empty()) << "the run's end leaves no name of its own, lock files included";
        ScratchTest::TearDown();
    }
    std::string at(const std::string& name) const { return path(name); }
    void write(const std::string& name, const std::string& text) const { std::ofstream(at(name)) << text; }
    // The message of the InputError f throws, or "" when it throws none.
    template <class F>
    static std::string refusal(F f) {
        try {
            f();
        } catch (const InputError& e) {
            return e.what();
        }
        return "";
    }
    // The files of the folder whose names begin with a dot (pending files, private folders), but
    // for the lock files of this process's names (".tmp-<process id>-XXXXXX-"), which stay while the
    // run lasts: forgetRunFiles, the run's end, removes them.
    std::vector<std::string> hidden(bool locks = false) const {
        std::vector<std::string> out;
        std::string cmd = "ls -A " + dir_;
        FILE* p = popen(cmd.c_str(), "r");
        char line[4096];
        const std::string lock = ".tmp-" + std::to_string(getpid()) + "-";
        while (fgets(line, sizeof line, p)) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n') name.pop_back();
            const bool isLock = name.size() == lock.size() + 7 && name.compare(0, lock.size(), lock) == 0 &&
                                name.back() == '-';
            if (name[0] == '.' && (locks || !isLock)) out.push_back(line);
        }
        pclose(p);
        return out;
    }
    std::string path_;
};

TEST_F(DriverOutputFiles, OpenedPendingOutputReplacesTheFileOnlyOnCommit) {
    std::string pending;
    FILE* f = openPendingOutput(path_, pending);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(pending, path_);
    EXPECT_EQ(pending.rfind(dir_ + "/.tmp-", 0), 0u) << pending;
    fputs("the new report\n", f);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    commitOutput(pending, path_);
    EXPECT_EQ(slurp(path_), "the new report\n");
    EXPECT_FALSE(exists(pending));
}

TEST_F(DriverOutputFiles, DiscardedPendingOutputLeavesTheFileAlone) {
    std::string pending;
    FILE* f = openPendingOutput(path_, pending);
    ASSERT_NE(f, nullptr);
    fputs("half a report", f);
    fclose(f);
    discardOutput(pending);
    EXPECT_FALSE(exists(pending));
    EXPECT_EQ(slurp(path_), "an earlier report\n");
}

// A terminating signal removes the run's pending files while its other threads go on: a thread that opens its
// output after that (as a writer opens a pending file by name) must not make it again, to stay after the run.
TEST_F(DriverOutputFiles, APendingFileGoneIsNotMadeAgainByAnOpen) {
    const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> opens{
        {"descriptor", [](const std::string& p) {
             const int fd = openOutputDescriptor(p, O_WRONLY | O_CREAT | O_TRUNC);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"stream", [](const std::string& p) {
             FILE* f = openOutputStream(p, "w");
             return f && fclose(f) == 0;
         }},
    };
    for (const auto& [how, open] : opens) {
        SCOPED_TRACE(how);
        const std::string pending = createPendingOutput(path_);
        ASSERT_TRUE(open(pending));  // there: opened
        ASSERT_EQ(unlink(pending.c_str()), 0);
        errno = 0;
        EXPECT_FALSE(open(pending));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(exists(pending));
        discardOutput(pending);
        // A file that is no pending file of the run's is made as before.
        EXPECT_TRUE(open(at("plain.txt")));
        EXPECT_TRUE(exists(at("plain.txt")));
        ASSERT_EQ(unlink(at("plain.txt").c_str()), 0);
    }
}

TEST_F(DriverOutputFiles, UnwritableFolderGivesNullWithErrno) {
    std::string pending = "stale";
    errno = 0;
    EXPECT_EQ(openPendingOutput(dir_ + "/no/such/report.txt", pending), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(pending.empty());
}

TEST_F(DriverOutputFiles, AnOutputThatIsAnInputIsRefusedNamingBoth) {
    write("in.vcf.gz", "data");
    write("in.vcf.gz.tbi", "index");
    addRunInput(at("in.vcf.gz"), "Haplotyper --dbsnp", true);
    // The same file under another name (a link), and an index name of an indexed output.
    ASSERT_EQ(symlink(at("in.vcf.gz").c_str(), at("other.vcf.gz").c_str()), 0);
    EXPECT_EQ(refusal([&] { (void)addRunOutput(at("other.vcf.gz"), "GVCFtyper"); }),
              "GVCFtyper: output file is also an input: " + at("other.vcf.gz") + " (Haplotyper --dbsnp " +
                  at("in.vcf.gz") + ")");
    EXPECT_EQ(refusal([&] { (void)addRunOutput(at("in.vcf"), "VarCal", IndexKind::none); }), "");
    EXPECT_EQ(refusal([&] { (void)addRunOutput(at("in.vcf.gz.tbi"), "VarCal --tranches_file"); }),
              "VarCal --tranches_file: output file is also an input: " + at("in.vcf.gz.tbi") +
                  " (Haplotyper --dbsnp " + at("in.vcf.gz.tbi") + ")");
    // An input registered after the output is refused all the same.
    write("late.txt", "x");
    EXPECT_TRUE(addRunOutput(at("late.txt"), "GCBias --summary"));
    EXPECT_EQ(refusal([&] { addRunInput(at("late.txt"), "HsMetricAlgo --targets_list"); }),
              "GCBias --summary: output file is also an input: " + at("late.txt") + " (HsMetricAlgo --targets_list " +
                  at("late.txt") + ")");
    EXPECT_EQ(refusal([&] { addRunInput(at("missing.bed"), "HsMetricAlgo --baits_list"); }), "");
}

TEST_F(DriverOutputFiles, AFileReadBySeveralIsNamedAsTheFirstReadsIt) {
    // Algos of one run read one file (a --dbsnp each): an output on it, or on a name of it, is refused naming the
    // first registration, whatever came between.
    write("db.vcf.gz", "data");
    write("db.vcf.gz.tbi", "index");
    ASSERT_EQ(symlink(at("db.vcf.gz").c_str(), at("alias.vcf.gz").c_str()), 0);
    addRunInput(at("db.vcf.gz"), "TNhaplotyper --dbsnp", true);
    EXPECT_TRUE(addRunOutput(at("o.vcf.gz"), "TNhaplotyper", IndexKind::tabix));
    addRunInput(at("alias.vcf.gz"), "TNsnv --dbsnp", true);
    addRunInput(at("db.vcf.gz"), "Haplotyper --dbsnp", true);
    EXPECT_EQ(refusal([&] { (void)addRunOutput(at("db.vcf.gz.tbi"), "VarCal --tranches_file"); }),
              "VarCal --tranches_file: output file is also an input: " + at("db.vcf.gz.tbi") +
                  " (TNhaplotyper --dbsnp " + at("db.vcf.gz.tbi") + ")");
    EXPECT_EQ(refusal([&] { (void)addRunOutput(at("alias.vcf.gz"), "GVCFtyper"); }),
              "GVCFtyper: output file is also an input: " + at("alias.vcf.gz") + " (TNhaplotyper --dbsnp " +
                  at("db.vcf.gz") + ")");
    // A file read from now on is still looked for among the outputs.
    write("o.vcf.gz", "an earlier output");
    EXPECT_EQ(refusal([&] { addRunInput(at("o.vcf.gz"), "Genotyper --dbsnp"); }),
              "TNhaplotyper: output file is also an input: " + at("o.vcf.gz") + " (Genotyper --dbsnp " +
                  at("o.vcf.gz") + ")");
}

TEST_F(DriverOutputFiles, TwoOutputsOnOneNameAreRefusedButOnTheNullDevice) {
    EXPECT_TRUE(addRunOutput(at("o.vcf.gz"), "Haplotyper", IndexKind::tabix));
    // The same file by another path: <scratch>/../<scratch's own name>/o.vcf.gz.
    const std::string alias = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "/o.vcf.gz";
    EXPECT_EQ(refusal([&] { (void)addRunOutput(alias, "Genotyper", IndexKind::tabix); }),
              "Genotyper: output file is also an output of Haplotyper: " + alias);
    EXPECT_EQ(refusal([&] { (void)addRunOutput(at("o.vcf.gz.tbi"), "VarCal --plot_file"); }),
              "VarCal --plot_file: output file is also an output of Haplotyper: " + at("o.vcf.gz.tbi"));
    EXPECT_TRUE(addRunOutput(at("o.vcf.gz"), "Haplotyper", IndexKind::tabix));  // the same registration again
    // The null device takes any number of outputs; the files they make in their private folder
    // (one for the name) differ.
    EXPECT_TRUE(addRunOutput("/dev/null", "AlignmentStat"));
    EXPECT_TRUE(addRunOutput("/dev/null", "GCBias --summary"));
    EXPECT_NE(stepFilePath("/dev/null", 1), stepFilePath("/dev/null", 1));
    EXPECT_NE(privateFilePath("/dev/null", ".header.bam"), privateFilePath("/dev/null", ".header.bam"));
    addRunInput("/dev/null", "--interval");  // reading the null device takes nothing from its writers
    EXPECT_EQ(hidden().size(), 1u) << "one pending file, made at set-up";
}

TEST_F(DriverOutputFiles, AnOutputWhoseFolderCannotBeWrittenIsKnownAtSetUp) {
    errno = 0;
    EXPECT_FALSE(addRunOutput(at("no/such/m.txt"), "Dedup --metrics"));
    EXPECT_EQ(errno, ENOENT);
    write("file", "");
    EXPECT_FALSE(addRunOutput(at("file/m.txt"), "RNASplitReadsAtJunction --reads_hist"));
    EXPECT_EQ(errno, ENOTDIR);
    ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
    EXPECT_FALSE(addRunOutput(at("folder"), "VarCal --plot_file"));
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(DriverOutputFiles, AReservedOutputThatCannotBeMadeRefusesTheRunNamingIt) {
    EXPECT_EQ(refusal([&] { reserveRunOutput(at("no/such/o.bam"), "ReadWriter", IndexKind::bam); }),
              "Failed to create output file " + at("no/such/o.bam") + ": No such file or directory");
    ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
    EXPECT_EQ(refusal([&] { reserveRunOutput(at("folder"), "CoverageMetrics"); }),
              "Failed to create output file " + at("folder") + ": Is a directory");
    // A loop of links leads to no file to write.
    ASSERT_EQ(symlink("b.vcf", at("a.vcf").c_str()), 0);
    ASSERT_EQ(symlink("a.vcf", at("b.vcf").c_str()), 0);
    EXPECT_EQ(refusal([&] { reserveRunOutput(at("a.vcf"), "Haplotyper", IndexKind::linear); }),
              "Failed to create output file " + at("a.vcf") + ": Too many levels of symbolic links");
    EXPECT_EQ(refusal([&] { reserveRunOutput(at("o.txt"), "TNsv"); }), "");
    EXPECT_EQ(hidden().size(), 1u) << "the pending file of o.txt alone";
}

TEST_F(DriverOutputFiles, ThePendingFileOfSetUpIsTheOneWritten) {
    ASSERT_TRUE(addRunOutput(path_, "Dedup --metrics"));
    std::vector<std::string> made = hidden();
    ASSERT_EQ(made.size(), 1u);
    std::string pending;
    FILE* f = openPendingOutput(path_, pending);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dir_ + "/" + made[0].substr(0, made[0].size() - 1), pending);
    fputs("counts\n", f);
    fclose(f);
    commitOutput(pending, path_);
    EXPECT_EQ(slurp(path_), "counts\n");
    EXPECT_TRUE(hidden().empty());
    // Never taken, it goes at the end of the run.
    ASSERT_TRUE(addRunOutput(at("unused.txt"), "VarCal --plot_file"));
    EXPECT_EQ(hidden().size(), 1u);
    forgetRunFiles();
    EXPECT_TRUE(hidden().empty());
    EXPECT_FALSE(exists(at("unused.txt")));
}

TEST_F(DriverOutputFiles, ALinkIsFollowedAndStaysALink) {
    ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
    write("real/target.vcf.gz", "older data");
    ASSERT_EQ(symlink("real/target.vcf.gz", at("link.vcf.gz").c_str()), 0);
    ASSERT_TRUE(addRunOutput(at("link.vcf.gz"), "Haplotyper", IndexKind::tabix));
    std::string pending = createPendingOutput(at("link.vcf.gz"));
    EXPECT_EQ(pending.rfind(at("real/.tmp-"), 0), 0u) << pending;
    std::ofstream(pending) << "new data";
    std::ofstream(pending + ".tbi") << "new index";
    commitOutput(pending, at("link.vcf.gz"));
    struct stat st;
    ASSERT_EQ(lstat(at("link.vcf.gz").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(at("real/target.vcf.gz")), "new data");
    // The index goes beside the data it indexes.
    EXPECT_EQ(slurp(at("real/target.vcf.gz.tbi")), "new index");
    EXPECT_FALSE(exists(at("link.vcf.gz.tbi")));
    // A link that leads nowhere yet makes its target.
    ASSERT_EQ(symlink("real/new.txt", at("dangling.txt").c_str()), 0);
    std::string p2;
    FILE* f = openPendingOutput(at("dangling.txt"), p2);
    ASSERT_NE(f, nullptr);
    fputs("made", f);
    fclose(f);
    commitOutput(p2, at("dangling.txt"));
    EXPECT_EQ(slurp(at("real/new.txt")), "made");
    ASSERT_EQ(lstat(at("dangling.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DriverOutputFiles, AnIndexNameThatIsALinkIsReplacedAndWhereItLeadsStays) {
    // The index name beside the data is a link: to another output's index (on another file system),
    // or to nothing. It is replaced by the run's own index; what it leads to stays as it was.
    char shm[] = "/dev/shm/korva-outputfiles-XXXXXX";
    if (!mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
    const std::string other = shm;
    std::ofstream(other + "/x.bam.bai") << "x.bam's index";
    for (const std::string& leadsTo : {other + "/x.bam.bai", other + "/nothing.bai"}) {
        SCOPED_TRACE(leadsTo);
        forgetRunFiles();
        unlink(at("target.bam.bai").c_str());
        ASSERT_EQ(symlink(leadsTo.c_str(), at("target.bam.bai").c_str()), 0);
        ASSERT_TRUE(addRunOutput(at("target.bam"), "ReadWriter", IndexKind::bam));
        const std::string pending = createPendingOutput(at("target.bam"));
        std::ofstream(pending) << "data";
        std::ofstream(pending + ".bai") << "index";
        commitOutput(pending, at("target.bam"));
        struct stat st;
        ASSERT_EQ(lstat(at("target.bam.bai").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(slurp(at("target.bam.bai")), "index");
        EXPECT_EQ(slurp(other + "/x.bam.bai"), "x.bam's index");
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(other)) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"x.bam.bai"});
    }
    ASSERT_TRUE(scratch::removeTree(other));
}

TEST_F(DriverOutputFiles, ADeviceOrPipeIsWrittenDirectlyAndNeverRemoved) {
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink(at("fifo").c_str(), at("to-fifo").c_str()), 0);
    for (const std::string& out : {std::string("/dev/null"), at("fifo"), at("to-fifo")}) {
        SCOPED_TRACE(out);
        forgetRunFiles();  // the link and the pipe are one output
        ASSERT_TRUE(addRunOutput(out, "ReadWriter", IndexKind::bam));
        std::string pending = createPendingOutput(out);
        EXPECT_EQ(pending, out);
        EXPECT_TRUE(isDirectOutput(pending));
        // Its private files go to the temporary folder, not beside the device.
        EXPECT_EQ(workFolderOf(out), getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
        discardOutput(pending);
        commitOutput(pending, out);
        discardOutput(pending);
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(lstat(at("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(at("to-fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DriverOutputFiles, DiscardRemovesOnlyFilesTheRunMade) {
    discardOutput(path_);
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    std::string pending = createPendingOutput(path_);
    commitOutput(pending, path_);
    discardOutput(pending);  // a pending name already renamed into place
    discardOutput(path_);
    EXPECT_TRUE(exists(path_));
}

// A pending output written with the given data and index files (suffix -> text).
std::string written(const std::string& path, const std::string& data,
                    const std::vector<std::pair<std::string, std::string>>& indexes = {}) {
    std::string pending = createPendingOutput(path);
    std::ofstream(pending) << data;
    for (auto& [suffix, text] : indexes) std::ofstream(pending + suffix) << text;
    return pending;
}

std::vector<int> g_steps;
int recordStep(int step) {
    g_steps.push_back(step);
    return 0;
}

TEST_F(DriverOutputFiles, AnEarlierIndexGoesOnlyWhenItIsNoOtherFilesAndNothingTheRunReads) {
    // An index name beside an output may be the index of another file there that it can index (BGZF data, under a
    // name readers look for it by): o.bai of a BAM o, x.vcf.tbi of a BGZF x.vcf. Where readers of the output take
    // that name before the new index (Picard takes o.bai for o.bam), the commit is refused before it changes
    // anything; where they take it after (htslib takes x.vcf.tbi after x.vcf.gz.tbi), it stays. Else it goes. A file
    // the run reads is never removed, whatever its name.
    enum Outcome { goes, stays, refused };
    const struct {
        const char* label;
        const char* output;
        const char* index;  // the earlier index name
        const char* stem;   // what the file of the stem holds ("o", "x.vcf"; null: there is none, "": a text report)
        bool input;         // the index name is one of the run's inputs
        Outcome outcome;
    } rows[] = {
        {"an earlier index of o.bam", "o.bam", "o.bai", nullptr, false, goes},
        {"the index of a BAM o, which readers of o.bam take first", "o.bam", "o.bai", "a BAM", false, refused},
        {"an earlier index of o.bam beside a text report o", "o.bam", "o.bai", "", false, goes},
        {"the index of a BGZF x.vcf, which readers of x.vcf.gz take last", "x.vcf.gz", "x.vcf.tbi", "a VCF", false,
         stays},
        {"an input of the run", "o.bam", "o.bai", nullptr, true, stays},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        forgetRunFiles();
        const std::string out = row.output, stem = out.substr(0, out.rfind('.'));
        const std::string suffix = out.ends_with(".gz") ? ".tbi" : ".bai";
        const IndexKind kind = out.ends_with(".gz") ? IndexKind::tabix : IndexKind::bam;
        write(out, "older data");
        write(row.index, "an index");
        if (row.stem) write(stem, *row.stem ? bgzf(row.stem) : "a text report\n");
        if (row.input) addRunInput(at(row.index), "--known_sites");
        ASSERT_TRUE(addRunOutput(at(out), "ReadWriter", kind));
        const std::string pending = written(at(out), "data", {{suffix, "index"}});
        const std::string why = refusal([&] { commitOutput(pending, at(out)); });
        EXPECT_EQ(why, row.outcome != refused ? "" : "Failed to write output file " + at(out) + ": " + at(row.index) +
                  " may be the index of " + at(stem) + ", and readers of " + at(out) + " take it before its new index: "
                  "remove or rename one of them");
        EXPECT_EQ(slurp(at(out + suffix)), row.outcome == refused ? "" : "index");
        EXPECT_EQ(slurp(at(out)), row.outcome == refused ? "older data" : "data");
        EXPECT_EQ(exists(at(row.index)), row.outcome != goes);
        EXPECT_EQ(hidden(), std::vector<std::string>());
        for (const std::string& n : {out, out + suffix, std::string(row.index), stem}) unlink(at(n).c_str());
    }
}

TEST_F(DriverOutputFiles, HeldOutputsAreRenamedTogetherAtTheEnd) {
    write("o.bam", "older data");
    write("o.bam.bai", "older index");
    write("o.bam.csi", "older index of the other kind");
    ASSERT_TRUE(addRunOutput(at("o.bam"), "ReadWriter", IndexKind::bam));
    ASSERT_TRUE(addRunOutput(path_, "GCBias --summary"));
    holdCommitsForRun();
    const std::string bam = written(at("o.bam"), "data", {{".bai", "index"}});
    commitOutput(bam, at("o.bam"));
    const std::string report = written(path_, "the new report\n");
    commitOutput(report, path_);
    discardOutput(bam);  // complete: it stays for the end
    EXPECT_EQ(slurp(at("o.bam")), "older data");
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    EXPECT_EQ(hidden().size(), 3u) << "two pending files and an index";

    g_steps.clear();
    setCommitStepHook(recordStep);
    commitRunOutputs();
    setCommitStepHook(nullptr);
    EXPECT_EQ(slurp(at("o.bam")), "data");
    EXPECT_EQ(slurp(at("o.bam.bai")), "index");
    EXPECT_FALSE(exists(at("o.bam.csi")));
    EXPECT_EQ(slurp(path_), "the new report\n");
    EXPECT_TRUE(hidden().empty());
    // Before the stretch; the earlier .csi and .bai, the data, its index, the report; after the end.
    EXPECT_EQ(g_steps, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    // The hold ends with the commit.
    const std::string again = written(path_, "at once\n");
    commitOutput(again, path_);
    EXPECT_EQ(slurp(path_), "at once\n");
}

TEST_F(DriverOutputFiles, AClashNamesTheFirstOutputToTakeTheName) {
    // Earlier outputs (file name, index kind), registered as "Earlier 0", "Earlier 1", ... before the new one: the
    // message names the first of them that takes one of its names, and the first such name of the new output's.
    ASSERT_EQ(symlink(dir_.c_str(), at("here").c_str()), 0);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, IndexKind>> earlier;
        std::string name;
        IndexKind index;
        std::string shown, other;
    };
    constexpr IndexKind none = IndexKind::none, bam = IndexKind::bam;
    const std::vector<Case> cases{
        {"a later name of the new output is the first output's", {{"p.txt.bai", none}, {"p.txt", none}}, "p.txt",
         bam, "p.txt.bai", "Earlier 0"},
        {"its first name is the first output's", {{"p.txt", none}, {"p.txt.bai", none}}, "p.txt", bam, "p.txt",
         "Earlier 0"},
        {"an index name of the second output, through a link to the folder", {{"q.txt", none}, {"o.bam", bam}},
         "here/o.bam.csi", none, "here/o.bam.csi", "Earlier 1"},
        {"its data an index name of the first, an index name of it the second's data",
         {{"o.bam", bam}, {"o.bam.bai.csi", none}}, "o.bam.bai", bam, "o.bam.bai", "Earlier 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetRunFiles();
        for (size_t k = 0; k < c.earlier.size(); ++k)
            ASSERT_TRUE(addRunOutput(at(c.earlier[k].first), "Earlier " + std::to_string(k), c.earlier[k].second));
        EXPECT_EQ(refusal([&] { (void)addRunOutput(at(c.name), "Later", c.index); }),
                  "Later: output file is also an output of " + c.other + ": " + at(c.shown));
    }
}

TEST_F(DriverOutputFiles, AThousandOutputsArePutInPlaceTogether) {
    // Each output holds its pending name and index names from set-up to the commit (a report per
    // interval of a stepped run): a thousand at once are put in place, every earlier file kept aside
    // on the way and dropped at the end.
    const int outputs = 1000;
    auto name = [&](int k) { return at("report_" + std::to_string(k) + ".txt"); };
    for (int k = 0; k < outputs; ++k) {
        write("report_" + std::to_string(k) + ".txt", "earlier " + std::to_string(k));
        ASSERT_TRUE(addRunOutput(name(k), "Report " + std::to_string(k)));
    }
    holdCommitsForRun();
    for (int k = 0; k < outputs; ++k) commitOutput(written(name(k), "new " + std::to_string(k)), name(k));
    commitRunOutputs();
    for (int k = 0; k < outputs; ++k) ASSERT_EQ(slurp(name(k)), "new " + std::to_string(k)) << k;
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DriverOutputFiles, AFailedRunPutsNoOutputInPlace) {
    write("o.vcf.gz", "older data");
    write("o.vcf.gz.tbi", "older index");
    holdCommitsForRun();
    const std::string vcf = written(at("o.vcf.gz"), "data", {{".tbi", "index"}});
    commitOutput(vcf, at("o.vcf.gz"));
    const std::string report = written(path_, "the new report\n");
    commitOutput(report, path_);
    const std::string unfinished = written(at("other.txt"), "half");
    discardRunOutputs();
    discardOutput(unfinished);
    EXPECT_EQ(slurp(at("o.vcf.gz")), "older data");
    EXPECT_EQ(slurp(at("o.vcf.gz.tbi")), "older index");
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    EXPECT_FALSE(exists(at("other.txt")));
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DriverOutputFiles, AnOutputThatCannotBePlacedIsFoundBeforeAnyRename) {
    write("o.bam", "older data");
    holdCommitsForRun();
    // Found when the output is complete: a folder where its index goes.
    ASSERT_EQ(mkdir(at("blocked.bam.bai").c_str(), 0755), 0);
    const std::string blocked = written(at("blocked.bam"), "data", {{".bai", "index"}});
    EXPECT_EQ(refusal([&] { commitOutput(blocked, at("blocked.bam")); }),
              "Failed to create index file " + at("blocked.bam.bai") + ": Is a directory");
    EXPECT_FALSE(exists(at("blocked.bam")));
    // Found at the end, before the first rename: none of the outputs is renamed.
    const std::string report = written(path_, "the new report\n");
    commitOutput(report, path_);
    const std::string bam = written(at("o.bam"), "data", {{".bai", "index"}});
    commitOutput(bam, at("o.bam"));
    ASSERT_EQ(mkdir(at("o.bam.bai").c_str(), 0755), 0);
    EXPECT_EQ(refusal([&] { commitRunOutputs(); }),
              "Failed to create index file " + at("o.bam.bai") + ": Is a directory");
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    EXPECT_EQ(slurp(at("o.bam")), "older data");
    EXPECT_TRUE(hidden().empty());
}

int g_failAt = 0;
int failAtStep(int step) { return step == g_failAt ? EIO : 0; }

int g_throwAt = 0;
int throwAtStep(int step) {
    if (step == g_throwAt) throw std::runtime_error("thrown inside the commit");
    return 0;
}
int noLink() { return EPERM; }

TEST_F(DriverOutputFiles, EveryEarlierFileIsPutBackWithOrWithoutHardLinksAndOnAThrow) {
    // Rows: hard links or none (each earlier file renamed aside), and a change that fails or
    // throws at each step: the earlier files are all back, with nothing of the run's left.
    for (bool links : {true, false}) {
        for (bool throws : {false, true}) {
            for (int step = 1; step <= 5; ++step) {
                SCOPED_TRACE(std::string(links ? "links" : "no links") + (throws ? ", throws" : ", fails") +
                             " at " + std::to_string(step));
                forgetRunFiles();
                write("o.bam", "older data");
                write("o.bam.bai", "older index");
                write("o.bai", "older index under the other name");
                holdCommitsForRun();
                commitOutput(written(at("o.bam"), "data", {{".bai", "index"}}), at("o.bam"));
                commitOutput(written(path_, "the new report\n"), path_);
                setKeepAsideLinkHook(links ? nullptr : noLink);
                g_failAt = g_throwAt = step;
                setCommitStepHook(throws ? throwAtStep : failAtStep);
                bool thrown = false;
                try {
                    commitRunOutputs();
                } catch (const InputError& e) {
                    EXPECT_FALSE(throws) << e.what();
                    EXPECT_NE(std::string(e.what()).find(": Input/output error"), std::string::npos) << e.what();
                } catch (const std::runtime_error& e) {
                    thrown = true;
                }
                EXPECT_EQ(thrown, throws);
                setCommitStepHook(nullptr);
                setKeepAsideLinkHook(nullptr);
                EXPECT_EQ(slurp(at("o.bam")), "older data");
                EXPECT_EQ(slurp(at("o.bam.bai")), "older index");
                EXPECT_EQ(slurp(at("o.bai")), "older index under the other name");
                EXPECT_EQ(slurp(path_), "an earlier report\n");
                EXPECT_TRUE(hidden().empty());
            }
        }
        // The same commit that ends: new files in place, the earlier o.bai gone, nothing kept.
        forgetRunFiles();
        holdCommitsForRun();
        commitOutput(written(at("o.bam"), "data", {{".bai", "index"}}), at("o.bam"));
        setKeepAsideLinkHook(links ? nullptr : noLink);
        commitRunOutputs();
        setKeepAsideLinkHook(nullptr);
        EXPECT_EQ(slurp(at("o.bam")), "data");
        EXPECT_EQ(slurp(at("o.bam.bai")), "index");
        EXPECT_FALSE(exists(at("o.bai")));
        EXPECT_TRUE(hidden().empty());
    }
}

TEST_F(DriverOutputFiles, AChangeThatFailsPutsBackEveryEarlierFile) {
    // Each change of the stretch fails in turn: the earlier .csi and .bai go, the data, its
    // index and the report are renamed (steps 1 to 5); every earlier file is back each time.
    const std::vector<std::string> messages = {
        "Failed to remove the earlier index file " + at("o.bam.csi"),
        "Failed to remove the earlier index file " + at("o.bam.bai"),
        "Failed to write output file " + at("o.bam"),
        "Failed to create index file " + at("o.bam.bai"),
        "Failed to write output file " + path_,
    };
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(step);
        forgetRunFiles();
        write("o.bam", "older data");
        write("o.bam.bai", "older index");
        write("o.bam.csi", "older index of the other kind");
        holdCommitsForRun();
        commitOutput(written(at("o.bam"), "data", {{".bai", "index"}}), at("o.bam"));
        commitOutput(written(path_, "the new report\n"), path_);
        g_failAt = step;
        setCommitStepHook(failAtStep);
        EXPECT_EQ(refusal([&] { commitRunOutputs(); }), messages[size_t(step - 1)] + ": Input/output error");
        setCommitStepHook(nullptr);
        EXPECT_EQ(slurp(at("o.bam")), "older data");
        EXPECT_EQ(slurp(at("o.bam.bai")), "older index");
        EXPECT_EQ(slurp(at("o.bam.csi")), "older index of the other kind");
        EXPECT_EQ(slurp(path_), "an earlier report\n");
        EXPECT_TRUE(hidden().empty());
    }
    // A name that held nothing loses the new file again.
    forgetRunFiles();
    holdCommitsForRun();
    commitOutput(written(at("new.txt"), "new"), at("new.txt"));
    commitOutput(written(path_, "the new report\n"), path_);
    g_failAt = 2;
    setCommitStepHook(failAtStep);
    EXPECT_NE(refusal([&] { commitRunOutputs(); }), "");
    setCommitStepHook(nullptr);
    EXPECT_FALSE(exists(at("new.txt")));
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    EXPECT_TRUE(hidden().empty());
}

// Files another program writes (each holding "another program's <name>") just before the change of
// step g_failAt, which then fails.
std::vector<std::string> g_writtenMeanwhile;
// What another program writes at n meanwhile: data (a BAM) under a name without an index ending.
std::string meanwhile(const std::string& n) {
    const std::string text = "another program's " + n.substr(n.rfind('/') + 1);
    return n.find('.', n.rfind('/')) == std::string::npos ? bgzf(text) : text;
}
int writeThenFail(int step) {
    if (step != g_failAt) return 0;
    for (const std::string& n : g_writtenMeanwhile) std::ofstream(n) << meanwhile(n);
    return EIO;
}

TEST_F(DriverOutputFiles, AnIndexWrittenMeanwhileKeepsTheEarlierDataAsideOnlyWhereItIsTheOutputs) {
    // The commit fails with the new o.bam in place and its index not yet (step 3: the earlier .bai
    // went, the data was renamed), another program having written o.bai meanwhile. Where it indexes
    // the new o.bam, the earlier o.bam stays kept aside rather than go back beside it; where it comes
    // with a file o, it is that file's index, and the earlier o.bam goes back with its own index.
    const struct {
        const char* label;
        std::vector<std::string> meanwhile;
        bool back;
    } rows[] = {
        {"o.bam indexed as o.bai", {"o.bai"}, false},
        {"a file o indexed as o.bai", {"o", "o.bai"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        forgetRunFiles();
        for (const char* n : {"o", "o.bai"}) unlink(at(n).c_str());
        write("o.bam", "older data");
        write("o.bam.bai", "older index");
        holdCommitsForRun();
        commitOutput(written(at("o.bam"), "data", {{".bai", "index"}}), at("o.bam"));
        g_failAt = 3;
        g_writtenMeanwhile.clear();
        for (const std::string& n : row.meanwhile) g_writtenMeanwhile.push_back(at(n));
        setCommitStepHook(writeThenFail);
        // Where the earlier files stay aside, the message goes on to say where they are.
        const std::string why = refusal([&] { commitRunOutputs(); });
        const std::string failed = "Failed to create index file " + at("o.bam.bai") + ": Input/output error";
        EXPECT_EQ(why.rfind(failed, 0), 0u) << why;
        EXPECT_EQ(why == failed, row.back) << why;
        setCommitStepHook(nullptr);
        for (const std::string& n : row.meanwhile) EXPECT_EQ(slurp(at(n)), meanwhile(at(n)));
        std::vector<std::string> kept;  // the earlier files' contents where the run kept them aside
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename().string().rfind(".old-", 0) == 0) {
                kept.push_back(slurp(e.path().string()));
                std::filesystem::remove(e.path());
            }
        std::sort(kept.begin(), kept.end());
        if (row.back) {
            EXPECT_EQ(slurp(at("o.bam")), "older data");
            EXPECT_EQ(slurp(at("o.bam.bai")), "older index");
            EXPECT_TRUE(kept.empty());
        } else {
            EXPECT_EQ(slurp(at("o.bam")), "data");
            EXPECT_FALSE(exists(at("o.bam.bai")));
            EXPECT_EQ(kept, (std::vector<std::string>{"older data", "older index"}));
        }
    }
}

TEST_F(DriverOutputFiles, APendingFileGoneIsFoundBeforeAnyChange) {
    write("o.bam", "older data");
    holdCommitsForRun();
    commitOutput(written(path_, "the new report\n"), path_);
    const std::string bam = written(at("o.bam"), "data", {{".bai", "index"}});
    commitOutput(bam, at("o.bam"));
    ASSERT_EQ(unlink((bam + ".bai").c_str()), 0);
    EXPECT_EQ(refusal([&] { commitRunOutputs(); }),
              "Failed to create index file " + at("o.bam.bai") + ": its finished file " + bam + ".bai is gone");
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    EXPECT_EQ(slurp(at("o.bam")), "older data");
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DriverOutputFiles, AStreamIsWrittenWhereItStands) {
    // Descriptors as a shell leaves them: ">> file" (append mode), and "> file" after an earlier
    // command wrote to it (an offset at the end).
    for (int flags : {O_WRONLY | O_APPEND, O_WRONLY}) {
        SCOPED_TRACE(flags);
        forgetRunFiles();
        write("collected", "earlier\n");
        const int fd = ::open(at("collected").c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, 0, SEEK_END), 8);
        const std::string out = "/proc/self/fd/" + std::to_string(fd);
        ASSERT_TRUE(addRunOutput(out, "AlignmentStat"));
        std::string pending;
        FILE* f = openPendingOutput(out, pending);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(pending, out);
        EXPECT_TRUE(isStreamOutput(pending));
        fputs("first\n", f);
        ASSERT_EQ(fclose(f), 0);
        f = openOutputStream(pending, "w");
        ASSERT_NE(f, nullptr);
        fputs("second\n", f);
        ASSERT_EQ(fclose(f), 0);
        commitOutput(pending, out);
        EXPECT_EQ(slurp(at("collected")), "earlier\nfirst\nsecond\n");
        EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the run's own descriptor stays open";
        ::close(fd);
    }
    // A device named as it is (no descriptor of this process) is opened by name.
    forgetRunFiles();
    ASSERT_TRUE(addRunOutput("/dev/null", "AlignmentStat"));
    EXPECT_FALSE(isStreamOutput("/dev/null"));
}

TEST_F(DriverOutputFiles, PendingNamesFitWhateverTheOutputsLength) {
    for (size_t length : {10, 223, 224, 250, 255}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".bam";
        const std::string pending = createPendingOutput(at(name));
        const std::string file = pending.substr(pending.rfind('/') + 1);
        const std::string pid = std::to_string(getpid());
        EXPECT_EQ(file.rfind(".tmp-" + pid + "-", 0), 0u) << file;
        EXPECT_LE(file.size() + 12, 255u) << "room for an index suffix and a copy's \".XXXXXX\"";
        // The name whole, or a hash of it (16 hex digits and "~") and its last bytes.
        const std::string tail = file.substr(file.find('-', 6 + pid.size()) + 1);
        EXPECT_EQ(tail.size(), std::min<size_t>(length, 255 - 5 - 7 - 6 - 2 - 12));
        const std::string ending = length == tail.size() ? tail : tail.substr(17);
        if (length != tail.size()) {
            EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), 16u) << tail;
        }
        EXPECT_EQ(name.substr(name.size() - ending.size()), ending);
        discardOutput(pending);
        const std::string step = stepFilePath(at(name), 12) + ".bam.bai";
        EXPECT_LE(step.size() - step.rfind('/') - 1, 255u);
        const std::string folder = step.substr(0, step.rfind('/'));
        EXPECT_LE(folder.size() - folder.rfind('/') - 1 + 5, 255u) << "room to set it aside";
        removeStepFolders();
    }
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DriverOutputFiles, LongNamesThatEndAlikeTakeNamesOfTheirOwn) {
    // Names too long to stand whole in the run's own names: a dozen outputs whose names differ in
    // their first byte alone get pending files, step folders and kept-aside names of their own, and
    // are put in place together over the earlier files, each with its index.
    std::vector<std::string> names;
    for (char first = 'a'; first < 'm'; ++first) names.push_back(std::string(1, first) + std::string(243, 'n') + ".bam");
    std::vector<std::string> steps;
    for (const std::string& n : names) {
        write(n, "earlier " + n.substr(0, 1));
        write(n + ".bai", "earlier index " + n.substr(0, 1));
        ASSERT_TRUE(addRunOutput(at(n), "ReadWriter", IndexKind::bam)) << n.substr(0, 1) << ": " << strerror(errno);
        steps.push_back(stepFilePath(at(n), 1));
    }
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(std::unique(steps.begin(), steps.end()), steps.end());
    holdCommitsForRun();
    for (const std::string& n : names)
        commitOutput(written(at(n), "new " + n.substr(0, 1), {{".bai", "index " + n.substr(0, 1)}}), at(n));
    commitRunOutputs();
    for (const std::string& n : names) {
        EXPECT_EQ(slurp(at(n)), "new " + n.substr(0, 1));
        EXPECT_EQ(slurp(at(n + ".bai")), "index " + n.substr(0, 1));
    }
    removeStepFolders();
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DriverOutputFiles, FilesOfTheRunsOwnFoldersAreNotHeld) {
    holdCommitsForRun();
    const std::string step = stepFilePath(path_, 1) + ".bam";
    commitOutput(written(step, "step data", {{".bai", "step index"}}), step);
    EXPECT_EQ(slurp(step), "step data");
    EXPECT_EQ(slurp(step + ".bai"), "step index");
    ASSERT_EQ(mkdir(at("own").c_str(), 0700), 0);
    addPrivateFolder(at("own"));
    commitOutput(written(at("own/inner.vcf"), "inner"), at("own/inner.vcf"));
    EXPECT_EQ(slurp(at("own/inner.vcf")), "inner");
    commitRunOutputs();
}

TEST_F(DriverOutputFiles, StreamsAreWrittenDirectlyWhateverTheyLeadTo) {
    // A descriptor open on a regular file, as a shell's "> file" leaves standard output.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    ASSERT_EQ(symlink(("/proc/self/fd/" + n).c_str(), at("to-fd").c_str()), 0);
    for (const std::string& out : {"/proc/self/fd/" + n, "/dev/fd/" + n, at("to-fd")}) {
        SCOPED_TRACE(out);
        forgetRunFiles();
        ASSERT_TRUE(addRunOutput(out, "ReadWriter", IndexKind::bam));
        const std::string pending = createPendingOutput(out);
        EXPECT_EQ(pending, out);
        EXPECT_TRUE(isDirectOutput(pending));
        commitOutput(pending, out);
        EXPECT_TRUE(hidden().empty());
    }
    ::close(fd);
    EXPECT_EQ(slurp(path_), "an earlier report\n");
    struct stat st;
    ASSERT_EQ(lstat(at("to-fd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DriverOutputFiles, ALoopOfLinksIsRefused) {
    ASSERT_EQ(symlink("b", at("a").c_str()), 0);
    ASSERT_EQ(symlink("a", at("b").c_str()), 0);
    errno = 0;
    EXPECT_FALSE(addRunOutput(at("a"), "ReadWriter", IndexKind::bam));
    EXPECT_EQ(errno, ELOOP);
    // Refused all the same by a caller that went on.
    EXPECT_EQ(refusal([&] { createPendingOutput(at("a")); }),
              "Failed to create output file " + at("a") + ": Too many levels of symbolic links");
    std::string pending = "stale";
    EXPECT_EQ(openPendingOutput(at("a"), pending), nullptr);
    EXPECT_EQ(errno, ELOOP);
    struct stat st;
    ASSERT_EQ(lstat(at("a").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(hidden().empty());
}

TEST_F(DriverOutputFiles, StepFilesGoToAPrivateFolderNeverThroughALink) {
    std::string step = stepFilePath(path_, 3);
    EXPECT_EQ(step.rfind(dir_ + "/.steps-" + std::to_string(getpid()) + "-", 0), 0u) << step;
    EXPECT_EQ(step.substr(step.rfind('/') - 11), "-report.txt/report.txt_3") << step;
    struct stat st;
    std::string folder = step.substr(0, step.rfind('/'));
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(privateFilePath(path_, "_tmp_0"), folder + "/report.txt_tmp_0");
}

TEST_F(DriverOutputFiles, AStepFileIsMadeAfreshOrRefusedLeavingWhatIsThere) {
    const mode_t old = umask(027);
    const std::string made = at("made_0");
    FILE* f = createStepFile(made);
    umask(old);
    ASSERT_NE(f, nullptr);
    fputs("step", f);
    fclose(f);
    struct stat st;
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(slurp(made), "step");

    // A name that exists is never written, removed or followed: a file, a link to a file, a
    // link to nothing, a folder.
    write("target", "kept\n");
    ASSERT_EQ(symlink(at("target").c_str(), at("link_1").c_str()), 0);
    ASSERT_EQ(symlink(at("nothing").c_str(), at("dangling_1").c_str()), 0);
    ASSERT_EQ(mkdir(at("folder_1").c_str(), 0700), 0);
    for (const char* name : {"made_0", "link_1", "dangling_1", "folder_1"}) {
        errno = 0;
        EXPECT_EQ(createStepFile(at(name)), nullptr) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_EQ(slurp(made), "step");
    EXPECT_EQ(slurp(at("target")), "kept\n");
    EXPECT_FALSE(exists(at("nothing")));
    ASSERT_EQ(lstat(at("link_1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    errno = 0;
    EXPECT_EQ(createStepFile(at("no_folder/x_0")), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

}  // namespace korva
