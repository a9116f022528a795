// The state of a run's files, in one owner, and the path helpers its parts share: the outputs registered and checked (outputfiles.cpp), the run's own names (ownnames.cpp) and the clean-up of what ended runs left (sweep.cpp), the lock files of its names (runlocks.cpp), the commit lock (commitlock.cpp) and its claims (claims.cpp), the rules on index names (indexnames.cpp), and the commit (outputcommit.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "output/outputfiles.h"

namespace korva::inline output {

// ---- Paths ----

// Folder and file name of path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path);
// 0666 less the process's umask: the mode of every file a run makes.
mode_t fileMode();
bool isNullDevice(const struct stat& st);
// Where the links at path lead: path itself when it is no link (or does not exist), else the
// name the last link names (which may not exist yet). False on a loop of links.
bool followLinks(const std::string& path, std::string& out);
// A name two spellings of one file share: the folder made absolute with its links resolved.
std::string comparable(const std::string& path);
// The descriptor name (/proc/<process>/fd/N, where /dev/stdout and /dev/fd/N lead) met on the way
// from path along its links, in comparable form; empty when there is none.
std::string descriptorOnTheWay(const std::string& path);
// The descriptor of this process that path names, directly or through links; -1 when it names
// another process's or none.
int streamDescriptor(const std::string& path);
// $TMPDIR, else /tmp: where the work files of a device or pipe go.
std::string tempFolder();
bool isRegularFile(const std::string& path);
// Names joined by ", ", for a message.
std::string joined(const std::vector<std::string>& names);
// The names in folder as its listing shows them, read afresh; with read, whether it could be listed (none when not).
std::set<std::string> folderEntries(const std::string& folder, bool* read = nullptr);
// Renames from to a name that must not exist (never over another file; where the file system has no such
// rename, a hard link then the removal of from). -1 with errno set (EEXIST).
int renameNoReplace(const std::string& from, const std::string& to);
// Makes what path holds durable (fsync); a file system that cannot sync is taken as it is. False
// with errno set on failure.
bool syncFile(const std::string& path, bool folder = false);
// 0 when the name can be replaced or removed by this process, else why not: its folder cannot
// be written, or it is somebody else's file in a folder of somebody else's that only owners
// may change (the sticky bit of /tmp).
int nameChangeError(const std::string& name);

// ---- The state ----

struct InputFile {
    dev_t dev;
    ino_t ino;
    std::string name, what;
};

struct OutputFile {
    std::string path, what;
    int owner = 0;         // the algo that registered it (0: none, or the run's end)
    bool direct = false;   // a device, pipe or descriptor name, written as it is
    int stream = -1;       // a copy, taken at registration, of the descriptor of this process it names
    IndexKind index = IndexKind::none;  // how its writer indexes it
    bool indexed = false;               // written with index files beside it
    int error = 0;         // why it cannot be written (a loop of links, a folder), 0 if it can
    std::string target;    // the file written: path, or where the links at path lead
    // The names it takes, as the user would write them and in a comparable form (the folder
    // made absolute, links followed): the data, then the index names of an indexed output.
    std::vector<std::pair<std::string, std::string>> names;
    std::string reserved;  // the pending file made at set-up, until it is handed out
};

// An output complete with its index files, to be renamed into place.
struct Commit {
    std::string pending, path;
    std::string target;    // the file the data replaces (path, links followed)
    bool indexed = false;  // earlier index files of the name go with it
    IndexKind index = IndexKind::none;  // the index files written beside it
    // From -> onto: the data, then each index file written (beside the file the data replaces).
    std::vector<std::pair<std::string, std::string>> moves;
    // Earlier index files of the name that get no new one: they go with the commit (found again
    // while the commit holds the folders).
    std::vector<std::string> removals;
};

// The lock file of a run's names in one folder: every name the run makes there carries its letters.
struct OwnTag {
    std::string letters;
    std::string lockName;
    int fd = -1;
};

// Everything the run knows of its files, guarded by `lock` (the commit's stretch works on its own
// copy of the commits outside it).
struct RunFiles {
    std::mutex lock;

