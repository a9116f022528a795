// Unit tests of the buffered POSIX byte stream, openIOHandle, formatted writes and pread-backed FILE streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "support/scratch.h"

namespace korva {

namespace {

class IOHandleTest : public scratch::ScratchTest {
protected:
    // Each call overwrites the same in.txt. The returned pointer owns the handle and is null when
    // the open failed.
    std::unique_ptr<IOHandle> openRead(const std::string& content) {
        std::string p = path("in.txt");
        writeFile(p, content);
        return std::unique_ptr<IOHandle>(openIOHandle(p.c_str(), "r"));
    }
};

std::string bytePattern(size_t n) {
    std::string s(n, 0);
    // The i / 13 term shifts the letters from one stretch to the next: position 0 is 'a', 13 is
    // 'o' and 26 is 'c'. The text repeats after 169 bytes, which does not divide the 16384-byte
    // write buffer, so data misplaced by one buffer does not compare equal.
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7 + i / 13) % 26);
    return s;
}

TEST_F(IOHandleTest, OpenChoosesBgzfOnlyForGzExtension) {
    struct Case {
        const char* name;
        bool bgzf;
    } cases[] = {{"a.vcf.gz", true}, {"a.vcf", false}, {"a.GZ", false}, {"a.gzip", false}, {"noext", false}};
    // A folder whose own name ends in ".gz", for the check that only the end of the whole path
    // counts.
    mkdir(path("dir.gz").c_str(), 0777);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<IOHandle> w(openIOHandle(path(c.name).c_str(), "w"));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(w.get()) != nullptr, c.bgzf);
        EXPECT_EQ(dynamic_cast<POSIXIOHandle*>(w.get()) != nullptr, !c.bgzf);
    }
    std::unique_ptr<IOHandle> inDir(openIOHandle(path("dir.gz/a").c_str(), "w"));
    ASSERT_NE(inDir, nullptr);
    EXPECT_NE(dynamic_cast<POSIXIOHandle*>(inDir.get()), nullptr);
    testing::internal::CaptureStderr();
    // A failed open returns null and prints the path. The reason after the colon is left
    // unchecked, as it is system text.
    EXPECT_EQ(openIOHandle(path("missing/x.txt").c_str(), "r"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open " + path("missing/x.txt") + ": "),
              std::string::npos);
}

TEST_F(IOHandleTest, ReadToEndThenZero) {
    std::string content = bytePattern(40000);
    auto h = openRead(content);
    ASSERT_NE(h, nullptr);
    // The small first read leaves the buffer partly used, so the large one below has to join
    // buffered bytes with fresh ones from the file.
    std::string got(100, 0);
    ASSERT_EQ(h->read(got.data(), 100), 100);
    std::string rest(content.size() - 100, 0);
    EXPECT_EQ(h->read(rest.data(), rest.size()), (ssize_t)rest.size());
    EXPECT_EQ(got + rest, content);
    char c;
    EXPECT_EQ(h->read(&c, 1), 0);
    EXPECT_EQ(h->read(&c, 0), 0);
    // A handle opened for reading refuses writes with -1, and error() then gives the cause.
    EXPECT_EQ(h->write("x", 1), -1);
    EXPECT_EQ(h->error(), EBADF);
}

TEST_F(IOHandleTest, ReadUntilStopsAtDelimiterMaxOrEnd) {
    // The delimiter is returned and counted as part of the data. With a limit of 2, "abc\n" comes
    // back as "ab" and then "c\n"; the last piece, "xyz", ends without a delimiter.
    auto h = openRead("\nabc\nxyz");
    char buf[16];
    EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 1);  // delimiter first
    EXPECT_EQ(h->read_until(buf, 2, '\n'), 2);           // no delimiter within max
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 2);
    EXPECT_EQ(std::string(buf, 2), "c\n");
    EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 3);  // what was left
    EXPECT_EQ(h->read_until(buf, sizeof buf, '\n'), 0);
    EXPECT_EQ(h->read_until(buf, 0, '\n'), 0);
}

