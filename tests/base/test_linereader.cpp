// Tests of the bounded line reader: line ends, NUL bytes, over-long and endless lines, read failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/linereader.h"
#include "base/runstatus.h"

namespace korva {

namespace {

// A source over text handing out at most `piece` bytes a call.
LineReader::Source textSource(const std::string& text, size_t piece = 65536) {
    // The position sits behind a shared pointer so that copies of the source go on from the same
    // place. The text is captured by value, so the source may outlive the string it was made from.
    auto at = std::make_shared<size_t>(0);
    return [text, piece, at](char* buf, size_t size) -> ssize_t {
        // Once the text is used up this is 0, which the reader takes as the end of the input.
        size_t n = std::min({size, piece, text.size() - *at});
        memcpy(buf, text.data() + *at, n);
        *at += n;
        return static_cast<ssize_t>(n);
    };
}

// Every line, or the error text after the lines read before it.
std::vector<std::string> readAll(LineReader& r, std::string& error) {
    std::vector<std::string> lines;
    try {
        while (r.next()) lines.push_back(r.line());
    } catch (const InputError& e) {
        // The lines read before the failure are still returned, and error keeps its old value when
        // nothing is thrown.
        error = e.what();
    }
    return lines;
}

struct Case {
    const char* label;
    std::string text;
    size_t max;
    std::vector<std::string> lines;
    std::string error;
};

// The bound counts the line's content without its end. With a bound of 8, "12345678" followed by
// CR LF is accepted though nine bytes precede the LF, so a CR in ninth place cannot be judged
// until the next byte or the end of the input is seen. Texts with NUL bytes need an explicit
// length, since a string made from a plain literal would stop at the first NUL.
const std::vector<Case>& cases() {
    static const std::vector<Case> kCases = {
        {"plain", "a\nbb\n\nccc\n", 8, {"a", "bb", "", "ccc"}, ""},
        {"no end on the last line", "a\nb", 8, {"a", "b"}, ""},
        {"empty file", "", 8, {}, ""},
        {"one line end", "\n", 8, {""}, ""},
        {"CRLF ends", "a\r\nb\r\n", 8, {"a", "b"}, ""},
        {"a CR inside stays", "a\rb\n", 8, {"a\rb"}, ""},
        {"CR ends the last line without its LF", "a\r\nb\r", 8, {"a", "b"}, ""},
        {"a lone CR as the last line", "a\n\r", 8, {"a", ""}, ""},
        {"the bound and a CR at the end", "12345678\r", 8, {"12345678"}, ""},
        {"exactly the bound", "12345678\n", 8, {"12345678"}, ""},
        {"the bound and CRLF", "12345678\r\nx\n", 8, {"12345678", "x"}, ""},
        {"one past the bound", "ok\n123456789\n", 8, {"ok"}, "T x.txt: line 2 is longer than 8 bytes"},
        {"past the bound at the end", "123456789", 8, {}, "T x.txt: line 1 is longer than 8 bytes"},
        {"NUL first", std::string("\0\0\0", 3), 8, {}, "T x.txt is not a text file: line 1 holds a NUL byte"},
        {"NUL inside a line", std::string("a\nb\0c\n", 6), 8, {"a"}, "T x.txt is not a text file: line 2 holds a NUL byte"},
        {"NUL after the last end", std::string("a\n\0", 3), 8, {"a"}, "T x.txt is not a text file: line 2 holds a NUL byte"},
    };
    return kCases;
}

}  // namespace

TEST(LineReader, CasesWholeAndInPieces) {
    for (const Case& c : cases()) {
        // Whole chunks, pieces of three bytes, and pieces that stop at a line end as read_until does.
        for (size_t piece : {size_t(65536), size_t(3), size_t(1)}) {
            // Pieces of one byte deliver the CR and LF of a line end in separate calls, so the
            // result must not depend on where a chunk stops.
            SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
            // The kind "t" comes back as "T" in the expected errors, because there it opens the
            // sentence.
            LineReader r(textSource(c.text, piece), "x.txt", c.max, "t");
            std::string error;
            EXPECT_EQ(readAll(r, error), c.lines);
            EXPECT_EQ(error, c.error);
            if (c.error.empty()) {
                // The line number is compared on success alone; after an error the reader has
                // already moved on to the line that failed.
                EXPECT_EQ(r.lineNumber(), int64_t(c.lines.size()));
            }
        }
    }
}

TEST(LineReader, LongLinesCutToTheBound) {
    // Cut lines keep their head, the rest of each is skipped and the next line read whole; a NUL byte in
    // the rest is still refused.
    const struct {
        const char* label;
        std::string text;
        std::vector<std::string> lines;
        std::vector<bool> cut;
        std::string error;
    } cutCases[] = {
        {"one long line between short ones", "ab\n1234567890123\ncd\n", {"ab", "12345678", "cd"}, {false, true, false},
         ""},
        {"one past the bound", "123456789\n", {"12345678"}, {true}, ""},
        {"exactly the bound with CRLF", "12345678\r\n", {"12345678"}, {false}, ""},
        {"the last line without its end", "a\n1234567890", {"a", "12345678"}, {false, true}, ""},
        {"NUL in the skipped rest", std::string("1234567890\0\nb\n", 13), {}, {},
         "T x.txt is not a text file: line 1 holds a NUL byte"},
    };
    for (const auto& c : cutCases) {
        for (size_t piece : {size_t(65536), size_t(3), size_t(1)}) {
            SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
            LineReader r(textSource(c.text, piece), "x.txt", 8, "t");
            // Cutting is off unless asked for, and an over-long line is then an error. It is
            // switched on before the first line is read.
            r.cutLongLines();
            std::vector<std::string> lines;
            std::vector<bool> cut;
            std::string error;
            try {
                while (r.next()) {
                    lines.push_back(r.line());
                    // The cut flag describes the current line, so it has to be read before the
                    // next call: in the first case it goes false, true, false.
                    cut.push_back(r.cut());
                }
            } catch (const InputError& e) {
                error = e.what();
            }
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(cut, c.cut);
            EXPECT_EQ(error, c.error);
            const int64_t cuts = std::count(c.cut.begin(), c.cut.end(), true);
            // The total matches the lines handed out as cut. A line refused for a NUL in its
            // skipped rest is neither returned nor counted, though its head had already passed the
            // bound.
            EXPECT_EQ(r.cutLines(), cuts);
        }
    }
}

TEST(LineReader, DefaultKindAndWhere) {
    // Without a fourth argument the kind defaults to "File" in messages.
    LineReader r(textSource("a\nb\n"), "list.txt", 8);
    ASSERT_TRUE(r.next());
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.where(), "File list.txt, line 2");
    EXPECT_FALSE(r.next());
    EXPECT_FALSE(r.next());  // the end stays the end
}

