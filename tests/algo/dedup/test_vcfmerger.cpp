// Score-info merging: contig groups, block files, the sorted k-way merge with its index, malformed lines and failing group tasks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/dedup/vcfmerger.h"
#include "base/thread_coop.h"
#include "dedup_test_util.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"

namespace korva::dedup {

namespace {

// Fixture shared by the merger tests. A test makes its contigs, feeds step text through add, and
// reads the finished output back from the scratch folder to compare it with lines built by line().
class MergerTest : public deduptest::Scratch {
protected:
    // names_ is filled completely before the first c_str() is taken. Taking pointers while still
    // pushing would let a reallocation move the strings a contig was given. For the same reason a
    // second call invalidates the contigs of the first.
    void makeContigs(int n, uint32_t length = 100000) {
        names_.clear();
        for (int i = 0; i < n; ++i) names_.push_back("c" + std::to_string(i));
        contigs_.assign(n, Contig());
        for (int i = 0; i < n; ++i) {
            contigs_[i].name = names_[i].c_str();
            contigs_[i].length = length;
        }
    }
    // Builds one record of eight tab-separated columns. The name is the last field of INFO, so two
    // lines with the same contig and position differ only at their very end and test the tie-break
    // on text.
    static std::string line(const std::string& chrom, int pos, const std::string& name) {
        return chrom + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t1;2;3;4;5;" + name + "\n";
    }
    // Feeds text as one step's file.
    static void add(VcfMerger& m, const std::string& text) {
        // The stream reads straight from text's own buffer. The cast is harmless because mode "r"
        // never writes, and text outlives the stream, which is closed before the return.
        FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        m.addFile(f, "step");
        fclose(f);
    }
    // Lists the names in the scratch folder that contain "_tmp_", so an empty result means the
    // merger removed its block and group files. ls writes one name per line into a pipe and ends
    // each with a newline, which the scan relies on to move forward.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        std::string ls = readCommand("ls " + dir_);
        size_t p = 0;
        while (p < ls.size()) {
            size_t e = ls.find('\n', p);
            std::string n = ls.substr(p, e - p);
            if (n.find("_tmp_") != std::string::npos) out.push_back(n);
            p = e + 1;
        }
        return out;
    }
    // Reads the pipe until it ends and drops the exit status, so a command that fails shows up as
    // missing text in the caller's comparison.
    static std::string readCommand(const std::string& cmd) {
        std::string s;
        FILE* f = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        pclose(f);
        return s;
    }
    std::vector<std::string> names_;
    std::vector<Contig> contigs_;
};

// Drops every line that starts with '#', leaving the records in their order. The text must end in
// a newline, since p moves on from the newline found.
std::string body(const std::string& vcf) {
    std::string out;
    size_t p = 0;
    while (p < vcf.size()) {
        size_t e = vcf.find('\n', p);
        if (vcf[p] != '#') out += vcf.substr(p, e + 1 - p);
        p = e + 1;
    }
    return out;
}

}  // namespace

// The contigs are spread over kGroups groups with the remainder going to the first ones. With 300
// contigs, 44 groups hold two and the other 212 hold one (88 + 212 = 300). With 600, 88 hold three
// and 168 hold two.
TEST_F(MergerTest, ContigGroups) {
    struct Case {
        int contigs;
        int firstSingle;  // first group that holds one contig fewer
        int per;          // contigs of the later groups
    } cases[] = {{300, 44, 1}, {3, 3, 0}, {256, 0, 1}, {600, 88, 2}};
    for (auto& c : cases) {
        makeContigs(c.contigs);
        VcfMerger m(contigs_, path("o.vcf"), 10, nullptr);
        std::vector<int> count(VcfMerger::kGroups);
        for (int g : m.contigGroups()) ++count[g];
        ASSERT_EQ(m.contigGroups().size(), size_t(c.contigs));
        for (int g = 0; g < VcfMerger::kGroups; ++g)
            EXPECT_EQ(count[g], g < c.firstSingle ? c.per + 1 : c.per) << c.contigs << " contigs, group " << g;
        // Group numbers never decrease along the contig list, so each group is one unbroken run of
        // contigs.
        EXPECT_TRUE(std::is_sorted(m.contigGroups().begin(), m.contigGroups().end()));
        m.discard();
    }
}

