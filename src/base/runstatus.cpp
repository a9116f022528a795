// Process-wide run-failure flag and the removal of unfinished outputs when a run ends early.
#include "base/runstatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace korva::inline base {

namespace {
constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE of renameat2

std::atomic<bool> g_failed{false};
std::atomic<bool> g_incomplete{false};  // status 1, the outputs standing

// Registered paths live in slots of C strings so that a signal handler can read them without
// locking or allocating; kFolderMark as the first byte marks a folder, kLastMark a file that goes
// after all the others. The slots come in blocks: when every slot is taken, a new block is linked
// behind the last (never in a handler), and a block once linked stays to the end of the process.
constexpr int kSlots = 1024;
constexpr char kFolderMark = '\x01';
constexpr char kLastMark = '\x02';
struct SlotBlock {
    std::atomic<char*> slots[kSlots]{};
    std::atomic<SlotBlock*> next{nullptr};
};
SlotBlock g_slots;
std::mutex g_slotLock;

// What the slots hold, for a registration and its removal to find their slot at once (under g_slotLock, never read
// by a handler): the blocks in order; the places of the free slots (block after block) as a heap of the first, with
// room for every slot made as each block is linked, so that freeing one allocates nothing; each path's places.
struct SlotIndex {
    std::vector<SlotBlock*> blocks;
    std::vector<size_t> free;
    std::unordered_map<std::string, std::set<size_t>> places;
};

// Never destroyed: exit handlers and late threads may still register and remove paths.
SlotIndex& slotIndex() {
    static SlotIndex* index = new SlotIndex;
    return *index;
}

std::atomic<char*>& slotAt(size_t place) {
    return slotIndex().blocks[place / size_t(kSlots)]->slots[place % size_t(kSlots)];
}

void freeSlot(size_t place) {
    std::vector<size_t>& free = slotIndex().free;
    free.push_back(place);
    std::push_heap(free.begin(), free.end(), std::greater<size_t>());
}

// Links b, all of whose slots are free, behind the last block.
void addBlock(SlotBlock* b) {
    SlotIndex& index = slotIndex();
    index.free.reserve((index.blocks.size() + 1) * size_t(kSlots));
    index.blocks.reserve(index.blocks.size() + 1);
    if (!index.blocks.empty()) index.blocks.back()->next.store(b);
    index.blocks.push_back(b);
    for (size_t k = 0; k < size_t(kSlots); ++k) freeSlot((index.blocks.size() - 1) * size_t(kSlots) + k);
}

// Calls f with each slot, block after block, until it returns true; that slot, or null.
template <class F>
std::atomic<char*>* findSlot(F f) {
    for (SlotBlock* b = &g_slots; b; b = b->next.load())
        for (auto& slot : b->slots)
            if (f(slot)) return &slot;
    return nullptr;
}

// A signal handler may have read a slot's string just before another thread took it out: the
// string stays readable to the end of the process, never freed (a run registers a few per output
// and step). Each string is made one pointer into a block whose first word links it to the blocks
// retired before it: they stay reachable, and retiring allocates nothing, so a run failing because
// memory ran out still removes every file. Under g_slotLock.
char* g_retired = nullptr;  // the block retired last

char* slotText(const std::string& text) {
    char* block = static_cast<char*>(malloc(sizeof(char*) + text.size() + 1));
    if (!block) throw std::bad_alloc();
    memcpy(block + sizeof(char*), text.c_str(), text.size() + 1);
    return block + sizeof(char*);
}

void retire(char* p) {
    char* block = p - sizeof(char*);
    memcpy(block, &g_retired, sizeof g_retired);
    g_retired = block;
}
std::once_flag g_installed;

// Process groups to end with the run, in fixed slots a signal handler can read (0: free).
constexpr int kGroupSlots = 64;
std::atomic<int> g_groups[kGroupSlots];

void killGroups() {
    for (auto& slot : g_groups) {
        int pgid = slot.load();
        if (pgid > 0) kill(-pgid, SIGKILL);
    }
}

// Threads of a failing run may still be making step files while their folder goes: it is
// renamed first, so that no new file can appear under the old name, and removed under the
// new one. Returns the name to remove (buf when the rename worked).
const char* setAside(const char* path, char* buf, size_t size) {
    size_t n = strlen(path);
    if (n + 6 >= size) return path;
    memcpy(buf, path, n);
    memcpy(buf + n, "-gone", 6);
    // Never onto a name that is there: such a folder is not this run's to remove.
    if (syscall(SYS_renameat2, AT_FDCWD, path, AT_FDCWD, buf, kRenameNoReplace) == 0) return buf;
    int err = errno;
    struct stat st;
    if (err == EINVAL || err == ENOSYS) {  // a file system without renameat2's flags
        if (lstat(buf, &st) == 0) return path;
        if (rename(path, buf) == 0) return buf;
        err = errno;
    }
    // Set aside already by another thread that is removing it (a signal during the run's
    // own clean-up): this one helps, so the folder is gone before the process ends.
    return err == ENOENT && lstat(buf, &st) == 0 ? buf : path;
}

// Removes the files in folder, then folder, with system calls only (safe in a signal handler).
// A file whose creation was under way when the folder was set aside may appear after a
// listing: the listing is repeated until the folder can go. Folders inside (step folders of
// outputs written into a private folder) go the same way, down to `depth` levels.
void removeFolder(const char* folder, int depth = 1) {
    char name[4096];
    const char* path = setAside(folder, name, sizeof name);
    for (int round = 0; round < 100 && rmdir(path) != 0 && errno == ENOTEMPTY; ++round) {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        alignas(8) char buf[4096];
        for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
            for (long off = 0; off < n;) {
                // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
                unsigned short len;
                memcpy(&len, buf + off + 16, sizeof len);
                const char* entry = buf + off + 19;
                if (strcmp(entry, ".") != 0 && strcmp(entry, "..") != 0 && unlinkat(fd, entry, 0) != 0 &&
                    errno == EISDIR && depth > 0) {
                    char inner[4096];
                    size_t a = strlen(path), b = strlen(entry);
                    if (a + b + 2 <= sizeof inner) {
                        memcpy(inner, path, a);
                        inner[a] = '/';
                        memcpy(inner + a + 1, entry, b + 1);
                        removeFolder(inner, depth - 1);
                    }
                }
                off += len;
            }
        }
        close(fd);
    }
}

