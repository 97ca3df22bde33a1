// replace.h: files that appear whole or not at all.
//
// A file is written through the descriptor of a new temporary file in its own folder, then moved
// to its name by rename (replace) or link (create). Temporary files are removed on every failure,
// and on SIGTERM, SIGINT and SIGHUP once installSignalCleanup has run.
#ifndef IMAGE_REPLACE_H
#define IMAGE_REPLACE_H

#include <functional>
#include <string>
#include <vector>

namespace Image {

// Fills fd, a new empty file, with a file's bytes; false with a one-sentence message on failure.
using FileWriter = std::function<bool(int fd, std::string& error)>;

struct FileJob {
    std::string path;  // the name to write; a symbolic link keeps its link, its target is replaced
    FileWriter write;
};

// Writes every job's file and puts them all in place, or none: on failure every existing file is
// left as it was and error says which file failed and why. A new file gets 0666 & ~umask; a
// replaced one keeps its mode. A name that is not a regular file (a terminal, a pipe, a device)
// is written in place.
bool replaceFiles(const std::vector<FileJob>& jobs, std::string& error);

enum class Created { CREATED, EXISTS, FAILED };

// Writes a new file at path that never replaces one: EXISTS, writing nothing, when path names
// anything already; FAILED with error set on any other failure.
Created createFile(const std::string& path, const FileWriter& write, std::string& error);

// Installs handlers for SIGTERM, SIGINT and SIGHUP that remove the temporary files in progress,
// then end the process with the signal's usual status, and ignores SIGXFSZ so that a write past
// the file size limit fails with EFBIG and is reported.
void installSignalCleanup();

}  // namespace Image

#endif
