// The run's file state and the path helpers shared by registration, the run's own names and the commit.
#include "output/runfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/outputfiles.h"

namespace korva::inline output {

RunFiles& runFiles() {
    // Never destroyed: exit handlers and late threads may still read it.
    static RunFiles* state = new RunFiles;
    return *state;
}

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

bool isNullDevice(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

namespace {

// The name the link at p names, made relative to p's folder; false when p is no link.
bool nextLink(const std::string& p, std::string& next) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char buf[PATH_MAX];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    next.assign(buf, size_t(n));
    if (next[0] != '/') next = splitPath(p).first + "/" + next;
    return true;
}

// Whether path is one of the kernel's names of an open descriptor: /proc/<process>/fd/N, or a
// thread's, where /dev/stdout, /dev/stderr and /dev/fd/N lead.
bool isDescriptorName(const std::string& path) {
    const std::string c = comparable(path);
    if (c.compare(0, 6, "/proc/") != 0) return false;
    const size_t fd = c.rfind("/fd/");
    return fd != std::string::npos && fd > 6 && c.find('/', fd + 4) == std::string::npos;
}

}  // namespace

bool followLinks(const std::string& path, std::string& out) {
    out = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::string next;
        if (!nextLink(out, next)) return true;
        out = next;
    }
    out = path;
    return false;
}

std::string comparable(const std::string& path) {
    auto [folder, name] = splitPath(path);
    char buf[PATH_MAX];
    if (!realpath(folder.c_str(), buf)) return path;
    std::string f = buf;
    return f == "/" ? "/" + name : f + "/" + name;
}

std::string descriptorOnTheWay(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (isDescriptorName(p)) return comparable(p);
        std::string next;
        if (!nextLink(p, next)) break;
        p = next;
    }
    return std::string();
}

int streamDescriptor(const std::string& path) {
    // "/proc/<process>/fd/N" or "/proc/<process>/task/<thread>/fd/N".
    const std::string c = descriptorOnTheWay(path);
    const std::string own = "/proc/" + std::to_string(getpid()) + "/";
    if (c.compare(0, own.size(), own) != 0) return -1;
    const std::string rest = c.substr(own.size());
    if (rest.compare(0, 3, "fd/") != 0 && rest.compare(0, 5, "task/") != 0) return -1;
    const std::string number = c.substr(c.rfind('/') + 1);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
    return atoi(number.c_str());
}

bool usedByRun(const struct stat& st) {
    const RunFiles& state = runFiles();
    if (state.inputIds.count({st.st_dev, st.st_ino})) return true;
    for (const OutputFile* out : state.streamOutputs) {
        struct stat s;
        if (fstat(out->stream, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
    }
    return false;
}

bool pathUsedByRun(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && usedByRun(st)) return true;
    return stat(path.c_str(), &st) == 0 && usedByRun(st);
}

std::string tempFolder() {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int renameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without renameat2's flags (NFS, many FUSE servers): a hard link refuses a name that is
    // taken, at once (EEXIST), then the old name goes; only where no link can be made is the name looked at
    // first, which a run that is not kept apart from this one may take meanwhile.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST || errno == ENOENT) return -1;
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from.c_str(), to.c_str());
}

bool syncFile(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : O_NOFOLLOW));
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

int nameChangeError(const std::string& name) {
    const std::string folder = splitPath(name).first;
    if (access(folder.c_str(), W_OK | X_OK) != 0) return errno;
    struct stat dir, file;
    const uid_t me = geteuid();
    if (me != 0 && stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && dir.st_uid != me &&
        lstat(name.c_str(), &file) == 0 && file.st_uid != me)
        return EPERM;
    return 0;
}

bool FolderNames::has(const std::string& path) const {
    if (names.empty()) return false;
    const auto [folder, file] = splitPath(path);
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && names.count({st.st_dev, st.st_ino, file});
}

std::string joined(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    return list;
}

std::set<std::string> folderEntries(const std::string& folder, bool* read) {
    std::set<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (read) *read = d != nullptr;
    while (const dirent* e = d ? readdir(d) : nullptr) names.insert(e->d_name);
    if (d) closedir(d);
    return names;
}

}  // namespace korva::inline output
