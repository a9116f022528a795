// Tests of TNnovo: SV mask windows, the merge of short-variant and SV records, option routing to the inner algos, and its folder of intermediate files.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../readdata/memhandle_util.h"
#include "algo/onco/tnhaplotypernovo.h"
#include "algo/onco/tnnovo.h"
#include "algo/sv/tnsv.h"
#include "base/runstatus.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/readcache.h"
#include "support/scratch.h"

namespace korva::onco {

using namespace korva::sv;

namespace {

// A window runs from the record's start minus the extension to END plus the extension. An
// imprecise record also adds the lower CIPOS bound to the start and the upper CIEND bound to the
// end: 2999 - 50 - 1000 = 1949 and 5000 + 50 + 1000 = 6050. The clamp at 0 comes after both
// subtractions, as 20 - 100 gives 0, while 150 - 100 - 10 stays 40.
TEST(SvMaskRange, WindowsFromEndAndConfidenceIntervals) {
    struct Case {
        const char* info;
        int32_t start, end, ext;
        int32_t maskStart, maskEnd;
    } cases[] = {
        // precise: END= gives the end, the extension goes on both sides
        {"SVTYPE=DEL;SVLEN=2000;END=5000", 2999, 3000, 1000, 1999, 6000},
        // the start never goes below 0, also when it equals the extension
        {"SVTYPE=DEL;END=5000", 999, 1000, 1000, 0, 6000},
        {"SVTYPE=DEL;END=5000", 1000, 1001, 1000, 0, 6000},
        {"SVTYPE=DEL;END=5000", 1001, 1002, 1000, 1, 6000},
        // CIPOS/CIEND widen imprecise records only
        {"CIPOS=-50,50;IMPRECISE;SVTYPE=DEL;CIEND=-50,50;END=5000", 2999, 3000, 1000, 1949, 6050},
        {"CIPOS=-50,50;SVTYPE=DEL;CIEND=-50,50;END=5000", 2999, 3000, 1000, 1999, 6000},
        // CIEND= is not END=: without an END token the record's own end stays
        {"SVTYPE=DEL;CIEND=-50,50", 2999, 4000, 1000, 1999, 5000},
        // a start pushed below 0 by CIPOS is raised to 0
        {"CIPOS=-100,100;IMPRECISE;END=300", 20, 21, 0, 0, 300},
        {"CIPOS=-100,100;IMPRECISE;CIEND=-100,100;END=300", 150, 151, 10, 40, 410},
    };
    for (const Case& c : cases) {
        // No case expects -7, so a bound that svMaskRange leaves unset fails the comparison
        // instead of passing by chance.
        int32_t s = -7, e = -7;
        svMaskRange(c.info, c.start, c.end, c.ext, s, e);
        EXPECT_EQ(s, c.maskStart) << c.info << " start " << c.start;
        EXPECT_EQ(e, c.maskEnd) << c.info << " start " << c.start;
    }
}

// The SV line comes with one genotype, but a VCF row needs as many as its header has sample
// columns. The function therefore rebuilds everything after INFO for the requested count and
// always ends the line with a plain newline.
TEST(SvLineForSamples, OneMissingGenotypePerSample) {
    const std::string line = "chr1\t10\t.\tA\t<DEL>\t100\tPASS\tSVTYPE=DEL;END=400\tGT\t./.\n";
    EXPECT_EQ(svLineForSamples(line, 2), "chr1\t10\t.\tA\t<DEL>\t100\tPASS\tSVTYPE=DEL;END=400\tGT\t./.\t./.\n");
    EXPECT_EQ(svLineForSamples(line, 1), line);
    // With no samples the FORMAT column goes together with the genotype, since a row that names a
    // format but has no sample to use it would not match its header.
    EXPECT_EQ(svLineForSamples(line, 0), "chr1\t10\t.\tA\t<DEL>\t100\tPASS\tSVTYPE=DEL;END=400\n");
    // Here the line stops at INFO and ends in CRLF. FORMAT and the genotype are added, and the
    // carriage return must go first or it would end up inside the END value.
    EXPECT_EQ(svLineForSamples("chr1\t10\t.\tA\t<DEL>\t100\tPASS\tEND=400\r\n", 1),
              "chr1\t10\t.\tA\t<DEL>\t100\tPASS\tEND=400\tGT\t./.\n");
}

// Short-variant VCF of two samples on chr1/chr2, SV lines without a header, merged.
class NovoMergeTest : public scratch::ScratchTest {
protected:
    static std::string hapHeader() {
        return "##fileformat=VCFv4.2\n"
               "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
               "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD\">\n"
               "##contig=<ID=chr1,length=200000>\n"
               "##contig=<ID=chr2,length=200000>\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
    }
    // POS is 1-based, while the mask windows are compared with 0-based starts, so a call at 3001
    // is tested as 3000. The ALT of C tells calls from SV records in the result of merge(), and
    // the two genotypes match the two samples of hapHeader().
    static std::string call(const char* contig, int pos, const std::string& info = "TLOD=9") {
        return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\tPASS\t" + info +
               "\tGT\t0/1\t0/0\n";
    }
    // Builds an SV row with a single genotype although the merged header has two samples, so the
    // merge has to widen it. An imprecise record gets 100 bases of uncertainty at both ends.
    static std::string sv(const char* contig, int pos, int end, const char* type = "DEL", bool imprecise = false) {
        // CIEND is placed before END on purpose to be awkward: "CIEND=" contains the text "END=",
        // so a plain substring search would take -100 as the end of the record.
        std::string info = std::string(imprecise ? "CIPOS=-100,100;IMPRECISE;" : "") + "SVTYPE=" + type +
                           ";SVLEN=" + std::to_string(end - pos) + ";SOMATIC;" +
                           (imprecise ? "CIEND=-100,100;" : "") + "END=" + std::to_string(end);
        return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\t<" + type + ">\t100\tPASS\t" + info +
               "\tGT\t./.\n";
    }
    // Merges and returns the data lines as (contig, POS, ALT).
    std::vector<std::string> merge(const std::string& calls, const std::string& svs, int32_t ext,
                                   const std::string& output = "out.vcf") {
        writeFile(path("hap.vcf"), hapHeader() + calls);
        writeFile(path("sv.vcf"), svs);
        // The contig list sets the output order and decides which contigs are known; records on
        // other contigs are skipped with a warning.
        mergeNovoOutputs(path("hap.vcf"), path("sv.vcf"), path(output), {"chr1", "chr2"}, ext);
        // The bytes are read as they are. For a .gz output they are compressed, so the returned
        // lines mean nothing and a test may only look at the raw bytes in text.
        text = readFile(path(output));
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) break;
            std::string line = text.substr(at, nl - at);
            at = nl + 1;
            if (line.empty() || line[0] == '#') continue;
            // The five tabs end CHROM, POS, ID, REF and ALT. Cutting at t2 keeps contig and
            // position, and ALT lies between t4 and t5, so a call at chr1 3001 becomes "chr1\t3001
            // C".
            size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1),
                   t4 = line.find('\t', t3 + 1), t5 = line.find('\t', t4 + 1);
            out.push_back(line.substr(0, t2) + " " + line.substr(t4 + 1, t5 - t4 - 1));
        }
        return out;
    }
    // The whole output of the latest merge(), headers included, for tests that check more than the
    // reduced lines. The next call overwrites it.
    std::string text;
};

