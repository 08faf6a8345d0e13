// Benchmark, run inside the virtual machine (bench/run.sh boots it): key
// release to script start, cost per event, footprint and start-up of
// quilldeck and of a minimal reader (the floor), each on a virtual pad of its
// own, in one run. Prints one table.
//
// usage: bench QUILLDECK FLOOR_READER STAMP COUNT_READS
// COUNT_READS is the library preloaded into every contender to count the
// releases and SYN_DROPPED notes it reads (bench/count_reads.c).

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>

#include "../tests/vm/virtual_pad.h"
#include "figures.h"

namespace {

constexpr int kLatencyReleases = 300;
constexpr int kBurstReleases = 10000;

std::string dir;
int fifo = -1;
std::string countReads;

// What the preloaded library counts for one contender.
struct Counts {
    int64_t releases;
    int64_t dropped;
};

// A field of /proc/PID/status in KiB: VmRSS (all resident pages, shared
// library pages included) or RssAnon (the process's private memory).
int64_t statusKiB(pid_t pid, const std::string &field)
{
    std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::stoll(status.substr(at + field.size() + 1));
}

// The counters of the contender whose log this is, shared with the library
// preloaded into it; they survive its restarts.
Counts *countsFor(const std::string &logPath)
{
    int fd = open((logPath + ".counts").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, sizeof(Counts)) != 0)
        fail("create the counters for " + logPath);
    void *map = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        fail("map the counters for " + logPath);
    return static_cast<Counts *>(map);
}

Counts countsNow(const Counts *counts)
{
    return {__atomic_load_n(&counts->releases, __ATOMIC_RELAXED), __atomic_load_n(&counts->dropped, __ATOMIC_RELAXED)};
}