TEST_F(MergerTest, BlockSizeBoundsEachBlockFile) {
    makeContigs(2);
    // Three lines per block file. With two contigs, c0 falls into group 0 and c1 into group 1.
    VcfMerger m(contigs_, path("o.vcf"), 3, nullptr);
    add(m, line("c0", 5, "a") + line("c0", 4, "b") + line("c0", 3, "c"));
    // The third line fills the block but does not open another one; the next block appears when a
    // fourth line arrives.
    ASSERT_EQ(m.groups()[0].size(), 1u);
    EXPECT_EQ(m.groups()[0][0].lines, 3);
    // Of these five lines two are kept: d opens the second block of group 0 and e the first block
    // of group 1. The comment, the line without a tab and the unknown contig zz are passed over
    // without an error.
    add(m, line("c0", 1, "d") + line("c1", 1, "e") + "#comment\n" + "no tab line\n" + line("zz", 1, "f"));
    ASSERT_EQ(m.groups()[0].size(), 2u);
    EXPECT_EQ(m.groups()[0][1].lines, 1);
    EXPECT_EQ(m.groups()[1].size(), 1u);
    ASSERT_TRUE(m.finish());
    // Position 1 came in the second block and must still precede 3, 4 and 5 of the first, which
    // were themselves fed in descending order. This shows both the sort inside a block and the
    // merge across blocks.
    EXPECT_EQ(body(readFile(path("o.vcf"))),
              line("c0", 1, "d") + line("c0", 3, "c") + line("c0", 4, "b") + line("c0", 5, "a") + line("c1", 1, "e"));
    EXPECT_TRUE(leftovers().empty());
    struct stat st;
    EXPECT_EQ(stat(path("o.vcf.idx").c_str(), &st), 0);
}

TEST_F(MergerTest, SortsByContigPositionThenText) {
    makeContigs(300, 5000);
    for (bool gz : {false, true}) {
        std::string out = path(gz ? "o.vcf.gz" : "o.vcf");
        thread_coop pool;
        std::vector<std::string> expect;
        {
            // The pool is declared outside this block so that it outlives the merger using it.
            VcfMerger m(contigs_, out, 7, &pool);
            std::string step1, step2;
            for (int i = 0; i < 200; ++i) {
                // 37 shares no factor with 300, so the 200 lines land on 200 different contigs in
                // scattered order. For example i = 65 gives contig 2405 % 300 = 5 and position 1 +
                // 845 % 50 = 46.
                int c = (i * 37) % 300, pos = 1 + (i * 13) % 50;
                std::string l = line("c" + std::to_string(c), pos, "n" + std::to_string(i % 3));
                (i % 2 ? step1 : step2) += l;
                expect.push_back(l);
            }
            // Identical lines of two steps both stay.
            step1 += line("c5", 9, "same");
            step2 += line("c5", 9, "same");
            expect.push_back(line("c5", 9, "same"));
            expect.push_back(line("c5", 9, "same"));
            add(m, step1);
            add(m, step2);
            ASSERT_TRUE(m.finish());
        }
        // Restates the expected order independently of the merger. Contigs compare by number, so
        // c10 follows c9 although it sorts before it as text; atoi skips the leading c and stops
        // at the tab.
        std::sort(expect.begin(), expect.end(), [](const std::string& a, const std::string& b) {
            int ca = atoi(a.c_str() + 1), cb = atoi(b.c_str() + 1);
            if (ca != cb) return ca < cb;
            int pa = atoi(a.c_str() + a.find('\t') + 1), pb = atoi(b.c_str() + b.find('\t') + 1);
            if (pa != pb) return pa < pb;
            return a < b;
        });
        std::string want;
        for (auto& l : expect) want += l;
        std::string text = gz ? readCommand("bgzip -dc " + out) : readFile(out);
        EXPECT_EQ(body(text), want);
        EXPECT_EQ(std::count(text.begin(), text.end(), '#') > 0, true);
        // The last contig line must be followed directly by the column line, so nothing may come
        // between them in the header.
        EXPECT_NE(text.find("##contig=<ID=c299,length=5000,assembly=unknown>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"),
                  std::string::npos);
        struct stat st;
        EXPECT_EQ(stat((out + (gz ? ".tbi" : ".idx")).c_str(), &st), 0);
        EXPECT_TRUE(leftovers().empty());
        if (gz) {
            // Queries through the index itself. Contig c5 also has a line at position 46, so
            // getting exactly the two lines at 9 shows that the index narrows the region and loses
            // neither duplicate.
            EXPECT_EQ(readCommand("tabix " + out + " c5:9-9"), line("c5", 9, "same") + line("c5", 9, "same"));
        }
    }
}

