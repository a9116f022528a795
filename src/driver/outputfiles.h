// Output files of a run: final outputs written under a temporary name and renamed into place when complete, the private folders of step files, and the files the run reads, which no output may replace.
#pragma once

#include <cstdio>
#include <string>

// Records a file the run reads (input, index, reference, .fai, table, interval file): no output
// may be that file. A path that does not exist is ignored.
void addRunInput(const std::string& path);
// Throws std::invalid_argument "<what>: output file is also an input: <path>" when path, or
// path with an index suffix (.bai, .crai, .csi, .tbi, .idx), is a file the run reads (the same
// file on disk, whatever its name).
void checkNotRunInput(const std::string& path, const std::string& what);

// An existing path that is no regular file (a device, a pipe) is returned as it is and
// written directly. Otherwise creates an empty file beside path named ".tmp-XXXXXX-<file name of path>" (the ending, which
// may choose the format, is kept), mode 0666 less the umask, after checkNotRunInput. It and
// the same name with an index suffix are removed when the process ends before commitOutput
// or discardOutput. Throws std::runtime_error naming path.
std::string createPendingOutput(const std::string& path);
// createPendingOutput opened for writing as a stdio stream. Null with errno set when the file
// cannot be made or opened (pending is then empty); an output that is also an input throws as
// checkNotRunInput does.
FILE* openPendingOutput(const std::string& path, std::string& pending);
// Renames pending onto path, then each index file pending + suffix that exists onto path +
// suffix (the data first: an index is never older than its data). Throws std::runtime_error
// naming path; the pending files are removed then.
void commitOutput(const std::string& pending, const std::string& path);
// Removes pending and its index files; an empty name does nothing.
void discardOutput(const std::string& pending);

// The file of step `step` of output: "<folder>/<file name of output>_<step>", the folder being
// private to the run (mkdtemp beside output, mode 0700, made at first use). Nothing outside
// it is touched, whatever the output folder holds. Thread-safe.
std::string stepFilePath(const std::string& output, int step);
// Removes every step folder with the files in it (end of the run).
void removeStepFolders();
