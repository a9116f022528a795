// Helpers of the VCF unit tests: scratch files and reading them back whole.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include "support/scratch.h"

namespace korva {

namespace vcftest {

// A fresh scratch directory per process, removed at exit.
inline std::string scratchDir() {
    struct Dir {
        std::string path;
        Dir() {
            path = scratch::makeTempDir("korva-vcftest");
            if (path.empty()) abort();
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir;
    return dir.path;
}

inline std::string scratchPath(const std::string& name) { return scratchDir() + "/" + name; }

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spill(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// The message of the exception f throws, or "" when f returns.
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace vcftest

}  // namespace korva
