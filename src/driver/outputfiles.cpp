// Pending outputs renamed into place, private step folders, and the run's input files.
#include "driver/outputfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "driver/runstatus.h"

namespace {

const char* const kIndexSuffixes[] = {".bai", ".crai", ".csi", ".tbi", ".idx"};

std::mutex g_lock;
std::vector<std::pair<dev_t, ino_t>> g_inputs;
std::map<std::string, std::string> g_stepFolders;  // output -> its step folder
std::set<std::string> g_direct;                    // outputs that are devices or pipes, written as they are

std::pair<std::string, std::string> splitPath(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

mode_t fileMode() {
    static const mode_t mode = [] {
        mode_t m = umask(022);
        umask(m);
        return mode_t(0666 & ~m);
    }();
    return mode;
}

}  // namespace

void addRunInput(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> g(g_lock);
    g_inputs.emplace_back(st.st_dev, st.st_ino);
}

void checkNotRunInput(const std::string& path, const std::string& what) {
    std::vector<std::string> names{path};
    for (const char* s : kIndexSuffixes) names.push_back(path + s);
    std::lock_guard<std::mutex> g(g_lock);
    for (const std::string& name : names) {
        struct stat st;
        if (stat(name.c_str(), &st) != 0) continue;
        for (const auto& [dev, ino] : g_inputs)
            if (st.st_dev == dev && st.st_ino == ino)
                throw std::invalid_argument(what + ": output file is also an input: " + name);
    }
}

// A name made from prefix, six random letters or digits and suffix. The name is registered
// for removal before the file or folder is made (by make, which fails with EEXIST when the
// name is taken): a signal between the two can then leave nothing behind.
std::string createRegistered(const std::string& prefix, const std::string& suffix, bool folder,
                             const std::function<int(const char*)>& make) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex lock;
    static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(getpid()) << 32));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        {
            std::lock_guard<std::mutex> g(lock);
            for (int k = 0; k < 6; ++k) name += kChars[rng() % (sizeof kChars - 1)];
        }
        name += suffix;
        registerCleanup(name, folder);
        if (make(name.c_str()) == 0) return name;
        int err = errno;
        unregisterCleanup(name);
        if (err != EEXIST) {
            errno = err;
            return std::string();
        }
    }
    errno = EEXIST;
    return std::string();
}

namespace {

// createPendingOutput's work: an empty name with errno set when no file can be made.
std::string makePendingOutput(const std::string& path) {
    checkNotRunInput(path, "Output refused");
    // A device or a pipe (/dev/stdout, a FIFO) is written as it is: it cannot be renamed onto.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> g(g_lock);
        g_direct.insert(path);
        return path;
    }
    const mode_t mode = fileMode();
    auto [folder, name] = splitPath(path);
    std::string pending = createRegistered(folder + "/.tmp-", "-" + name, false, [&](const char* n) {
        int fd = ::open(n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        ::close(fd);
        return 0;
    });
    if (pending.empty()) return pending;
    for (const char* s : kIndexSuffixes) registerCleanup(pending + s);
    return pending;
}

}  // namespace

std::string createPendingOutput(const std::string& path) {
    std::string pending = makePendingOutput(path);
    if (pending.empty()) throw InputError("Failed to create output file " + path + ": " + strerror(errno));
    return pending;
}

FILE* openPendingOutput(const std::string& path, std::string& pending) {
    pending = makePendingOutput(path);
    if (pending.empty()) return nullptr;
    // O_TRUNC is left out: ext4 writes a truncated file back when it is closed, and the file is new.
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CLOEXEC);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        discardOutput(pending);
        pending.clear();
        errno = err;
    }
    return f;
}

void commitOutput(const std::string& pending, const std::string& path) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (pending == path && g_direct.erase(path)) return;
    }
    // Every name must be free to take before the first rename: a folder in the way of an
    // index would otherwise leave the data in place without it.
    std::vector<std::pair<std::string, std::string>> moves{{pending, path}};
    for (const char* s : kIndexSuffixes) {
        struct stat st;
        if (lstat((pending + s).c_str(), &st) == 0) moves.emplace_back(pending + s, path + s);
    }
    for (size_t k = 0; k < moves.size(); ++k) {
        struct stat st;
        // Only a regular file or a link is ever replaced: never a folder, device or pipe.
        if (lstat(moves[k].second.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            discardOutput(pending);
            throw InputError(std::string(k ? "Failed to create index file " : "Failed to write output file ") +
                             moves[k].second + ": " + strerror(EISDIR));
        }
    }
    for (size_t k = 0; k < moves.size(); ++k) {
        // A regular file in the way is removed first: renamed over, ext4 allocates and queues
        // every delayed block of the new file inside the rename (its guard for editors that
        // replace files without syncing), close to a second for a 700 MB BAM. Without it the
        // kernel writes the data back in the background, as for a first run.
        struct stat st;
        if (lstat(moves[k].second.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(moves[k].second.c_str());
        if (rename(moves[k].first.c_str(), moves[k].second.c_str()) != 0) {
            std::string err = strerror(errno);
            // The data renamed a moment ago is this run's own file: without its index it goes.
            if (k > 0) unlink(path.c_str());
            discardOutput(pending);
            throw InputError(std::string(k ? "Failed to create index file " : "Failed to write output file ") +
                             moves[k].second + ": " + err);
        }
        unregisterCleanup(moves[k].first);
    }
    for (const char* s : kIndexSuffixes) unregisterCleanup(pending + s);
}

void discardOutput(const std::string& pending) {
    if (pending.empty()) return;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_direct.erase(pending)) return;  // never remove a device
    }
    unlink(pending.c_str());
    unregisterCleanup(pending);
    for (const char* s : kIndexSuffixes) {
        std::string p = pending + s;
        unlink(p.c_str());
        unregisterCleanup(p);
    }
}

std::string stepFilePath(const std::string& output, int step) {
    auto [folder, name] = splitPath(output);
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_stepFolders.find(output);
    if (it == g_stepFolders.end()) {
        std::string made = createRegistered(folder + "/." + name + ".steps-", "", true,
                                            [](const char* n) { return mkdir(n, 0700); });
        if (made.empty())
            throw InputError("Failed to create a folder for the step files of " + output + ": " +
                             strerror(errno));
        it = g_stepFolders.emplace(output, made).first;
    }
    return it->second + "/" + name + "_" + std::to_string(step);
}

void removeStepFolders() {
    std::map<std::string, std::string> folders;
    {
        std::lock_guard<std::mutex> g(g_lock);
        folders.swap(g_stepFolders);
    }
    for (auto& [output, folder] : folders) {
        removeFolderWithFiles(folder);
        unregisterCleanup(folder);
    }
}
