// Process-wide run-failure flag: closing failures (full disk at the final flush) are reported here, never thrown from destructors.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace korva::inline base {

// A file or system fault: an input file that cannot be read or is not what it claims to be, a
// file that cannot be made or written (the run's own step files too), or a limit of the system
// reached. It ends a run with exit status 1 from any thread, while any other exception that
// escapes an algo's code is a failure of the algo itself and ends the run with 255.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error whose line (naming the file and the record) was printed where it was found: its
// text, only a category ("file read error") or that line itself, is not printed again when it
// ends the run.
class ReportedError : public InputError {
public:
    using InputError::InputError;
};

// Whether e is a ReportedError.
bool alreadyReported(std::exception_ptr e);

// Prints msg (if not null) as one line on standard error and marks the run as failed;
// main then returns 1 after the run report. Safe from any thread.
void setRunFailed(const char* msg = nullptr);

// setRunFailed for an exception caught where the run cannot go on with it (a writer's destructor, a teardown): prefix
// and its text as the line, but no line for a ReportedError, whose line was printed where it was found (its text is
// only a category, "file write error", which names no file).
void setRunFailed(const std::exception& e, const std::string& prefix = std::string());

// True once any part of the run reported a failure through setRunFailed.
bool runFailed();

// Marks the run as ending with status 1 while its outputs stand complete without the part
// that failed (TNnovo's realignment: the direct calls stay in its output). Unlike setRunFailed
// it leaves runFailed false, so the outputs are still renamed into place. Safe from any thread.
void setRunIncomplete();
// True once setRunIncomplete was called.
bool runIncomplete();

// Unfinished outputs of the run (temporary files, private step folders): a path registered
// here is removed when the process ends before it is unregistered, through exit, abortRun
// or a terminating signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT). A folder is removed with the
// files directly inside it and the folders of files directly inside it. A path registered as last
// goes after all the others (a lock file that shows the others live), and stays where one of them
// stays (its file system did not answer): outside a signal, what stays is named on one line. Safe
// from any thread.
void registerCleanup(const std::string& path, bool folder = false, bool last = false);
void unregisterCleanup(const std::string& path);
// Removes the files directly inside folder and the folders of files directly inside it, then the folder.
void removeFolderWithFiles(const std::string& folder);
// Removes every registered path now and forgets it.
void removeRegistered();
// Between holdSignals and releaseSignals a terminating signal (above) neither removes anything
// nor ends the process: it is delivered by releaseSignals, as if it came then. Outputs are
// renamed into place in between, so that a signal never leaves half of them. Holds nest (and
// may come from several threads): the signal is delivered when the last one is released. A
// signal already being handled when holdSignals is called ends the process first.
void holdSignals();
void releaseSignals();
// holdSignals for the life of the object: a throw inside the stretch cannot leave signals held.
class SignalHold {
public:
    SignalHold() { holdSignals(); }
    ~SignalHold() { releaseSignals(); }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};

// Process groups of commands the run started (a mapping command and whatever it starts): each
// registered group is killed (SIGKILL) when the process ends before it is unregistered, through
// exit, abortRun or a terminating signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT), so that
// no command outlives the run. Safe from any thread.
void registerChildGroup(int pgid);
void unregisterChildGroup(int pgid);

// Ends the process from any thread: prints msg as one line (nothing when empty), removes the registered paths and
// exits with status (1 unless given) without running destructors (other threads may still be running). When
// several threads fail, the first call decides; later ones wait for the process to end.
[[noreturn]] void abortRun(const std::string& msg, int status = 1);

// Exit status of a run ended by an exception that escaped an algo's code: 1 for an InputError and
// for memory or threads running out, 255 for anything else (the algo's own failure).
int algoFailureStatus(std::exception_ptr e);

// The text for an exception that escaped a thread or main: what ran out for resource
// failures ("Out of memory", "Cannot start a thread: ..."), else the exception's own text.
std::string describeException(std::exception_ptr e);

}  // namespace korva::inline base
