// replace.cpp: files written whole or not at all, through temporary files of their folder.
#include "replace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace app {
namespace {

namespace fs = std::filesystem;

// The signals whose default action ends the process, and so are cleaned up after: those of
// POSIX, Linux's own, and the real-time ones. SIGKILL cannot be caught; SIGXFSZ is ignored
// instead, so that a write past the file size limit is reported as a failed write.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGSEGV, SIGUSR1,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The set of those signals, real-time ones included (SIGRTMIN is not a constant).
const sigset_t& cleanedSignals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : ENDING_SIGNALS) sigaddset(&s, sig);
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&s, sig);
        return s;
    }();
    return set;
}

// The temporary names a signal handler removes: a fixed table, since the handler may only call
// async-signal-safe functions (unlink). A thread takes a free slot by moving its state from FREE
// to FILLING, copies the name, then marks it USED; the handler removes the USED ones. The atomics
// are lock-free, and so safe in a handler. 128 slots: one temporary file for each of 128 threads
// at once (a batch's jobs); names past the table's size or PATH_MAX are still removed on every
// failure, only not on a signal. The names take 512 KiB of zeroed memory, touched only as used.
constexpr int SLOTS = 128;
enum SlotState : int { FREE, FILLING, USED };
struct Slot {
    std::atomic<int> state;
    char name[PATH_MAX];
};
Slot slots[SLOTS];
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");

int claimSlot(const std::string& name) {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < SLOTS; ++i) {
        int expected = FREE;
        if (!slots[i].state.compare_exchange_strong(expected, FILLING)) continue;
        std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
        slots[i].state.store(USED);
        return i;
    }
    return -1;
}

void releaseSlot(int slot) {
    if (slot >= 0) slots[slot].state.store(FREE);
}

extern "C" void cleanUpAndExit(int sig) {
    for (Slot& slot : slots) {
        if (slot.state.load() == USED) ::unlink(slot.name);
    }
    // The signal is blocked while its handler runs: raised again with the default action, it
    // ends the process as soon as the handler returns, with the signal's own status.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(sig, &defaults, nullptr);
    ::raise(sig);
}

// Holds the cleaned-up signals back for its lifetime, so that a handler never runs between two
// steps that must be done together (creating a file and recording its name; the renames).
class SignalBlock {
  public:
    SignalBlock() { ::pthread_sigmask(SIG_BLOCK, &cleanedSignals(), &saved); }
    ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t saved;
};

std::string reason() {
    return std::strerror(errno);
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);  // the umask is only read by setting it: put it back
    ::umask(mask);
    return mask;
}

// Links followed one at a time, at most: the kernel's own limit (a loop of links ends there).
constexpr int MAX_LINKS = 40;

// The absolute path name leads to, with ".", ".." and links resolved, including a last link whose
// file does not exist yet: writing through it creates that file.
fs::path resolve(const fs::path& name) {
    std::error_code error;
    fs::path p = fs::absolute(name, error);
    for (int hop = 0; hop < MAX_LINKS && fs::is_symlink(p, error) && !fs::exists(p, error); ++hop)
        p = p.parent_path() / fs::read_symlink(p, error);
    const fs::path resolved = fs::weakly_canonical(p, error);
    return error ? p.lexically_normal() : resolved;
}

// Whether name reaches its file through /proc (/dev/stdout, /dev/fd/1, /proc/self/fd/1): those
// links stand for an open descriptor, whose file may be open for appending or have no name left,
// so nothing may be renamed over the path they show.
bool namesDescriptor(const fs::path& name) {
    std::error_code error;
    fs::path p = fs::absolute(name, error);
    for (int hop = 0; hop <= MAX_LINKS && !error; ++hop) {
        const fs::path folder = fs::weakly_canonical(p.parent_path(), error);
        if (!error && folder.string().rfind("/proc/", 0) == 0) return true;
        if (!fs::is_symlink(p, error)) return false;
        p = p.parent_path() / fs::read_symlink(p, error);
    }
    return false;
}

// A name of folder that nothing has now: ".hv" and six random letters or digits, as mkstemp
// makes, for the link that keeps an old file while the new one takes its name.
std::string unusedName(const fs::path& folder) {
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static unsigned counter = 0;  // no entropy: pid and a counter, still checked by link
        const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
        for (int i = 0; i < 6; ++i) random[i] = static_cast<unsigned char>(seed >> (4 * i));
    }
    std::string name = ".hv";
    for (unsigned char r : random) name += LETTERS[r % (sizeof LETTERS - 1)];
    return (folder / name).string();
}