TEST(LineReader, EndlessSourcesStopAtTheBound) {
    // No line end ever, and NUL bytes ever: the reader takes no more than the bound and one chunk.
    for (char fill : {'x', '\0'}) {
        SCOPED_TRACE(fill ? "endless line" : "endless NUL bytes");
        size_t given = 0;
        LineReader r(
            [&given, fill](char* buf, size_t size) -> ssize_t {
                // The buffer is filled completely on each call, so the source never signals an end
                // and the reader has to stop by itself.
                memset(buf, fill, size);
                given += size;
                return static_cast<ssize_t>(size);
            },
            "/dev/zero", 1 << 20);
        std::string error;
        readAll(r, error);
        EXPECT_NE(error.find(fill ? "File /dev/zero: line 1 is longer than 1048576 bytes"
                                  : "File /dev/zero is not a text file: line 1 holds a NUL byte"),
                  std::string::npos)
            << error;
        // The limit is 1048576 bytes for the bound plus 65536 for the chunk in which the bound is
        // passed.
        EXPECT_LE(given, (size_t(1) << 20) + 65536);
        // Twice the bound leaves room for a string that grows by doubling, but not for one that
        // goes on collecting the input.
        EXPECT_LE(r.line().capacity(), size_t(2) << 20);
    }
}

TEST(LineReader, ReadFailureNamesTheFileAndLine) {
    int calls = 0;
    LineReader r(
        [&calls](char* buf, size_t) -> ssize_t {
            if (calls++ == 0) {
                memcpy(buf, "a\n", 2);
                return 2;
            }
            // The reader takes the reason in its message from errno, so a source must set it
            // before returning -1.
            errno = EIO;
            return -1;
        },
        "t.txt", 8, "tranches file");
    std::string error;
    EXPECT_EQ(readAll(r, error), std::vector<std::string>{"a"});
    EXPECT_EQ(error, std::string("Failed to read tranches file t.txt at line 2: ") + strerror(EIO));
}

TEST(LineReader, FileSourceAndTheLineInPlace) {
    // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
    char name[] = "/tmp/linereader-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string text = "chr1\t10\t20\r\nchr2\t5\t6";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    FILE* f = fopen(name, "r");
    ASSERT_NE(f, nullptr);
    LineReader r(f, name, 64);
    ASSERT_TRUE(r.next());
    // Index 4 is the tab after chr1. The write changes the reader's own buffer, and the next call
    // must still deliver the second line whole.
    r.line()[4] = 0;  // callers cut fields in place
    EXPECT_STREQ(r.line().c_str(), "chr1");
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.line(), "chr2\t5\t6");
    EXPECT_FALSE(r.next());
    // The reader does not close the stream it was given; that stays with whoever opened it.
    fclose(f);
    unlink(name);
}

TEST(LineReader, DevZero) {
    FILE* f = fopen("/dev/zero", "r");
    ASSERT_NE(f, nullptr);
    // The device never ends and holds no line end, so the NUL check has to stop the reading, and
    // it must report the NUL byte rather than an over-long line.
    LineReader r(f, "/dev/zero", kMaxTextLine);
    std::string error;
    readAll(r, error);
    EXPECT_EQ(error, "File /dev/zero is not a text file: line 1 holds a NUL byte");
    fclose(f);
}

}  // namespace korva