TEST_F(MergerTest, NoLinesGivesHeaderOnly) {
    makeContigs(2, 77);
    thread_coop pool;
    VcfMerger m(contigs_, path("e.vcf"), 10, &pool);
    // A step without far-mate reads leaves an empty file (its line buffer is still freed).
    writeFile(path("step0"), "");
    FILE* f = fopen(path("step0").c_str(), "r");
    ASSERT_NE(f, nullptr);
    m.addFile(f, path("step0"));
    fclose(f);
    ASSERT_TRUE(m.finish());
    // Compares the whole file, not just its body: without records the full header is still
    // written, and an index is made beside it.
    EXPECT_EQ(readFile(path("e.vcf")),
              "##fileformat=VCFv4.2\n##contig=<ID=c0,length=77,assembly=unknown>\n"
              "##contig=<ID=c1,length=77,assembly=unknown>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    struct stat st;
    EXPECT_EQ(stat(path("e.vcf.idx").c_str(), &st), 0);
}

TEST_F(MergerTest, FailingGroupTaskEndsTheRunWithoutHanging) {
    makeContigs(300);
    // The first, a middle and the last group fail in turn. Group 255 holds just c299, which gets
    // no line below because 299 is not a multiple of 7, so the hook has to run for a group without
    // records as well.
    for (int failing : {0, 17, 255}) {
        thread_coop pool;
        std::atomic<bool> stop{false};
        // Helpers serving the queue, as the walkers do once their steps are done.
        for (int t = 0; t < 3; ++t) pool.spawn([] {});
        std::string out = path("f.vcf");
        bool ok;
        {
            VcfMerger m(contigs_, out, 10, &pool);
            for (int c = 0; c < 300; c += 7) add(m, line("c" + std::to_string(c), 3, "x"));
            // The hook is set after the lines are added and before finish, so the exception is
            // thrown while finish runs the group tasks.
            m.onGroupStart = [failing](int g) {
                if (g == failing) throw std::runtime_error("injected failure");
            };
            ok = m.finish();
        }
        // Returns once the helpers have ended. A group task left waiting after the failure would
        // make the test hang here.
        pool.joinAll();
        EXPECT_FALSE(ok);
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << "an incomplete output stays";
        EXPECT_NE(stat((out + ".idx").c_str(), &st), 0);
        EXPECT_TRUE(leftovers().empty());
        (void)stop;
    }
}

TEST_F(MergerTest, TemporaryNameOfAUserIsNeverReplaced) {
    // The block and group files live in the run's private folder: a file beside the output with
    // the name of one is somebody's own and stays as it was.
    makeContigs(2);
    writeFile(path("o.vcf_tmp_0_0"), "mine\n");
    writeFile(path("o.vcf_tmp_0"), "mine too\n");
    VcfMerger m(contigs_, path("o.vcf"), 10, nullptr);
    add(m, line("c0", 1, "a"));
    ASSERT_TRUE(m.finish());
    EXPECT_EQ(body(readFile(path("o.vcf"))), line("c0", 1, "a"));
    // leftovers() would be no use in this test, since the user's two files carry "_tmp_" in their
    // names.
    EXPECT_EQ(readFile(path("o.vcf_tmp_0_0")), "mine\n");
    EXPECT_EQ(readFile(path("o.vcf_tmp_0")), "mine too\n");
}

TEST_F(MergerTest, FileMergerOfSortedInputs) {
    makeContigs(3);
    writeFile(path("a"), "#header\n" + line("c0", 2, "a") + line("c2", 1, "a") + line("zz", 1, "skipped"));
    writeFile(path("b"), line("c0", 1, "b") + line("c0", 2, "a") + line("c1", 8, "b"));
    writeFile(path("empty"), "#only a header\n");
    // The constructor does the whole merge, so the output can be read as soon as the temporary is
    // gone.
    VcfFileMerger(contigs_, {path("a"), path("b"), path("empty")}, path("m.vcf"));
    // No header reaches the output, zz is skipped because it is not among the contigs, and the
    // equal c0 lines of both inputs are each kept.
    EXPECT_EQ(readFile(path("m.vcf")),
              line("c0", 1, "b") + line("c0", 2, "a") + line("c0", 2, "a") + line("c1", 8, "b") + line("c2", 1, "a"));
    // The merged output is new: an existing file is refused and kept.
    EXPECT_THROW(VcfFileMerger(contigs_, {path("a")}, path("m.vcf")), std::runtime_error);
    EXPECT_NE(readFile(path("m.vcf")).size(), 0u);
}

TEST_F(MergerTest, ContigMetTwiceIsNamed) {
    makeContigs(2);
    // An input that leaves c0 and comes back to it: the message names the contig.
    writeFile(path("a"), line("c0", 1, "a") + line("c1", 1, "a") + line("c0", 5, "a"));
    try {
        VcfFileMerger(contigs_, {path("a")}, path("twice.vcf"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The message carries the output's path, not the input's.
        EXPECT_EQ(std::string(e.what()), "VcfFileMerger: " + path("twice.vcf") + ": contig c0 written twice");
    }
    struct stat st;
    // The lines written before the error do not stay behind as a partial file.
    EXPECT_NE(stat(path("twice.vcf").c_str(), &st), 0);
}

TEST_F(MergerTest, MalformedLinesAreRejected) {
    makeContigs(1);
    struct Case {
        std::string text;
    } cases[] = {
        {"c0\t5\n"},                          // two columns
        {"c0\n"},                             // no tab
        {"c0\tfive\t*\tx\n"},                 // POS not a number
        {"c0\t0\t*\tx\n"},                    // POS 0
        {"c0\t99999999999\t*\tx\n"},          // POS too large
        {"c0\t+5\t*\tx\n"},                   // POS with a plus
        {"c0\t 5\t*\tx\n"},                   // POS after a blank
        {"c0\t5\t\tx\n"},                     // empty third column
    };
    for (auto& c : cases) {
        writeFile(path("bad"), c.text);
        // An existing output is refused with a different message, so a file left by an earlier
        // case would hide the error looked for here.
        unlink(path("out.vcf").c_str());
        try {
            VcfFileMerger(contigs_, {path("bad")}, path("out.vcf"));
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            // This message names the input at fault. A line without a tab is an error here,
            // whereas VcfMerger::addFile passes over one.
            EXPECT_EQ(std::string(e.what()), "VcfHandle: " + path("bad") + " is in incorrect format or corrupted");
        }
        struct stat st;
        EXPECT_NE(stat(path("out.vcf").c_str(), &st), 0);
    }
}

TEST_F(MergerTest, LongLinesAreReadWholeAndBatchesRoll) {
    makeContigs(1);
    std::string longName(5000, 'n');
    std::string text;
    // More than one 512 KiB batch of lines, one of them far longer than 1 KiB.
    for (int i = 1; i <= 12000; ++i) text += line("c0", i, i == 6000 ? longName : "r" + std::to_string(i));
    writeFile(path("big"), text);
    VcfFileMerger(contigs_, {path("big")}, path("big.vcf"));
    EXPECT_EQ(readFile(path("big.vcf")), text);
}

TEST_F(MergerTest, ExclusiveOpenRefusesFilesAndLinks) {
    for (const char* name : {"x.txt", "x.gz"}) {
        std::string p = path(name);
        writeFile(p, "keep");
        EXPECT_EQ(openIOHandle(p.c_str(), "wx"), nullptr);
        EXPECT_EQ(readFile(p), "keep");
        std::string target = path(std::string("target_") + name);
        std::string link = path(std::string("link_") + name);
        writeFile(target, "target");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        // The link's target exists, so an open that followed the link would overwrite it; the next
        // check shows the target unchanged.
        EXPECT_EQ(openIOHandle(link.c_str(), "wx"), nullptr);
        EXPECT_EQ(readFile(target), "target");
        // A dangling link is refused too: nothing is created where it points.
        std::string dangling = path(std::string("dangling_") + name);
        ASSERT_EQ(symlink(path(std::string("nowhere_") + name).c_str(), dangling.c_str()), 0);
        EXPECT_EQ(openIOHandle(dangling.c_str(), "wx"), nullptr);
        struct stat st;
        EXPECT_NE(stat(path(std::string("nowhere_") + name).c_str(), &st), 0);
        // A free name is created and written.
        IOHandle* h = openIOHandle(path(std::string("new_") + name).c_str(), "wx");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->write("data\n", 5), 5);
        // Deleting the handle comes before the file is read, so that buffered bytes are on disk by
        // then.
        delete h;
        EXPECT_NE(readFile(path(std::string("new_") + name)).size(), 0u);
    }
}

TEST_F(MergerTest, ExclusiveWriterChecksIndexNames) {
    makeContigs(1);
    writeFile(path("a"), line("c0", 1, "a"));
    writeFile(path("g.vcf.idx"), "user index");
    // The output name is free and just its index name is taken. That alone refuses the run, the
    // user's index keeps its text, and no g.vcf is left behind.
    EXPECT_THROW(VcfFileMerger(contigs_, {path("a")}, path("g.vcf")), std::runtime_error);
    EXPECT_EQ(readFile(path("g.vcf.idx")), "user index");
    struct stat st;
    EXPECT_NE(stat(path("g.vcf").c_str(), &st), 0);
}

}  // namespace korva::dedup
