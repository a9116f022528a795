// Test helper: a fresh scratch folder per test with whole-file read and write helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace scratch {

// Gives each test that derives from it a folder of its own under /tmp: SetUp makes it before the
// test body and TearDown deletes it with its contents. A fixture that overrides SetUp must call
// this one first, since path() builds on dir_.
class ScratchTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korva_scratch.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Gives an empty string for a file that cannot be opened, the same as for an empty file.
    static std::string readFile(const std::string& p) {
        std::string s;
        FILE* f = fopen(p.c_str(), "rb");
        if (!f) return s;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
    static void writeFile(const std::string& p, const std::string& content) {
        FILE* f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

    std::string dir_;
};

}  // namespace scratch