// The window end is exclusive: POS 3000 is start 2999 and is masked, POS 3001 is start 3000 and
// stays. The window start, 999 - 1000, is raised to 0, so the call at POS 1 is masked too. The
// chr2 call stays because a window applies to its own contig only.
TEST_F(NovoMergeTest, PreciseEndMasksUpToEndPlusExtension) {
    // SV [1000, 2000]: window [0, 3000) against 0-based starts.
    auto lines = merge(call("chr1", 1) + call("chr1", 3000) + call("chr1", 3001) + call("chr2", 1500),
                       sv("chr1", 1000, 2000), 1000);
    EXPECT_EQ(lines, (std::vector<std::string>{"chr1\t1000 <DEL>", "chr1\t3001 C", "chr2\t1500 C"}));
}

// The boundary falls between neighbouring positions: POS 3100 has start 3099 and is dropped, POS
// 3101 has start 3100 and is the first one kept.
TEST_F(NovoMergeTest, ImpreciseRecordsMaskTheirConfidenceIntervalsToo) {
    auto lines = merge(call("chr1", 3100) + call("chr1", 3101) + call("chr1", 3102), sv("chr1", 1000, 2000, "DUP", true),
                       1000);
    // END 2000 + CIEND 100 + 1000: starts below 3100 are masked
    EXPECT_EQ(lines, (std::vector<std::string>{"chr1\t1000 <DUP>", "chr1\t3101 C", "chr1\t3102 C"}));
}

