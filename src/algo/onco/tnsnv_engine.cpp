// TNsnv walker: its steps and step files, the reads, reference and known sites of each window, and the hand-off of windows to idle threads of the pool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/onco/tnsnv.h"
#include "algo/onco/tnsnv_window.h"
#include "base/fileptr.h"
#include "base/runstatus.h"
#include "base/thread_coop.h"
#include "base/timer.h"
#include "output/outputfiles.h"
#include "readdata/fasta.h"
#include "readdata/readcache.h"

namespace korva::onco {

namespace {

constexpr int kRefPad = 350;

int panelAlleleCount(const VCFCache::Record* rec) {
    if (!rec) return 0;
    const char* info = rec->info();
    const char* p = info;
    while (p && *p) {
        if (strncmp(p, "AC=", 3) == 0) {
            int sum = 0;
            p += 3;
            while (*p && *p != ';') {
                sum += int(strtol(p, nullptr, 10));
                while (*p && *p != ',' && *p != ';') ++p;
                if (*p == ',') ++p;
            }
            return sum;
        }
        p = strchr(p, ';');
        if (p) ++p;
    }
    return 0;
}

}  // namespace

// Windows a walker may have on the pool before it writes the oldest: enough for idle threads to share a step's
// windows, few enough that the reads they hold stay a short stretch of the walker's cache.
constexpr size_t kPendingWindows = 16;

std::unique_ptr<Algo::Engine> TNsnv::createEngine(DriverContext* walkerContext, int) {
    models_->awaitPowerTables();  // the walkers fill them together
    return std::make_unique<Engine>(walkerContext, this);
}

TNsnv::Engine::Engine(DriverContext* context, TNsnv* algo) : Algo::Engine(context, algo), a_(algo) {
    if (algo->dbsnp_) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnp_);
    for (auto& c : algo->cosmic_) cosmic_.push_back(std::make_unique<VCFCache>(*c));
    for (auto& c : algo->pon_) pon_.push_back(std::make_unique<VCFCache>(*c));
}

TNsnv::Engine::~Engine() {
    // A run failing while windows are computed ends here with them; their reads must outlive them.
    for (Pending& p : pending_)
        if (p.done.valid()) p.done.wait();
    for (FILE*& f : files_)
        if (f) {
            fclose(f);
            f = nullptr;
        }
}

void TNsnv::Engine::beginShard() {
    Algo::Engine::beginShard();
    if (context_->contig && context_->contig->length < end) end = context_->contig->length;
    contig_ = context_->step.contig ? context_->step.contig : "";
    if (dbsnp_) dbsnp_->setContig(contig_.c_str());
    for (auto& c : cosmic_) c->setContig(contig_.c_str());
    for (auto& c : pon_) c->setContig(contig_.c_str());
    for (int k = 0; k < kOutputs; ++k) {
        if (files_[k]) {
            fclose(files_[k]);
            files_[k] = nullptr;
        }
        paths_[k].clear();
        if (a_->paths_[k].empty()) continue;
        paths_[k] = shardTempName(a_->paths_[k]);
        if (k == VCF) {
            if (!a_->writer_) continue;
            writer_ = a_->writer_->clone();
            writer_->open(paths_[k].c_str());
            writer_->beginContig(contig_.c_str());
            continue;
        }
        files_[k] = createStepFile(paths_[k]);
        if (!files_[k]) {
            perror(paths_[k].c_str());
            throw InputError(a_->name() + ": failed to open temp file");
        }
    }
    for (std::string& b : trackBuf_) b.clear();
    firstTrackPos_ = nextTrackPos_ = -1;
    noTrackValue_ = true;
    // Traced windows keep their lines together.
    pipeline_ = context_->pool && tnsnvDebugRegions().empty();
}

std::unique_ptr<Algo::Result> TNsnv::Engine::takeResult() {
    finishWindows(0);
    auto r = std::make_unique<TNsnv::Result>();
    for (int k = 0; k < kOutputs; ++k) r->paths[k] = paths_[k];
    r->contig = contig_;
    r->firstTrackPos = firstTrackPos_;
    r->nextTrackPos = nextTrackPos_;
    r->noTrackValue = noTrackValue_;
    for (int k = STD_COV; k < kOutputs; ++k)
        if (files_[k]) flushTrack(k);
    if (writer_) {
        writer_->endContig(*r);
        writer_->close();
        writer_.reset();
    }
    for (int k = 0; k < kOutputs; ++k) {
        if (!files_[k]) continue;
        const int err = closeWritten(files_[k]);
        files_[k] = nullptr;
        if (err) {
            throw InputError(a_->name() + ": failed to write tmp file " + paths_[k] + ", " + strerror(err));
        }
    }
    return r;
}

