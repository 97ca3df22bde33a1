// batch.cpp: the list of inputs, their outputs' names, the threads that convert them, the joblog,
// the progress line, the summary, the signals that end a batch early, and the one table of
// --stack and --table-from.
#include "batch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "histogram.h"
#include "io.h"

namespace batch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int LEVELS = 256;  // gray levels: rows of a histogram CSV

constexpr int SUCCESS = 0;
constexpr int FAILURE = 1;

// A whole number from min written in decimal digits, at most INT_MAX; false for anything else.
bool parseNumber(const std::string& digits, int min, int& number) {
    if (digits.empty() || digits.size() > 10) return false;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < min || value > std::numeric_limits<int>::max()) return false;
    number = static_cast<int>(value);
    return true;
}

// The marks of --name, in the order the help names them.
const char* const MARKS[] = {"{dir}", "{stem}", "{ext}", "{method}"};

// Whether every '{' of a --name template opens one of MARKS and it does not start with '/'.
bool checkTemplate(const std::string& name, std::string& problem) {
    if (name.empty() || name[0] == '/') {
        problem = "Option --name gives a path below --outdir: not empty, not starting with /.";
        return false;
    }
    for (std::size_t at = name.find('{'); at != std::string::npos; at = name.find('{', at + 1)) {
        const std::size_t close = name.find('}', at);
        const std::string mark = name.substr(at, close == std::string::npos ? 1 : close - at + 1);
        if (std::none_of(std::begin(MARKS), std::end(MARKS),
                         [&](const char* m) { return mark == m; })) {
            problem = "Unknown mark " + mark + " in --name: {dir}, {stem}, {ext} or {method}.";
            return false;
        }
    }
    return true;
}

bool named(std::optional<std::string>& field, const std::string& value, std::string& problem) {
    if (value.empty()) {
        problem = "A file name is empty.";
        return false;
    }
    field = value;
    return true;
}

const OptionRule OPTION_RULES[] = {
    {"--outdir", "DIR",
     "batch mode: write each output below DIR (made as needed), the\n"
     "tree of the inputs mirrored",
     [](Settings& s, const std::string& v, std::string& problem) {
         std::optional<std::string> dir;
         if (!named(dir, v, problem)) return false;
         s.outdir = *dir;
         return true;
     }},
    {"-r", "",
     "take the files of each folder named in IN... or the list, at\n"
     "every depth; their places below DIR are their paths in it;\n"
     "those that are not images are skipped",
     [](Settings& s, const std::string&, std::string&) {
         s.recursive = true;
         return true;
     }},
    {"--files-from", "LIST",
     "take the inputs named in LIST too, one a line (- reads\n"
     "standard input); a named file's place below DIR is its path\n"
     "less a leading / and ../",
     [](Settings& s, const std::string& v, std::string& problem) {
         return named(s.list, v, problem);
     }},
    {"-0", "", "the names in LIST end in NUL, not newline (find -print0)",
     [](Settings& s, const std::string&, std::string&) {
         s.nul = true;
         return true;
     }},
    {"--name", "TEMPLATE",
     "each output's path below DIR, of {dir} (the input's folder\n"
     "below its root), {stem} (its name without extension), {ext}\n"
     "(its extension where that names a format OUT may have, else\n"
     "bmp; with --format, that format's) and {method}; default\n"
     "{dir}/{stem}.{ext}. Its extension chooses the format as OUT's",
     [](Settings& s, const std::string& v, std::string& problem) {
         if (!checkTemplate(v, problem)) return false;
         s.name = v;
         return true;
     }},
    {"--sync", "WHEN",
     "when the outputs reach the disk: file, each before it takes\n"
     "its name (a crash of the system loses only files in flight);\n"
     "end, the default, all at once at the end by syncfs (a crash\n"
     "before then can lose any output of the run, or leave it\n"
     "empty); none, when the kernel writes them back",
     [](Settings& s, const std::string& v, std::string& problem) {
         const std::pair<const char*, Sync> values[] = {
             {"file", Sync::FILE}, {"end", Sync::END}, {"none", Sync::NONE}};
         for (const auto& [word, sync] : values) {
             if (v != word) continue;
             s.sync = sync;
             return true;
         }
         problem = "Unknown value " + v + " for --sync: file, end or none.";
         return false;
     }},
    {"--overwrite", "", "replace existing outputs; without it they are skipped",
     [](Settings& s, const std::string&, std::string&) {
         s.overwrite = true;
         return true;
     }},
    {"--joblog", "FILE",
     "write a row per input to FILE, in input order as each ends:\n"
     "input, output, status (written, skipped, failed, counted),\n"
     "milliseconds and message, tab-separated, after a header row",
     [](Settings& s, const std::string& v, std::string& problem) {
         return named(s.joblog, v, problem);
     }},
    {"--resume", "FILE",
     "skip the inputs that the joblog FILE records as written or\n"
     "skipped; with --joblog FILE too, its rows are added to it",
     [](Settings& s, const std::string& v, std::string& problem) {
         return named(s.resume, v, problem);
     }},
    {"--jobs", "N",
     "convert N files at once, each on a thread of its own (default:\n"
     "the CPUs the process may run on); the last files, fewer than N,\n"
     "share the CPUs of the jobs left without one",
     [](Settings& s, const std::string& v, std::string& problem) {
         if (parseNumber(v, 1, s.jobs)) return true;
         problem = "Bad count " + v + " for --jobs: a whole number from 1.";
         return false;
     }},
    {"--quiet", "", "no progress line (otherwise shown when standard error is a\nterminal)",
     [](Settings& s, const std::string&, std::string&) {
         s.quiet = true;
         return true;
     }},
    {"--stack", "",
     "equalize every file by one table, made from the histogram of\n"
     "all inputs together (a one-table method: not clahe or exact);\n"
     "reads each file twice",
     [](Settings& s, const std::string&, std::string&) {
         s.stack = true;
         return true;
     }},
    {"--histogram-out", "FILE",
     "write the summed gray histogram of the inputs to FILE as CSV,\n"
     "level,count (- for standard output); without --outdir the\n"
     "batch only counts, with it each file is read twice",
     [](Settings& s, const std::string& v, std::string& problem) {
         return named(s.histogramOut, v, problem);
     }},
    {"--table-from", "FILE",
     "apply to every input the table of the histogram in FILE, as\n"
     "--histogram-out writes it; given again, the histograms of all\n"
     "the files are summed (the shards' of a --stack across shards)",
     [](Settings& s, const std::string& v, std::string& problem) {
         std::optional<std::string> file;
         if (!named(file, v, problem)) return false;
         s.tablesFrom.push_back(*file);
         return true;
     }},
    {"--shard", "K/N",
     "take the K-th of N equal shares of the sorted inputs, K from 0\n"
     "to N-1, as Slurm's --array=0-(N-1) numbers its tasks",
     [](Settings& s, const std::string& v, std::string& problem) {
         const std::size_t slash = v.find('/');
         int k = 0;
         int n = 0;
         if (slash == std::string::npos || !parseNumber(v.substr(0, slash), 0, k) ||
             !parseNumber(v.substr(slash + 1), 1, n) || k >= n) {
             problem = "Bad share " + v + " for --shard: K/N with K from 0 to N-1, as 0/4.";
             return false;
         }
         s.shard = k;
         s.shards = n;
         return true;
     }},
};