size_t occurrences(const std::string &path, const std::string &text)
{
    std::string log = readText(path);
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

struct Contender {
    std::string name;
    // Starts it on the pad with the cell of G running the stamp script,
    // its standard output and error going to the log file.
    std::function<pid_t(const VirtualPad &, const std::string &log)> start;
};

pid_t spawn(const std::vector<std::string> &argv, const std::string &logPath)
{
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(log, 1);
        dup2(log, 2);
        setenv("LD_PRELOAD", countReads.c_str(), 1);
        setenv("QUILLDECK_BENCH_COUNTS", (logPath + ".counts").c_str(), 1);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(log);
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct Figures {
    std::vector<double> latencyUs;
    double emptyCellCpuUs = -1, unmappedCpuUs = -1;
    double behindMs = -1;
    int64_t lost = -1;
    int64_t dropped = -1;
    int64_t rssKiB = -1;
    int64_t anonKiB = -1;
    double idleCpuMs = -1;
    double startupMs = -1;
};

// A contender at work on a pad of its own.
struct Running {
    const Contender *contender;
    VirtualPad pad;
    std::string log;
    pid_t pid = -1;
    bool ready = false;
    Counts *counts = nullptr;
    Figures figures;
};

// One release of G, from just before the write to the stamp of its script.
void measureRelease(Running &running)
{
    press(running.pad, KEY_G, 1);
    int64_t before = monotonicNs();
    press(running.pad, KEY_G, 0);
    if (std::optional<int64_t> started = nextStamp(fifo))
        running.figures.latencyUs.push_back((*started - before) / 1000.0);
}

// A burst of releases the contender runs no script for. The writer keeps to
// 2 500 releases a second, so that the kernel's queue of 64 events does not
// fill. Gives CPU microseconds per release; for every contender, how many
// releases never reached it and how many SYN_DROPPED notes the kernel left
// instead (its queue overflowed: the reader was not scheduled in time); and
// how long after the last write the last release was read.
void measureBurst(Running &running, int key, double &cpuUs)
{
    const std::string name = running.contender->name;
    // Only quilldeck logs these releases, and at level error only the
    // unmapped ones.
    bool logged = name == "quilldeck info" || (name == "quilldeck error" && key == KEY_W);
    const std::string line = key == KEY_W ? "Key 17 not found in key map" : "No script found for key: 0x0";
    size_t expected = occurrences(running.log, line) + kBurstReleases;
    const Counts before = countsNow(running.counts);
    int64_t cpuBefore = cpuNs(running.pid);
    for (int release = 0; release < kBurstReleases; ++release) {
        tap(running.pad, key);
        if (release % 5 == 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int64_t lastWrite = monotonicNs();
    // Read until every release arrived, or until nothing more comes for a
    // second.
    int64_t seen = -1, lastChange = monotonicNs();
    while (monotonicNs() - lastChange < 1'000'000'000 && monotonicNs() - lastWrite < 20'000'000'000) {
        int64_t now = countsNow(running.counts).releases;
        if (now != seen)
            seen = now, lastChange = monotonicNs();
        if (now - before.releases >= kBurstReleases)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running.figures.behindMs = std::max(running.figures.behindMs, (lastChange - lastWrite) / 1e6);
    const Counts after = countsNow(running.counts);
    const int64_t missed = kBurstReleases - (after.releases - before.releases);
    running.figures.lost = std::max<int64_t>(running.figures.lost, 0) + missed;
    running.figures.dropped = std::max<int64_t>(running.figures.dropped, 0) + after.dropped - before.dropped;
    // What was read is handled before the clock is read.
    if (logged)
        waitUntil([&] { return occurrences(running.log, line) >= expected - static_cast<size_t>(missed); }, 20000);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    cpuUs = (cpuNs(running.pid) - cpuBefore) / 1000.0 / kBurstReleases;
}

// Cost per event, footprint, idle cost and start-up, with the others idle.
void measureTheRest(Running &running)
{
    Figures &figures = running.figures;
    // One release of each first: the first use of a code path pages it in
    // from the shared folder, which takes milliseconds under emulation. At
    // level error quilldeck logs nothing before the unmapped burst, and that
    // first line alone stalled it long enough for the kernel to drop a
    // queue's worth of the burst.
    tap(running.pad, KEY_A);
    tap(running.pad, KEY_W);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    measureBurst(running, KEY_A, figures.emptyCellCpuUs);
    measureBurst(running, KEY_W, figures.unmappedCpuUs);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    figures.rssKiB = statusKiB(running.pid, "VmRSS");
    figures.anonKiB = statusKiB(running.pid, "RssAnon");
    int64_t idleBefore = cpuNs(running.pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    figures.idleCpuMs = (cpuNs(running.pid) - idleBefore) / 1e6;
    stop(running.pid);
    std::vector<double> startups;
    for (int run = 0; run < 10; ++run) {
        int64_t before = monotonicNs();
        pid_t again = running.contender->start(running.pad, running.log);
        if (waitForGrab(running.pad))
            startups.push_back((monotonicNs() - before) / 1e6);
        stop(again);
    }
    figures.startupMs = percentile(startups, 0.5);
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " QUILLDECK FLOOR_READER STAMP COUNT_READS\n";
        return 2;
    }
    const std::string quilldeck = argv[1], floorReader = argv[2], stamp = argv[3];
    countReads = argv[4];
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/bench.XXXXXX";
    dir = mkdtemp(pattern.data());
    // In a folder of its own: quilldeck watches the folder of its
    // configuration, and every script's write would be an event there.
    const std::string fifoPath = dir + "/stamps/fifo";
    mkdir((dir + "/stamps").c_str(), 0755);
    mkfifo(fifoPath.c_str(), 0644);
    // Held open for both reading and writing, so that a script's open never
    // waits and reads never see an end of file.
    fifo = open(fifoPath.c_str(), O_RDWR | O_NONBLOCK);
    const std::string script = stamp + " " + fifoPath;

    auto quilldeckAt = [&](const std::string &level) {
        return [=](const VirtualPad &pad, const std::string &log) {
            std::string config = log + ".yaml";
            std::ofstream(config) << "devicePath: " << pad.eventNode << "\nlogLevel: " << level
                                  << "\nkeyboard_layout:\n  row1:\n    keys:\n      key2:\n        script: " << script
                                  << "\n";
            return spawn({quilldeck, "-c", config}, log);
        };
    };
    std::vector<Contender> contenders = {
        {"quilldeck info", quilldeckAt("info")},
        {"quilldeck error", quilldeckAt("error")},
        {"floor", [&](const VirtualPad &pad, const std::string &log) {
             return spawn({floorReader, pad.eventNode, std::to_string(KEY_G), script}, log);
         }},
    };

    // All start on pads of their own; the latency releases go to each in
    // turn, so that the emulated machine's drift spreads over all alike.
    std::vector<Running> runs(contenders.size());
    for (size_t index = 0; index < contenders.size(); ++index) {
        Running &running = runs[index];
        running.contender = &contenders[index];
        running.pad = createPad("quillDeck bench pad " + std::to_string(index));
        running.log = dir + "/log-" + std::to_string(index);
        running.counts = countsFor(running.log);
        running.pid = running.contender->start(running.pad, running.log);
        running.ready = waitForGrab(running.pad);
        if (!running.ready)
            std::cerr << "bench: " << running.contender->name << " did not start: " << readText(running.log) << "\n";
    }
    std::cerr << "bench: measuring the release to script latency\n";
    for (int release = 0; release < kLatencyReleases; ++release)
        for (Running &running : runs)
            if (running.ready)
                measureRelease(running);
    std::map<std::string, Figures> results;
    for (Running &running : runs) {
        std::cerr << "bench: measuring " << running.contender->name << "\n";
        if (running.ready)
            measureTheRest(running);
        else
            stop(running.pid);
        destroyPad(running.pad);
        results[running.contender->name] = running.figures;
    }

    const Figures &info = results["quilldeck info"], &error = results["quilldeck error"], &floor = results["floor"];
    struct Row {
        std::string what;
        std::function<double(const Figures &)> value;
        int precision;
    };
    const std::vector<Row> rows = {
        {"release to script, median (us)", [](const Figures &f) { return percentile(f.latencyUs, 0.5); }, 0},
        {"release to script, p90 (us)", [](const Figures &f) { return percentile(f.latencyUs, 0.9); }, 0},
        {"release to script, p99 (us)", [](const Figures &f) { return percentile(f.latencyUs, 0.99); }, 0},
        {"CPU per empty-cell release (us)", [](const Figures &f) { return f.emptyCellCpuUs; }, 1},
        {"CPU per unmapped release (us)", [](const Figures &f) { return f.unmappedCpuUs; }, 1},
        {"burst: last read after last write (ms)", [](const Figures &f) { return f.behindMs; }, 1},
        {"burst releases lost (of 20000 sent)", [](const Figures &f) { return static_cast<double>(f.lost); }, 0},
        {"burst SYN_DROPPED from the kernel", [](const Figures &f) { return static_cast<double>(f.dropped); }, 0},
        {"resident memory, idle (KiB)", [](const Figures &f) { return static_cast<double>(f.rssKiB); }, 0},
        {"private (anonymous) memory, idle (KiB)", [](const Figures &f) { return static_cast<double>(f.anonKiB); }, 0},
        {"CPU over 10 idle seconds (ms)", [](const Figures &f) { return f.idleCpuMs; }, 2},
        {"exec to grab, median (ms)", [](const Figures &f) { return f.startupMs; }, 1},
    };
    printf("%-38s %12s %12s %12s %10s\n", "", "quilldeck", "quilldeck", "floor", "quilldeck/");
    printf("%-38s %12s %12s %12s %10s\n", "", "(info)", "(error)", "", "floor");
    for (const Row &row : rows) {
        double mine = row.value(info);
        printf("%-38s %12s %12s %12s %10s\n", row.what.c_str(), cell(mine, row.precision).c_str(),
               cell(row.value(error), row.precision).c_str(), cell(row.value(floor), row.precision).c_str(),
               ratio(mine, row.value(floor)).c_str());
    }
    printf("(%d releases for latency, %d per burst; quilldeck/ ratios use the info column; the machine is emulated:\n"
           " compare columns of this run, not absolute times)\n",
           kLatencyReleases, kBurstReleases);
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
