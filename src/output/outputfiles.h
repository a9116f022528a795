// The files of a run: what it reads and writes, known at set-up; outputs written under a pending name and renamed into place together when the run is complete; the private folders of step files.
//
// The work is shared by these files: outputfiles.cpp registers and checks the outputs, ownnames.cpp
// makes the run's own names, sweep.cpp clears what ended runs left, runlocks.cpp holds the lock files that
// show runs live, commitlock.cpp the lock that keeps their commits apart (its claims in claims.cpp),
// indexnames.cpp says which index names beside an output are its own, outputcommit.cpp puts the outputs in
// place; runfiles.h holds the state they share.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace korva::inline output {

// ---- Set-up: every file the run reads and every file it writes ----
//
// Each file is registered with a description that names it in messages: "input", "reference
// index", "Dedup --score_info". Registration refuses, with one line naming both, an output that
// is a file the run reads and two outputs on one name, whatever order they come in:
//   "Dedup --metrics: output file is also an input: s.txt (Dedup --score_info s.txt)"
//   "GCBias --summary: output file is also an output of GCBias: m.txt"
// Two names are one when they name one entry of one folder, however the folder is reached (a bind
// mount of it). The null device takes any number of outputs, and reading it is no clash with
// writing it. A stream output is compared by the file its descriptor is open on: two names of one
// open file ("/dev/stdout" and "/proc/self/fd/1"), or a stream open on another output or an input
// ("/dev/stdout" run with "> m.txt" beside an output m.txt), are refused; so is another process's
// descriptor (/proc/<pid>/fd/N) leading to a file, which would be written over from its start.

// Notes the descriptors the process was given, before it opens any file (main's first step): an
// output naming a descriptor (/dev/fd/N, /proc/self/fd/N) must name one of them.
void noteGivenDescriptors();

// The index names an indexed file may have beside it: path + each of these.
extern const char* const kIndexSuffixes[5];

// How an output is indexed: the index files its writer puts beside it.
enum class IndexKind {
    none,    // no index: a text report
    bam,     // a BAM: ".bai"
    cram,    // a CRAM: ".crai" and ".bai"
    tabix,   // a BGZF VCF (or score-info file): ".tbi"
    linear,  // a plain VCF (or score-info file): ".idx"
};
// The index kind of a VCF output (or a score-info file in VCF form) named path: BGZF with ".tbi" under a name ending
// in ".gz", else plain text with ".idx".
IndexKind vcfIndexKind(const std::string& path);

// Records a file the run reads. With indexes, the index files beside it are recorded too
// (path + each index suffix, and x.bai for x.bam). A path that does not exist is passed over
// (whoever opens it reports that). Throws InputError when it is an output.
void addRunInput(const std::string& path, const std::string& what, bool indexes = false);

// Records an output (main or side) and makes it ready to be written, before any work (a name of
// the form of the program's own files, as given or where its links lead, is refused):
// - a stream, that is a name of an open descriptor (/dev/stdout, /dev/stderr, /dev/fd/N,
//   /proc/self/fd/N) or a link leading through one, is written directly, whatever it leads to,
//   through a copy of the descriptor taken now (InputError when it is not open, or is not one the
//   process was given); so is a device or pipe, directly or behind a link;
// - a symbolic link is followed to the file it names, which is written in its place (the link
//   stays); a loop of links is refused (ELOOP);
// - otherwise its pending file is made now beside the file it will replace (so an output whose
//   folder cannot be written is known at once) and handed out by createPendingOutput;
// - an indexed output (index: how its writer indexes it) also takes the names file + each index
//   suffix beside the file it replaces, and beside the link it is named through (an earlier index
//   under another name a reader looks for, "o.bai" and "o.csi" beside "o.bam", goes with the commit
//   but is no output's name: "o" and "o.bam" may both be written).
// Throws InputError when it or one of its index names is a file the run reads or an
// output's name. Returns false with errno set when its pending file cannot be made or the name
// cannot be written (a loop of links, a folder): the caller refuses the run with its own
// message; createPendingOutput refuses the name all the same. Registering the same path with
// the same description again does nothing more.
[[nodiscard]] bool addRunOutput(const std::string& path, const std::string& what, IndexKind index = IndexKind::none);
// Once every input and output of the set-up is registered (the algos are made), clears what runs
// writing the outputs' names left when they ended early (see createPendingOutput), never touching a
// file the run reads; an output registered later is cleared as it is registered. First it refuses
// (InputError, naming both files and the remedy) an indexed output where a name readers take before
// its new index holds a file that another file beside it may own ("o.csi" beside "o.bam" and a
// BGZF "o.gz"): that name would stay, and readers would read the new output through it; or where
// its new index would replace such a file ("s.bai" of "s.bam" beside a BAM output "s"), or take a
// name that readers of a file beside it, or of another output of the run, take before that file's
// own index ("s.bai" of a BAM output "s" beside "s.bam").
void sweepRunOutputs();
// addRunOutput for a caller that refuses the run as createPendingOutput does: throws InputError
// "Failed to create output file <path>: <reason>" when its pending file cannot be made.
void reserveRunOutput(const std::string& path, const std::string& what, IndexKind index = IndexKind::none);

