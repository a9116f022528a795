// Score-info text merging: sorted line reader, k-way merge into an indexed VCF, and the contig-group merger run on the task pool.
#include "algo/dedup/vcfmerger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <queue>
#include <stdexcept>
#include <string_view>

#include "algo/dedup/scoreinfo.h"
#include "base/fileptr.h"
#include "base/linereader.h"
#include "base/runstatus.h"
#include "base/strings.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

namespace korva::dedup {

namespace {

// No score-info line comes near this; a longer one is taken for a damaged file.
constexpr size_t kMaxLineBytes = 64u << 20;
constexpr size_t kArenaBytes = 1048576;

// If a name occurs twice, the later index wins.
std::map<std::string, int> nameMap(const std::vector<Contig>& contigs) {
    std::map<std::string, int> m;
    for (size_t i = 0; i < contigs.size(); ++i) m[contigs[i].name] = static_cast<int>(i);
    return m;
}

void removeIfPresent(const std::string& path) { unlink(path.c_str()); }

// Character arenas of 1 MiB holding lines; a longer line gets an arena of its own.
class LineArena {
public:
    // The returned pointer holds as long as the arena: blocks are added but never resized, and
    // growth of the vector moves only the owning pointers. The closing NUL is needed by the strcmp
    // in scoreInfoLineLess.
    const char* copy(const char* s, size_t n) {
        if (blocks_.empty() || used_ + n + 1 > size_) {
            size_ = std::max(kArenaBytes, n + 1);
            blocks_.emplace_back(new char[size_]);
            used_ = 0;
        }
        char* p = blocks_.back().get() + used_;
        memcpy(p, s, n);
        p[n] = 0;
        used_ += n + 1;
        return p;
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0, size_ = 0;
};

}  // namespace

// Contigs compare by index in the contig list, not by name. Ties at one position are settled by
// the whole line, so the sorted order does not depend on the input order.
bool scoreInfoLineLess(const ScoreInfoLine& a, const ScoreInfoLine& b) {
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.pos != b.pos) return a.pos < b.pos;
    return strcmp(a.text, b.text) < 0;
}

// Returns 1 for a parsed line, 0 for a contig not in names and -1 for a malformed line; the contig
// is looked up first, so a bad line of an unknown contig gives 0. out.text points into the
// caller's buffer, which must outlive it, and out.length counts the line's newline if it has one.
int parseScoreInfoLine(const char* text, size_t length, const std::map<std::string, int>& names, ScoreInfoLine& out) {
    const char* end = text + length;
    const char* tab1 = static_cast<const char*>(memchr(text, '\t', length));
    if (!tab1) return -1;
    auto it = names.find(std::string(text, tab1));
    if (it == names.end()) return 0;
    const char* posText = tab1 + 1;
    const char* tab2 = static_cast<const char*>(memchr(posText, '\t', end - posText));
    if (!tab2) return -1;
    const char* id = tab2 + 1;
    const char* idEnd = id;
    while (idEnd < end && *idEnd != '\t' && *idEnd != '\n' && *idEnd != '\r') ++idEnd;
    // The third column must not be empty: its length becomes the width of the line's index entry
    // in VcfFileMerger.
    if (idEnd == id) return -1;
    long long pos = 0;
    if (!parseWholeInteger(std::string_view(posText, size_t(tab2 - posText)), 1, INT32_MAX, pos) ||
        idEnd - id > INT32_MAX)
        return -1;
    out.contig = it->second;
    out.pos = static_cast<int32_t>(pos);
    out.length = static_cast<int32_t>(length);
    out.idLength = static_cast<int32_t>(idEnd - id);
    out.text = text;
    return 1;
}

// ---- VcfHandle ----

VcfHandle::VcfHandle(const std::vector<Contig>& contigs, const std::string& path)
    : path_(path), names_(nameMap(contigs)) {
    handle_ = openIOHandle(path.c_str(), "r");
    if (!handle_) throw InputError("VcfHandle: Cannot not open file " + path + ", " + strerror(errno ? errno : EIO));
}

VcfHandle::~VcfHandle() = default;

void VcfHandle::corrupt() const { throw InputError("VcfHandle: " + path_ + " is in incorrect format or corrupted"); }

// Returns false when the batch is full, and the caller must then keep the line for the next one. A
// line of an unknown contig returns true but is not kept.
bool VcfHandle::store(FetchState& st, const std::string& line) {
    size_t need = line.size() + 1;
    if (st.used + need > st.text.size()) {
        // The buffer may grow only while it is empty, since the stored lines point into it. A line
        // larger than a whole batch therefore gets a batch started for it.
        if (st.used > 0) return false;
        st.text.resize(std::max(kBatchBytes, need));
    }
    char* dst = st.text.data() + st.used;
    memcpy(dst, line.data(), line.size());
    dst[line.size()] = 0;
    ScoreInfoLine l;
    int rc = parseScoreInfoLine(dst, line.size(), names_, l);
    if (rc < 0) corrupt();
    // For an unknown contig used stays put, so the next line overwrites these bytes.
    if (rc > 0) {
        st.used += need;
        st.lines.push_back(l);
    }
    return true;
}

// Loads the next batch over the old one, so pointers to earlier lines are no longer valid
// afterwards. Returns false once the file has no more usable lines.
bool VcfHandle::fill(FetchState& st) {
    if (st.text.empty()) st.text.resize(kBatchBytes);
    st.lines.clear();
    st.used = 0;
    st.next = 0;
    // The line that did not fit last time comes first, to keep the file's order. The batch is
    // empty here, so store can't refuse it.
    if (!st.pending.empty()) {
        std::string p;
        p.swap(st.pending);
        store(st, p);
    }
    std::string line;
    char buf[65536];
    for (;;) {
        line.clear();
        // A line longer than buf arrives in several chunks; the loop joins them until a newline or
        // the end of the file.
        for (;;) {
            ssize_t n = handle_->read_until(buf, sizeof buf, '\n');
            if (n < 0) throw InputError("VcfHandle: cannot read file " + path_ + ", " + handle_->error_string());
            if (n == 0) break;
            line.append(buf, n);
            if (line.size() > kMaxLineBytes) corrupt();
            if (buf[n - 1] == '\n') break;
        }
        // A blank line still holds its newline, so an empty string means the end of the file.
        if (line.empty()) break;
        if (line[0] == '#') continue;
        // A last line without a newline gets one, or the next merged line would run on behind it.
        if (line.back() != '\n') line.push_back('\n');
        if (!store(st, line)) {
            st.pending.swap(line);
            break;
        }
    }
    if (st.lines.empty()) return false;
    // Just sets the current line: the batch holds at least one, so next does not call back into
    // fill.
    next(st);
    return true;
}

bool VcfHandle::next(FetchState& st) {
    if (st.next < st.lines.size()) {
        st.line = &st.lines[st.next++];
        return true;
    }
    return fill(st);
}

// At the end of the file, swapping with empty containers releases their memory, which clear() need
// not do. The null handle tells VcfFileMerger not to queue this input again.
void VcfHandle::advance(FetchState& st) {
    if (next(st)) return;
    std::vector<char>().swap(st.text);
    std::deque<ScoreInfoLine>().swap(st.lines);
    std::string().swap(st.pending);
    st.handle = nullptr;
    st.line = nullptr;
}

// ---- VcfFileMerger ----

void VcfFileMerger(const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                   const std::string& output, VCFHeader* header) {
    // All inputs are opened before the output, so an input that can't be opened fails the call
    // before any output exists. Each input must already be sorted, because the merge only compares
    // their current lines.
    std::vector<std::unique_ptr<VcfHandle>> handles;
    for (const std::string& p : inputs) handles.push_back(std::make_unique<VcfHandle>(contigs, p));
    VCFWriter writer("Dedup");
    writer.setExclusive(true);
    writer.open(output.c_str());
    // From here on the output and its index are this call's own: a failure removes them.
    try {
        writer.index()->setContigs(contigs);
        if (header) writer.writeHeader(*header);
        std::priority_queue<VcfHandle::iterator> queue;
        for (auto& h : handles) {
            // The state is shared, so copies of the iterator made by the queue all refer to the
            // same batch and current line.
            VcfHandle::iterator it{std::make_shared<VcfHandle::FetchState>()};
            it.state->handle = h.get();
            if (h->fill(*it.state)) queue.push(it);
        }
        VCFWriter::Result done;
        auto endContig = [&]() {
            writer.endContig(done);
            writer.finishContig(std::move(done.ci), "VcfFileMerger");
        };
        int current = -1;
        IOHandle* out = writer.output();
        while (!queue.empty()) {
            VcfHandle::iterator it = queue.top();
            // The entry leaves the queue before it advances: changing the key of a queued entry
            // would break the heap order.
            queue.pop();
            const ScoreInfoLine& l = *it.state->line;
            if (l.contig != current) {
                if (current >= 0) endContig();
                current = l.contig;
                writer.beginContig(contigs[current].name);
            }
            {
                // The index takes a 0-based range with an exclusive end: position 1000 with a
                // third column of one character covers [999, 1000). The braces end the entry right
                // after the write.
                VCFWriter::IndexEntryGuard guard(&writer, static_cast<uint32_t>(l.pos - 1),
                                                 static_cast<uint32_t>(l.pos - 1) + static_cast<uint32_t>(l.idLength));
                if (out->write(l.text, l.length) != l.length)
                    throw InputError("VcfFileMerger: failed to write to file " + output + ", " + out->error_string());
            }
            // Must come after the write, since l points into the batch that advance may refill.
            it.state->handle->advance(*it.state);
            if (it.state->handle) queue.push(it);
        }
        if (current >= 0) endContig();
        writer.close();
    } catch (...) {
        writer.abandon();
        throw;
    }
}

// ---- VcfMerger ----

VcfMerger::VcfMerger(const std::vector<Contig>& contigs, const std::string& output, int blockSize, thread_coop* pool)
    : contigs_(contigs), output_(output), groups_(kGroups), names_(nameMap(contigs)),
      blockSize_(blockSize > 0 ? blockSize : 1), pool_(pool) {
    // Contigs are dealt out in consecutive runs, the first r groups taking one more: 7 contigs
    // over 3 groups would give 3, 2 and 2. Appending the groups in order therefore keeps the
    // contig order. With fewer contigs than groups, the last groups stay empty.
    size_t n = contigs.size();
    size_t q = n / kGroups, r = n % kGroups;
    groupOf_.reserve(n);
    for (size_t g = 0; g < static_cast<size_t>(kGroups); ++g) {
        size_t take = g < r ? q + 1 : q;
        for (size_t k = 0; k < take; ++k) groupOf_.push_back(static_cast<int>(g));
    }
}

VcfMerger::~VcfMerger() {
    // Destroying the merger still writes the output unless finish or discard has run, so a caller
    // that wants no output must call discard first.
    if (!finished_) finish();
    for (auto& g : groups_)
        for (Block& b : g)
            if (b.fp) fclose(b.fp);
}

// Deals the lines out, unsorted, to the block files of their contig's group; sorting waits for
// mergeGroup. Lines without a tab or of an unknown contig are passed over. The groups are changed
// without a lock, so calls must not overlap.
void VcfMerger::addFile(FILE* in, const std::string& path) {
    LineReader lines(in, path, kMaxTextLine, "score info step file");
    while (lines.next()) {
        std::string& line = lines.line();
        if (line[0] == '#') continue;
        line += '\n';
        const size_t n = line.size();
        const char* tab = static_cast<const char*>(memchr(line.data(), '\t', n));
        if (!tab) continue;
        auto it = names_.find(std::string(static_cast<const char*>(line.data()), tab));
        if (it == names_.end()) continue;
        std::vector<Block>& blocks = groups_[groupOf_[it->second]];
        // A full block is closed before the next is started, so a group has at most one file open.
        // fp is cleared before fclose, which must not be called twice on one stream even if it
        // fails.
        if (blocks.empty() || blocks.back().lines >= blockSize_) {
            if (!blocks.empty() && blocks.back().fp) {
                FILE* f = blocks.back().fp;
                blocks.back().fp = nullptr;
                if (fclose(f) != 0) throw InputError("VcfMerger: failed to write to file " + blocks.back().path + ", " + strerror(errno));
            }
            blocks.emplace_back();
        }
        Block& b = blocks.back();
        if (!b.fp) {
            // In the run's private folder beside the output.
            const std::string name = privateFilePath(
                output_, "_tmp_" + std::to_string(groupOf_[it->second]) + "_" + std::to_string(blocks.size() - 1));
            b.fp = createStepFile(name);
            if (!b.fp) {
                // errno is saved first because the calls that follow may change it. The block is
                // dropped since it has no file for mergeGroup to open.
                int e = errno;
                blocks.pop_back();
                throw InputError(std::string("VcfMerger: Cannot not open file ") + name + ", " + strerror(e));
            }
            b.path = name;
        }
        if (fwrite(line.data(), 1, n, b.fp) != n)
            throw InputError("VcfMerger: failed to write to file " + b.path + ", " + strerror(errno));
        ++b.lines;
    }
}

// Reads the file at path and feeds its lines to addFile; the file itself is left as it is.
void VcfMerger::writeTo(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw InputError("VcfMerger: Cannot not open file " + path + ", " + strerror(errno));
    try {
        addFile(f, path);
    } catch (...) {
        fclose(f);
        throw;
    }
    fclose(f);
}

// Keeps the first message only. It takes lock_, so it must not be called with that lock held;
// mergeGroup sets error_ directly where it holds it.
void VcfMerger::fail(const std::string& msg) {
    std::lock_guard<std::mutex> g(lock_);
    if (error_.empty()) error_ = msg;
}

// Can be repeated: closed streams and cleared paths are skipped the second time.
void VcfMerger::removeGroupFiles(int g) {
    for (Block& b : groups_[g]) {
        if (b.fp) {
            fclose(b.fp);
            b.fp = nullptr;
        }
        if (!b.path.empty()) removeIfPresent(b.path);
        b.path.clear();
    }
}

// Sorts each block file of the group in memory, merges them into one group file, then waits for
// the group's turn to append that file to the shared output. Errors are recorded in error_ rather
// than thrown, so that the turn is always passed on.
void VcfMerger::mergeGroup(Data* job) {
    std::unique_ptr<Data> own(job);
    const int g = job->group;
    std::string groupPath;
    bool groupMade = false;
    long total = 0;
    bool skip;
    {
        // After a failure elsewhere the sorting is skipped, but the job still has to go through
        // the turn below.
        std::lock_guard<std::mutex> lk(lock_);
        skip = !error_.empty();
    }
    if (!skip) {
        try {
            if (onGroupStart) onGroupStart(g);
            std::vector<std::string> paths;
            for (Block& b : groups_[g]) {
                FILE* in = fopen(b.path.c_str(), "r");
                if (!in) throw InputError("VcfMerger: Cannot not open file " + b.path + ", " + strerror(errno));
                FilePtr inOwner(in);
                // The lines point into the arena, so both live for one block, which limits a job
                // to one block's text in memory at a time.
                LineArena arena;
                std::vector<ScoreInfoLine> lines;
                LineReader reader(in, b.path, kMaxTextLine, "score info step file");
                while (reader.next()) {
                    std::string& buf = reader.line();
                    if (buf[0] == '#') continue;
                    buf += '\n';
                    const char* text = arena.copy(buf.data(), buf.size());
                    ScoreInfoLine l;
                    int rc = parseScoreInfoLine(text, buf.size(), names_, l);
                    if (rc < 0) throw InputError("VcfMerger: " + b.path + " is in incorrect format or corrupted");
                    if (rc > 0) lines.push_back(l);
                }
                inOwner.reset();
                std::sort(lines.begin(), lines.end(), scoreInfoLineLess);
                // The sorted copy is written beside the block and renamed over it, so the block's
                // path never names a half-written file.
                std::string tmp = b.path + ".tmp";
                FILE* out = createStepFile(tmp);
                if (!out) throw InputError("VcfMerger: Cannot not open file " + tmp + ", " + strerror(errno));
                bool ok = true;
                for (const ScoreInfoLine& l : lines) {
                    ok = fwrite(l.text, 1, l.length, out) == static_cast<size_t>(l.length);
                    if (!ok) break;
                    if (l.text[l.length - 1] != '\n' && fputc('\n', out) == EOF) {
                        ok = false;
                        break;
                    }
                }
                // Saved before fclose, which may overwrite errno. fclose itself can fail when it
                // flushes buffered data, so it counts as a write too.
                int e = errno;
                if (fclose(out) != 0 && ok) {
                    ok = false;
                    e = errno;
                }
                if (!ok || rename(tmp.c_str(), b.path.c_str()) != 0) {
                    // ok still being true means that the rename failed, and errno is then its own.
                    e = ok ? errno : e;
                    removeIfPresent(tmp);
                    throw InputError("VcfMerger: failed to write to file " + tmp + ", " + strerror(e));
                }
                paths.push_back(b.path);
                total += static_cast<long>(lines.size());
            }
            if (total) {
                // A compressed output takes a compressed group file, appended block by block.
                groupPath = privateFilePath(output_, "_tmp_" + std::to_string(g));
                if (output_.ends_with(".gz")) groupPath += ".gz";
                VcfFileMerger(contigs_, paths, groupPath);
                groupMade = true;
            }
            // The blocks are in the group file now, so their disk space is freed before the wait
            // below.
            removeGroupFiles(g);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    std::unique_lock<std::mutex> lk(lock_);
    // Groups finish sorting in any order but are appended in ascending order. A waiting job keeps
    // its pool thread, so the lower groups must be able to run; finish submits them first.
    turnSignal_.wait(lk, [&] { return turn_ == g; });
    if (error_.empty() && groupMade) {
        try {
            // Runs under lock_, so one group at a time touches the shared writer.
            job->writer->merge(groupPath.c_str());
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }
    if (groupMade)
        for (const char* suffix : {"", ".idx", ".tbi"}) removeIfPresent(groupPath + suffix);
    if (!error_.empty()) removeGroupFiles(g);
    // Advanced after a failure too, or the later groups would wait forever. Each waiter checks for
    // a different number, so all of them are woken.
    ++turn_;
    turnSignal_.notify_all();
}

void VcfMerger::addHeaderLines(VCFHeader& header) {
    for (const auto& [key, value] : headerLines) header.addLine(key.c_str(), value.c_str());
}

void VcfMerger::discard() {
    // Keeps both finish and the destructor from writing the output later.
    finished_ = true;
    for (int g = 0; g < kGroups; ++g) removeGroupFiles(g);
}

// Writes the header, merges all groups and closes the output, once; later calls just report
// whether an error was recorded. Failures end in a false result and a failed run.
bool VcfMerger::finish() {
    if (finished_) return error_.empty();
    finished_ = true;
    static TimerStats* timer = getTimer("vcfmerge");
    ScopedTimer scoped(timer);
    VCFWriter writer("Dedup");
    // A failure here is recorded, not thrown: the groups then skip their sorting and only clean
    // up.
    try {
        writer.open(output_.c_str());
        VCFHeader header;
        addHeaderLines(header);
        for (const Contig& c : contigs_) {
            char len[32];
            snprintf(len, sizeof len, "%d", static_cast<int>(c.length));
            header.addDefinition("contig", c.name, "length", len, "assembly", "unknown", nullptr);
        }
        writer.index()->setContigs(contigs_);
        writer.writeHeader(header);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    // Closing flushes the last block of each group, which mergeGroup reopens by its path, so this
    // must be done before any job starts.
    for (auto& g : groups_)
        for (Block& b : g)
            if (b.fp) {
                FILE* f = b.fp;
                b.fp = nullptr;
                if (fclose(f) != 0) fail("VcfMerger: failed to write to file " + b.path + ", " + strerror(errno));
            }
    turn_ = 0;
    std::vector<std::future<void>> futures;
    for (int g = 0; g < kGroups; ++g) {
        // mergeGroup takes ownership of the job.
        Data* job = new Data(g, &writer);
        if (pool_) futures.push_back(pool_->submit([this, job] { mergeGroup(job); }));
        else mergeGroup(job);
    }
    if (pool_) {
        // The jobs use this object and the local writer, so all must have ended before finish goes
        // on.
        pool_->waitAll(futures.begin(), futures.end());
        for (auto& f : futures) {
            try {
                f.get();
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
    }
    if (error_.empty()) {
        try {
            writer.close();
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    if (error_.empty()) return true;
    // The output is incomplete: it is not renamed into place (whatever had its name stays),
    // and no temporary file of this run is left.
    writer.abandon();
    // Covers blocks of groups that had completed or failed before the error was known; groups
    // already cleaned up are not touched again.
    for (int g = 0; g < kGroups; ++g) removeGroupFiles(g);
    setRunFailed(error_.c_str());
    return false;
}

}  // namespace korva::dedup
