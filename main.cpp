// quillDeck: turns a 20-key pad (keys A to T) into a bank of command buttons.
//
// It grabs one evdev node exclusively, maps every key release to a cell of a
// 5 by 4 grid and runs that cell's shell command, one at a time.

#include <fcntl.h>
#include <grp.h>
#include <linux/input.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

constexpr int kGridRows = 5;
constexpr int kGridColumns = 4;

struct KeyPosition {
    int32_t row;
    int32_t column;
};

constexpr KeyPosition noPosition{-1, -1};

struct ConfigKey {
    std::string script;
};

struct ConfigRow {
    std::vector<ConfigKey> keys;
};

struct KeyboardConfig {
    std::string devicePath;
    std::vector<ConfigRow> rows;
    std::string logLevel;
};

using KeyMap = std::unordered_map<int32_t, KeyPosition>;

// The pad's keys send the letters A to T; they fill the grid row by row.
constexpr int32_t kKeyCodes[kGridRows][kGridColumns] = {
    {KEY_A, KEY_B, KEY_C, KEY_D},
    {KEY_E, KEY_F, KEY_G, KEY_H},
    {KEY_I, KEY_J, KEY_K, KEY_L},
    {KEY_M, KEY_N, KEY_O, KEY_P},
    {KEY_Q, KEY_R, KEY_S, KEY_T},
};

// The loop reads the kernel's 64-bit record layout.
constexpr size_t kRecordSize = 24;
static_assert(sizeof(input_event) == kRecordSize, "evdev records are 24 bytes on this platform");

// What the loop keeps of a record: only key releases and the kernel's
// SYN_DROPPED notes are queued, so the value (0 for a release) need not be
// kept: 4 bytes each.
struct QueuedRecord {
    uint16_t type;
    uint16_t code;
};

// Records read while a script runs wait here until it has ended, so that the
// kernel's small per-reader queue (64 events for a key pad) never overflows.
// The bound keeps memory at 256 KiB, far more releases than a person can
// type during any script.
constexpr size_t kMaxQueuedRecords = 65536;

// Up to this many records are taken per read: evdev hands over as many whole
// records as fit, which keeps the loop well ahead of a fast writer.
constexpr size_t kRecordsPerRead = 64;

struct InputQueue {
    // A read may also hand over part of a record (a pipe can); those bytes
    // wait here for the rest, so a record is never torn, lost or handled twice.
    unsigned char bytes[kRecordSize * kRecordsPerRead];
    size_t filled = 0;
    std::deque<QueuedRecord> records;
    // -1 while the device can be read; then the errno of the read that
    // failed, 0 for end of file.
    int endError = -1;
};

// The configuration file as quilldeck watches it for edits. inotify watches
// its folder, not the file, since editors often write a new file and rename
// it over the old one; a symbolic link is followed to the folder of the file
// it leads to as well.
struct ConfigWatch {
    int fd = -1;  // inotify, read without blocking; -1: nothing is watched
    std::string path;
    // Watched folders, and the name in each that is the file or leads to it.
    std::vector<std::pair<int, std::string>> names;
};

static std::shared_ptr<spdlog::logger> logger;

// quilldeck ignores SIGPIPE, so that a log reader that goes away cannot end
// it; scripts get the default back unless quilldeck was started with it
// ignored already.
static bool brokenPipeIgnoredAtStart = false;

// A careless supervisor may start quilldeck with descriptors 0 to 2 closed:
// the configuration or the device would then land on them, and log lines
// would be written into the device. They are opened on /dev/null first.
void prepareProcess()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            exit(1);
    struct sigaction ignore = {}, old;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);
    brokenPipeIgnoredAtStart = old.sa_handler == SIG_IGN;
}

KeyMap buildKeyMap()
{
    KeyMap keyMap;
    for (int row = 0; row < kGridRows; ++row)
        for (int column = 0; column < kGridColumns; ++column)
            keyMap[kKeyCodes[row][column]] = KeyPosition{row, column};
    return keyMap;
}

KeyPosition mapKeyEventToRowColumn(int32_t code, const KeyMap &keyMap)
{
    auto found = keyMap.find(code);
    return found == keyMap.end() ? noPosition : found->second;
}

