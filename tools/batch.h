// batch.h: bmpequalize's batch mode, many image files in one run, each output under one folder.
//
//     bmpequalize [options] --outdir DIR IN...
//
// The inputs (files, folders with -r, the lines of --files-from) are sorted by their bytes, so that
// every run, and every --shard of a run, sees one list. Each input's output is a file under DIR at
// the place --name gives it, written whole or not at all (app/replace.h). Threads of the process
// (--jobs) take the inputs in order, one image each in memory at a time; the messages and the
// joblog's rows come out in input order. What one image becomes is the program's own business,
// handed to run as a Converter, so that a batch writes the bytes a run on one file writes.
#ifndef TOOLS_BATCH_H
#define TOOLS_BATCH_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "replace.h"

namespace batch {

// When the outputs reach the disk: each before its rename (FILE), all at once at the end (END),
// or when the kernel writes them back (NONE).
enum class Sync { FILE, END, NONE };

// The batch options as the command line gives them, and its IN... names.
struct Settings {
    std::string outdir;  // empty: no image is written (--histogram-out alone)
    bool recursive = false;
    std::optional<std::string> list;  // --files-from; "-" is standard input
    bool nul = false;                 // the list's names end in NUL, not newline
    std::string name = "{dir}/{stem}.{ext}";
    Sync sync = Sync::END;
    bool overwrite = false;
    std::optional<std::string> joblog;
    std::optional<std::string> resume;
    std::optional<std::string> histogramOut;  // "-" is standard output
    std::vector<std::string> tablesFrom;      // their counts are summed
    int jobs = 0;                             // threads; 0: the CPUs the process may run on
    bool quiet = false;
    bool stack = false;
    int shard = 0;  // this run takes share shard of shards, from 0
    int shards = 1;
    std::vector<std::string> inputs;
    std::vector<std::string> given;  // the batch options the command line named, in its order
};

// One batch option: its name, the noun of its value ("" for none), its help (lines of at most 62
// characters joined by '\n'), and how it is stored; apply returns false, with problem in one
// sentence, for a value it refuses.
struct OptionRule {
    const char* name;
    const char* value;
    const char* help;
    bool (*apply)(Settings& settings, const std::string& value, std::string& problem);
};

// The row named name (as "--jobs" or "-r"), or null.
const OptionRule* findOption(const std::string& name);

// The help's lines of the batch options, printed from their rows.
std::string optionsHelp();

// Whether the command line asks for batch mode: --outdir or --histogram-out.
bool wanted(const Settings& settings);

// The checks of the batch options among themselves; false with problem in one sentence.
bool check(const Settings& settings, std::string& problem);

// How a file's conversion or count ended. NOT_AN_IMAGE: its first bytes name no format the
// reader takes (in a folder read with -r such a file is skipped, not failed).
enum class Outcome { DONE, NOT_AN_IMAGE, FAILED };

// What the program does to one image.
struct Converter {
    std::string method;  // its name, for {method}
    // The extension, without its dot, of the output of an input whose own extension (without its
    // dot, possibly empty) is extension: {ext} of --name.
    std::function<std::string(const std::string& extension)> extension;
    // Reads the image open on fd (a regular file) and makes its output for the name out, whose
    // name chooses its format: write gets the writer of its bytes, which holds what it needs.
    // table: the level each gray level becomes (--stack, --table-from); null for the method's
    // own. FAILED with a one-sentence reason in error.
    std::function<Outcome(int fd, const std::string& out, const unsigned char* table,
                          app::FileWriter& write, std::string& error)>
        convert;
    // Adds the gray histogram of the image open on fd to the 256 entries of counts.
    std::function<Outcome(int fd, std::uint64_t* counts, std::string& error)> count;
    // The method's one table for the summed counts (--stack, --table-from); false with a reason.
    std::function<bool(const std::uint64_t* counts, unsigned char* lut, std::string& error)> table;
};

// Runs the batch: the exit status (0 when no input failed, 1 when any did or a file of the batch
// itself cannot be read or written), after the summary on standard error. SIGINT, SIGTERM and
// SIGHUP end it early, once the files in flight are abandoned and their temporary files removed,
// with that signal's own status.
int run(const Settings& settings, const Converter& converter);

}  // namespace batch

#endif