// The options that only make sense where outputs are written.
const char* const NEED_OUTDIR[] = {"--name",   "--sync",  "--overwrite",
                                   "--resume", "--stack", "--table-from"};

// ---- The inputs and their outputs ----

// A file's identity, as stat gives it.
using FileId = std::pair<dev_t, ino_t>;

struct Input {
    std::string path;       // as reached: a name given, or a folder's name and the path in it
    std::string place;      // below its root: the path the outputs' tree mirrors
    bool inFolder = false;  // found in a folder read with -r
    std::string problem;    // why it fails before it is read; empty when it does not
    std::string output;     // its output's path, DIR and the expanded --name
};

// name less a leading / and any leading ../ parts, lexically normal: a named file's place.
std::string placeOf(const std::string& name) {
    fs::path place;
    bool leading = true;
    for (const fs::path& part : fs::path(name).lexically_normal().relative_path()) {
        if (leading && part == "..") continue;
        leading = false;
        place /= part;
    }
    return place.string();
}

// Adds the regular files below folder (shown as shown), at every depth, to inputs, their places
// below base; folders whose identity is skip (the output folder) are left out, and links to
// folders are not followed, so that no loop of links is walked.
void walk(const fs::path& folder, const fs::path& shown, const fs::path& base,
          const std::optional<FileId>& skip, std::vector<Input>& inputs) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        inputs.push_back(
            {shown.string(), "", false, "Failed to read the folder: " + error.message() + ".", ""});
        return;
    }
    for (const fs::directory_entry& entry : entries) {
        const fs::path name = entry.path().filename();
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;  // gone since it was listed
        if (S_ISDIR(st.st_mode)) {
            if (!skip || FileId{st.st_dev, st.st_ino} != *skip)
                walk(entry.path(), shown / name, base / name, skip, inputs);
        } else if (entry.is_regular_file(error)) {
            inputs.push_back({(shown / name).lexically_normal().string(),
                              (base / name).lexically_normal().string(), true, "", ""});
        }
    }
}

// The names of the list file (or standard input for "-"), NUL- or newline-ended; empty names
// are left out. False with error when it cannot be read.
bool readList(const std::string& list, bool nul, std::vector<std::string>& names,
              std::string& error) {
    const int fd = list == "-" ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = list + ": Failed to open the list: " + std::strerror(errno) + ".";
        return false;
    }
    std::string bytes;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    const int readError = errno;
    if (fd != STDIN_FILENO) ::close(fd);
    if (got < 0) {
        error = (list == "-" ? std::string("standard input") : list) +
                ": Failed to read the list: " + std::strerror(readError) + ".";
        return false;
    }
    const char end = nul ? '\0' : '\n';
    std::size_t from = 0;
    while (from < bytes.size()) {
        std::size_t to = bytes.find(end, from);
        if (to == std::string::npos) to = bytes.size();
        if (to > from) names.push_back(bytes.substr(from, to - from));
        from = to + 1;
    }
    return true;
}