// Whether what removeFolder or unlink was asked to remove is still there (a folder under its name or set aside, its
// name then in name): the error of a last try to remove it, 0 when it is gone.
int stays(const char* path, bool folder, char (&name)[4096]) {
    const size_t n = strlen(path);
    if (n + 6 > sizeof name) return 0;
    for (const char* ending : {"", "-gone"}) {
        memcpy(name, path, n);
        memcpy(name + n, ending, strlen(ending) + 1);
        struct stat st;
        const int err = (folder ? rmdir(name) : unlink(name)) == 0 ? 0 : errno;
        if (err && err != ENOENT && (lstat(name, &st) == 0 || errno != ENOENT)) return err;
        if (!folder) break;
    }
    return 0;
}

void removeAll(bool inSignal) {
    // The commands first: none goes on writing into a folder being removed.
    killGroups();
    // A path that stays (its file system does not answer) keeps those registered as last, the lock files that show
    // whose it is: the next run writing the same outputs there can show that this run has ended, and remove it.
    // Outside a signal what stays is named on one line.
    int err = 0;
    std::string stayed, kept;
    for (int pass = 0; pass < 2; ++pass) {
        findSlot([&](std::atomic<char*>& slot) {
            char* p = slot.load();
            if (!p || (p[0] == kLastMark) != (pass == 1)) return false;
            if (!inSignal) slot.store(nullptr);
            const char* path = p[0] == kFolderMark || p[0] == kLastMark ? p + 1 : p;
            char name[4096];
            int left = 0;
            if (pass == 1 && err) {
                if (!inSignal) kept += std::string(kept.empty() ? "" : ", ") + path;
            } else {
                if (p[0] == kFolderMark) removeFolder(path);
                left = stays(path, p[0] == kFolderMark, name);
            }
            if (left && !err) err = left;
            if (left && !inSignal) stayed += std::string(stayed.empty() ? "" : ", ") + name;
            if (!inSignal) retire(p);
            return false;
        });
    }
    // Every slot is free again.
    if (inSignal) return;
    if (!stayed.empty())
        fprintf(stderr, "Warning: this run could not remove its temporary files (%s): %s%s\n", strerror(err),
                stayed.c_str(), kept.empty() ? "" : ("; they stay with " + kept + ", which shows the next run writing "
                                                     "the same outputs on this machine that this run has ended, so "
                                                     "that it removes them").c_str());
    SlotIndex& index = slotIndex();
    index.places.clear();
    index.free.clear();
    for (size_t k = 0; k < index.blocks.size() * size_t(kSlots); ++k) index.free.push_back(k);
}

// While outputs are renamed into place, a terminating signal waits: the handler notes it and
// returns, and the last releaseSignals delivers it once the renames are done (several threads
// may rename files of their own at once). g_inHandler counts the handlers under way, so that
// holdSignals knows when none can still be removing files.
std::atomic<int> g_holding{0};
std::atomic<int> g_inHandler{0};
std::atomic<int> g_held{0};