// The windows are [8999, 51000), [18999, 21200) and [58999, 61500). The call at 30000 is past the
// second but still inside the first, so closing a short window must not drop a longer one opened
// earlier. The call at 51500 lies in the gap before the third and stays.
TEST_F(NovoMergeTest, EveryOpenWindowMasksNotOnlyTheLastTwo) {
    // A small SV inside a large deletion's window, then another SV further on: a call after the
    // small one's window but inside the large one's stays masked.
    auto lines = merge(call("chr1", 30000) + call("chr1", 51500) + call("chr1", 80000),
                       sv("chr1", 10000, 50000) + sv("chr1", 20000, 20200, "INV") + sv("chr1", 60000, 60500), 1000);
    EXPECT_EQ(lines, (std::vector<std::string>{"chr1\t10000 <DEL>", "chr1\t20000 <INV>", "chr1\t51500 C",
                                               "chr1\t60000 <DEL>", "chr1\t80000 C"}));
}

// SV lines may arrive in any order and are sorted by contig and position before merging. At chr1
// 5000 and chr2 700 both kinds of record share a position: the SV is written first and the call
// survives, because masking is off.
TEST_F(NovoMergeTest, RecordsInGenomeOrderSvFirstAtEqualPositions) {
    // Out-of-order SV lines; extension -1 masks nothing.
    auto lines = merge(call("chr1", 500) + call("chr1", 5000) + call("chr2", 700),
                       sv("chr2", 700, 1700) + sv("chr1", 5000, 9000, "DUP") + sv("chr1", 100, 400), -1);
    EXPECT_EQ(lines, (std::vector<std::string>{"chr1\t100 <DEL>", "chr1\t500 C", "chr1\t5000 <DUP>", "chr1\t5000 C",
                                               "chr2\t700 <DEL>", "chr2\t700 C"}));
}

// An empty SV file is valid input, as a run may find no structural variants; it opens no windows
// and is not an error.
TEST_F(NovoMergeTest, NoSvRecordsKeepsEveryCall) {
    auto lines = merge(call("chr1", 5) + call("chr2", 6), "", 1000);
    EXPECT_EQ(lines, (std::vector<std::string>{"chr1\t5 C", "chr2\t6 C"}));
}

