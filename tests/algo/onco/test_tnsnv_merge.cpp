// Tests of the TNsnv step-file append: whole files after buffered text, to regular files and to pipes, and failures naming the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "algo/onco/tnsnv.h"
#include "support/scratch.h"

namespace korva::onco {

namespace {

std::string makeTempDir() {
    std::string dir = scratch::makeTempDir("tnsnv_merge");
    if (dir.empty()) throw std::runtime_error("mkdtemp failed");
    return dir;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Lines of a step's track: more than one stdio buffer and more than one copy block.
std::string trackText(int first, int count) {
    std::string s;
    for (int i = first; i < first + count; ++i) s += std::to_string(i % 97) + ".123456\n";
    return s;
}

}  // namespace

// Text written through the stream before and after each step file keeps its place, step files
// follow each other whole (an empty one adds nothing), to a regular file and to a pipe alike.
TEST(TNsnvMerge, StepFilesAppendedInOrderAfterBufferedText) {
    const std::string dir = makeTempDir();
    const std::string steps[3] = {trackText(0, 40000), "", trackText(7, 3)};
    for (int i = 0; i < 3; ++i) writeAll(dir + "/step" + std::to_string(i), steps[i]);
    std::string expected = "track type=wiggle_0 name=SomaticCoverage\n";
    for (int i = 0; i < 3; ++i) expected += "fixedStep chrom=c start=" + std::to_string(i + 1) + " step=1\n" + steps[i];
    expected += "end\n";
    auto appendSteps = [&](FILE* out, const std::string& outPath) {
        fputs("track type=wiggle_0 name=SomaticCoverage\n", out);
        for (int i = 0; i < 3; ++i) {
            fprintf(out, "fixedStep chrom=c start=%d step=1\n", i + 1);
            appendStepFile(out, dir + "/step" + std::to_string(i), outPath, "TNsnv");
        }
        fputs("end\n", out);
    };

    const std::string outPath = dir + "/out.wig";
    FILE* out = fopen(outPath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    appendSteps(out, outPath);
    ASSERT_EQ(fclose(out), 0);
    EXPECT_EQ(readAll(outPath), expected);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string piped;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) piped.append(buf, size_t(n));
        close(fds[0]);
    });
    FILE* pipeOut = fdopen(fds[1], "w");
    ASSERT_NE(pipeOut, nullptr);
    appendSteps(pipeOut, "pipe");
    fclose(pipeOut);
    reader.join();
    EXPECT_EQ(piped, expected);
    EXPECT_TRUE(scratch::removeTree(dir));
}

TEST(TNsnvMerge, MissingStepFileNamesThePath) {
    const std::string dir = makeTempDir();
    const std::string outPath = dir + "/out.txt";
    FILE* out = fopen(outPath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    const std::string missing = dir + "/absent.step";
    try {
        appendStepFile(out, missing, outPath, "TNsnv");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    fclose(out);
    EXPECT_TRUE(scratch::removeTree(dir));
}

}  // namespace korva::onco