// A new file of a folder under a name no other process can have chosen, written only through
// the descriptor that created it. Removed with the object unless released once it has been
// moved to its name.
class Temporary {
  public:
    Temporary() = default;
    ~Temporary() {
        if (fd >= 0) ::close(fd);
        if (!name.empty()) ::unlink(name.c_str());
        releaseSlot(slot);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    // Creates the file with the permission bits mode; false, with problem, when it cannot.
    bool create(const fs::path& folder, mode_t mode, std::string& problem) {
        std::string pattern = (folder / ".hvXXXXXX").string();
        {
            const SignalBlock block;  // no signal between making the file and recording its name
            fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
            if (fd >= 0) {
                name = pattern;
                slot = claimSlot(name);
            }
        }
        if (fd < 0) {
            problem = "Failed to create a file in its folder (" + reason() + ").";
            return false;
        }
        if (::fchmod(fd, mode) != 0) {
            problem = "Failed to set the permissions of a new file (" + reason() + ").";
            return false;
        }
        return true;
    }

    // Writes the file through write, then flushes it unless durability leaves it to the kernel,
    // and closes it.
    bool fill(const FileWriter& write, Durability durability, std::string& problem) {
        if (!write(fd, problem)) return false;
        const bool synced = durability == Durability::UNFLUSHED || ::fsync(fd) == 0;
        const int syncError = errno;
        const bool closed = ::close(fd) == 0;
        fd = -1;
        if (!synced || !closed) {
            if (!synced) errno = syncError;
            problem = "Failed to write the file to the disk (" + reason() + ").";
            return false;
        }
        return true;
    }

    const std::string& path() const { return name; }

    // The file now has its real name: nothing to remove any more.
    void release() {
        releaseSlot(slot);
        slot = -1;
        name.clear();
    }

  private:
    int fd = -1;
    int slot = -1;
    std::string name;
};

// Flushes the folder that holds path to the disk, so that a name just given there survives a
// crash; false, with problem, when it cannot. A file system that cannot flush a folder (EINVAL)
// keeps its names its own way, and passes.
bool flushFolder(const std::string& path, std::string& problem) {
    std::error_code ignored;
    const fs::path folder = fs::absolute(path, ignored).parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);
    if (!flushed) problem = "Failed to write its folder to the disk (" + reason() + ").";
    if (fd >= 0) ::close(fd);
    return flushed;
}

// One job's way to its name.
struct Target {
    bool inPlace = false;
    std::string path;  // the name written in place, or the file the new file is renamed over
    Temporary temporary;
    std::string kept;     // the old file's other name while the renames run; empty when none
    bool moved = false;   // the old file was renamed to kept, not linked: its name is free
    bool placed = false;  // the new file has the name
};

bool failed(const FileJob& job, const std::string& problem, std::string& error) {
    error = job.path + ": " + problem;
    return false;
}

const char* const NO_NAME = "No file name was given.";

// Creates the new file of a job, or finds that it is written in place.
bool prepare(const FileJob& job, mode_t mask, Target& target, std::string& problem) {
    if (job.fd >= 0) {
        target.inPlace = true;
        return true;
    }
    struct stat st {};
    const bool exists = ::stat(job.path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {  // a loop of links, a file where a folder should be, ...
        problem = "Failed to reach it (" + reason() + ").";
        return false;
    }
    if ((exists && !S_ISREG(st.st_mode)) || namesDescriptor(job.path)) {
        target.inPlace = true;
        target.path = job.path;
        return true;
    }
    // A link is kept: the file it leads to is the one replaced, as writing through it would.
    target.path = resolve(job.path).string();
    const mode_t mode = exists ? st.st_mode & 0777 : 0666 & ~mask;
    return target.temporary.create(fs::path(target.path).parent_path(), mode, problem);
}

bool writeInPlace(const FileJob& job, const Target& target, std::string& problem) {
    if (job.fd >= 0) return job.write(job.fd, problem);
    const int fd =
        ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        problem = "Failed to open it to write (" + reason() + ").";
        return false;
    }
    const bool written = job.write(fd, problem);
    if (::close(fd) != 0 && written) {
        problem = "Failed to write it (" + reason() + ").";
        return false;
    }
    return written;
}

// Gives an existing file at target.path a second name, so that it can be put back after the new
// file has taken its name. A file system without hard links (or a link refused, as
// protected_hardlinks refuses one to another user's file) has the old file renamed instead: the
// name is then missing for a moment, but the old file is still kept.
bool keepOldFile(Target& target, std::string& problem) {
    struct stat st {};
    if (::lstat(target.path.c_str(), &st) != 0) return true;  // a new name: nothing to keep
    const fs::path folder = fs::path(target.path).parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = unusedName(folder);
        if (::link(target.path.c_str(), name.c_str()) == 0) {
            target.kept = name;
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) break;
        if (::renameat2(AT_FDCWD, target.path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) ==
            0) {
            target.kept = name;
            target.moved = true;
            return true;
        }
        if (errno != EEXIST) break;
    }
    problem = "Failed to keep the old file until the others are written (" + reason() + ").";
    return false;
}

