// child_process.h: a program run as a child process from an argument vector, never through a
// shell, with its standard output and error in files.
#ifndef TESTS_CHILD_PROCESS_H
#define TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace testproc {

// Starts program (looked up on PATH when it holds no slash) with args; its standard output and
// error go to outFile and errFile, created or emptied, and its standard input is inputFd when
// that is not -1; the descriptors in closed (of 0, 1 and 2) are closed in the child instead. It
// runs in the folder cwd when that is not empty. Returns the child's pid, or -1 when it cannot
// start, for instance when no such program is found.
inline pid_t start(const std::string& program, std::vector<std::string> args,
                   const std::string& outFile, const std::string& errFile, int inputFd = -1,
                   const std::vector<int>& closed = {}, const std::string& cwd = "") {
    std::string name = program;
    std::vector<char*> argv = {name.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputFd >= 0) posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits for the child pid; its exit status, or -1 when pid is -1 or the child did not exit by
// itself (a signal ended it).
inline int wait(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace testproc

#endif
