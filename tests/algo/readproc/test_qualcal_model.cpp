// Unit tests of the recalibration model: read-group indexes, lookup arrays built from table rows, and the per-read kernel behind -q.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/readproc/qualcal_stats.h"
#include "algo/readproc/qualcal_table.h"
#include "base/runstatus.h"
#include "readdata/qualcaltable.h"
#include "support/scratch.h"

namespace korva::readproc {

namespace {

// A table file in a fresh folder, built from its three recalibration sections.
class TableFile {
public:
    TableFile(const std::vector<std::string>& rt0, const std::vector<std::string>& rt1,
              const std::vector<std::string>& rt2) {
        EXPECT_FALSE(dir_.path().empty()) << "no scratch folder under /tmp";
        path_ = dir_.path("t.table");
        QualCalStats empty;
        empty.init(0);
        EXPECT_TRUE(empty.write(path_));
        std::ifstream in(path_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text = text.substr(0, text.find("#:KORVAMID_QCAL_TABLE:6:"));
        auto section = [&](const char* header, size_t n, const char* name, const char* cols,
                           const std::vector<std::string>& rows) {
            text += std::string(header) + std::to_string(n) + "\n#:KORVAMID_QCAL_TABLE:" + name + ":\n" + cols + "\n";
            for (const std::string& r : rows) text += r + "\n";
            text += "\n";
        };
        section("#:KORVAMID_QCAL_TABLE:6:", rt0.size(), "RecalTable0",
                "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", rt0);
        section("#:KORVAMID_QCAL_TABLE:6:", rt1.size(), "RecalTable1",
                "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors", rt1);
        section("#:KORVAMID_QCAL_TABLE:8:", rt2.size(), "RecalTable2",
                "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors",
                rt2);
        std::ofstream(path_, std::ios::trunc) << text;
    }
    const std::string& path() const { return path_; }

private:
    scratch::ScratchDir dir_{"korva_qcal_model"};
    std::string path_;
};

// Exposes the kernel.
class Model : public QualCalModel {
public:
    explicit Model(const std::string& path, bool skip = false) : QualCalModel(path, skip) {}
    int run(int rg, int platform, const std::string& bases, bool reverse, bool second, std::vector<uint8_t>& q,
            std::string& ins, std::string& del) const {
        return recalibrate(rg, platform, static_cast<int>(bases.size()), bases.data(), reverse, second, second,
                           q.data(), ins.data(), del.data());
    }
};

int rounded(double x) { return std::max(1, std::min(93, static_cast<int>(std::round(x)))); }

}  // namespace

TEST(QualCalModel, ReadGroupIndexesAndPlatforms) {
    TableFile t({"b\tM\t30.0000\t30.0000\t10\t0.00", "a\tM\t30.0000\t30.0000\t10\t0.00"}, {}, {});
    Model m(t.path());
    EXPECT_EQ(m.readGroupIndex("a"), 0);
    EXPECT_EQ(m.readGroupIndex("b"), 1);
    EXPECT_EQ(m.readGroupIndex("c"), -1);
    EXPECT_EQ(m.platformIndex("Illumina"), 0);
    EXPECT_EQ(m.platformIndex("ion torrent"), -1);
    Model plot(t.path(), true);
    EXPECT_EQ(plot.readGroupIndex("a"), -1);
    EXPECT_EQ(plot.readGroupRows.size(), 2u);
    // The installed loader builds the same table for the driver's -q.
    std::unique_ptr<QualCalTable> loaded(loadQualCalTable(t.path(), false));
    EXPECT_EQ(loaded->readGroupIndex("b"), 1);
    testing::internal::CaptureStderr();
    EXPECT_THROW(loadQualCalTable(t.path() + ".none", false), InputError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: failed to open table file " + t.path() + ".none\n");
}

TEST(QualCalModel, ReadGroupValueOnly) {
    // Only an insertion row whose read-group value is 40: every insertion quality becomes 'I',
    // base and deletion qualities stay.
    TableFile t({"rg\tI\t40.0000\t40.0000\t0\t0.00"}, {}, {});
    Model m(t.path());
    std::vector<uint8_t> q{5, 6, 30, 50};
    std::string ins = "NNNN", del = "NNNN";
    EXPECT_EQ(m.run(0, 0, "ACGT", false, false, q, ins, del), 1);
    EXPECT_EQ(ins, "IIII");
    EXPECT_EQ(del, "NNNN");
    EXPECT_EQ(q, (std::vector<uint8_t>{5, 6, 30, 50}));
    // Unbound read groups and platforms change nothing.
    ins = "NNNN";
    EXPECT_EQ(m.run(-1, 0, "ACGT", false, false, q, ins, del), 0);
    EXPECT_EQ(m.run(0, -1, "ACGT", false, false, q, ins, del), 0);
    EXPECT_EQ(ins, "NNNN");
}

TEST(QualCalModel, QualityContextAndCycleLevels) {
    // Read-group value 30; quality 30 measured at about 20; context AC and cycle 2 of quality 30
    // each worse again.
    TableFile t({"rg\tM\t30.0000\t30.0000\t0\t0.00", "rg\tD\t45.0000\t45.0000\t0\t0.00"},
                {"rg\t30\tM\t20.00\t1000000\t10000.00", "rg\t20\tM\t20.00\t100\t1.00"},
                {"rg\t30\tAC\tContext\tM\t18.00\t100000\t2000.00", "rg\t30\t2\tCycle\tM\t18.00\t50000\t1500.00"});
    Model m(t.path());
    const double Qrg = 30;
    const double Q1 = empiricalQuality(1000000, 93, Qrg, 10000.0);
    const double Q20 = empiricalQuality(100, 93, Qrg, 1.0);
    const double dc = empiricalQuality(100000, 93, Q1, 2000.0) - Q1;
    const double dy = empiricalQuality(50000, 93, Q1, 1500.0) - Q1;
    ASSERT_NE(dc, 0);
    ASSERT_NE(dy, 0);
    // Offsets: 0 no context (k = 2), cycle 1; 1 context AC (4), cycle 2; 2 context 9, cycle 3.
    std::vector<uint8_t> q{30, 30, 30, 20, 5, 6, 31, 60};
    std::string ins(8, 'N'), del(8, 'N');
    m.run(0, 0, "ACGTACGT", false, false, q, ins, del);
    EXPECT_EQ(q[0], rounded(Q1));
    EXPECT_EQ(q[1], rounded(Q1 + dc + dy));
    EXPECT_EQ(q[2], rounded(Q1));
    EXPECT_EQ(q[3], rounded(Q20));
    EXPECT_EQ(q[4], 5);         // below 6: kept
    EXPECT_EQ(q[5], 30);        // below the lowest quality row: the read-group value
    EXPECT_EQ(q[6], 30);        // above the highest
    EXPECT_EQ(q[7], 30);
    EXPECT_EQ(ins, std::string(8, 'N'));  // no insertion rows: unchanged
    EXPECT_EQ(del, std::string(8, 'N'));  // deletion read-group value 45 is 'N' again

    // Context without cycle rows: one cycle slot.
    TableFile c({"rg\tM\t30.0000\t30.0000\t0\t0.00"}, {"rg\t30\tM\t20.00\t1000000\t10000.00"},
                {"rg\t30\tAC\tContext\tM\t18.00\t100000\t2000.00"});
    Model mc(c.path());
    std::vector<uint8_t> q2{30, 30, 30};
    std::string i2(3, 'N'), d2(3, 'N');
    mc.run(0, 0, "ACG", false, false, q2, i2, d2);
    EXPECT_EQ(q2[1], rounded(Q1 + dc));
    EXPECT_EQ(q2[2], rounded(Q1));
    // Reverse strand: offset 0 of GTA reads C (from G) after A (from T), context AC; offset 1
    // is TA, without a row.
    std::vector<uint8_t> q3{30, 30, 30};
    mc.run(0, 0, "GTA", true, false, q3, i2, d2);
    EXPECT_EQ(q3[0], rounded(Q1 + dc));
    EXPECT_EQ(q3[1], rounded(Q1));
    EXPECT_EQ(q3[2], rounded(Q1));
}

TEST(QualCalModel, ReadsWithoutQualitiesAndLongReads) {
    TableFile t({"rg\tM\t30.0000\t30.0000\t0\t0.00"}, {}, {"rg\t30\t1\tCycle\tM\t30.00\t10\t0.00"});
    Model m(t.path());
    std::vector<uint8_t> q(4, 0xFF);
    std::string ins(4, 'N'), del(4, 'N');
    EXPECT_EQ(m.run(0, 0, "ACGT", false, false, q, ins, del), 0);
    EXPECT_EQ(q, std::vector<uint8_t>(4, 0xFF));
    // A discrete platform limits reads to the cycle limit; a flow platform does not.
    const std::string longBases(3000, 'A');
    std::vector<uint8_t> lq(3000, 30);
    std::string li(3000, 'N'), ld(3000, 'N');
    EXPECT_THROW(m.run(0, 0, longBases, false, false, lq, li, ld), InputError);
    EXPECT_EQ(m.run(0, 6, longBases, false, false, lq, li, ld), 1);
    EXPECT_EQ(lq[2999], 30);
}

}  // namespace korva::readproc