// Every input of the command line and the list, sorted by the bytes of their paths, each path
// once. Folders are walked with -r; a folder without it fails.
bool collect(const Settings& settings, const std::optional<FileId>& outdir,
             std::vector<Input>& inputs, std::string& error) {
    std::vector<std::string> names = settings.inputs;
    if (settings.list && !readList(*settings.list, settings.nul, names, error)) return false;
    for (const std::string& name : names) {
        const std::string path = fs::path(name).lexically_normal().string();
        struct stat st {};
        if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (settings.recursive)
                walk(name, path, "", outdir, inputs);
            else
                inputs.push_back({path, "", false, "Is a folder: -r takes the files in it.", ""});
        } else {
            inputs.push_back({path, placeOf(name), false, "", ""});
        }
    }
    std::stable_sort(inputs.begin(), inputs.end(),
                     [](const Input& a, const Input& b) { return a.path < b.path; });
    inputs.erase(std::unique(inputs.begin(), inputs.end(),
                             [](const Input& a, const Input& b) { return a.path == b.path; }),
                 inputs.end());
    return true;
}

// The --name template filled in for in.
std::string expand(const std::string& name, const Input& in, const Converter& converter) {
    const fs::path place(in.place);
    std::string extension = place.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const std::pair<const char*, std::string> values[] = {
        {"{dir}", place.parent_path().string()},
        {"{stem}", place.stem().string()},
        {"{ext}", converter.extension(extension)},
        {"{method}", converter.method},
    };
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        bool marked = false;
        for (const auto& [mark, value] : values) {
            const std::size_t length = std::strlen(mark);
            if (name.compare(at, length, mark) != 0) continue;
            out += value;
            at += length;
            marked = true;
            break;
        }
        if (!marked) out += name[at++];
    }
    // An empty {dir} at the start leaves a / of the template's own: the top of DIR.
    out.erase(0, out.find_first_not_of('/'));
    return out;
}

// Gives each input its output below the folder, or the problem of a name that is not a file
// below it, or of an output that an input before it in the list already has.
void nameOutputs(const Settings& settings, const Converter& converter, std::vector<Input>& inputs) {
    std::unordered_map<std::string, std::size_t> owners;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Input& in = inputs[i];
        if (!in.problem.empty()) continue;
        const std::string expanded = expand(settings.name, in, converter);
        const fs::path below = fs::path(expanded).lexically_normal();
        if (below.empty() || below.is_absolute() || *below.begin() == ".." ||
            !below.has_filename() || below == ".") {
            in.problem = "Its name from --name, " + expanded + ", is no file below --outdir.";
            continue;
        }
        in.output = (fs::path(settings.outdir) / below).string();
        const auto [owner, added] = owners.emplace(below.string(), i);
        if (!added)
            in.problem = "Its output " + in.output + " is also that of " +
                         inputs[owner->second].path + ", before it in the list.";
    }
}

// ---- The joblog ----