TEST_F(NovoMergeTest, HeaderGainsSvDefinitionsAndSvLinesOneGenotypePerSample) {
    merge(call("chr1", 5000), sv("chr1", 100, 400, "INV", true), 1000, "out.vcf.gz");
    // 0x1f is the first byte of the gzip magic number, which BGZF shares. Plain VCF text would
    // start with '#'.
    EXPECT_TRUE(text.size() > 2 && uint8_t(text[0]) == 0x1f) << "BGZF output";
    struct stat st;
    EXPECT_EQ(stat(path("out.vcf.gz.tbi").c_str(), &st), 0);
    // The same merge again to a plain name, because the checks below search text for readable
    // strings. The output name also decides the index: .tbi beside the compressed file, .idx
    // beside the plain one.
    merge(call("chr1", 5000), sv("chr1", 100, 400, "INV", true), 1000);
    EXPECT_EQ(stat(path("out.vcf.idx").c_str(), &st), 0);
    for (const char* def : {"##INFO=<ID=SVTYPE,", "##INFO=<ID=SVLEN,", "##INFO=<ID=END,", "##INFO=<ID=CIPOS,",
                            "##INFO=<ID=CIEND,", "##INFO=<ID=IMPRECISE,", "##INFO=<ID=SOMATIC,", "##ALT=<ID=DEL,",
                            "##ALT=<ID=DUP,", "##ALT=<ID=INV,", "##INFO=<ID=TLOD,"})
        EXPECT_NE(text.find(def), std::string::npos) << def;
    EXPECT_NE(text.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos);
    // The search string spans the end of the SV row and the start of the call, so it proves the
    // second genotype was added and that nothing stands between the two. The call is kept because
    // the window ends at 400 + 100 + 1000 = 1500.
    EXPECT_NE(text.find("END=400\tGT\t./.\t./.\nchr1\t5000\t"), std::string::npos) << text;
}

TEST_F(NovoMergeTest, LongLinesWholeAndUnknownContigsSkippedWithAWarning) {
    // Longer than 65536 characters, so a reader with a fixed 64 KiB line buffer would split the
    // record and the search for the whole line below would fail.
    const std::string longInfo = "TLOD=9;X=" + std::string(70000, 'x');
    testing::internal::CaptureStderr();
    auto lines = merge(call("chr1", 5000, longInfo) + call("chrZ", 7), sv("chrQ", 100, 400), 1000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, (std::vector<std::string>{"chr1\t5000 C"}));
    EXPECT_NE(text.find(call("chr1", 5000, longInfo)), std::string::npos);
    EXPECT_NE(err.find("Warning: " + path("sv.vcf") + ": line 1 names contig chrQ"), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: " + path("hap.vcf") + ": line 9 names contig chrZ"), std::string::npos) << err;
}

TEST_F(NovoMergeTest, FailedMergeLeavesTheOldOutputInPlace) {
    // A folder as the short-variant file: its records cannot be read once the output is open.
    writeFile(path("sv.vcf"), sv("chr1", 100, 400));
    writeFile(path("out.vcf"), "old");
    ASSERT_EQ(mkdir(path("hap.d").c_str(), 0700), 0);
    EXPECT_THROW(mergeNovoOutputs(path("hap.d"), path("sv.vcf"), path("out.vcf"), {"chr1"}, 1000), std::runtime_error);
    EXPECT_EQ(readFile(path("out.vcf")), "old");
    struct stat st;
    // The index has to follow the same rule as the output: one left by a failed merge would
    // describe a file that was never put in place.
    EXPECT_NE(stat(path("out.vcf.idx").c_str(), &st), 0);
    // Pending files carry the prefix .tmp- in the output's folder, so scanning the folder shows
    // that the failed merge removed its own.
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) EXPECT_EQ(std::string(e->d_name).rfind(".tmp-", 0), std::string::npos) << e->d_name;
    closedir(d);
}

// Unlike SV lines, the calls are streamed and not sorted, so the records of a contig must be
// contiguous. A contig that returns after another one is an error, since writing it would break
// the order of the output.
TEST_F(NovoMergeTest, CallsThatComeBackToAContigNameIt) {
    try {
        merge(call("chr1", 5) + call("chr2", 6) + call("chr1", 7), "", 1000);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "TNnovo: " + path("out.vcf") + ": contig chr1 written twice");
    }
    struct stat st;
    EXPECT_NE(stat(path("out.vcf").c_str(), &st), 0);
}

