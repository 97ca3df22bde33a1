// replace.cpp: files written whole or not at all.
#include "replace.h"

namespace Image {

bool replaceFiles(const std::vector<FileJob>&, std::string& error) {
    error = "Files are not replaced yet.";
    return false;
}

Created createFile(const std::string&, const FileWriter&, std::string& error) {
    error = "Files are not created yet.";
    return Created::FAILED;
}

void installSignalCleanup() {}

}  // namespace Image