// A joblog field: backslash, tab, newline and carriage return escaped, so that any name fits.
std::string escaped(const std::string& field) {
    std::string out;
    for (char c : field) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char c = field[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

const char* const JOBLOG_HEADER = "input\toutput\tstatus\tms\tmessage\n";

enum class Status { ABANDONED, WRITTEN, SKIPPED, FAILED, COUNTED };

const char* word(Status status) {
    switch (status) {
        case Status::WRITTEN:
            return "written";
        case Status::SKIPPED:
            return "skipped";
        case Status::FAILED:
            return "failed";
        case Status::COUNTED:
            return "counted";
        case Status::ABANDONED:
            break;
    }
    return "";
}

// The inputs a joblog records as written or skipped. A missing file records none; a last row
// without its newline (a crash while it was written) is left out.
bool readDone(const std::string& joblog, std::unordered_set<std::string>& done,
              std::string& error) {
    const int fd = ::open(joblog.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return true;
    if (fd < 0) {
        error = joblog + ": Failed to open the joblog: " + std::strerror(errno) + ".";
        return false;
    }
    std::string bytes;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    const int readError = errno;
    ::close(fd);
    if (got < 0) {
        error = joblog + ": Failed to read the joblog: " + std::strerror(readError) + ".";
        return false;
    }
    std::size_t from = 0;
    for (std::size_t end; (end = bytes.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string row = bytes.substr(from, end - from);
        const std::size_t first = row.find('\t');
        const std::size_t second = first == std::string::npos ? first : row.find('\t', first + 1);
        const std::size_t third = second == std::string::npos ? second : row.find('\t', second + 1);
        if (third == std::string::npos) continue;
        const std::string status = row.substr(second + 1, third - second - 1);
        if (status == "written" || status == "skipped")
            done.insert(unescaped(row.substr(0, first)));
    }
    return true;
}

// ---- Signals ----

// The signal that asked the batch to stop, 0 while none has.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets it");

extern "C" void requestStop(int sig) {
    int none = 0;
    stopSignal.compare_exchange_strong(none, sig);
}

bool stopping() {
    return stopSignal.load() != 0;
}

// The signals that end a batch after its summary; every other one ends it at once, its
// temporary files removed by app::installSignalCleanup's handler. One ignored when the process
// started (as nohup leaves SIGHUP) stays ignored.
constexpr int STOPPING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    for (int sig : STOPPING_SIGNALS) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            ::sigaction(sig, &action, nullptr);
    }
}

// Ends the process with the signal that stopped the batch, as its default action would.
[[noreturn]] void endBySignal(int sig) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(sig, &defaults, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// ---- Progress ----

// The line `123/400 done, 2 failed, 17.4 files/s, 0:16 left` on standard error, redrawn in
// place at most ten times a second, only when it is a terminal.
class Progress {
  public:
    Progress(bool shown, std::size_t total, const char* label)
        : shown(shown), total(total), label(label), start(Clock::now()) {}

    void update(std::size_t done, std::size_t failed) {
        if (!shown) return;
        const Clock::time_point now = Clock::now();
        if (drawn && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        drawn = true;
        const double seconds = std::chrono::duration<double>(now - start).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[160];
        std::string left = "-:--";
        if (rate > 0) {
            const long long remaining =
                static_cast<long long>(static_cast<double>(total - done) / rate + 0.5);
            char clock[32];
            if (remaining >= 3600)
                std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", remaining / 3600,
                              remaining / 60 % 60, remaining % 60);
            else
                std::snprintf(clock, sizeof clock, "%lld:%02lld", remaining / 60, remaining % 60);
            left = clock;
        }
        std::snprintf(line, sizeof line,
                      "\r%s%zu/%zu done, %zu failed, %.1f files/s, %s left\033[K", label, done,
                      total, failed, rate, left.c_str());
        std::cerr << line << std::flush;
    }

    // Takes the line away, before a message or the summary.
    void clear() {
        if (!drawn) return;
        std::cerr << "\r\033[K" << std::flush;
        drawn = false;
    }

  private:
    bool shown;
    std::size_t total;
    const char* label;
    Clock::time_point start;
    Clock::time_point last;
    bool drawn = false;
};

// ---- The threads ----

struct Row {
    Status status = Status::ABANDONED;
    std::string message;  // the reason of a failure or a skip
    long long ms = 0;
    bool resumed = false;  // skipped because --resume's joblog records it
};

// Runs work(i) for every i below count on up to jobs threads, and hands each row to emit on this
// thread in order of i, drawing the progress meanwhile. Once a stop is asked no new item starts;
// the rows of those that ended are still handed on, in order. False, with error, when no thread can
// start.
bool runAll(std::size_t count, int jobs, const std::function<Row(std::size_t)>& work,
            const std::function<void(std::size_t, Row&)>& emit, Progress& progress,
            std::string& error) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Row>> ready(count);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<std::size_t> failed{0};
    int running = 0;
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(jobs), count);
    const auto loop = [&] {
        for (std::size_t i; !stopping() && (i = next++) < count;) {
            // A thread of dip's for each file, until fewer files are left to start than there are
            // jobs: the CPUs of the jobs that will find none are then shared among the last ones.
            const std::size_t left = count - i;
            dip::setThreadCount(left >= workers ? 1 : static_cast<int>(workers / left));
            Row row = work(i);
            ++finished;
            if (row.status == Status::FAILED) ++failed;
            const std::lock_guard<std::mutex> lock(mutex);
            ready[i] = std::move(row);
            changed.notify_one();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        changed.notify_one();
    };
    std::vector<std::thread> threads;
    const int wanted = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(jobs), std::max<std::size_t>(count, 1)));
    for (int t = 0; t < wanted; ++t) {
        try {
            const std::lock_guard<std::mutex> lock(mutex);
            threads.emplace_back(loop);
            ++running;
        } catch (const std::system_error& e) {
            if (threads.empty()) {
                error = std::string("Failed to start a thread: ") + e.what() + ".";
                return false;
            }
            break;
        }
    }
    std::size_t emitted = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (emitted < count && ready[emitted]) {
            Row row = std::move(*ready[emitted]);
            ready[emitted].reset();
            lock.unlock();
            emit(emitted, row);
            lock.lock();
            ++emitted;
        }
        if (running == 0) break;
        changed.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();
        progress.update(finished, failed);
        lock.lock();
    }
    lock.unlock();
    for (std::thread& t : threads) t.join();
    for (std::size_t i = emitted; i < count; ++i) {
        if (ready[i]) emit(i, *ready[i]);
    }
    progress.update(finished, failed);
    return true;
}

int availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// ---- The histograms ----

std::string histogramCsv(const std::uint64_t* counts) {
    std::string csv = "level,count\n";
    for (int v = 0; v < LEVELS; ++v)
        csv += std::to_string(v) + ',' + std::to_string(counts[v]) + '\n';
    return csv;
}