TEST_F(NovoMergeTest, MissingInputIsOneMessage) {
    // The SV file exists, though empty, so the short-variant file is the only possible cause of
    // the error.
    writeFile(path("sv.vcf"), "");
    try {
        mergeNovoOutputs(path("none.vcf"), path("sv.vcf"), path("out.vcf"), {"chr1"}, 1000);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file " + path("none.vcf") + ", No such file or directory");
    }
    struct stat st;
    EXPECT_NE(stat(path("out.vcf").c_str(), &st), 0);
}

// TNnovo over an in-memory tumour/normal input.
class TNnovoAlgoTest : public scratch::ScratchTest {
protected:
    void SetUp() override {
        scratch::ScratchTest::SetUp();
        writeFile(path("ref.fa"), ">chrT\nACGTACGTAC\n");
        // The columns are name, length, offset of the first base, bases per line and bytes per
        // line. The offset is 6 because ">chrT" and its newline take six bytes, and a line has 11
        // bytes because its newline counts. Changing the FASTA text means changing these numbers.
        writeFile(path("ref.fa.fai"), "chrT\t10\t6\t10\t11\n");
        ref = std::make_unique<FastaReference>(path("ref.fa").c_str());
        // The read groups list TUMOR before NORMAL, which gives the sample indices 0 and 1 that
        // the option test expects.
        handle = std::make_unique<memtest::MemHandle>(
            "mem.bam", memtest::makeHeader("@HD\tVN:1.6\tSO:coordinate\n@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n",
                                           {{"chrT", 10}}));
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle.get()});
        ctx.reads = cache.get();
        ctx.reference = ref.get();
    }
    // The argument pointers refer to strings owned by this call's copy of args, so they are valid
    // only until it returns; options have to be parsed and copied during construction.
    std::unique_ptr<TNnovo> make(std::vector<std::string> args) {
        args.insert(args.begin(), "TNnovo");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // getopt keeps its position in this global. Without the reset a second construction in the
        // same process would start where the previous one stopped and miss its options.
        optind = 1;
        return std::make_unique<TNnovo>(&ctx, int(argv.size()), argv.data());
    }
    // Returns the exception's message, or an empty string when construction succeeds. Whatever was
    // printed to stderr is thrown away.
    std::string error(std::vector<std::string> args) {
        testing::internal::CaptureStderr();
        std::string what;
        try {
            make(std::move(args));
        } catch (const std::exception& e) {
            what = e.what();
        }
        // This also ends the capture. GoogleTest allows one stderr capture at a time, so it has to
        // run on the failure path too, before the next case starts.
        testing::internal::GetCapturedStderr();
        return what;
    }
    // Names in the scratch folder besides the reference.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // Only the two directory entries are skipped among names with a leading dot, because
            // the private work folder starts with one too. rfind with position 0 can match only at
            // the start, so it is a prefix test, and it drops both ref.fa and ref.fa.fai.
            if (n != "." && n != ".." && n.rfind("ref.fa", 0) != 0) names.push_back(n);
        }
        closedir(d);
        return names;
    }

    // Members are destroyed in reverse order. The cache holds a raw pointer to the handle, so the
    // handle must be declared before it.
    std::unique_ptr<FastaReference> ref;
    std::unique_ptr<memtest::MemHandle> handle;
    std::unique_ptr<ReadCache> cache;
    DriverContext ctx;
};