// One read; every complete record that the loop acts on is queued, and a
// failed read ends the input.
void readRecords(int fd, InputQueue &queue)
{
    ssize_t got = read(fd, queue.bytes + queue.filled, sizeof queue.bytes - queue.filled);
    if (got < 0) {
        if (errno == EINTR)
            logger->warn("Interrupted system call");
        else
            queue.endError = errno;
        return;
    }
    // End of file: a pipe whose writer left, or a node that went away.
    // Reading on would spin, so it counts as a disconnected device.
    if (got == 0) {
        queue.endError = 0;
        return;
    }
    queue.filled += static_cast<size_t>(got);
    size_t complete = queue.filled / kRecordSize * kRecordSize;
    for (size_t offset = 0; offset < complete; offset += kRecordSize) {
        input_event event;
        memcpy(&event, queue.bytes + offset, kRecordSize);
        bool release = event.type == EV_KEY && event.value == 0;
        bool dropped = event.type == EV_SYN && event.code == SYN_DROPPED;
        if (!release && !dropped)
            continue;
        if (queue.records.size() >= kMaxQueuedRecords) {
            logger->error("Too many key events while a script runs: key {} dropped", event.code);
            continue;
        }
        queue.records.push_back(QueuedRecord{event.type, event.code});
    }
    queue.filled -= complete;
    memmove(queue.bytes, queue.bytes + complete, queue.filled);
}

