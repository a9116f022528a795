// probe subcommands over BGZF streams: compress (inline or pooled), decompress, virtual-offset range copies, bgzipFile.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "probe.h"
#include "readdata/bgzfhandle.h"
#include "readdata/deflate.h"

using namespace korva;

namespace {

// Copies the input into an already open handle in pieces of up to 1 MiB. The handle is left open,
// so the caller has to close it and check that result too.
int compressFile(const char* in, BGZFHandle& out) {
    FILE* f = strcmp(in, "-") == 0 ? stdin : fopen(in, "r");
    if (!f) {
        fprintf(stderr, "Failed to open %s: %s\n", in, strerror(errno));
        return 1;
    }
    std::vector<char> buf(1 << 20);
    int rc = 0;
    for (;;) {
        size_t n = fread(buf.data(), 1, buf.size(), f);
        // fread gives 0 at the end and on an error alike; ferror below tells them apart.
        if (n == 0) break;
        if (out.write(buf.data(), n) < 0) {
            fprintf(stderr, "Failed to write %s: %s\n", out.path().c_str(), out.error_string());
            rc = 1;
            break;
        }
    }
    if (ferror(f)) {
        fprintf(stderr, "Failed to read %s: %s\n", in, strerror(errno));
        rc = 1;
    }
    // Standard input was not opened here, so it is left open.
    if (f != stdin) fclose(f);
    return rc;
}

int cmdCompress(int argc, char** argv) {
    if (argc < 3) return 2;
    int threads = 0;
    std::string level;
    bool stats = false;
    for (int i = 3; i < argc; ++i) {
        if (!strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = probe::threadCountArg(argv[++i]);
            if (threads < 0) {
                fprintf(stderr, "bgzf-compress: invalid thread count %s (0 to 4096)\n", argv[i]);
                return 1;
            }
        } else if (!strcmp(argv[i], "--level") && i + 1 < argc) level = argv[++i];
        else if (!strcmp(argv[i], "--stats")) stats = true;
        else {
            fprintf(stderr, "bgzf-compress: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    BGZFHandle out;
    // The level text is appended to the mode unchanged: "--level 9" opens with "w9", no level with
    // plain "w".
    std::string mode = "w" + level;
    if (out.openFile(argv[2], mode.c_str()) < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", argv[2], out.error_string());
        return 1;
    }
    uint64_t fastBefore = fastDeflateBlockCount();
    int rc = 0;
    // Zero threads compresses on the calling thread without a pool, while 1 makes a pool whose
    // single thread is the writer.
    if (threads <= 0) {
        rc = compressFile(argv[1], out);
    } else {
        // The writer is one of the pool's threads; the others only run queued tasks.
        thread_coop coop;
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        for (int i = 1; i < threads; ++i) coop.spawn([started] { started.wait(); });
        coop.spawn([&] {
            started.wait();
            if (out.setThreadPool(&coop) < 0) {
                fprintf(stderr, "Failed to write %s: %s\n", argv[2], out.error_string());
                rc = 1;
                return;
            }
            rc = compressFile(argv[1], out);
            // The pool is local to this branch while the handle lives on, so the handle must let
            // go of it before the pool is destroyed. Detaching can fail as a write can, so its
            // result counts as well.
            if (out.setThreadPool(nullptr) < 0) {
                fprintf(stderr, "Failed to write %s: %s\n", argv[2], out.error_string());
                rc = 1;
            }
        });
        go.set_value();
        // rc and the handle are used by the spawned writer, so neither the close nor the return
        // may come before this join.
        coop.joinAll();
    }
    // Buffered data may reach the file only now, so a failing close turns an otherwise good run
    // into a failure.
    if (out.close() < 0) {
        fprintf(stderr, "Failed to write %s: %s\n", argv[2], out.error_string());
        rc = 1;
    }
    // The counter is a running total, so the earlier value is subtracted. It is read after the
    // close so that blocks written there are included.
    if (stats) fprintf(stderr, "fast_blocks %llu\n", (unsigned long long)(fastDeflateBlockCount() - fastBefore));
    return rc;
}

int cmdDecompress(int argc, char** argv) {
    if (argc < 3) return 2;
    BGZFHandle in;
    if (in.openFile(argv[1], "r") < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", argv[1], in.error_string());
        return 1;
    }
    // A missing marker only warns, and decompression goes on with what the file holds.
    if (in.checkEofMarker() == 0) fprintf(stderr, "Warning: %s has no BGZF end-of-file marker\n", argv[1]);
    FILE* out = strcmp(argv[2], "-") == 0 ? stdout : fopen(argv[2], "w");
    if (!out) {
        fprintf(stderr, "Failed to open %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    std::vector<char> buf(1 << 20);
    int rc = 0;
    for (;;) {
        ssize_t n = in.read(buf.data(), buf.size());
        if (n < 0) {
            fprintf(stderr, "Failed to read %s: %s\n", argv[1], in.error_string());
            rc = 1;
            break;
        }
        // Zero bytes alone do not end the loop, as eof() has to agree; otherwise the read is tried
        // again.
        if (n == 0 && in.eof()) break;
        if (n > 0 && fwrite(buf.data(), 1, (size_t)n, out) != (size_t)n) {
            fprintf(stderr, "Failed to write %s: %s\n", argv[2], strerror(errno));
            rc = 1;
            break;
        }
    }
    // Both calls push out buffered bytes and so can report a late failure such as a full disk.
    // Standard output is flushed rather than closed.
    if (out != stdout ? fclose(out) != 0 : fflush(out) != 0) {
        fprintf(stderr, "Failed to write %s: %s\n", argv[2], strerror(errno));
        rc = 1;
    }
    return rc;
}

int cmdCopy(int argc, char** argv) {
    // The name and two paths take three places and the rest must be begin/end pairs: two ranges
    // make argc 7, while an odd offset left over is a usage error.
    if (argc < 5 || (argc - 3) % 2 != 0) return 2;
    BGZFHandle in;
    if (in.openFile(argv[1], "r") < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", argv[1], in.error_string());
        return 1;
    }
    BGZFHandle out;
    if (out.openFile(argv[2], "w") < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", argv[2], out.error_string());
        return 1;
    }
    for (int i = 3; i + 1 < argc; i += 2) {
        // Base 0 accepts decimal and 0x-prefixed hexadecimal. A BGZF virtual offset is the block's
        // file position times 65536 plus the offset inside the block: byte 5 of a block at 1000 is
        // 65536005.
        int64_t b = strtoll(argv[i], nullptr, 0), e = strtoll(argv[i + 1], nullptr, 0);
        // A new map for each range keeps the printed offset pairs to that range.
        BlockMap map;
        int rc = out.copy_range(&in, b, e, &map);
        // -2 stands for a failure on the reading side, so the message comes from the input handle.
        // It must be tested before the general negative case, which blames the output.
        if (rc == -2) {
            fprintf(stderr, "Failed to read %s: %s\n", argv[1], in.error_string());
            return 1;
        }
        if (rc < 0) {
            fprintf(stderr, "Failed to write %s: %s\n", argv[2], out.error_string());
            return 1;
        }
        for (auto& [k, v] : map) printf("%lld\t%lld\n", (long long)k, (long long)v);
    }
    if (out.close() < 0) {
        fprintf(stderr, "Failed to write %s: %s\n", argv[2], out.error_string());
        return 1;
    }
    return 0;
}

// Prints the virtual offset of every line start of a BGZF text file (for choosing ranges).
int cmdOffsets(int argc, char** argv) {
    if (argc < 2) return 2;
    BGZFHandle in;
    if (in.openFile(argv[1], "r") < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", argv[1], in.error_string());
        return 1;
    }
    std::vector<char> line(1 << 16);
    for (;;) {
        // A seek by zero from the current place returns the offset without moving. It has to come
        // before the read, which leaves the handle behind the line.
        int64_t v = in.seek(0, SEEK_CUR);
        ssize_t n = in.read_until(line.data(), line.size(), '\n');
        if (n < 0) {
            fprintf(stderr, "Failed to read %s: %s\n", argv[1], in.error_string());
            return 1;
        }
        if (n == 0) {
            if (in.eof()) break;
            continue;
        }
        printf("%lld\n", (long long)v);
    }
    return 0;
}

int cmdBgzip(int argc, char** argv) {
    if (argc < 2) return 2;
    // Without a second argument the output name is passed as null.
    bgzipFile(argv[1], argc > 2 ? argv[2] : nullptr);
    return 0;
}

// These namespace-scope objects register the subcommands from their constructors during static
// initialization, so no other call here is needed.
probe::Register bgzfCommand1("bgzf-compress", "in out [--threads N] [--level L] [--stats]", cmdCompress);
probe::Register bgzfCommand2("bgzf-decompress", "in out", cmdDecompress);
probe::Register bgzfCommand3("bgzf-copy", "in out <voff-begin> <voff-end> [...]", cmdCopy);
probe::Register bgzfCommand4("bgzf-offsets", "in.gz", cmdOffsets);
probe::Register bgzfCommand5("bgzip-file", "in [out]", cmdBgzip);

}  // namespace