// Algos register what they read and write while they are created: outputs registered on the
// way by createPendingOutput are described by the algo's name (empty: "Output").
void setRunFileOwner(const std::string& name);

// ---- Writing an output ----

// The pending name of an output: its pending file from set-up, or a new one made beside the file it
// replaces, ".tmp-<process id>-XXXXXX-<file name>" (a very long file name loses its first bytes, never
// its ending, to a hash of the whole name), made exclusively, mode 0666 less the umask. It and its index names go when the process
// ends before they are renamed into place or discarded; what a run killed outright left is cleared by
// the next run that registers the output (sweep.cpp). A stream, device or pipe is returned as it
// is, to be written directly. An output not registered at set-up is registered now (as the current
// owner's), as an output without indexes: a text report, whose name takes no index names (its commit
// removes none, "s.bai" beside a report "s" being the index of "s.bam"); a writer that adds index files
// beside its pending file makes its commit an indexed one all the same. Throws InputError naming path when
// no file can be made or the name is refused.
std::string createPendingOutput(const std::string& path);
// createPendingOutput opened for writing as a stdio stream. Null with errno set when the file
// cannot be made or opened (pending is then empty); a refused name throws as createPendingOutput.
FILE* openPendingOutput(const std::string& path, std::string& pending);
// True when name, as returned by createPendingOutput, is a stream, device or pipe written
// directly: it gets no index files and is never renamed, replaced or removed.
bool isDirectOutput(const std::string& name);
// True when name, as returned by createPendingOutput, is a stream of this process (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a link leading through one): it is written through
// a copy of the descriptor the run was given, never opened by name again, so that what the shell
// opened is written where it stands, with its offset and append mode ("2>> run.log" appends).
bool isStreamOutput(const std::string& name);
// A new descriptor (close-on-exec) for writing name as returned by createPendingOutput: for a
// stream (isStreamOutput) a copy of its descriptor, else name opened with flags and mode, but
// never created again where it is a pending file of the run's that is gone (ENOENT). -1 with
// errno set on failure.
int openOutputDescriptor(const std::string& name, int flags, mode_t mode = 0666);
// openOutputDescriptor as a stdio stream opened as fopen opens name for writing with mode ("w",
// "wb", ...). Null with errno set on failure.
FILE* openOutputStream(const std::string& name, const char* mode);
// Declares pending, written whole with its index files (pending + suffix), the output path. The
// data is to take the name of the file path leads to (links followed), each index file the same
// name + suffix beside it; for an indexed output, earlier index files of that name, and of path
// when it is a link, that get no new one are to go (but "o.bai" beside "o.bam" while a file "o" is
// there, and any file the run reads or streams to). What would stop that is found now: InputError
// naming the file, pending removed. While the run holds its commits (holdCommitsForRun) the output
// waits for commitRunOutputs; otherwise, and in the run's own folders (a step file), it is renamed
// into place now. A direct output, or a pending name complete already, does nothing.
void commitOutput(const std::string& pending, const std::string& path);
// Removes pending and its index files; an empty name, a direct output or an output complete
// already (it goes or stays with the run) does nothing.
void discardOutput(const std::string& pending);

