// Bounded line reading of text files: lines checked for NUL bytes and length as they come in, errors naming the file and the line.
#include "base/linereader.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/runstatus.h"

namespace korva::inline base {

namespace {

// Bytes asked of the source at a time.
constexpr size_t kChunk = 65536;

// The cast to unsigned char matters because toupper is undefined for negative char values, which
// bytes above 127 may be. Works on its own copy, so kind_ keeps its spelling for use in
// mid-sentence.
std::string capitalized(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(toupper(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace

// Borrows the stream: the lambda keeps the bare pointer and nothing here closes it, so the FILE
// must stay open as long as lines are read.
LineReader::LineReader(FILE* file, std::string path, size_t maxLine, std::string kind)
    : LineReader(Source([file](char* buf, size_t size) -> ssize_t {
                     size_t n = fread(buf, 1, size, file);
                     // Bytes that arrived before a failure are handed on first; only a read that
                     // brings nothing reports the error.
                     if (n == 0 && ferror(file)) {
                         if (errno == 0) errno = EIO;
                         return -1;
                     }
                     return static_cast<ssize_t>(n);
                 }),
                 std::move(path), maxLine, std::move(kind)) {}

LineReader::LineReader(Source source, std::string path, size_t maxLine, std::string kind)
    : source_(std::move(source)), path_(std::move(path)), kind_(kind.empty() ? "file" : std::move(kind)),
      max_(maxLine) {}

std::string LineReader::where() const { return capitalized(kind_) + " " + path_ + ", line " + std::to_string(number_); }

void LineReader::refuse(const std::string& what) const { throw InputError(what); }

// Keeps unread bytes in chunk_ from pos_ to len_. The number passed in is that of the line being
// read, used only in the failure message, since number_ still names the line before it.
bool LineReader::fill(int64_t number) {
    if (pos_ < len_) return true;
    if (end_) return false;
    if (chunk_.empty()) chunk_.resize(kChunk);
    errno = 0;
    const ssize_t n = source_(chunk_.data(), chunk_.size());
    if (n < 0)
        refuse("Failed to read " + kind_ + " " + path_ + " at line " + std::to_string(number) + ": " +
               strerror(errno ? errno : EIO));
    if (n == 0) {
        // Remembered, so a source that has reported its end is not asked again.
        end_ = true;
        return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
}

// The byte goes through unsigned char so that 0xFF comes back as 255 and cannot be taken for the
// -1 of the end.
int LineReader::peek() { return fill(number_ + 1) ? static_cast<unsigned char>(chunk_[pos_]) : -1; }

// Gathers one line over as many chunks as it spans. While the line is uncut, line_ never holds
// more than max_ + 1 bytes, which keeps the subtraction in the length check from wrapping: with a
// bound of 10 and 8 bytes held, 3 more are taken and 4 are too many.
bool LineReader::next() {
    line_.clear();
    cut_ = false;
    const int64_t number = number_ + 1;
    bool ended = false;
    while (!ended) {
        if (!fill(number)) break;
        const char* begin = chunk_.data() + pos_;
        const size_t avail = len_ - pos_;
        const char* nl = static_cast<const char*>(memchr(begin, '\n', avail));
        const size_t take = nl ? static_cast<size_t>(nl - begin) : avail;
        if (memchr(begin, 0, take))
            refuse(capitalized(kind_) + " " + path_ + " is not a text file: line " + std::to_string(number) +
                   " holds a NUL byte");
        // One byte more than the bound may be the '\r' of a "\r\n" end.
        if (!cut_ && take > max_ + 1 - line_.size()) {
            if (!cutLong_)
                refuse(capitalized(kind_) + " " + path_ + ": line " + std::to_string(number) + " is longer than " +
                       std::to_string(max_) + " bytes");
            // An earlier chunk may have filled line_ to max_ + 1 bytes already, in which case it
            // shrinks instead of growing.
            if (line_.size() < max_) line_.append(begin, max_ - line_.size());
            else line_.resize(max_);
            cut_ = true;
        }
        if (!cut_) line_.append(begin, take);
        pos_ += take;
        if (nl) {
            ++pos_;
            ended = true;
        }
    }
    // An empty line that had its '\n' counts as a line; only no bytes and no '\n' together mean
    // the end.
    if (!ended && line_.empty()) return false;
    number_ = number;
    // "\r\n" ends a line; a last line without its '\n' loses its '\r' the same way.
    if (!cut_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    // Here the extra byte allowed above turned out not to be a '\r': 11 bytes under a bound of 10.
    if (line_.size() > max_ && cutLong_) {
        line_.resize(max_);
        cut_ = true;
    }
    if (cut_ && cutLines_++ == 0) firstCut_ = number;
    if (line_.size() > max_)
        refuse(capitalized(kind_) + " " + path_ + ": line " + std::to_string(number) + " is longer than " +
               std::to_string(max_) + " bytes");
    return true;
}

}  // namespace korva::inline base