TEST_F(TNnovoAlgoTest, OptionsReachTheirInnerAlgos) {
    auto novo = make({"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--min_mut_len", "12",
                      "--min_base_qual", "15", "--cosmic", "c1.vcf", "--cosmic", "c2.vcf", "--pon", "p.vcf",
                      "--sv_mask_ext", "5", "--sv_mask_ext", "7", "--phasing", "1", "--call_mode", "2",
                      "--output_sv_pileup", "--sv_debug", path("out.vcf.gz")});
    // Comparing the whole map also shows that nothing else leaks in, such as min_base_qual or the
    // mask extension. The sample names go to both inner algos; min_mut_len goes to this one alone.
    EXPECT_EQ(novo->svOptions(), (std::map<std::string, std::string>{
                                     {"min_mut_len", "12"}, {"normal_sample", "NORMAL"}, {"tumor_sample", "TUMOR"}}));
    EXPECT_EQ(novo->hapOptions().count("tumor_sample"), 1u);
    EXPECT_EQ(novo->hapOptions().count("normal_sample"), 1u);
    EXPECT_EQ(novo->hapOptions().count("min_mut_len"), 0u);
    EXPECT_EQ(novo->hapOptions().count("sv_mask_ext"), 0u);
    // The option was given as 5 and then 7, and the last value wins. Repeated --cosmic options
    // behave differently: each path is collected, in the order given.
    EXPECT_EQ(novo->maskExtension(), 7);
    EXPECT_TRUE(novo->outputPileup());
    EXPECT_TRUE(novo->svDebug());
    EXPECT_TRUE(novo->mapCommand().empty());
    TNhaplotyperNovo* hap = novo->hapCaller();
    ASSERT_NE(hap, nullptr);
    // The same name prefixes this algo's error messages, so the exact strings in the error test
    // depend on it.
    EXPECT_EQ(hap->name(), "TNhaplotyer");
    EXPECT_EQ(hap->param().min_base_qual, 15);
    EXPECT_EQ(hap->cosmicPaths(), (std::vector<std::string>{"c1.vcf", "c2.vcf"}));
    EXPECT_EQ(hap->ponPaths(), (std::vector<std::string>{"p.vcf"}));
    EXPECT_EQ(hap->callMode, 2);
    EXPECT_EQ(hap->tumorIndex(), 0);
    EXPECT_EQ(hap->normalIndex(), 1);
    TNsv* sv = novo->svCollector();
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(sv->name(), "TNsv");
    EXPECT_EQ(sv->params().minMutLen, 12);
    EXPECT_EQ(sv->tumorIndex(), 0);
    EXPECT_EQ(sv->normalIndex(), 1);
    // Both inner outputs live in the private folder beside the output.
    const std::string folder = novo->workFolder();
    // The folder name is a dot, the output's base name and ".novo-" followed by a suffix, in the
    // same directory as the output.
    EXPECT_EQ(folder.rfind(path(".out.vcf.gz.novo-"), 0), 0u) << folder;
    EXPECT_EQ(hap->outputPath, folder + "/novo_hap.vcf");
    EXPECT_EQ(sv->outputPath(), folder + "/novo_sv.data");
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds; what remains must be access for
    // the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(novo->supportedModes() & Algo::MODE_SHARDED);
}

// Quotes group words and are removed, so the text yields four words and not six. The command has
// to be one that can run, since construction rejects a program it cannot find.
TEST_F(TNnovoAlgoTest, MapCommandIsSplitIntoWords) {
    auto novo = make({"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--sv_map_cmd",
                      "sh -c 'exit 0' \"a b\"", path("out.vcf")});
    EXPECT_EQ(novo->mapCommand(), (std::vector<std::string>{"sh", "-c", "exit 0", "a b"}));
}