// ---- The run's end: every output or none ----

// From now on commitOutput leaves outputs complete, waiting for the end of the run.
void holdCommitsForRun();
// Renames every complete output into place with its index files and removes their earlier index
// files: every output or none. Each pending file is synced first; then, holding the folders' commit
// locks (holdCommitLocks) and in one stretch that terminating signals wait for, every earlier index
// file of the outputs goes (a stretch cut short leaves a data file without an index, never beside an
// index of other data), each output's data and index files are renamed into place, and the folders
// are synced. Each earlier file is kept aside under a name of the run's own until the end (a hard
// link, else the file itself renamed). What cannot be committed is found before the first change; a
// change that fails (or throws) puts back every earlier file it replaced, or the message names where
// its content is: no output is in place, and ReportedError names the file, its text printed first as
// one line on standard error, before a signal held in the stretch ends the process (an exception
// thrown in the stretch passes on as it is). Earlier index files that no new one replaces are named
// in one line. Ends the hold.
void commitRunOutputs();
// Removes every complete output waiting for commitRunOutputs (a failed run) and ends the hold.
void discardRunOutputs();
// A folder of the run's own (intermediate files read later in the run): outputs written inside
// it are renamed into place at once, never held for the run's end.
void addPrivateFolder(const std::string& folder);
// Test hook: when set, the hard links that keep an earlier file aside or put a lock file in place fail
// with the error it returns (0: none), as on a file system without hard links.
void setKeepAsideLinkHook(int (*hook)());
// Test hook: called with 0 just before commitRunOutputs begins (signals are not held yet), then
// with 1, 2, ... before each removal or rename of its stretch and once after the end. A non-zero
// return is taken as the error (errno) of the change that follows.
void setCommitStepHook(int (*hook)(int step));
// Test hook: called with 1, 2, ... (counted over the process) before each system call that puts a
// lock file in place: its file made (without a name, else at its name), locked, written, linked.
void setLockStepHook(int (*hook)(int step));
// Test hook: how long a run waits for a file system that does not answer before it fails (300 seconds).
void setFileSystemWaitSeconds(time_t seconds);
// Test hook: how long a run may take to write its lock file (600 seconds): an empty lock file, or one that
// names no run, whose change time is more than that before this run's own is an ended run's.
void setLockWriteSeconds(time_t seconds);

// ---- The run's own temporary files ----

// The file of step `step` of output: "<folder>/<file name of output>_<step>" (a very long file
// name loses its first bytes), the folder being private to the run (".steps-<process
// id>-XXXXXX-<file name>", made exclusively with mode 0700 at first use and locked, beside the
// file the output replaces, or in $TMPDIR (else /tmp) for a device or pipe). Nothing outside it is touched,
// whatever the output folder holds. Thread-safe.
std::string stepFilePath(const std::string& output, int step);
// Another file of the same private folder: "<folder>/<file name of output><tail>".
std::string privateFilePath(const std::string& output, const std::string& tail);
// Creates a file of the run's own (a step file, or another file of the private folder) for
// writing: mode 0666 less the umask, exclusively and never through a symbolic link, so a name
// that exists already, whatever it is, is refused (EEXIST; a link: ELOOP) and left as it is.
// Null with errno set on failure; a file made but not opened as a stream is removed again.
// The caller names the file in its own message.
FILE* createStepFile(const std::string& path);
// The folder where the run's own files for output are made: the folder of the file it replaces,
// or $TMPDIR (else /tmp) for a device or pipe.
std::string workFolderOf(const std::string& output);
// Removes every step folder with the files in it (end of the run).
void removeStepFolders();
// Removes the pending files made at set-up and never taken, and forgets every registered file
// (end of the run; tests).
void forgetRunFiles();

}  // namespace korva::inline output
