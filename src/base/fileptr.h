// FilePtr: the owner of a stdio stream, closed once when its owner goes; closeFile and closeWritten for writers that must know the close worked; fileExists.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace korva::inline base {

struct FileClose {
    // A read-only stream loses nothing when its close fails; a writer calls closeFile first.
    void operator()(FILE* f) const { fclose(f); }
};

// An open stream owned by one scope or object (null when none).
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Closes the stream now: 0, or EOF with errno set when buffered bytes did not reach the file
// (a full disk). The owner is empty afterwards, also on failure; an empty owner gives 0.
inline int closeFile(FilePtr& f) {
    FILE* raw = f.release();
    return raw ? fclose(raw) : 0;
}

// Closes a stream that was written: 0 when every byte reached the file, else the errno of what failed, EIO when
// none is known. A write that failed earlier counts, its reason as errno holds it: a stream drops the bytes of a
// write that failed, and its close then has nothing left to write and succeeds.
inline int closeWritten(FILE* f) {
    const int earlier = ferror(f) ? (errno ? errno : EIO) : 0;
    errno = 0;
    if (fclose(f) != 0 && !earlier) return errno ? errno : EIO;
    return earlier;
}

// Whether anything is there under the name (links followed).
inline bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace korva::inline base
