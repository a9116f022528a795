// Text files read line by line with a bound: a line longer than its kind allows, or a NUL byte, ends the reading with a message naming the file and the line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace korva::inline base {

// Longest lines the readers take, by kind of file (the line end not counted). Real files stay far
// below them; a longer line is a device, a binary file or a file of another kind. VCF lines have
// their own bound (maxVcfRecordSize, 16 MiB unless MAX_VCF_RECORD_SIZE says otherwise).
inline constexpr size_t kMaxTextLine = size_t(1) << 20;     // tables, lists, interval and gene files
inline constexpr size_t kMaxRecordLine = size_t(16) << 20;  // SAM lines and SV evidence

// Reads a text file one line at a time. Every line is checked as it comes in: a NUL byte or more
// bytes than the bound end the reading before the line is whole, so a device that never ends a
// line (/dev/zero) or a binary file costs one buffer, never memory without end. A line ends at
// "\n" or "\r\n" (the end is not part of the line); the last line may lack its end, or only its
// "\n". A failed allocation is an error (std::bad_alloc), never the end of the file.
class LineReader {
public:
    // Reads up to size bytes into buf: the count, 0 at the end of the file, -1 with errno set on
    // a failure. A source that stops at the first '\n' (IOHandle::read_until) leaves whatever
    // follows the lines read unread; a FILE is read ahead.
    using Source = std::function<ssize_t(char* buf, size_t size)>;

    // path names the file in messages, kind says what it is ("tranches file"; empty: "file").
    LineReader(FILE* file, std::string path, size_t maxLine, std::string kind = "");
    LineReader(Source source, std::string path, size_t maxLine, std::string kind = "");

    // The next line into line() (false at the end of the file). Throws InputError naming the kind,
    // the file and the line: "Tranches file x is not a text file: line 3 holds a NUL byte",
    // "... line 3 is longer than 1048576 bytes", or "Failed to read tranches file x at line 3: ...".
    bool next();

    // The first byte of the next line without taking the line (-1 at the end of the file): a reader
    // can stop before a line of another kind. With a source that stops at line ends, at most that
    // line's first 64 KiB are read from the source. Throws as next() on a read failure.
    int peek();

    // Lines longer than the bound are refused unless this is called: from then on such a line is
    // cut to the bound and the rest of it skipped (a NUL byte in the rest is still refused).
    void cutLongLines() { cutLong_ = true; }
    // Whether the last line read was cut so; how many lines were, and the number of the first.
    bool cut() const { return cut_; }
    int64_t cutLines() const { return cutLines_; }
    int64_t firstCutLine() const { return firstCut_; }

    // The last line read, without its end; NUL-terminated, and the caller may change it in place.
    std::string& line() { return line_; }
    // The number of the last line read, from 1.
    int64_t lineNumber() const { return number_; }
    const std::string& path() const { return path_; }
    // "<Kind> <path>, line <n>": where a caller's message about the last line starts.
    std::string where() const;

private:
    [[noreturn]] void refuse(const std::string& what) const;
    // Reads the next chunk when every byte of the last one was taken; false at the end of the file.
    bool fill(int64_t number);

    Source source_;
    std::string path_;
    std::string kind_;
    size_t max_;
    std::string line_;
    std::string chunk_;
    size_t pos_ = 0, len_ = 0;
    int64_t number_ = 0;
    bool end_ = false;
    bool cutLong_ = false;
    bool cut_ = false;
    int64_t cutLines_ = 0, firstCut_ = 0;
};

}  // namespace korva::inline base
