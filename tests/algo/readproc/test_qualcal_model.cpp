// Unit tests of the recalibration model: read-group indexes, lookup arrays built from table rows, and the per-read kernel behind -q.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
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
    Model(const std::string& path, Layout form) : QualCalModel(path, true) {
        layout = form;
        prepare();
    }
    int run(int rg, int platform, const std::string& bases, bool reverse, bool second, std::vector<uint8_t>& q,
            std::string& ins, std::string& del) const {
        return recalibrate(rg, platform, static_cast<int>(bases.size()), bases.data(), reverse, second, second,
                           q.data(), ins.data(), del.data());
    }
};

int rounded(double x) { return std::max(1, std::min(93, static_cast<int>(std::round(x)))); }

// Every test of the kernel runs on both forms of the lookups.
const QualCalModel::Layout kLayouts[] = {QualCalModel::Layout::kDense, QualCalModel::Layout::kCompact};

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
    for (const auto layout : kLayouts) {
        SCOPED_TRACE(static_cast<int>(layout));
        Model m(t.path(), layout);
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
}

TEST(QualCalModel, QualityContextAndCycleLevels) {
    // Read-group value 30; quality 30 measured at about 20; context AC and cycle 2 of quality 30
    // each worse again.
    TableFile t({"rg\tM\t30.0000\t30.0000\t0\t0.00", "rg\tD\t45.0000\t45.0000\t0\t0.00"},
                {"rg\t30\tM\t20.00\t1000000\t10000.00", "rg\t20\tM\t20.00\t100\t1.00"},
                {"rg\t30\tAC\tContext\tM\t18.00\t100000\t2000.00", "rg\t30\t2\tCycle\tM\t18.00\t50000\t1500.00"});
    TableFile c({"rg\tM\t30.0000\t30.0000\t0\t0.00"}, {"rg\t30\tM\t20.00\t1000000\t10000.00"},
                {"rg\t30\tAC\tContext\tM\t18.00\t100000\t2000.00"});
    for (const auto layout : kLayouts) {
        SCOPED_TRACE(static_cast<int>(layout));
        Model m(t.path(), layout);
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
        Model mc(c.path(), layout);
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
}

// Random tables (read groups of many and of few bases, rows of every kind, cycle rows written two
// ways, rows of an unknown covariate, context and cycle rows of qualities without a quality row)
// give the same qualities through the dense box, the compact form and the form -q chooses.
TEST(QualCalModel, CompactAndDenseFormsAgree) {
    std::mt19937 rng(73);
    const char* events = "MID";
    for (int round = 0; round < 6; ++round) {
        std::vector<std::string> rt0, rt1, rt2;
        const int groups = 1 + static_cast<int>(rng() % 4);
        for (int g = 0; g < groups; ++g) {
            const std::string rg = "rg" + std::to_string(g);
            // Group 0 has enough bases for a dense box, the others few.
            const uint64_t scale = g == 0 ? 100000000 : 40;
            for (int e = 0; e < 3; ++e) {
                if (g > 0 && rng() % 4 == 0) continue;
                auto counts = [&](double errorRate) {
                    const uint64_t obs = 1 + rng() % scale;
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "%llu\t%.2f", static_cast<unsigned long long>(obs),
                                  static_cast<double>(obs) * std::min(1.0, errorRate) * static_cast<double>(rng() % 100) / 100.0);
                    return std::string(buf);
                };
                rt0.push_back(rg + "\t" + events[e] + "\t30.0000\t" + std::to_string(20 + rng() % 20) + ".0000\t" +
                              counts(0.01));
                const int lo = e == 0 ? 2 + static_cast<int>(rng() % 10) : 40 + static_cast<int>(rng() % 5);
                const int hi = lo + static_cast<int>(rng() % (e == 0 ? 30 : 4));
                const int k = e == 0 ? 2 : 3;
                for (int q = lo; q <= hi; ++q) {
                    const double rate = std::pow(10.0, -q / 10.0) * (0.5 + static_cast<double>(rng() % 20) / 10.0);
                    if (rng() % 5) rt1.push_back(rg + "\t" + std::to_string(q) + "\t" + events[e] + "\t0.00\t" + counts(rate));
                    for (int c = 0; c < (1 << (2 * k)); ++c) {
                        if (rng() % 3) continue;
                        std::string text;
                        for (int i = 0; i < k; ++i) text += "ACGT"[(c >> (2 * i)) & 3];
                        rt2.push_back(rg + "\t" + std::to_string(q) + "\t" + text + "\tContext\t" + events[e] +
                                      "\t0.00\t" + counts(rate * 2));
                    }
                    for (int v = -160; v <= 160; ++v) {
                        if (v == 0 || rng() % 7) continue;
                        const std::string value = rng() % 9 ? std::to_string(v) : (v > 0 ? "0" : "-0") + std::to_string(std::abs(v));
                        rt2.push_back(rg + "\t" + std::to_string(q) + "\t" + value + "\tCycle\t" + events[e] + "\t0.00\t" +
                                      counts(rate * 3));
                    }
                    if (rng() % 10 == 0)
                        rt2.push_back(rg + "\t" + std::to_string(q) + "\t7\tOther\t" + events[e] + "\t0.00\t" + counts(rate));
                }
            }
        }
        TableFile t(rt0, rt1, rt2);
        Model dense(t.path(), QualCalModel::Layout::kDense);
        Model compact(t.path(), QualCalModel::Layout::kCompact);
        Model chosen(t.path());
        ASSERT_EQ(compact.lookups.size(), dense.lookups.size());
        for (size_t i = 0; i < dense.lookups.size(); ++i) {
            EXPECT_TRUE(dense.lookups[i].dense);
            // Only a read group without quality rows for an event keeps a (one-byte) box.
            EXPECT_EQ(compact.lookups[i].dense, compact.lookups[i].hi < compact.lookups[i].lo);
            if (i >= 3 && chosen.lookups[i].present && chosen.lookups[i].hi >= chosen.lookups[i].lo) {
                EXPECT_FALSE(chosen.lookups[i].dense) << "few bases: " << i;
            }
        }
        for (int r = 0; r < 300; ++r) {
            const int n = 1 + static_cast<int>(rng() % 200);
            std::string bases;
            std::vector<uint8_t> q(n);
            std::string ins(n, 'N'), del(n, 'N');
            for (int i = 0; i < n; ++i) {
                bases += "ACGTNacgt"[rng() % 9];
                q[i] = static_cast<uint8_t>(rng() % 50);
                ins[i] = static_cast<char>(30 + rng() % 60);
                del[i] = static_cast<char>(30 + rng() % 60);
            }
            const int g = static_cast<int>(rng() % groups);
            const bool reverse = rng() % 2, second = rng() % 2;
            std::vector<uint8_t> qd = q, qc = q, qx = q;
            std::string id = ins, ic = ins, ix = ins, dd = del, dc = del, dx = del;
            ASSERT_EQ(dense.run(g, 0, bases, reverse, second, qd, id, dd), 1);
            ASSERT_EQ(compact.run(g, 0, bases, reverse, second, qc, ic, dc), 1);
            ASSERT_EQ(chosen.run(g, 0, bases, reverse, second, qx, ix, dx), 1);
            ASSERT_EQ(qc, qd) << "round " << round << " read " << r;
            ASSERT_EQ(ic, id) << "round " << round << " read " << r;
            ASSERT_EQ(dc, dd) << "round " << round << " read " << r;
            ASSERT_EQ(qx, qd);
            ASSERT_EQ(ix, id);
            ASSERT_EQ(dx, dd);
        }
    }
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
