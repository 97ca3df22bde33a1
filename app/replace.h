// replace.h: files that appear whole or not at all.
//
// A file is written through the descriptor of a new temporary file in its own folder (a short
// name of its own, ".hv" and six random characters, so that a target name of any valid length
// works), flushed to the disk (unless the caller leaves that to the kernel), then moved to its
// name by rename (replace) or link (create). Temporary files are removed on every failure, and on
// every signal that ends the process once installSignalCleanup has run. Threads may write files
// at once: the names in progress are kept in one table of the process, of 128 names.
#ifndef APP_REPLACE_H
#define APP_REPLACE_H

#include <functional>
#include <string>
#include <vector>

namespace app {

// Fills fd, a new empty file (or the descriptor written in place), with a file's bytes, and
// does not close it; false with a one-sentence message in error on failure.
using FileWriter = std::function<bool(int fd, std::string& error)>;

// How far a new file is on the disk once it has its name.
enum class Durability {
    // Its bytes flushed before it takes its name: after a crash of the system the name shows the
    // old file or the whole new one, though a rename not yet on the disk may be lost.
    FLUSHED,
    // FLUSHED, and its folder flushed after the rename, so that the name survives a crash too.
    NAMED,
    // Left to the kernel's write-back, for a caller that flushes many files at once later (one
    // syncfs): until then a crash of the system may leave the name with part of the bytes or
    // none. A crash of the process alone loses nothing written.
    UNFLUSHED,
};

struct FileJob {
    // The name to write; a symbolic link keeps its link and the file it leads to is replaced.
    // With fd set, only the name messages give it.
    std::string path;
    FileWriter write;
    // An open descriptor to write in place instead of path (standard output, say); not closed.
    int fd = -1;
};

// Writes every job's file and puts them all in place, or none: the new files are written first,
// then the names written in place, then every new file is renamed over its name while the old
// files stay reachable under temporary names; on any failure the old files are put back, every
// temporary file is removed, and error is "<path>: <reason>." for the job that failed. A new
// file gets 0666 & ~umask; a replaced one keeps its permission bits (not set-user-ID and the
// like). A name that is not a regular file (a terminal, a pipe, a device, /dev/stdout) is
// written in place: that write cannot be taken back when a later rename fails. The jobs must
// name different files.
bool replaceFiles(const std::vector<FileJob>& jobs, std::string& error,
                  Durability durability = Durability::FLUSHED);

enum class Created { CREATED, EXISTS, FAILED };

// Writes a new file at path that never replaces one and is never seen partly written: EXISTS,
// leaving everything as it was, when path names anything already (a dangling link too); FAILED
// with error "<path>: <reason>." on any other failure. The new file gets 0666 & ~umask.
Created createFile(const std::string& path, const FileWriter& write, std::string& error,
                   Durability durability = Durability::FLUSHED);

// Whether a and b lead to one file: the same file where both exist, else the same absolute path
// once ".", ".." and links are resolved, a last link to a file not made yet included (writing
// through it would make that file).
bool sameFile(const std::string& a, const std::string& b);

// Installs a handler for every signal whose default action ends the process (SIGTERM, SIGINT,
// SIGHUP, SIGALRM, SIGUSR1, SIGXCPU, SIGSEGV, the real-time signals, ...) that removes the
// temporary files in progress, then restores that default action and raises the signal again,
// so that the process ends with the signal's usual status. Only signals at their default action
// are taken: one ignored when the process started (as nohup leaves SIGHUP) stays ignored, and
// one already handled (as a sanitizer handles SIGSEGV) keeps its handler. SIGXFSZ is ignored, so
// that a write past the file size limit fails with EFBIG and is reported.
void installSignalCleanup();

}  // namespace app

#endif
