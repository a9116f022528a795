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

const char* const kIndexSuffixes[5] = {".bai", ".crai", ".csi", ".tbi", ".idx"};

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

namespace {

// The index ending a reader adds to the stem of a file of this ending; null for other endings.
const char* stemIndexOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return nullptr;
    std::string ending = file.substr(dot);
    for (char& c : ending) c = char(tolower((unsigned char)c));
    return ending == ".bam" ? ".bai" : ending == ".cram" ? ".crai" : ending == ".gz" ? ".tbi" : nullptr;
}

}  // namespace

std::string stemOf(const std::string& file) {
    return stemIndexOf(file) ? file.substr(0, file.rfind('.')) : std::string();
}

std::vector<std::string> indexNamesOf(const std::string& file, bool otherNames) {
    std::vector<std::string> names;
    for (const char* s : kIndexSuffixes) names.push_back(file + s);
    if (!otherNames) return names;
    // htslib looks for "x.csi", then "x.bai" (BAM), "x.crai" (CRAM) or "x.tbi" (BGZF) beside "x.bam", "x.cram" or
    // "x.vcf.gz" too: "x.csi" before the index beside the file for a CRAM as well, which then fails to read (a CRAM
    // takes no CSI index). htsjdk reads "x.bai" and "x.crai" first.
    const char* own = stemIndexOf(file);
    if (!own) return names;
    const std::string stem = stemOf(file);
    names.push_back(stem + own);
    names.push_back(stem + ".csi");
    return names;
}

bool FolderNames::has(const std::string& path) const {
    if (names.empty()) return false;
    const auto [folder, file] = splitPath(path);
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && names.count({st.st_dev, st.st_ino, file});
}

namespace {

// The data files an index name may be the index of, as readers look for indexes (indexNamesOf): the name less its
// index ending, and that name with each ending of a format whose index readers look for under the stem ("o.bai":
// "o", "o.bam"; "o.csi": "o", "o.bam", "o.gz"), in lower and upper case.
std::vector<std::string> dataNamesOf(const std::string& index) {
    static const std::pair<const char*, const char*> kStemmed[] = {
        {".bai", ".bam"}, {".csi", ".bam"}, {".csi", ".gz"}, {".tbi", ".gz"}, {".crai", ".cram"}};
    std::vector<std::string> names;
    const size_t dot = index.rfind('.');
    if (dot == std::string::npos) return names;
    const std::string base = index.substr(0, dot), ending = index.substr(dot);
    names.push_back(base);
    for (const auto& [indexEnding, dataEnding] : kStemmed) {
        if (ending != indexEnding) continue;
        std::string upper = dataEnding;
        for (char& c : upper) c = char(toupper((unsigned char)c));
        names.push_back(base + dataEnding);
        names.push_back(base + upper);
    }
    return names;
}

}  // namespace

std::set<std::string> folderEntries(const std::string& folder, bool* read) {
    std::set<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (read) *read = d != nullptr;
    while (const dirent* e = d ? readdir(d) : nullptr) names.insert(e->d_name);
    if (d) closedir(d);
    return names;
}

namespace {

// Whether the entry at path may be data that an index of this ending indexes, by what its first bytes show: CRAM for
// ".crai", BGZF (a BAM, a compressed VCF) for ".bai", ".csi" and ".tbi" (an ".idx" is no other file's: readers look
// for it only beside its data). A text report or a gzip file that is not BGZF (a "gzip -k" copy) is indexed by none.
// It is looked at without following or waiting for anything: a link, a FIFO or a device, or a file this process
// cannot read, may be; a folder is not.
bool mayBeIndexedAs(const std::string& path, const std::string& ending) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    unsigned char b[18];
    const ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, b, sizeof b, 0) : -1;
    ::close(fd);
    if (n < 0) return true;
    if (ending == ".crai") return n >= 4 && memcmp(b, "CRAM", 4) == 0;
    // A gzip member with an extra field whose first subfield is BGZF's "BC" (its block size).
    return n == 18 && b[0] == 0x1f && b[1] == 0x8b && b[2] == 8 && (b[3] & 4) && b[12] == 'B' && b[13] == 'C';
}

// The files beside an output that may own one of its index names.
class Neighbours {
  public:
    explicit Neighbours(const std::string& file) : file_(file) {}

    // The file beside the output that may own the index name (empty: none), one of dataNamesOf(index).
    std::string ownerOf(const std::string& index) {
        const std::string ending = index.substr(index.rfind('.'));
        for (const std::string& data : dataNamesOf(index))
            if (data != file_ && listed(data) && mayBeIndexedAs(data, ending)) return data;
        return std::string();
    }

  private:
    // Whether a file is there under exactly this name, as the folder's listing has it: a mount that looks names up
    // without regard to case (exFAT, FAT, SMB) answers for "o.bam" itself where "o.BAM" is asked for, and through FUSE
    // gives each spelling a number of its own, so that nothing but the listing tells them apart. The listing is read
    // once, and only where a lookup finds a name; a folder that cannot be listed leaves the lookup's answer.
    bool listed(const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return false;
        const auto [folder, name] = splitPath(path);
        if (!listed_) {
            bool read = false;
            listing_ = folderEntries(folder, &read);
            listed_ = read ? 1 : -1;
        }
        return listed_ < 0 || listing_.count(name) != 0;
    }

    std::string file_;
    std::set<std::string> listing_;
    int listed_ = 0;  // 0: not read yet, 1: read, -1: cannot be
};

}  // namespace

std::string indexNameClash(const std::string& file, IndexKind index, bool written) {
    // htslib looks for "o.bam.csi" and "o.csi" before "o.bam.bai" (the same before the index of a CRAM or a BGZF VCF,
    // never for a plain VCF's); htsjdk reads "o.bai" before "o.bam.bai", and "o.crai" before "o.cram.crai".
    std::vector<std::string> first, replaced;
    if (index != IndexKind::none && index != IndexKind::linear) first.push_back(file + ".csi");
    const char* own = stemIndexOf(file);
    if (own && !first.empty()) {
        first.push_back(stemOf(file) + ".csi");
        if (std::string(own) != ".tbi") first.push_back(stemOf(file) + own);
    }
    // The new index's own names: "s.bai" of a BAM "s" is also the name htslib and htsjdk look for beside "s.bam".
    if (written) {
        if (index == IndexKind::bam || index == IndexKind::cram) replaced.push_back(file + ".bai");
        if (index == IndexKind::cram) replaced.push_back(file + ".crai");
        if (index == IndexKind::tabix) replaced.push_back(file + ".tbi");
    }
    Neighbours beside(file);
    auto owner = [&](const std::string& n) {
        struct stat st;
        return lstat(n.c_str(), &st) == 0 ? beside.ownerOf(n) : std::string();
    };
    for (const std::string& n : first)
        if (const std::string o = owner(n); !o.empty())
            return n + " may be the index of " + o + ", and readers of " + file +
                   " take it before its new index: remove or rename one of them";
    for (const std::string& n : replaced)
        if (const std::string o = owner(n); !o.empty())
            return n + " may be the index of " + o + ", and the new index of " + file +
                   " would replace it: remove or rename one of them";
    return std::string();
}

std::vector<std::string> indexNamesOfData(const std::string& file, bool held) {
    Neighbours beside(file);
    std::vector<std::string> names;
    for (const std::string& n : indexNamesOf(file))
        if ((!held || isRegularFile(n)) && beside.ownerOf(n).empty()) names.push_back(n);
    return names;
}

}  // namespace korva::inline output