// Adds the counts of a histogram CSV (a header row that starts with level,count, then the 256
// levels in order, each row's first two fields its level and count: --histogram-out's rows, and
// those of --csv) to counts. False with error naming the file and the line.
bool addHistogram(const std::string& file, std::uint64_t* counts, std::string& error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = file + ": Failed to open the histogram: " + std::strerror(errno) + ".";
        return false;
    }
    std::string bytes;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    const int readError = errno;
    ::close(fd);
    if (got < 0) {
        error = file + ": Failed to read the histogram: " + std::strerror(readError) + ".";
        return false;
    }
    std::istringstream lines(bytes);
    std::string line;
    if (!std::getline(lines, line) || line.rfind("level,count", 0) != 0) {
        error = file + ": Line 1 is not the header level,count of a histogram.";
        return false;
    }
    std::uint64_t read[LEVELS];
    for (int v = 0; v < LEVELS; ++v) {
        const std::string level = std::to_string(v) + ',';
        bool ok = std::getline(lines, line) && line.compare(0, level.size(), level) == 0;
        std::uint64_t count = 0;
        std::size_t at = level.size();
        ok = ok && at < line.size() && line[at] != ',';
        for (; ok && at < line.size() && line[at] != ','; ++at) {
            const unsigned digit = static_cast<unsigned char>(line[at]) - '0';
            ok = digit <= 9 && count <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
            count = count * 10 + digit;
        }
        if (!ok) {
            error = file + ": Line " + std::to_string(v + 2) + " is not level " +
                    std::to_string(v) + " and its count.";
            return false;
        }
        read[v] = count;
    }
    for (int v = 0; v < LEVELS; ++v) {
        if (counts[v] > std::numeric_limits<std::uint64_t>::max() - read[v]) {
            error = file + ": Its counts overflow the sum of the histograms.";
            return false;
        }
        counts[v] += read[v];
    }
    return true;
}

// ---- The run ----

class Batch {
  public:
    Batch(const Settings& settings, const Converter& converter)
        : settings(settings), converter(converter) {}
    int run();

  private:
    bool prepare();
    Row countOne(std::size_t i);
    Row convertOne(std::size_t i);
    Row readOne(std::size_t i, const std::function<Outcome(int fd, std::string&)>& read);
    void emit(std::size_t i, Row& row, bool print);
    void problem(const std::string& message);
    bool protectedFile(const struct stat& st, std::string& what);
    void noteFolder(const std::string& output);
    bool flushAll();
    bool writeHistogram(const std::uint64_t* counts);
    void summarize();

    const Settings& settings;
    const Converter& converter;
    std::vector<Input> all;  // every input of the list, sorted
    std::size_t first = 0;   // this shard's share of all: [first, first + count)
    std::size_t count = 0;
    std::optional<Progress> progress;
    int jobs = 1;
    app::Durability durability = app::Durability::UNFLUSHED;

    std::unordered_set<std::string> done;  // inputs --resume's joblog records as done
    int joblog = -1;
    bool appending = false;  // the joblog is --resume's: rows of resumed inputs are there

    // The identities of every input of the list, found once an output exists, and the joblog's.
    std::once_flag idsFound;
    std::set<FileId> inputIds;
    std::optional<FileId> joblogId;

    std::vector<Row> counted;           // the rows of the counting pass, for the conversion pass
    std::uint64_t summed[LEVELS] = {};  // the counting pass's histogram
    bool countedFirst = false;
    unsigned char table[LEVELS];
    bool tabled = false;

    std::mutex foldersMutex;
    std::set<std::string> folders;  // of the outputs written, for --sync end
    std::map<dev_t, std::string> fileSystems;

    std::size_t written = 0, skipped = 0, failed = 0, countedOk = 0, ended = 0;
    std::vector<std::pair<std::string, std::string>> failures;
    bool batchFailed = false;  // a file of the batch itself (joblog, histogram, sync) failed
};

void Batch::problem(const std::string& message) {
    if (progress) progress->clear();
    std::cerr << "bmpequalize: " << message << '\n';
    batchFailed = true;
}

