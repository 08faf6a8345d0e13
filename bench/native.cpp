// Native benchmark, on this machine without the virtual machine: key records
// are written into a pipe, read by quilldeck's own event loop and by the
// floor's loop (read, compare, system()), each in a process of its own. Every
// release is timed from the write to its script's first instruction (the
// stamp program), the contenders in turn. Prints one table; then, where
// /dev/uinput may be used, the release-to-keys latency against its floor.
//
// usage: native STAMP [RELEASES]
// The log and the stamps' FIFO go to a folder under TMPDIR.

#define main quilldeckMain
#include "../main.cpp"
#undef main

#include <dirent.h>
#include <sys/wait.h>

#include "figures.h"

#include <functional>
#include <iostream>

namespace {

constexpr int kCostReleases = 20000;

struct Contender {
    std::string name;
    int writeEnd = -1;
    pid_t pid = -1;
    std::vector<double> latencyUs;
    double latencyCpuUs = -1, emptyCellCpuUs = -1, unmappedCpuUs = -1;
};

// Starts loop(readEnd) in a child whose standard output goes to the log.
Contender start(const std::string &name, const std::string &log, const std::function<void(int)> &loop)
{
    Contender contender;
    contender.name = name;
    int ends[2];
    if (pipe(ends) != 0)
        exit(2);
    contender.pid = fork();
    if (contender.pid == 0) {
        close(ends[1]);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        loop(ends[0]);
        _exit(0);
    }
    close(ends[0]);
    contender.writeEnd = ends[1];
    return contender;
}

void send(const Contender &contender, uint16_t code, int32_t value)
{
    input_event records[2] = {};
    records[0].type = EV_KEY;
    records[0].code = code;
    records[0].value = value;
    records[1].type = EV_SYN;
    if (write(contender.writeEnd, records, sizeof records) != sizeof records)
        exit(2);
}

int stamps = -1;

// A script that never started leaves the figures meaningless.
int64_t stampOrExit()
{
    std::optional<int64_t> stamp = nextStamp(stamps);
    if (!stamp)
        exit(3);
    return *stamp;
}

void measureRelease(Contender &contender)
{
    send(contender, KEY_G, 1);
    int64_t before = monotonicNs();
    send(contender, KEY_G, 0);
    contender.latencyUs.push_back((stampOrExit() - before) / 1000.0);
}

// The contender's own CPU per release of a key that runs nothing; a last
// release of G, handled after all of them, shows when they are done.
double costPerRelease(Contender &contender, uint16_t code)
{
    int64_t before = cpuNs(contender.pid);
    for (int release = 0; release < kCostReleases; ++release)
        send(contender, code, 0);
    send(contender, KEY_G, 0);
    stampOrExit();
    return (cpuNs(contender.pid) - before) / 1000.0 / kCostReleases;
}

// The event node of the input device of that name, once it is there.
std::string eventNodeNamed(const std::string &name)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (DIR *dir = opendir("/sys/class/input")) {
            std::string found;
            while (dirent *entry = readdir(dir)) {
                const std::string node = entry->d_name;
                std::ifstream in("/sys/class/input/" + node + "/device/name");
                std::string deviceName;
                if (node.rfind("event", 0) == 0 && std::getline(in, deviceName) && deviceName == name)
                    found = "/dev/input/" + node;
            }
            closedir(dir);
            if (!found.empty())
                return found;
        }
        usleep(10000);
    }
    exit(4);
}

// Reads the keyboard until the release of code, the chord's last key.
void awaitKeyRelease(int reader, uint16_t code)
{
    for (;;) {
        input_event event;
        const ssize_t got = read(reader, &event, sizeof event);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof event))
            exit(4);
        if (event.type == EV_KEY && event.code == code && event.value == 0)
            return;
    }
}