void onSignal(int sig) {
    g_inHandler.fetch_add(1);
    if (g_holding.load() > 0) {
        int none = 0;
        g_held.compare_exchange_strong(none, sig);  // the first one decides
        g_inHandler.fetch_sub(1);
        return;
    }
    removeAll(true);
    signal(sig, SIG_DFL);
    raise(sig);
}

void atExit() {
    std::lock_guard<std::mutex> g(g_slotLock);
    removeAll(false);
}

void install() {
    atexit(atExit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup and the like
        signal(sig, onSignal);
    }
}

}  // namespace

void removeFolderWithFiles(const std::string& folder) { removeFolder(folder.c_str()); }

void setRunFailed(const char* msg) {
    if (msg) fprintf(stderr, "%s\n", msg);
    g_failed.store(true);
}

void setRunFailed(const std::exception& e, const std::string& prefix) {
    if (dynamic_cast<const ReportedError*>(&e)) setRunFailed();
    else setRunFailed((prefix + e.what()).c_str());
}

bool runFailed() { return g_failed.load(); }

void setRunIncomplete() { g_incomplete.store(true); }

bool runIncomplete() { return g_incomplete.load(); }

void registerCleanup(const std::string& path, bool folder, bool last) {
    std::call_once(g_installed, install);
    std::string text = folder ? std::string(1, kFolderMark) + path : last ? std::string(1, kLastMark) + path : path;
    char* copy = slotText(text);
    std::lock_guard<std::mutex> g(g_slotLock);
    SlotIndex& index = slotIndex();
    try {
        if (index.blocks.empty()) addBlock(&g_slots);
        if (index.free.empty()) {
            std::unique_ptr<SlotBlock> more(new SlotBlock);
            addBlock(more.get());
            more.release();
        }
        index.places[path].insert(index.free.front());
    } catch (...) {
        free(copy - sizeof(char*));
        throw;
    }
    // The first free slot, block after block.
    std::pop_heap(index.free.begin(), index.free.end(), std::greater<size_t>());
    const size_t place = index.free.back();
    index.free.pop_back();
    slotAt(place).store(copy);
}

void unregisterCleanup(const std::string& path) {
    std::lock_guard<std::mutex> g(g_slotLock);
    // Its first slot, block after block.
    std::unordered_map<std::string, std::set<size_t>>& places = slotIndex().places;
    auto it = places.find(path);
    if (it == places.end() || it->second.empty()) return;
    const size_t place = *it->second.begin();
    it->second.erase(it->second.begin());
    if (it->second.empty()) places.erase(it);
    char* p = slotAt(place).load();
    slotAt(place).store(nullptr);
    freeSlot(place);
    retire(p);
}

void registerChildGroup(int pgid) {
    std::call_once(g_installed, install);
    for (auto& slot : g_groups) {
        int free = 0;
        if (slot.compare_exchange_strong(free, pgid)) return;
    }
    // More commands at once than slots: this one is ended now rather than left to outlive the run.
    kill(-pgid, SIGKILL);
    throw InputError("Too many commands at once");
}

void unregisterChildGroup(int pgid) {
    for (auto& slot : g_groups) {
        int mine = pgid;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

void holdSignals() {
    g_holding.fetch_add(1);
    // A handler that began before the hold ends the process: nothing may be renamed meanwhile.
    while (g_inHandler.load() != 0) sched_yield();
}

void releaseSignals() {
    if (g_holding.fetch_sub(1) != 1) return;
    if (int sig = g_held.exchange(0)) raise(sig);
}

void removeRegistered() {
    std::lock_guard<std::mutex> g(g_slotLock);
    removeAll(false);
}

void abortRun(const std::string& msg, int status) {
    // The first failure ends the run. Others that follow it while it removes the outputs (a
    // thread that loses its step files, say) are its consequences: they neither print nor
    // change the exit status, and wait for the end.
    static std::atomic<bool> aborting{false};
    if (aborting.exchange(true))
        for (;;) pause();
    g_failed.store(true);
    if (!msg.empty()) fprintf(stderr, "%s\n", msg.c_str());
    fflush(stderr);
    // Held to the end: a thread that would name a new file of the run waits for it instead.
    std::lock_guard<std::mutex> g(g_slotLock);
    removeAll(false);
    _exit(status);
}

int algoFailureStatus(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const InputError&) {
        return 1;
    } catch (const std::bad_alloc&) {
        return 1;
    } catch (const std::system_error& x) {
        bool resources = x.code() == std::errc::resource_unavailable_try_again || x.code() == std::errc::not_enough_memory;
        return resources ? 1 : 255;
    } catch (...) {
        return 255;
    }
}

bool alreadyReported(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const ReportedError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string describeException(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    } catch (const std::system_error& x) {
        if (x.code() == std::errc::resource_unavailable_try_again || x.code() == std::errc::not_enough_memory)
            return std::string("Out of system resources: ") + x.what();
        return x.what();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace korva::inline base