bool Batch::prepare() {
    std::string error;
    std::optional<FileId> outdirId;
    if (!settings.outdir.empty()) {
        std::error_code made;
        fs::create_directories(settings.outdir, made);
        struct stat st {};
        if (::stat(settings.outdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            problem(settings.outdir + ": Failed to make the output folder: " +
                    (made ? made.message() : std::string(std::strerror(errno))) + ".");
            return false;
        }
        outdirId = FileId{st.st_dev, st.st_ino};
    }
    if (!collect(settings, outdirId, all, error)) {
        problem(error);
        return false;
    }
    if (!settings.outdir.empty()) nameOutputs(settings, converter, all);
    first = all.size() * static_cast<std::size_t>(settings.shard) /
            static_cast<std::size_t>(settings.shards);
    count = all.size() * static_cast<std::size_t>(settings.shard + 1) /
                static_cast<std::size_t>(settings.shards) -
            first;
    if (settings.resume && !readDone(*settings.resume, done, error)) {
        problem(error);
        return false;
    }
    if (settings.joblog) {
        struct stat st {};
        std::string what;
        if (::stat(settings.joblog->c_str(), &st) == 0 && protectedFile(st, what)) {
            problem(*settings.joblog + ": Names " + what + ", which is not overwritten.");
            return false;
        }
        appending = settings.resume && app::sameFile(*settings.joblog, *settings.resume);
        joblog =
            ::open(settings.joblog->c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (appending ? 0 : O_TRUNC), 0666);
        if (joblog < 0) {
            problem(*settings.joblog + ": Failed to open the joblog: " + std::strerror(errno) +
                    ".");
            return false;
        }
        if (::fstat(joblog, &st) == 0 && st.st_size == 0 &&
            !app::writeAll(joblog, JOBLOG_HEADER, std::strlen(JOBLOG_HEADER))) {
            problem(*settings.joblog + ": Failed to write the joblog: " + std::strerror(errno) +
                    ".");
            return false;
        }
        if (::fstat(joblog, &st) == 0) joblogId = FileId{st.st_dev, st.st_ino};
    }
    if (settings.histogramOut && *settings.histogramOut != "-") {
        struct stat st {};
        std::string what;
        if (::stat(settings.histogramOut->c_str(), &st) == 0 && protectedFile(st, what)) {
            problem(*settings.histogramOut + ": Names " + what + ", which is not overwritten.");
            return false;
        }
    }
    jobs = settings.jobs > 0 ? settings.jobs : availableCpus();
    durability = settings.sync == Sync::FILE ? app::Durability::NAMED : app::Durability::UNFLUSHED;
    return true;
}

// Whether st is one of the files no output may overwrite: an input of the list, or the joblog;
// what names it.
bool Batch::protectedFile(const struct stat& st, std::string& what) {
    const FileId id{st.st_dev, st.st_ino};
    if (joblogId && id == *joblogId) {
        what = "the joblog";
        return true;
    }
    // Found once, by the first thread that asks: a fresh DIR never needs them.
    std::call_once(idsFound, [this] {
        for (const Input& in : all) {
            struct stat s {};
            if (in.problem.empty() && ::stat(in.path.c_str(), &s) == 0)
                inputIds.insert(FileId{s.st_dev, s.st_ino});
        }
    });
    if (!inputIds.count(id)) return false;
    what = "an input file";
    return true;
}

// Opens input i (a regular file, never a FIFO that would block) and hands it to read; a file that
// names no format the reader takes is skipped where a folder gave it.
Row Batch::readOne(std::size_t i, const std::function<Outcome(int fd, std::string&)>& read) {
    const Input& in = all[first + i];
    Row row;
    row.status = Status::FAILED;
    const int fd = ::open(in.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        row.message = std::string("Failed to open the file: ") + std::strerror(errno) + ".";
        return row;
    }
    struct stat st {};
    Outcome outcome = Outcome::FAILED;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        row.message = "Not a regular file: a batch reads files only.";
    } else {
        try {
            outcome = read(fd, row.message);
        } catch (const std::bad_alloc&) {
            row.message = "Not enough memory for the image.";
        }
    }
    ::close(fd);
    if (outcome == Outcome::NOT_AN_IMAGE && in.inFolder) {
        row.status = Status::SKIPPED;
        row.message = "Not an image file the reader takes.";
    } else if (outcome == Outcome::DONE) {
        row.status = Status::WRITTEN;
        row.message.clear();
    }
    return row;
}

Row Batch::countOne(std::size_t i) {
    const Clock::time_point start = Clock::now();
    const Input& in = all[first + i];
    Row row;
    if (!in.problem.empty()) {
        row.status = Status::FAILED;
        row.message = in.problem;
    } else {
        std::uint64_t counts[LEVELS] = {};
        row = readOne(i, [&](int fd, std::string& e) { return converter.count(fd, counts, e); });
        if (row.status == Status::WRITTEN) {
            row.status = Status::COUNTED;
            const std::lock_guard<std::mutex> lock(foldersMutex);
            for (int v = 0; v < LEVELS; ++v) summed[v] += counts[v];
        }
    }
    row.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return row;
}