bool TNsnv::Engine::prepareWindow(Window& w, Locus s, Locus e, std::unique_lock<std::mutex>& debugLock) {
    static TimerStats* fetchTimer = getTimer("fetch");
    static TimerStats* refTimer = getTimer("fetch_ref");
    static TimerStats* dbTimer = getTimer("fetch_db");
    const Locus fetchEnd = e == context_->step.end ? std::max(end, e) : e;
    w.reads_.clear();
    {
        ScopedTimer t(fetchTimer);
        if (context_->reads) context_->reads->fetch(s, fetchEnd, kFilterUsualSkip, w.reads_);

    }
    if (w.reads_.empty() && !a_->p_.outAllLocus) return false;
    w.reset(s, e);
    for (int k = 0; k < kOutputs; ++k) w.want_[k] = k == VCF ? writer_ != nullptr : files_[k] != nullptr;
    {
        ScopedTimer t(refTimer);
        w.refStart_ = s < Locus(kRefPad) ? 0 : s - kRefPad;
        w.ref_.assign(size_t(e + kRefPad - w.refStart_), 'N');
        // Bases past the contig's end stay N; a contig the file cannot give is an error.
        if (context_->reference->fetch(contig_.c_str(), w.refStart_, e + kRefPad, w.ref_.data()) < 0)
            throw InputError(a_->name() + ": cannot read reference bases of " + contig_ + ":" + std::to_string(s + 1) +
                             "-" + std::to_string(e));
    }
    const size_t n = e - s;
    for (size_t i = 0; i < n; ++i)
        if (onco::baseIndex[uint8_t(w.refAt(int64_t(s + i)))] > 3) w.mask_[i] = 1;
    DebugRegions& debug = tnsnvDebugRegions();
    w.windowLevel_ = debug.empty() ? 0 : debug.isDebugLocation(contig_.c_str(), s, e);
    if (w.windowLevel_) {
        // The traces of one window stay together on standard error.
        debugLock = std::unique_lock<std::mutex>(debug.lock());
        for (size_t i = 0; i < n; ++i) {
            const int level = debug.isDebugLocation(contig_.c_str(), Locus(s + i), Locus(s + i + 1));
            if (!level) continue;
            w.pos_[i].debugLevel = level;
            fprintf(stderr, "debugLevel=%d at %s:%d\n", level, contig_.c_str(), int(s + i));
        }
    }
    ScopedTimer t(dbTimer);
    // The caches' records last until their next advance: the window keeps what it needs of them.
    auto mark = [&](VCFCache* cache, uint8_t flag, const char* what) {
        hits_.clear();
        cache->advance(s, e);
        cache->query(s, e, hits_);
        for (VCFCache::Record* h : hits_) {
            const uint32_t st = uint32_t(h->start);
            if (st < s || st >= e) continue;
            PositionRecord& rec = w.pos_[st - s];
            rec.flags |= flag;
            if (flag == F_DBSNP) {
                rec.dbsnpId = int32_t(w.idText_.size());
                w.idText_.append(h->id());
                w.idText_.push_back('\0');
            }
            if (flag == F_PON) rec.panelAlleles = panelAlleleCount(h);
            if (rec.debugLevel & 1)
                fprintf(stderr, "%s event %s:%d-%d\n", what, contig_.c_str(), int(h->start), int(h->end));
        }
    };
    if (dbsnp_) mark(dbsnp_.get(), F_DBSNP, "dbsnp");
    for (auto& c : cosmic_) mark(c.get(), F_COSMIC, "cosmic");
    for (auto& c : pon_) mark(c.get(), F_PON, "pon");
    return true;
}

void TNsnv::Engine::finishWindows(size_t keep) {
    while (!pending_.empty()) {
        Pending& p = pending_.front();
        if (p.done.valid() && p.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (pending_.size() <= keep) break;
            context_->pool->waitAll(&p.done, &p.done + 1);
        }
        Pending held = std::move(p);
        pending_.pop_front();
        if (held.done.valid()) held.done.get();  // the computation's exception, if any, goes on from here
        writeWindow(*held.window);
        spare_.push_back(std::move(held.window));
    }
}

void TNsnv::Engine::process(Locus s, Locus e) {
    static TimerStats* execTimer = getTimer("Engine_exec");
    ScopedTimer timer(execTimer);
    if (s < e) {
        std::unique_ptr<Window> w;
        if (spare_.empty()) {
            w = std::make_unique<Window>(a_, contig_);
        } else {
            w = std::move(spare_.back());
            spare_.pop_back();
        }
        std::unique_lock<std::mutex> debugLock;
        if (prepareWindow(*w, s, e, debugLock)) {
            // A window goes to the pool only when a thread is idle (its steps done): a window computed
            // here finds its reads still in this core's caches.
            if (pipeline_ && context_->pool->hasIdleThread()) {
                Window* job = w.get();
                std::future<void> done = context_->pool->submit([job] { job->compute(); });
                pending_.push_back(Pending{std::move(w), std::move(done)});
            } else {
                w->compute();
                if (!pending_.empty()) pending_.push_back(Pending{std::move(w), std::future<void>()});
                else writeWindow(*w);
            }
            finishWindows(kPendingWindows);
        }
        if (w) spare_.push_back(std::move(w));
    }
    // The reads of windows still on the pool stay in the walker's cache.
    start = pending_.empty() ? e : pending_.front().window->ws_;
}

}  // namespace korva::onco