    // Registration: what the run reads and writes.
    std::vector<InputFile> inputs;
    std::map<std::pair<dev_t, ino_t>, size_t> inputIds;  // each file read: its place in `inputs` (one record a file)
    std::vector<std::unique_ptr<OutputFile>> outputs;
    std::map<std::string, std::vector<OutputFile*>> outputsByPath;  // each output's path: its registrations, in order
    std::vector<OutputFile*> streamOutputs;                          // those written through a descriptor, in order
    std::string owner;  // the algo being made (empty: none)
    int ownerId = 0;    // its number, one per algo made
    std::map<std::string, OutputFile*> pending;  // pending name -> its output
    std::set<std::string> direct;                // outputs written directly (devices, pipes)
    std::map<std::string, int> streams;          // those naming a descriptor of this process: its copy
    std::map<std::string, unsigned> shared;      // names of several outputs (the null device): private names made
    // The names the outputs take (the comparable forms of OutputFile::names), each under the keys that find it
    // (outputfiles.cpp), with the place in `outputs` of the first output that took it.
    std::unordered_map<std::string, size_t> outputNames;
    bool descriptorsNoted = false;               // the descriptors the process was given are known
    std::map<int, std::pair<dev_t, ino_t>> givenDescriptors;

    // The run's own names.
    std::set<std::string> made;                         // pending names this run made and still owns
    std::map<std::string, std::vector<OwnTag>> tags;    // folder -> the lock files of the run's names there
    std::set<std::string> swept;                        // folder + name whose leftovers were looked for
    std::set<std::string> named;                        // leftovers named in a warning already
    std::map<std::string, int> endedRuns;               // lock file of an ended run swept -> its lock, held
    // Names of the run's own that stay as it ends (a new index it did not put in place): the lock file of their
    // letters stays too, free, so that the next run writing their output here shows that this run ended, and clears
    // them. Those it could not remove (its file system did not answer) stay registered for removal at exit, where they
    // are tried once more, and named if they stay; so does the lock file of their letters (runstatus.h).
    std::set<std::string> left, unremoved;
    bool sweepAtOnce = false;  // set-up is over: an output registered now is swept at once
    std::map<std::string, std::string> stepFolders;     // output -> its private folder
    std::vector<std::string> privateFolders;            // the run's own folders, in comparable form