TEST_F(IOHandleTest, SeekWithinBufferAndBounds) {
    std::string content = bytePattern(50000);
    auto h = openRead(content);
    char buf[10];
    ASSERT_EQ(h->read(buf, 10), 10);
    // The position is that of the bytes handed out, 10, however far ahead the buffer has read.
    EXPECT_EQ(h->seek(0, SEEK_CUR), 10);
    struct Case {
        int64_t off;
        int whence;
        int64_t target;
    } cases[] = {{5, SEEK_SET, 5}, {100, SEEK_CUR, 115}, {30000, SEEK_SET, 30000}, {-10, SEEK_END, 49990},
                 {20000, SEEK_SET, 20000}};
    for (auto& c : cases) {
        ASSERT_EQ(h->seek(c.off, c.whence), c.target);
        ASSERT_EQ(h->read(buf, 10), 10);
        EXPECT_EQ(std::string(buf, 10), content.substr(c.target, 10));
    }
    // The end itself is a valid target, where reads give 0; one byte further is refused.
    EXPECT_EQ(h->seek((int64_t)content.size(), SEEK_SET), (int64_t)content.size());
    EXPECT_EQ(h->read(buf, 1), 0);
    EXPECT_EQ(h->seek((int64_t)content.size() + 1, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->seek(-1, SEEK_SET), -1);
}

TEST_F(IOHandleTest, WriteTellAndFormattedText) {
    std::string p = path("out.txt");
    std::unique_ptr<IOHandle> h(openIOHandle(p.c_str(), "w"));
    ASSERT_NE(h, nullptr);
    std::string data = bytePattern(20000);
    ASSERT_EQ(h->write(data.data(), data.size()), 20000);
    // The position includes the 20000 - 16384 = 3616 bytes still waiting in the buffer.
    EXPECT_EQ(h->seek(0, SEEK_CUR), 20000);
    EXPECT_EQ(readFile(p).size(), 16384u);  // one full buffer written, the rest waits
    // A write handle can report its position but not move, not even to the start.
    EXPECT_EQ(h->seek(0, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EBADF);
    char c;
    EXPECT_EQ(h->read(&c, 1), -1);
    std::string exact(1024, 'q');  // fills the stack buffer exactly: formatted a second time
    std::string longText = bytePattern(5000);
    EXPECT_EQ(h->printf("%s", exact.c_str()), 1024);
    // The 7 extra characters are "[42|x|" and the closing "]".
    EXPECT_EQ(h->printf("[%d|%s|%s]", 42, "x", longText.c_str()), (ssize_t)longText.size() + 7);
    EXPECT_EQ(h->write("end\n", 4), 4);
    // Destroying the handle writes out what is still buffered, so the file can be compared only
    // after this.
    h.reset();
    EXPECT_EQ(readFile(p), data + exact + "[42|x|" + longText + "]end\n");
}

TEST_F(IOHandleTest, CloneReadsFromCurrentPositionIndependently) {
    std::string content = bytePattern(60000);
    auto h = openRead(content);
    std::string a(100, 0);
    ASSERT_EQ(h->read(a.data(), 100), 100);
    // The clone starts at the reader's position, 100, not where the buffered reads have taken the
    // underlying file.
    std::unique_ptr<IOHandle> c(h->clone());
    ASSERT_NE(c, nullptr);
    std::string b(30000, 0), d(200, 0);
    ASSERT_EQ(c->read(b.data(), b.size()), (ssize_t)b.size());
    EXPECT_EQ(b, content.substr(100, 30000));
    // The original goes on at 100 although the clone has read 30000 bytes since.
    ASSERT_EQ(h->read(d.data(), d.size()), 200);
    EXPECT_EQ(d, content.substr(100, 200));
    EXPECT_EQ(c->seek(59990, SEEK_SET), 59990);
    ASSERT_EQ(c->read(d.data(), 10), 10);
    EXPECT_EQ(d.substr(0, 10), content.substr(59990));
    ASSERT_EQ(h->read(d.data(), 10), 10);
    EXPECT_EQ(d.substr(0, 10), content.substr(300, 10));
}

TEST_F(IOHandleTest, CopyRangeAppendsAndFailsWhenSourceEndsEarly) {
    std::string content = bytePattern(10000);
    auto src = openRead(content);
    std::string p = path("copy.txt");
    std::unique_ptr<IOHandle> out(openIOHandle(p.c_str(), "w"));
    // The two numbers are the start and end offsets in the source, end excluded, so this copies
    // 4990 bytes.
    EXPECT_EQ(out->copy_range(src.get(), 10, 5000, nullptr), 0);
    EXPECT_EQ(out->copy_range(src.get(), 9000, 12000, nullptr), -2);  // source ends at 10000
    // A failure of the source gives -2 with the error kept on the source; a source of the wrong
    // kind, below, gives -1 with the error on the destination.
    EXPECT_EQ(src->error(), EIO);
    BGZFHandle other;
    EXPECT_EQ(out->copy_range(&other, 0, 10, nullptr), -1);
    EXPECT_EQ(out->error(), EINVAL);
    out.reset();
    // Only the first copy is compared; what the failed one may have written after it is left open.
    EXPECT_EQ(readFile(p).substr(0, 4990), content.substr(10, 4990));
}

TEST_F(IOHandleTest, PreadFileHasOwnOffsetAndRejectsPipes) {
    std::string content = bytePattern(70000);
    std::string p = path("p.txt");
    writeFile(p, content);
    FILE* base = fopen(p.c_str(), "r");
    FILE* a = preadFileOpen(base, 0);
    // The second argument is no start offset: this stream, opened with 1000, still reads from byte
    // 0 below.
    FILE* b = preadFileOpen(base, 1000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    char buf[16];
    ASSERT_EQ(fseeko(a, 65000, SEEK_SET), 0);
    ASSERT_EQ(fread(buf, 1, 16, a), 16u);
    EXPECT_EQ(std::string(buf, 16), content.substr(65000, 16));
    ASSERT_EQ(fread(buf, 1, 16, b), 16u);
    EXPECT_EQ(std::string(buf, 16), content.substr(0, 16));
    // Reading through the other two streams has not moved the base stream.
    EXPECT_EQ(ftello(base), 0);
    // Unlike a plain file stream, this one refuses to seek past the end.
    EXPECT_NE(fseeko(b, (off_t)content.size() + 1, SEEK_SET), 0);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(fseeko(b, 16, SEEK_SET), 0);
    ASSERT_EQ(fread(buf, 1, 4, b), 4u);
    EXPECT_EQ(std::string(buf, 4), content.substr(16, 4));
    fclose(a);
    fclose(b);
    fclose(base);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* pf = fdopen(fds[0], "r");
    // Cleared so that a value left by an earlier call cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(preadFileOpen(pf, 0), nullptr);
    EXPECT_EQ(errno, ESPIPE);
    // This closes fds[0] as well, so only the write end is left to close by hand.
    fclose(pf);
    close(fds[1]);
}

}  // namespace

}  // namespace korva
