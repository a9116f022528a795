// What the commit lock of a folder (commitlock.cpp) and the claims its holders add there (claims.cpp) share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korva::inline output {

struct ClaimKeys;

// Whether the file open on fd lies on a file system of this machine alone (commitlock.cpp).
bool localFileSystem(int fd);
// Whether err says that the file system did not answer (commitlock.cpp).
bool fileSystemAway(int err);

// The wait for the file system of a folder while it does not answer (commitlock.cpp): said once, over once it has not
// answered for the time a run waits for a file system, counted again from each answer (a run waiting for a holder may
// meet outages far apart).
struct FileSystemWait {
    const std::string& folder;
    timespec since{};
    bool waiting = false, said = false;
    // Whether err is the file system not answering and the wait goes on: the caller pauses and asks again. Any
    // other answer to what it waits for (the lock asked for: granted, or refused while another run holds it) ends
    // the outage.
    bool goesOn(int err, const char* what);
    // Whether the wait for an answer to what, which failed with err, goes on.
    bool waits(int err, const char* what);
};

// A commit lock held: its folder (as named, and its identity), the lock file, the descriptor, the names of the
// folder's files this run's commit changes, and its claim there: the slot it wrote (empty where it wrote none: a
// lock taken again to put files back, or a claim it could not add) and its number, what it found there as it took
// the lock (nothing where it read none), and the claims after its own found since.
// retake: the lock is taken again by a run that lost it, to put its earlier files back; since, the wait's start.
struct CommitLock {
    std::string folder, name;
    std::string shown;  // the folder as messages name it, found once
    std::pair<dev_t, ino_t> id;
    int fd = -1;
    int direct = -1;     // the lock file opened for direct reads (openDirect), -1 for none now
    bool plain = false;  // its file system is local, or refuses direct reads: they are read as any file for good
    std::set<std::string> names;
    std::shared_ptr<const ClaimKeys> keys;  // the keys of names in claims (claims.cpp), found once
    std::string own;
    uint64_t number = 0;               // its claim's number
    size_t later = 0;                  // the claims after it read so far, each of other names
    std::vector<uint64_t> found;       // each slot's hash as it took the lock
    std::set<std::string> passed;      // later claims found to name none of its names
    bool theirs = false;               // the last check found a later claim of its names
    int readError = 0;                 // why the last check could not read the claims (0: it could)
    std::set<std::string> claimed;  // its names that another run's claim since may have changed (all: unknown)
    bool retake = false;
    timespec since{};
};

// The lock file open on fd opened again for direct reads: -1 with errno set where it cannot be.
int openDirect(int fd);
// Reads every claim in the lock file l took, waiting for its file system while it does not answer, then adds this
// run's claim, saying once where it cannot: empty, or why the claims could not be read (nothing may be changed then).
std::string addClaim(CommitLock& l);
// Why the claims in the lock file of l stop this run, empty when they do not, read as addClaim reads them, waiting for
// its file system through away (claims.cpp).
std::string claimsSince(CommitLock& l, FileSystemWait& away);

}  // namespace korva::inline output