    // The commit.
    bool holdCommits = false;                // commits wait for commitRunOutputs
    std::vector<Commit> completed;           // outputs complete, waiting for it
    std::set<std::string> completedNames;    // their pending names
    int (*commitHook)(int) = nullptr;
    int (*linkHook)() = nullptr;
    int (*lockHook)(int) = nullptr;
};

// The one state of the process's run.
RunFiles& runFiles();

// Whether the file st describes (taken with lstat or stat) is one the run reads or a stream it
// writes: nothing the run removes or renames may be one of them. Called under runFiles().lock.
bool usedByRun(const struct stat& st);
// usedByRun for the entry at path, itself or where it leads.
bool pathUsedByRun(const std::string& path);

// ---- The run's own names (ownnames.cpp) and the sweep (sweep.cpp); called under runFiles().lock, putBackCommand
// with or without it ----

extern const std::string kPendingKind;  // pending files and the lock files of the run's names
extern const std::string kKeptKind;     // earlier files a commit keeps aside
extern const std::string kStepsKind;    // private folders of step files
extern const char* const kCommitLock;   // the lock file of commits in a folder

// A file or folder of the run's own in folder, named "<kind><process id>-<letters>-<tail of
// name>", the letters those of a lock file the run holds in that folder while it lasts, made
// before the name. make creates it at the name given (0, or -1 with errno set; EEXIST when the
// name is taken, which makes the name again under other letters). The name is registered for
// removal at exit before it is made. Empty with errno set on failure.
std::string makeOwn(const std::string& folder, const std::string& kind, const std::string& name, bool isFolder,
                    const std::function<int(const char*)>& make);
// A new empty pending file beside target, created exclusively (never through a link); it and its
// index names go when the process ends early. Empty with errno set when none can be made.
std::string makePending(const std::string& target);
// Forgets a pending file of this run and removes it with its index files, but those of kept, which stay (or went:
// renamed into place); one that cannot be removed stays registered for removal at exit (RunFiles::unremoved).
void removePending(const std::string& pending, const std::set<std::string>& kept = {});
// The sweeps for one output: beside the file it replaces, and for its step folders there (in
// $TMPDIR for a device or pipe), then the warnings.
void sweepOutput(const OutputFile& out);
// sweepOutput for each of outs in turn (the set-up's sweep), each folder read once for all of them: the names of
// other runs found there as the first sweep of the folder began, less those the sweeps removed since.
void sweepOutputs(const std::vector<const OutputFile*>& outs);
// The command that puts back an earlier output a commit kept aside, its data (under the name data, beside the name
// it held) with the indexes kept beside it (each kept name with the name it held), and, in intro, the words that offer
// it on a line, before ": ": "to put it back", with the names it replaces now ("..., replacing o.bam, o.bam.bai"), and
// those this run could not look at, which it replaces whatever they hold by then ("..., and whatever o.bam.csi holds
// by then, which this run could not look at"). With indexed, every index name of the output goes first, as it does
// where one holds a file now, or may.
std::string putBackCommand(const std::string& data, const std::string& held,
                           const std::vector<std::pair<std::string, std::string>>& indexes, bool indexed,
                           std::string& intro);
// The output's file name as the run's own names of kind end (all of it, or a hash and its last bytes when too long).
std::string ownTail(const std::string& kind, const std::string& name);
// A name of the run's own form, taken apart: "<kind><digits>-<six letters>-<rest>".
struct OwnName {
    std::string kind;
    long pid = 0;
    std::string letters, rest;
};
// Whether entry is a name of the run's own form; out holds its parts.
bool parseOwn(const std::string& entry, OwnName& out);
// The output's file name as the files of its private folder begin (its last bytes when too long).
std::string privateStem(const std::string& name);
// The sweep of the step folders of output in folder, which the run is about to make its own there (sweep.cpp).
void sweepStepFolder(const std::string& folder, const std::string& output);
// Whether target lies in one of the run's own folders.
bool isPrivate(const std::string& target);
// Whether a file name has the form of the program's own names (".tmp-commit-lock", or a kind, a
// process id, six letters and "-"): no output takes such a name.
bool isOwnName(const std::string& file);

// ---- The lock files of the run's names (runlocks.cpp); called under runFiles().lock ----

// The letters of the run's own names.
inline constexpr char kLetterChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A new lock file of the run's names in folder, locked and written, its letters new; never over a file.
// False with errno set.
bool newTag(const std::string& folder, OwnTag& tag);
// What the lock file of (pid, letters) in folder shows of the run whose names carry them.
enum class RunState {
    live,         // its lock is held, it is young and not yet written, or it went as it was asked: passed over
    ended,        // a run of this program under this kernel, or one that never wrote it; its lock free
    otherKernel,  // a run of this program under another kernel: its lock tells nothing here
    otherUser,    // another user's run: not this user's to clear or name
    unknown,      // no lock file, no lock to take, an unlocked one, or the previous build's (no kernel)
};
// The state of the run (pid, letters) in folder. For an ended run, held holds the lock of its lock file
// until the caller closes it (no run can take those letters meanwhile). Opens nothing that is not a
// regular file, and never waits.
RunState runState(const std::string& folder, long pid, const std::string& letters, int& held);
// Whether the lock file of the run (pid, letters) in folder is older than any run takes to write it and make its
// first names, by the file system's clock (its change time against this run's own lock file there).
bool oldLockFile(const std::string& folder, long pid, const std::string& letters);
// Closes and removes the run's lock files (end of the run, once its names are gone; but the lock file of names left,
// which stays, and that of names it could not remove, left to the removal at exit), and lets go of the locks of
// ended runs' lock files it swept.
void dropOwnTags();

// ---- Helpers of the lock files and the commit lock (runlocks.cpp) ----

// Six new letters of kLetterChars.
std::string randomLetters();
// A folder as messages name it: absolute, links resolved.
std::string shownFolder(const std::string& folder);
// Prints line, a warning about folder, unless it was printed for that folder already.
void warnOnce(const std::string& folder, const std::string& line);
// Whether err is flock's answer on a file system that does not support it.
bool lockUnsupported(int err);
// A pause before the file system is asked again, growing with the tries (none before the first).
void pauseBefore(int tries);
// flock, again after a pause when a signal cuts it short: 0 or the error.
int askLock(int fd, int how);
// askLock; the first time a folder's file system is found without flock, says once what follows from it.
int lockFd(int fd, int how, const std::string& folder);
// The test hook of setLockStepHook, before each system call that puts a lock file in place.
void lockStep();
// Opens a lock file to ask for its lock (never through a link, never waiting). -1 with errno set.
int openLockFile(const std::string& name);
// Whether name is the file open on fd.
bool isAt(int fd, const std::string& name);
// Whether err says that the file asked about was removed (a stale handle, or gone here).
bool removedFile(int err);

// ---- The commit lock (commitlock.cpp); taken by a commit without runFiles().lock, by a sweep under it ----

// Holds the commit lock files (".tmp-commit-lock") of folders until the object returned goes, waiting for the runs of
// this program that hold them (nothing else, as a caller's flock(1) on the folder, is waited for), and for a file
// system that does not answer: with `shown` (an output) a run that waits names the run it waits for. A file system
// without flock holds none (it is named once), nor does a folder this process cannot change. Null, with why, when a
// lock that must be held cannot be: nothing may be changed then. With retake, the locks a run lost are taken again to
// put its earlier files back; they are waited for, holder and file system alike, for as long as a run waits for a file
// system, the failure being any error (a lock service gone on a lock it held is not a file system without flock), and
// no claim is made.
std::shared_ptr<void> holdCommitLocks(const std::map<std::string, std::set<std::string>>& folders,
                                      const std::string& shown, std::string& why, bool retake = false);
// Asks the file system of folder (ask returns 0 or the error) until it answers: while it answers that it does not
// (a brick or server away: ENOTCONN, EIO, ...) again after a pause, saying once that the run waits for it, for as
// long as a run waits for a file system. The last answer; ENOENT means gone, a transport error never does.
int askFileSystem(const std::string& folder, const char* what, const std::function<int()>& ask);
// Names of a folder's files, each with the folder's identity (device and inode): one folder may be named two ways in
// one run (an absolute and a relative name, a link's target spelled through "..").
struct FolderNames {
    std::set<std::tuple<dev_t, ino_t, std::string>> names;
    void add(std::pair<dev_t, ino_t> folder, const std::string& file) {
        names.emplace(folder.first, folder.second, file);
    }
    // Whether the file at path is one of them: its folder (as the file system has it now) and its name.
    bool has(const std::string& path) const;
};
// How a run lost a commit lock: its lock (freed, or its file removed), to a claim made there since by another run of
// one of its names, to claims there it cannot account for, or to a file system that did not answer.
enum class LockLoss { none, lost, claimed, unaccounted, noAnswer };
// Why this run may no longer hold a commit lock of held (holdCommitLocks), asked of the file system again (see
// commitlock.cpp), with how in loss, and in claimed the names that a claim of another run made since may have changed;
// empty while every one is held. With folder, only the lock of that folder is asked about (where the folder can be
// looked at): the one a change there needs.
std::string lostCommitLock(const std::shared_ptr<void>& held, LockLoss* loss = nullptr, FolderNames* claimed = nullptr,
                           const std::string& folder = std::string());
// Why the claims made since in the commit locks of held stop this run, asked once more after its last change: a
// change may land after the check before it, over the outputs of a run that took the lock meanwhile. Empty when no
// claim since names its names and every one is accounted for; loss and claimed as for lostCommitLock.
std::string claimedSince(const std::shared_ptr<void>& held, FolderNames& claimed, LockLoss* loss = nullptr);

}  // namespace korva::inline output