// Undoes one target's part of the renames: the old file back under its name, or the new name
// removed when there was none.
void putBack(Target& target) {
    if (target.kept.empty()) {
        if (target.placed) ::unlink(target.path.c_str());
    } else if (target.placed || target.moved) {
        // Should this fail, the old file is still there under its kept name.
        ::rename(target.kept.c_str(), target.path.c_str());
    } else {
        ::unlink(target.kept.c_str());  // the old file never left its name
    }
}

// Renames every new file over its name, keeping the old files until the last rename is done.
bool renameAll(const std::vector<FileJob>& jobs, std::vector<std::unique_ptr<Target>>& targets,
               Durability durability, std::string& error) {
    const SignalBlock block;  // a signal now would find neither state: let it wait
    std::size_t last = targets.size();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!targets[i]->inPlace) last = i;
    }
    std::string problem;
    bool ok = true;
    std::size_t i = 0;
    for (; i < targets.size() && ok; ++i) {
        Target& t = *targets[i];
        if (t.inPlace) continue;
        // The last rename needs no kept file: if it fails, its old file was never touched.
        if (i != last && !keepOldFile(t, problem)) {
            ok = failed(jobs[i], problem, error);
        } else if (::rename(t.temporary.path().c_str(), t.path.c_str()) != 0) {
            ok = failed(jobs[i], "Failed to replace it (" + reason() + ").", error);
        } else {
            t.placed = true;
            t.temporary.release();
        }
    }
    for (std::size_t j = 0; j < i; ++j) {
        Target& t = *targets[j];
        if (!ok)
            putBack(t);
        else if (!t.kept.empty())
            ::unlink(t.kept.c_str());
    }
    for (std::size_t j = 0; j < i && ok && durability == Durability::NAMED; ++j) {
        if (targets[j]->placed && !flushFolder(targets[j]->path, problem))
            ok = failed(jobs[j], problem, error);
    }
    return ok;
}

}  // namespace

bool replaceFiles(const std::vector<FileJob>& jobs, std::string& error, Durability durability) {
    const mode_t mask = currentUmask();
    std::vector<std::unique_ptr<Target>> targets;
    std::string problem;
    for (const FileJob& job : jobs) {
        if (job.path.empty() && job.fd < 0) {
            error = NO_NAME;
            return false;
        }
        targets.push_back(std::make_unique<Target>());
        if (!prepare(job, mask, *targets.back(), problem)) return failed(job, problem, error);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!targets[i]->inPlace && !targets[i]->temporary.fill(jobs[i].write, durability, problem))
            return failed(jobs[i], problem, error);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (targets[i]->inPlace && !writeInPlace(jobs[i], *targets[i], problem))
            return failed(jobs[i], problem, error);
    }
    return renameAll(jobs, targets, durability, error);
}

Created createFile(const std::string& path, const FileWriter& write, std::string& error,
                   Durability durability) {
    const FileJob job{path, write};
    if (path.empty()) {
        error = NO_NAME;
        return Created::FAILED;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return Created::EXISTS;
    std::error_code ignored;
    const fs::path folder = fs::absolute(path, ignored).parent_path();
    std::string problem;
    int result = -1;
    {
        Temporary temporary;  // removed at the end of this block, before the folder is flushed
        if (!temporary.create(folder, 0666 & ~currentUmask(), problem) ||
            !temporary.fill(write, durability, problem)) {
            failed(job, problem, error);
            return Created::FAILED;
        }
        // link never replaces a name. Where the file system has no hard links, a rename that
        // refuses to replace one does the same, and the name still only ever shows the whole
        // file.
        result = ::link(temporary.path().c_str(), path.c_str());
        if (result != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)) {
            const SignalBlock block;
            result = ::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, path.c_str(),
                                 RENAME_NOREPLACE);
            if (result == 0) temporary.release();
        }
        if (result != 0 && errno == EEXIST) return Created::EXISTS;
        if (result != 0) problem = "Failed to create it (" + reason() + ").";
    }
    if (result == 0 && (durability != Durability::NAMED || flushFolder(path, problem)))
        return Created::CREATED;
    failed(job, problem, error);
    return Created::FAILED;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
    return resolve(a) == resolve(b);
}

void installSignalCleanup() {
    struct sigaction action {};
    action.sa_handler = cleanUpAndExit;
    action.sa_mask = cleanedSignals();
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (!sigismember(&action.sa_mask, sig) || ::sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
            ::sigaction(sig, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace app
