// Test helper: a fresh scratch folder per test with whole-file read and write helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace korva {

namespace scratch {

// The whole content of a file; "" when it cannot be opened.
inline std::string readFile(const std::string& p) {
    std::string s;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Writes content as the whole file (a failure to open it fails the test).
inline void writeFile(const std::string& p, const std::string& content) {
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// The folder scratch files go in: $TMPDIR when set, else /tmp.
inline std::string tempRoot() {
    const char* t = getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

// A new folder <tempRoot>/<prefix>.XXXXXX, made exclusively; "" when none could be made.
inline std::string makeTempDir(const std::string& prefix) {
    std::string tmpl = tempRoot() + "/" + prefix + ".XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Removes a folder and what it holds (no shell runs); false when something could not be removed.
inline bool removeTree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return !ec;
}

// A new folder <tempRoot>/<prefix>.XXXXXX, removed with what it holds when the object goes (no shell
// runs). path() is "" when none could be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "korva_scratch") : dir_(makeTempDir(prefix)) {}
    ~ScratchDir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A ScratchDir made for each test (its path in dir_) and removed after it.
class ScratchTest : public testing::Test {
protected:
    explicit ScratchTest(const char* prefix = "korva_scratch") : prefix_(prefix) {}

    void SetUp() override {
        folder_ = std::make_unique<ScratchDir>(prefix_);
        dir_ = folder_->path();
        ASSERT_FALSE(dir_.empty()) << "no scratch folder under " << tempRoot();
    }
    void TearDown() override { folder_.reset(); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    static std::string readFile(const std::string& p) { return scratch::readFile(p); }
    static void writeFile(const std::string& p, const std::string& content) { scratch::writeFile(p, content); }

    std::string prefix_;
    std::unique_ptr<ScratchDir> folder_;
    std::string dir_;
};

}  // namespace scratch

}  // namespace korva