// Runs the script through /bin/sh -c as system() does (SIGINT and SIGQUIT
// ignored here while the child has them at default, SIGCHLD blocked), but
// keeps reading the device while it waits. A pidfd makes the child's end one
// more descriptor to poll, with no signal handler and no second thread.
void runScript(const std::string &script, int fd, InputQueue &queue)
{
    struct sigaction ignore = {}, oldInterrupt, oldQuit;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &oldInterrupt);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    sigset_t childSignal, oldMask;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, &oldMask);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (oldInterrupt.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGINT);
    if (oldQuit.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGQUIT);
    if (!brokenPipeIgnoredAtStart)
        sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &oldMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t child;
    // glibc's posix_spawn reports a shell that cannot be run (missing, or
    // past a resource limit) as its result.
    int spawned = posix_spawn(&child, "/bin/sh", nullptr, &attributes, const_cast<char *const *>(argv), environ);
    if (spawned != 0)
        logger->error("Cannot run script: {}", strerror(spawned));
    posix_spawnattr_destroy(&attributes);

    if (spawned == 0) {
        int childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        // Without pidfds (kernels before 5.3) the wait is a plain one.
        while (childFd >= 0) {
            pollfd waits[2] = {{childFd, POLLIN, 0}, {fd, POLLIN, 0}};
            nfds_t count = queue.endError == -1 ? 2 : 1;
            if (poll(waits, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (count == 2 && waits[1].revents != 0)
                readRecords(fd, queue);
            if (waits[0].revents != 0)
                break;
        }
        if (childFd >= 0)
            close(childFd);
        // The script's status is its own business: a failing script is not ours to report.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    sigaction(SIGINT, &oldInterrupt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
}

// Defined with the configuration, after the logger that it reports to.
void reloadIfEdited(ConfigWatch &watch, KeyboardConfig &config);

void handleRecord(const QueuedRecord &record, int fd, const KeyMap &keyMap, const KeyboardConfig &config,
                  InputQueue &queue)
{
    if (record.type == EV_SYN) {
        logger->warn("Key events were lost: the device's queue overflowed");
        return;
    }
    KeyPosition position = mapKeyEventToRowColumn(record.code, keyMap);
    if (position.row == -1 || position.column == -1) {
        logger->error("Key {} not found in key map", record.code);
        return;
    }
    std::string script = config.rows[position.row].keys[position.column].script;
    logger->debug("Pressed key: {}x{}", position.row, position.column);
    if (script.empty()) {
        logger->warn("No script found for key: {}x{}", position.row, position.column);
        return;
    }
    logger->info("Running script: {}", script);
    runScript(script, fd, queue);
}

// Returns the errno of the read that ended the loop; 0 stands for end of file.
// Records queued before that read are all handled first. An edited
// configuration is loaded again just before the next key release, so a
// release waiting in the queue meets the cells in force when its turn comes.
int runEventLoop(int fd, const KeyMap &keyMap, KeyboardConfig &config, ConfigWatch &watch)
{
    InputQueue queue;
    for (;;) {
        if (queue.records.empty()) {
            if (queue.endError != -1)
                return queue.endError;
            readRecords(fd, queue);
            continue;
        }
        QueuedRecord record = queue.records.front();
        queue.records.pop_front();
        if (record.type == EV_KEY)
            reloadIfEdited(watch, config);
        handleRecord(record, fd, keyMap, config, queue);
    }
}

void reportEndOfLoop(int error)
{
    if (error == ENODEV || error == 0) {
        logger->error("Device disconnected. Exiting");
        return;
    }
    printf("Error reading from device: %s (%d)\n", strerror(error), error);
    fflush(stdout);
}

int openDevice(const std::string &path)
{
    // Close-on-exec: a script left running in the background would otherwise
    // inherit the descriptor and hold the grab after quilldeck has ended.
    // Non-blocking only for the open, which would wait for a writer if the
    // path named a FIFO; the grab then refuses it. Reads block.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        logger->error("Cannot open {}: {}.\n", path, strerror(errno));
        exit(1);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void grabReleaseInputDevice(int fd)
{
    if (ioctl(fd, EVIOCGRAB, 1) < 0) {
        logger->error("Cannot grab input device: {}", strerror(errno));
        close(fd);
        exit(1);
    }
}

// Entry names carry their index after three bytes that are not looked at
// (row2, key3). The rest reads like strtol: blanks, a sign, digits, and
// anything after the digits is ignored.
int entryNumber(const std::string &name, const char *what, int limit)
{
    if (name.size() < 3)
        throw std::runtime_error(std::string(what) + " entry name \"" + name +
                                 "\" is too short: it needs three characters before its number");
    const char *text = name.c_str() + 3;
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (end == text)
        throw std::runtime_error(std::string(what) + " entry name \"" + name + "\" has no number after its first three characters");
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        throw std::runtime_error(std::string(what) + " entry name \"" + name + "\" holds a number out of range");
    if (number < 0 || number >= limit)
        throw std::runtime_error(std::string(what) + " entry \"" + name + "\" is number " + std::to_string(number) +
                                 ", which is not in 0 to " + std::to_string(limit - 1));
    return static_cast<int>(number);
}

// The folder and the name of a path, "." for a bare name.
std::pair<std::string, std::string> splitPath(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A configuration is a few hundred bytes; anything past this is not one.
constexpr off_t kMaxConfigSize = 1 << 20;

// A user private group: named as its owner, whose own group it is, with no
// other members. Group write there is write by the owner alone.
bool isPrivateGroupOf(gid_t group, uid_t owner)
{
    const passwd *user = getpwuid(owner);
    if (user == nullptr || user->pw_gid != group)
        return false;
    const std::string name = user->pw_name;
    const struct group *entry = getgrgid(group);
    return entry != nullptr && entry->gr_name == name && (entry->gr_mem == nullptr || entry->gr_mem[0] == nullptr);
}

// The scripts run with the rights of whoever runs quilldeck, so a file that
// somebody else may write is refused, as cron, sudo and sshd refuse theirs.
void checkConfigOwnership(const std::string &path, const struct stat &status)
{
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        const passwd *self = getpwuid(geteuid());
        throw std::runtime_error("it belongs to uid " + std::to_string(status.st_uid) +
                                 ", not to you or root, and its owner could run commands as you; run chown " +
                                 (self ? std::string(self->pw_name) : std::to_string(geteuid())) + " " + path);
    }
    bool groupMayWrite = (status.st_mode & S_IWGRP) && !isPrivateGroupOf(status.st_gid, status.st_uid);
    if (groupMayWrite || (status.st_mode & S_IWOTH))
        throw std::runtime_error("other users may write it and so run commands as you; run chmod go-w " + path);
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        throw std::runtime_error(strerror(errno));
    const std::string folder = splitPath(real).first;
    free(real);
    struct stat folderStatus;
    if (stat(folder.c_str(), &folderStatus) < 0)
        throw std::runtime_error(folder + ": " + strerror(errno));
    if ((folderStatus.st_mode & S_IWOTH) && !(folderStatus.st_mode & S_ISVTX))
        throw std::runtime_error("other users may replace it, since they may write its folder; run chmod o-w " + folder);
}

// yaml-cpp opens a directory or a FIFO without complaint and then reads
// nothing (or blocks for a writer), so the file is looked at first.
void checkConfigFile(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) < 0)
        throw std::runtime_error(strerror(errno));
    if (S_ISDIR(status.st_mode))
        throw std::runtime_error("it is a directory");
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("it is not a regular file");
    if (status.st_size > kMaxConfigSize)
        throw std::runtime_error("it is larger than " + std::to_string(kMaxConfigSize) + " bytes");
    if (access(path.c_str(), R_OK) < 0)
        throw std::runtime_error(strerror(errno));
    checkConfigOwnership(path, status);
}

// Where yaml-cpp found a fault, as its own messages say it.
std::string whereText(const YAML::Mark &mark)
{
    return "yaml-cpp: error at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
           ": ";
}

// yaml-cpp's texts for these faults do not say what to change; its line and
// column are kept.
std::runtime_error clearerParseError(const YAML::ParserException &error, const std::string &path)
{
    if (dynamic_cast<const YAML::DeepRecursion *>(&error))
        return std::runtime_error(whereText(error.mark) + "the document is nested too deeply");
    std::ifstream in(path);
    std::string line;
    for (int number = 1; number <= error.mark.line + 1 && std::getline(in, line); ++number)
        if (line.find('\t') < line.find_first_not_of(" \t"))
            return std::runtime_error(std::string(error.what()) + "; line " + std::to_string(number) +
                                      " is indented with a tab, and YAML indents with spaces only");
    return std::runtime_error(error.what());
}

YAML::Node loadDocument(const std::string &path)
{
    try {
        return YAML::LoadFile(path);
    } catch (const YAML::ParserException &error) {
        throw clearerParseError(error, path);
    }
}

std::runtime_error listedEntries(const YAML::Node &node, const std::string &what, const std::string &entries)
{
    return std::runtime_error(whereText(node.Mark()) + what + " is written as a list; write " + entries +
                              " as a map, each on a line of its own without a leading \"- \"");
}

// yaml-cpp behaviour relied on: the const operator[] yields an invalid node
// for a missing key (and throws on a scalar; the non-const one would insert a
// null instead, so the nodes stay const), as<std::string>() gives "null" for
// a null node and throws on an invalid node, a sequence or a map, and
// iterating a null or scalar node visits nothing. A listed layout or list of
// keys, whose items have no names, is refused before it is iterated.
// Every fault is thrown as a std::exception whose text describes it.
KeyboardConfig loadConfigYAML(const std::string &path)
{
    checkConfigFile(path);
    KeyboardConfig config;
    const YAML::Node root = loadDocument(path);
    config.devicePath = root["devicePath"].as<std::string>();
    config.logLevel = root["logLevel"].as<std::string>();
    config.rows.resize(kGridRows);
    for (ConfigRow &row : config.rows)
        row.keys.resize(kGridColumns);
    const YAML::Node layout = root["keyboard_layout"];
    if (layout.IsDefined() && layout.IsSequence() && layout.size() > 0)
        throw listedEntries(layout, "keyboard_layout", "its rows (row0: to row4:)");
    for (const auto &rowEntry : layout) {
        int row = entryNumber(rowEntry.first.as<std::string>(), "row", kGridRows);
        const YAML::Node rowValue = rowEntry.second;
        const YAML::Node keys = rowValue["keys"];
        if (keys.IsDefined() && keys.IsSequence() && keys.size() > 0)
            throw listedEntries(keys, "keys", "its cells (key0: to key3:)");
        for (const auto &keyEntry : keys) {
            int column = entryNumber(keyEntry.first.as<std::string>(), "key", kGridColumns);
            const YAML::Node keyValue = keyEntry.second;
            config.rows[row].keys[column].script = keyValue["script"].as<std::string>();
        }
    }
    return config;
}

// EX_CONFIG of sysexits.h. Every other way out has status 1; this one differs
// so that a service manager can tell a broken file, which no retry mends,
// from an unplugged pad.
constexpr int kConfigErrorStatus = 78;

// There is no logger yet: a configuration that cannot be loaded is reported
// on standard error and ends the program before any device is opened.
KeyboardConfig parseConfigYAML(const std::string &path)
{
    try {
        return loadConfigYAML(path);
    } catch (const std::exception &error) {
        fprintf(stderr, "quilldeck: cannot load configuration %s: %s\n", path.c_str(), error.what());
        exit(kConfigErrorStatus);
    }
}

std::string getConfigPathFromCliArguments(int argc, char *argv[])
{
    std::string path;
    int option;
    while ((option = getopt(argc, argv, "c:")) != -1) {
        if (option != 'c') {
            fprintf(stderr, "Usage: %s [-c config_file_path]\n", argv[0]);
            exit(1);
        }
        path = optarg;
    }
    if (!path.empty())
        return path;
    const char *home = getenv("HOME");
    if (home == nullptr) {
        fprintf(stderr, "HOME environment variable is not set. Exiting.\n");
        exit(1);
    }
    return std::string(home) + "/.config/quillDeck.yaml";
}

spdlog::level::level_enum convertLogLevelToSpdLog(const std::string &name)
{
    static const std::unordered_map<std::string, spdlog::level::level_enum> levels = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
    };
    auto found = levels.find(name);
    return found == levels.end() ? spdlog::level::info : found->second;
}