// The prefix shows where an option was rejected: TNnovo for its own options and output argument,
// the inner algo for values passed on to it. The last case leaves out the normal sample, which
// fails because each sample of the input must be chosen.
TEST_F(TNnovoAlgoTest, ErrorsNameTheAlgoThatRaisedThem) {
    const std::vector<std::string> s = {"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = s;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {with({}), "TNnovo: missing output file"},
        {with({"a.vcf", "b.vcf"}), "TNnovo: extra argument after output"},
        {with({"--foo", "1", "a.vcf"}), "TNnovo: unknown option \nTNnovo: no option --foo; the nearest is --pon"},
        {with({"--min_base_qual", "300", "a.vcf"}),
         "TNhaplotyer: invalid min_base_qual 300\nTNhaplotyer: --min_base_qual must be from 0 to 255"},
        {with({"--sv_map_cmd", "nosuch-aligner-x", "a.vcf"}), "TNnovo: cannot run sv_map_cmd nosuch-aligner-x"},
        {with({"--sv_map_cmd", "", "a.vcf"}), "TNnovo: invalid sv_map_cmd: "},
        {{"--tumor_sample", "TUMOR", "a.vcf"},
         "TNhaplotyer: unmatched sample name\nsample NORMAL is chosen by neither --tumor_sample TUMOR nor "
         "--normal_sample (not given); the inputs hold samples TUMOR, NORMAL"},
    };
    for (const Case& c : cases) {
        // The empty command is the case whose expected text ends in a space. There the message is
        // cut to the length of the expected prefix, so the wording of the reason is not tested.
        std::string got = error(c.args);
        // the reason of a command that cannot be split follows the prefix
        if (c.text.back() == ' ' && c.text != "TNnovo: unknown option ") got = got.substr(0, c.text.size());
        EXPECT_EQ(got, c.text);
    }
    // No folder of intermediate files is left by a failed construction.
    EXPECT_TRUE(entries().empty()) << entries()[0];
}

TEST_F(TNnovoAlgoTest, FolderGoesWithTheAlgoUnlessDebugKeptIt) {
    // Declared outside the block because the path is needed after the algo is gone; the end of the
    // block runs the destructor that removes the folder.
    std::string folder;
    {
        auto novo = make({"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", path("out.vcf")});
        folder = novo->workFolder();
        // The private folder, the output's pending file made when the output was registered, and
        // the lock file that shows the run's names there live.
        EXPECT_EQ(entries().size(), 3u);
    }
    struct stat st;
    EXPECT_NE(stat(folder.c_str(), &st), 0);
    forgetRunFiles();  // the end of the run: a pending file never written goes
    EXPECT_TRUE(entries().empty());
}

TEST_F(TNnovoAlgoTest, HelpModeBuildsNothing) {
    // Must be set before make(), as the constructor acts on it: it prints the usage and does not
    // ask for an output file, which would otherwise be an error with no arguments.
    ctx.runMode = RUN_HELP;
    testing::internal::CaptureStderr();
    auto novo = make({});
    std::string help = testing::internal::GetCapturedStderr();
    EXPECT_EQ(novo->hapCaller(), nullptr);
    EXPECT_EQ(novo->svCollector(), nullptr);
    // init() is still called on an algo whose inner algos are null, so it must not use them in
    // help mode.
    EXPECT_NO_THROW(novo->init());
    EXPECT_EQ(help.rfind("Usage for TNnovo:\n", 0), 0u);
    EXPECT_NE(help.find("Options for TNnovo:\n"), std::string::npos);
    EXPECT_NE(help.find("Mask range for detected sv (default: 1000)"), std::string::npos);
    EXPECT_TRUE(entries().empty());
}

TEST(RemoveFolderWithFiles, FoldersInsideGoToo) {
    const std::string top = scratch::makeTempDir("korva_novo_rm");
    // With an empty path the next lines would create, and then remove, things at the root of the
    // file system, so the test stops here.
    ASSERT_FALSE(top.empty());
    ASSERT_EQ(mkdir((top + "/.steps-x").c_str(), 0700), 0);
    for (const std::string& f : {top + "/a", top + "/.steps-x/b"}) {
        FILE* fp = fopen(f.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fclose(fp);
    }
    removeFolderWithFiles(top);
    struct stat st;
    // A folder can be removed only when it is empty, so its absence proves that the nested folder
    // and both files went first.
    EXPECT_NE(stat(top.c_str(), &st), 0);
    // No sibling with this suffix may remain either, so a removal that renames the folder before
    // emptying it has to finish the job under the new name.
    EXPECT_NE(stat((top + "-gone").c_str(), &st), 0);
}

}  // namespace

}  // namespace korva::onco