Row Batch::convertOne(std::size_t i) {
    const Clock::time_point start = Clock::now();
    const Input& in = all[first + i];
    Row row;
    const auto finish = [&](Status status, std::string message) {
        row.status = status;
        row.message = std::move(message);
        row.ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return row;
    };
    if (countedFirst && counted[i].status != Status::COUNTED) return counted[i];
    if (!in.problem.empty()) return finish(Status::FAILED, in.problem);
    if (done.count(in.path)) {
        row.resumed = true;
        return finish(Status::SKIPPED, "Done, as the joblog of --resume records.");
    }
    struct stat st {};
    std::string what;
    if (::stat(in.output.c_str(), &st) == 0 && protectedFile(st, what))
        return finish(Status::FAILED,
                      "Its output " + in.output + " names " + what + ", which is not overwritten.");
    if (!settings.overwrite && ::lstat(in.output.c_str(), &st) == 0)
        return finish(Status::SKIPPED, "Its output exists; --overwrite replaces it.");

    app::FileWriter write;
    row = readOne(i, [&](int fd, std::string& e) {
        return converter.convert(fd, in.output, tabled ? table : nullptr, write, e);
    });
    if (row.status != Status::WRITTEN) return finish(row.status, row.message);
    if (stopping()) return finish(Status::ABANDONED, "");

    const std::string folder = fs::path(in.output).parent_path().string();
    std::error_code made;
    if (!folder.empty()) fs::create_directories(folder, made);
    if (made)
        return finish(Status::FAILED,
                      "Failed to make the folder " + folder + ": " + made.message() + ".");
    // A signal while the file is written abandons it: the temporary file is removed, the name
    // never given. With --sync end the kernel is asked to start writing the file back at once,
    // without waiting, so that the disk works while the next files are converted and little is
    // left for the flush at the end.
    const bool early = settings.sync == Sync::END;
    const app::FileWriter guarded = [&write, early](int fd, std::string& e) {
        const bool ok = !stopping() && write(fd, e) && !stopping();
        if (!ok && stopping()) e = "Stopped by a signal.";
        if (ok && early) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return ok;
    };
    std::string error;
    bool ok = false;
    try {
        if (settings.overwrite) {
            ok = app::replaceFiles({{in.output, guarded}}, error, durability);
        } else {
            const app::Created created = app::createFile(in.output, guarded, error, durability);
            if (created == app::Created::EXISTS)
                return finish(Status::SKIPPED, "Its output exists; --overwrite replaces it.");
            ok = created == app::Created::CREATED;
        }
    } catch (const std::bad_alloc&) {
        error = in.output + ": Not enough memory to write it.";
    }
    if (!ok && stopping()) return finish(Status::ABANDONED, "");
    if (!ok) return finish(Status::FAILED, error);
    noteFolder(folder.empty() ? "." : folder);
    return finish(Status::WRITTEN, "");
}

// Keeps the file system of an output's folder, for the one syncfs each of --sync end.
void Batch::noteFolder(const std::string& folder) {
    if (settings.sync != Sync::END) return;
    const std::lock_guard<std::mutex> lock(foldersMutex);
    if (!folders.insert(folder).second) return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) fileSystems.emplace(st.st_dev, folder);
}

void Batch::emit(std::size_t i, Row& row, bool print) {
    if (row.status == Status::ABANDONED) return;
    ++ended;
    const Input& in = all[first + i];
    switch (row.status) {
        case Status::WRITTEN:
            ++written;
            break;
        case Status::SKIPPED:
            ++skipped;
            break;
        case Status::COUNTED:
            ++countedOk;
            break;
        case Status::FAILED:
            ++failed;
            failures.emplace_back(in.path, row.message);
            if (print) {
                if (progress) progress->clear();
                std::cerr << "bmpequalize: " << in.path << ": " << row.message << '\n';
            }
            break;
        case Status::ABANDONED:
            break;
    }
    if (joblog < 0 || (row.resumed && appending)) return;
    const std::string line = escaped(in.path) + '\t' + escaped(in.output) + '\t' +
                             word(row.status) + '\t' + std::to_string(row.ms) + '\t' +
                             escaped(row.message) + '\n';
    const bool ok = app::writeAll(joblog, line.data(), line.size()) &&
                    (settings.sync != Sync::FILE || ::fdatasync(joblog) == 0);
    if (!ok && !batchFailed) {
        problem(*settings.joblog + ": Failed to write the joblog: " + std::strerror(errno) + ".");
    }
}

// The one flush of --sync end: every file system an output was written to, and the joblog's.
bool Batch::flushAll() {
    if (settings.sync != Sync::END) return true;
    struct stat st {};
    if (joblog >= 0 && ::fstat(joblog, &st) == 0 && !fileSystems.count(st.st_dev)) {
        if (::syncfs(joblog) != 0) {
            problem(*settings.joblog + ": Failed to flush the joblog: " + std::strerror(errno) +
                    ".");
            return false;
        }
    }
    for (const auto& [device, folder] : fileSystems) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) {
            problem(folder + ": Failed to flush the outputs to the disk: " + std::strerror(errno) +
                    ".");
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::close(fd);
    }
    return true;
}

bool Batch::writeHistogram(const std::uint64_t* counts) {
    const std::string csv = histogramCsv(counts);
    const app::FileWriter write = [&csv](int fd, std::string& e) {
        if (app::writeAll(fd, csv.data(), csv.size())) return true;
        e = std::string("Failed to write the histogram: ") + std::strerror(errno) + ".";
        return false;
    };
    const std::string& file = *settings.histogramOut;
    const app::FileJob job = file == "-" ? app::FileJob{"standard output", write, STDOUT_FILENO}
                                         : app::FileJob{file, write};
    std::string error;
    const app::Durability flushed =
        settings.sync == Sync::NONE ? app::Durability::UNFLUSHED : app::Durability::FLUSHED;
    if (app::replaceFiles({job}, error, flushed)) return true;
    problem(error);
    return false;
}