void initLogger(spdlog::level::level_enum level)
{
    const std::string pattern = "[%Y-%m-%d %H:%M:%S.%e] [%L] %v";
    // The plain stdout sink writes without colours and flushes after every line.
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    logger = std::make_shared<spdlog::logger>("logger", sink);
    logger->set_level(level);
    spdlog::set_pattern(pattern);
    logger->set_pattern(pattern);
    spdlog::register_logger(logger);
}

// Watches the folder of the path and, for a symbolic link, that of the file
// it leads to. Failing that, edits take effect at the next start only.
void watchConfig(ConfigWatch &watch)
{
    if (watch.fd >= 0)
        close(watch.fd);
    watch.names.clear();
    watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.fd < 0) {
        logger->warn("Cannot watch {} for edits: {}", watch.path, strerror(errno));
        return;
    }
    std::vector<std::string> files = {watch.path};
    if (char *real = realpath(watch.path.c_str(), nullptr)) {
        if (watch.path != real)
            files.push_back(real);
        free(real);
    }
    for (const std::string &file : files) {
        const auto [folder, name] = splitPath(file);
        int wd = inotify_add_watch(watch.fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd < 0)
            logger->warn("Cannot watch {} for edits: {}", folder, strerror(errno));
        else
            watch.names.push_back({wd, name});
    }
}

