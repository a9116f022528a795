// probe subcommand bam-rewrite: copies a BAM file through the step shard writers and the final merging writer, with its .bai.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "probe.h"
#include "readdata/alignfile.h"
#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/bamwriter.h"

using namespace korva;

namespace {

// Cuts the input into steps of `step` bases per reference (the records without coordinates
// are one last step), writes each step through a BamWriter shard and merges the shards in
// order into out, or writes one standalone file out + ".bam".
int cmdRewrite(int argc, char** argv) {
    if (argc < 3) return 2;
    int64_t step = 1000000;
    int threads = 0;
    int level = -1;
    bool alone = false;
    for (int i = 3; i < argc; ++i) {
        // An option that lacks its value fails the i + 1 test and ends up in the unknown-option
        // branch.
        if (!strcmp(argv[i], "--step") && i + 1 < argc) step = atoll(argv[++i]);
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = probe::threadCountArg(argv[++i]);
            if (threads < 0) {
                fprintf(stderr, "bam-rewrite: invalid thread count %s (0 to 4096)\n", argv[i]);
                return 1;
            }
        } else if (!strcmp(argv[i], "--level") && i + 1 < argc) level = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--standalone")) alone = true;
        else {
            fprintf(stderr, "bam-rewrite: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // The step is a divisor below, so zero, including what atoll makes of text without digits,
    // falls back to the default.
    if (step <= 0) step = 1000000;
    std::unique_ptr<BAMHandle> in(openAlignmentFile(argv[1], nullptr, false));
    if (in->readHeader() != 0) throw std::runtime_error("cannot read the header");
    BamHeader* header = in->header;
    std::string out = argv[2];

    BamRecord* rec = nullptr;
    if (alone) {
        BamWriter w(out);
        w.open(-1, header, true, level, true);
        while (in->read(&rec) > 0) w.write(rec);
        w.close();
        bamRecordFree(rec);
        return 0;
    }

    thread_coop coop;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    // With --threads 4 this starts three helpers, and the thread running body is the fourth. All
    // wait on one shared future, so none goes ahead before the last spawn.
    for (int i = 1; i < threads; ++i) coop.spawn([started] { started.wait(); });
    int rc = 0;
    auto body = [&] {
        ParallelBamWriter final(out);
        final.open(header, level);
        BamWriter w(out);
        int shard = 0;
        bool open = false;
        int32_t curTid = -2;
        int64_t curStep = -1;
        // Does nothing without an open shard, so it can run before the first record and after an
        // empty input. The shard is closed before its data is taken, and merging here keeps the
        // input order.
        auto finishShard = [&] {
            if (!open) return;
            w.close();
            final.merge(std::make_unique<ParallelReadWriterBase::Result>(w.fileName, w.takeData()));
            open = false;
        };
        while (in->read(&rec) > 0) {
            // With the default step, position 999999 is in step 0 and 1000000 in step 1. Records
            // without a reference share -1 and so stay in one shard.
            int64_t s = rec->tid < 0 ? -1 : rec->pos / step;
            // The reference is compared too, because step numbers start again at 0 on each contig.
            if (!open || rec->tid != curTid || s != curStep) {
                finishShard();
                w.open(shard++, header, false, level, true);
                // Only the shard of records without a reference uses the pool, and it is attached
                // after the open.
                if (rec->tid < 0 && threads > 0) w.setThreadPool(&coop);
                open = true;
                curTid = rec->tid;
                curStep = s;
            }
            w.write(rec);
        }
        // The loop closes a shard only when the next one begins, so the last is still open here.
        finishShard();
        final.close();
    };
    if (threads > 0) {
        coop.spawn([&] {
            started.wait();
            try {
                body();
            } catch (const std::exception& e) {
                fprintf(stderr, "%s\n", e.what());
                rc = 1;
            }
        });
        go.set_value();
        // The spawned function holds rc and rec by reference, so both may be touched again only
        // after the join.
        coop.joinAll();
    } else {
        body();
    }
    bamRecordFree(rec);
    return rc;
}

probe::Register bamwriteCommand1("bam-rewrite", "in.bam out.bam [--step N] [--threads N] [--level L] [--standalone]", cmdRewrite);

}  // namespace