void Batch::summarize() {
    if (progress) progress->clear();
    std::ostringstream line;
    line << count << (count == 1 ? " file: " : " files: ");
    if (settings.outdir.empty())
        line << countedOk << " counted, ";
    else
        line << written << " written, ";
    line << skipped << " skipped, " << failed << " failed";
    if (stopping() && ended < count)
        line << ", " << count - ended << " not done (stopped by " << signalName(stopSignal) << ")";
    std::cerr << line.str() << '\n';
    for (const auto& [input, reason] : failures)
        std::cerr << "  " << input << ": " << reason << '\n';
    std::cerr << std::flush;
}

int Batch::run() {
    installStopHandlers();
    if (!prepare()) return FAILURE;
    const bool shown = !settings.quiet && ::isatty(STDERR_FILENO);
    std::string error;
    bool ok = true;

    // The counting pass: the summed histogram of --stack and --histogram-out, over every input
    // of the share, whatever --resume or an existing output skips after it.
    if (settings.stack || settings.histogramOut) {
        const bool only = settings.outdir.empty();
        counted.resize(count);
        progress.emplace(shown, count, only ? "" : "histogram: ");
        ok = runAll(
            count, jobs, [this](std::size_t i) { return countOne(i); },
            [this, only](std::size_t i, Row& row) {
                if (only) emit(i, row, true);
                counted[i] = row;
            },
            *progress, error);
        countedFirst = !only;
        if (!ok) problem(error);
        if (ok && !stopping() && settings.histogramOut) ok = writeHistogram(summed);
        progress->clear();
    }
    if (ok && !stopping() && settings.stack) {
        tabled = converter.table(summed, table, error);
        if (!tabled) problem(error);
        ok = tabled;
    }
    if (ok && !settings.tablesFrom.empty()) {
        std::uint64_t counts[LEVELS] = {};
        for (const std::string& file : settings.tablesFrom)
            ok = ok && addHistogram(file, counts, error);
        tabled = ok && converter.table(counts, table, error);
        if (!tabled) problem(error);
        ok = tabled;
    }
    if (ok && !stopping() && !settings.outdir.empty()) {
        progress.emplace(shown, count, "");
        ok = runAll(
            count, jobs, [this](std::size_t i) { return convertOne(i); },
            [this](std::size_t i, Row& row) { emit(i, row, true); }, *progress, error);
        if (!ok) problem(error);
    }
    if (ok) flushAll();
    if (joblog >= 0) ::close(joblog);
    summarize();
    if (stopping()) endBySignal(stopSignal);
    return failed > 0 || batchFailed || !ok ? FAILURE : SUCCESS;
}

}  // namespace

const OptionRule* findOption(const std::string& name) {
    for (const OptionRule& rule : OPTION_RULES) {
        if (name == rule.name) return &rule;
    }
    return nullptr;
}

std::string optionsHelp() {
    std::string help;
    for (const OptionRule& rule : OPTION_RULES) {
        std::string head = std::string("  ") + rule.name + (*rule.value ? " " : "") + rule.value;
        head += head.size() < 16 ? std::string(16 - head.size(), ' ') : "\n" + std::string(16, ' ');
        std::string text = rule.help;
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 17)
            text.replace(at, 1, "\n" + std::string(16, ' '));
        help += head + text + '\n';
    }
    return help;
}

bool wanted(const Settings& settings) {
    return !settings.outdir.empty() || settings.histogramOut;
}

bool check(const Settings& settings, std::string& problem) {
    if (!wanted(settings)) {
        if (settings.given.empty()) return true;
        problem = "Option " + settings.given.front() +
                  " is one of batch mode, which --outdir DIR (or --histogram-out FILE) asks for.";
        return false;
    }
    if (settings.inputs.empty() && !settings.list) {
        problem = "A batch needs inputs: IN... or --files-from LIST.";
        return false;
    }
    for (const std::string& in : settings.inputs) {
        if (in == "-") {
            problem = "Standard input is no input of a batch; --files-from - reads names from it.";
            return false;
        }
        if (in.empty()) {
            problem = "A file name is empty.";
            return false;
        }
    }
    if (settings.nul && !settings.list) {
        problem = "Option -0 applies to the names of --files-from.";
        return false;
    }
    if (settings.outdir.empty()) {
        for (const std::string& name : settings.given) {
            if (std::none_of(std::begin(NEED_OUTDIR), std::end(NEED_OUTDIR),
                             [&](const char* n) { return name == n; }))
                continue;
            problem = "Option " + name + " applies to outputs, which --outdir DIR asks for.";
            return false;
        }
    }
    if (settings.stack && !settings.tablesFrom.empty()) {
        problem = "Options --stack and --table-from both give the table: choose one.";
        return false;
    }
    if (settings.stack && settings.shards > 1) {
        problem =
            "Option --stack would take its table from one share alone: give each share's "
            "--histogram-out to --table-from instead.";
        return false;
    }
    return true;
}

int run(const Settings& settings, const Converter& converter) {
    Batch batch(settings, converter);
    return batch.run();
}

}  // namespace batch