// Whether the file was written, replaced or retargeted since the last look.
bool configEdited(ConfigWatch &watch)
{
    bool edited = false;
    alignas(inotify_event) char events[4096];
    ssize_t got;
    while ((got = read(watch.fd, events, sizeof events)) > 0) {
        for (ssize_t offset = 0; offset < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + offset);
            // A full queue has lost events: one of them may have been ours.
            if (event->mask & IN_Q_OVERFLOW)
                edited = true;
            for (const auto &[wd, name] : watch.names)
                if (event->wd == wd && event->len > 0 && name == event->name)
                    edited = true;
            offset += sizeof(inotify_event) + event->len;
        }
    }
    return edited;
}

// The cells and the level take effect; the device stays the one in use. A
// file that does not load leaves the cells as they were.
void reloadIfEdited(ConfigWatch &watch, KeyboardConfig &config)
{
    if (watch.fd < 0 || !configEdited(watch))
        return;
    try {
        KeyboardConfig loaded = loadConfigYAML(watch.path);
        if (loaded.devicePath != config.devicePath)
            logger->warn("The configuration names the device {}: restart quilldeck to use it; {} stays in use",
                         loaded.devicePath, config.devicePath);
        loaded.devicePath = config.devicePath;
        config = std::move(loaded);
        logger->set_level(convertLogLevelToSpdLog(config.logLevel));
        logger->info("Configuration reloaded from {}", watch.path);
    } catch (const std::exception &error) {
        logger->error("Cannot reload configuration {}: {}", watch.path, error.what());
    }
    // A symbolic link may lead elsewhere now.
    watchConfig(watch);
}

int main(int argc, char *argv[])
{
    prepareProcess();
    // Nothing is expected to throw here but memory running out; that too
    // ends quilldeck with status 1 and a message, not with an abort.
    try {
        const KeyMap keyMap = buildKeyMap();
        ConfigWatch watch;
        watch.path = getConfigPathFromCliArguments(argc, argv);
        KeyboardConfig config = parseConfigYAML(watch.path);
        initLogger(convertLogLevelToSpdLog(config.logLevel));
        watchConfig(watch);
        int fd = openDevice(config.devicePath);
        grabReleaseInputDevice(fd);
        reportEndOfLoop(runEventLoop(fd, keyMap, config, watch));
        close(fd);
    } catch (const std::exception &error) {
        fprintf(stderr, "quilldeck: %s\n", error.what());
    }
    return 1;
}