// Release to keys: quilldeck sending ctrl+c through its own keyboard
// against a floor that reads the pipe and writes the same chord to a
// uinput keyboard of its own, each timed from the release's write to the
// chord's last key as a reader of that keyboard gets it. Only where
// /dev/uinput may be used.
void measureKeys(const std::string &dir, const KeyMap &keyMap, int releases)
{
    const int probe = open(uinputPath, O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        printf("release to keys: skipped, %s cannot be opened here (%s): run the benchmark where the uinput module is "
               "loaded and /dev/uinput may be written\n",
               uinputPath, strerror(errno));
        return;
    }
    close(probe);
    const std::string path = dir + "/keys.yaml";
    std::ofstream(path) << "devicePath: /dev/null\nlogLevel: info\nkeyboard_layout:\n  row1: {keys: {key2: {send: "
                           "ctrl+c}}}\n";
    std::vector<Contender> contenders = {
        start("quilldeck (info)", dir + "/keys.log",
              [&](int fd) {
                  ConfigWatch watch;
                  watch.path = path;
                  KeyboardConfig config = parseConfigYAML(path);
                  initLogger(spdlog::level::info);
                  warmLogFormatter();
                  watchConfig(watch);
                  runEventLoop(fd, keyMap, config, watch);
              }),
        start("floor", dir + "/floor-keys.log",
              [&](int fd) {
                  const int keyboard = open(uinputPath, O_WRONLY | O_CLOEXEC);
                  ioctl(keyboard, UI_SET_EVBIT, EV_KEY);
                  for (int code = KEY_ESC; code < BTN_MISC; ++code)
                      ioctl(keyboard, UI_SET_KEYBIT, code);
                  uinput_setup setup{};
                  setup.id.bustype = BUS_VIRTUAL;
                  snprintf(setup.name, sizeof setup.name, "native floor keys");
                  if (ioctl(keyboard, UI_DEV_SETUP, &setup) < 0 || ioctl(keyboard, UI_DEV_CREATE) < 0)
                      _exit(4);
                  KeySend chord;
                  chord.chords = {{KEY_LEFTCTRL, KEY_C}};
                  const std::vector<input_event> out = keySendEvents(chord);
                  input_event events[kRecordsPerRead];
                  ssize_t got;
                  while ((got = read(fd, events, sizeof events)) >= static_cast<ssize_t>(sizeof events[0]))
                      for (ssize_t index = 0; index < got / static_cast<ssize_t>(sizeof events[0]); ++index)
                          if (events[index].type == EV_KEY && events[index].value == 0 && events[index].code == KEY_G)
                              (void)!write(keyboard, out.data(), out.size() * sizeof out[0]);
              }),
    };
    std::vector<int> readers;
    for (const char *name : {kVirtualKeyboardName, "native floor keys"})
        readers.push_back(open(eventNodeNamed(name).c_str(), O_RDONLY | O_CLOEXEC));
    // Past the settling time that quilldeck gives a keyboard it has just made.
    usleep(500000);
    for (int release = 0; release < releases; ++release)
        for (size_t turn = 0; turn < contenders.size(); ++turn) {
            const size_t index = (release + turn) % contenders.size();
            send(contenders[index], KEY_G, 1);
            const int64_t before = monotonicNs();
            send(contenders[index], KEY_G, 0);
            awaitKeyRelease(readers[index], KEY_LEFTCTRL);
            contenders[index].latencyUs.push_back((monotonicNs() - before) / 1000.0);
        }
    for (size_t index = 0; index < contenders.size(); ++index) {
        kill(contenders[index].pid, SIGKILL);
        waitpid(contenders[index].pid, nullptr, 0);
        close(readers[index]);
    }
    printf("%-40s %18s %18s %12s\n", "release to keys (ctrl+c)", "quilldeck (info)", "floor", "(info)/floor");
    for (const auto &[what, fraction] : std::vector<std::pair<std::string, double>>{
             {"release to keys, median (us)", 0.5}, {"release to keys, p90 (us)", 0.9}, {"release to keys, p99 (us)", 0.99}}) {
        const double mine = percentile(contenders[0].latencyUs, fraction), other = percentile(contenders[1].latencyUs, fraction);
        printf("%-40s %18s %18s %12s\n", what.c_str(), cell(mine, 1).c_str(), cell(other, 1).c_str(), ratio(mine, other).c_str());
    }
    printf("(%d releases each)\n", releases);
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " STAMP [RELEASES]\n";
        return 2;
    }
    const int releases = argc > 2 ? std::stoi(argv[2]) : 5000;
    // bench/run.sh puts the log and the FIFO on a tmpfs, as in the virtual
    // machine: a log file on a disk adds its own waits to the log line.
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/native-bench.XXXXXX";
    const std::string dir = mkdtemp(pattern.data());
    // In a folder of its own: quilldeck watches the folder of its
    // configuration, and every script's write would be an event there.
    const std::string fifo = dir + "/stamps/fifo";
    mkdir((dir + "/stamps").c_str(), 0700);
    mkfifo(fifo.c_str(), 0600);
    // Open for reading and writing: a script's open never waits, and reads
    // never see an end of file.
    stamps = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    const std::string script = std::string(argv[1]) + " " + fifo;

    // quilldeck as it runs: its configuration from a file, which it watches,
    // with a hold command on G and pages, as examples/pages.yaml has them.
    // The records carry no time stamps, so every press counts as short.
    // The list contender has the floor's command as a list, which starts
    // no shell.
    const std::string configPath = dir + "/quillDeck.yaml", listConfigPath = dir + "/list.yaml";
    const auto writeConfig = [](const std::string &path, const std::string &command) {
        std::ofstream(path) << "devicePath: /dev/null\nlogLevel: info\nholdTime: 600\nkeyboard_layout:\n"
                               "  row1:\n    keys:\n      key2:\n        script: " << command << "\n"
                               "        hold: " << command << "\n"
                               "  row4: {keys: {key2: {page: media}, key3: {script: 'true', page: tools}}}\n"
                               "pages:\n  tools: {row0: {keys: {key0: {script: 'true'}}}, row4: {keys: {key3: "
                               "{page: main}}}}\n  media: {oneShot: true, row0: {keys: {key0: {script: 'true'}}}}\n";
    };
    // Each quilldeck with a file of its own, so that each has a control
    // socket of its own open, in a runtime folder under the benchmark's.
    const std::string errorConfigPath = dir + "/error.yaml";
    writeConfig(configPath, script);
    writeConfig(errorConfigPath, script);
    writeConfig(listConfigPath, "[" + std::string(argv[1]) + ", " + fifo + "]");
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const KeyMap keyMap = buildKeyMap();
    auto quilldeckAt = [&](spdlog::level::level_enum level, const std::string &path) {
        return [&, level](int fd) {
            ConfigWatch watch;
            watch.path = path;
            KeyboardConfig config = parseConfigYAML(path);
            initLogger(level);
            warmLogFormatter();
            watchConfig(watch);
            // The node's access is followed as the daemon follows it, here
            // through the folder of the configured /dev/null.
            DeviceAccess access;
            access.path = config.devicePath;
            watchDeviceAccess(access);
            ProcessState process;
            openControlSocket(process.control, path, access.path);
            if (process.control.listener < 0)
                exit(2);
            runEventLoop(fd, keyMap, config, watch, &access, &process);
        };
    };
    std::vector<Contender> contenders = {
        start("quilldeck (info)", dir + "/info.log", quilldeckAt(spdlog::level::info, configPath)),
        start("quilldeck (error)", dir + "/error.log", quilldeckAt(spdlog::level::err, errorConfigPath)),
        start("quilldeck (list)", dir + "/list.log", quilldeckAt(spdlog::level::info, listConfigPath)),
        // As many records per read as quilldeck takes.
        start("floor", dir + "/floor.log", [&](int fd) {
            input_event events[kRecordsPerRead];
            ssize_t got;
            while ((got = read(fd, events, sizeof events)) >= static_cast<ssize_t>(sizeof events[0]))
                for (ssize_t index = 0; index < got / static_cast<ssize_t>(sizeof events[0]); ++index)
                    if (events[index].type == EV_KEY && events[index].value == 0 && events[index].code == KEY_G)
                        (void)system(script.c_str());
        }),
    };

    // In turn, starting with another one each round, so that whatever else
    // the machine does, and the order itself, hit all alike.
    std::vector<int64_t> cpuBefore;
    for (Contender &contender : contenders)
        cpuBefore.push_back(cpuNs(contender.pid));
    for (int release = 0; release < releases; ++release)
        for (size_t turn = 0; turn < contenders.size(); ++turn)
            measureRelease(contenders[(release + turn) % contenders.size()]);
    for (size_t index = 0; index < contenders.size(); ++index) {
        Contender &contender = contenders[index];
        contender.latencyCpuUs = (cpuNs(contender.pid) - cpuBefore[index]) / 1000.0 / releases;
        contender.emptyCellCpuUs = costPerRelease(contender, KEY_A);
        contender.unmappedCpuUs = costPerRelease(contender, KEY_W);
        // The other contenders hold this pipe's write end too: no end of file.
        kill(contender.pid, SIGKILL);
        waitpid(contender.pid, nullptr, 0);
    }

    const Contender &info = contenders[0], &list = contenders[2], &floor = contenders[3];
    struct Row {
        std::string what;
        std::function<double(const Contender &)> value;
        int precision;
    };
    const std::vector<Row> rows = {
        {"release to script, median (us)", [](const Contender &c) { return percentile(c.latencyUs, 0.5); }, 1},
        {"release to script, p90 (us)", [](const Contender &c) { return percentile(c.latencyUs, 0.9); }, 1},
        {"release to script, p99 (us)", [](const Contender &c) { return percentile(c.latencyUs, 0.99); }, 1},
        {"own CPU per release with a script (us)", [](const Contender &c) { return c.latencyCpuUs; }, 1},
        {"own CPU per empty-cell release (us)", [](const Contender &c) { return c.emptyCellCpuUs; }, 2},
        {"own CPU per unmapped release (us)", [](const Contender &c) { return c.unmappedCpuUs; }, 2},
    };
    printf("%-40s", "native, no virtual machine");
    for (const Contender &contender : contenders)
        printf(" %18s", contender.name.c_str());
    printf(" %12s %12s\n", "(info)/floor", "(list)/floor");
    for (const Row &row : rows) {
        printf("%-40s", row.what.c_str());
        for (const Contender &contender : contenders)
            printf(" %18s", cell(row.value(contender), row.precision).c_str());
        double mine = row.value(info), listed = row.value(list), other = row.value(floor);
        printf(" %12s %12s\n", ratio(mine, other).c_str(), ratio(listed, other).c_str());
    }
    printf("(%d releases each for latency, %d per cost figure; the empty-cell and unmapped figures are quilldeck's\n"
           " own work alone, with its log line at info; the floor only reads and compares them)\n",
           releases, kCostReleases);
    printf("\n");
    measureKeys(dir, keyMap, releases);
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
