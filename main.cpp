// quillDeck: turns a 20-key pad (keys A to T) into a bank of command buttons.
//
// It grabs one evdev node exclusively, maps every key release to a cell of a
// 5 by 4 grid and runs that cell's shell command, one at a time.

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <linux/input.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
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

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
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

// The node's access as quilldeck follows it: udev and logind give the node
// to the user whose session is active at the seat by an ACL on it, and move
// that ACL when the seat goes to another session or the session ends; a
// descriptor opened before would outlive the change unless it is looked at.
struct DeviceAccess {
    std::string path;
    // inotify on the folder of the path and on the folder of the node it
    // leads to: a folder's watch also reports the mode and ACL changes of
    // the files in it, and, unlike a watch on the node itself, needs no read
    // access to the node. -1: access is not followed.
    int watch = -1;
    // When access goes: wait for it to come back instead of ending.
    bool waitForAccess = false;
};

struct InputQueue {
    // A read may also hand over part of a record (a pipe can); those bytes
    // wait here for the rest, so a record is never torn, lost or handled twice.
    unsigned char bytes[kRecordSize * kRecordsPerRead];
    size_t filled = 0;
    std::deque<QueuedRecord> records;
    // -1 while the device can be read; then the errno of the read that
    // failed, 0 for end of file, or kAccessWithdrawn.
    int endError = -1;
    // Followed while the loop runs, when given.
    const DeviceAccess *access = nullptr;
};

// What the loop ends with when quilldeck may no longer read the node; no
// read of an input node fails with this error.
constexpr int kAccessWithdrawn = EACCES;

// Set by --wait-for-access, which the user units give.
static bool waitForAccessOption = false;

// While watching fails, it is tried again at the first key release after
// this long, so that a limit that stays reached costs one attempt per
// interval, not one per key, and nothing at all while no key is released.
constexpr std::chrono::seconds kWatchRetryInterval{10};

// The configuration file as quilldeck watches it for edits: every folder on
// the way to it, through its symbolic links, each for the one name in it
// that leads on; editors often write a new file and rename it over the old
// one, and dotfile tools remake whole folders and links.
struct ConfigWatch {
    int fd = -1;  // inotify, read without blocking; -1: nothing is watched
    std::string path;  // empty: edits are not looked for
    // Watches, and the name in each watched folder that leads to the file;
    // an empty name: every event of that watch counts.
    std::vector<std::pair<int, std::string>> names;
    // Some of the way could not be watched, and the log has said so.
    bool failing = false;
    std::chrono::steady_clock::time_point nextAttempt;
};

static std::shared_ptr<spdlog::logger> logger;

// While standard output cannot take more (a pager paused, a terminal stopped
// with Ctrl-S, a stalled journal), log lines wait here instead of blocking
// the loop, up to this many bytes; later lines are dropped and counted.
constexpr size_t kMaxPendingLogBytes = 64 * 1024;

// How long a script's start may wait for its "Running script" line to be
// written, once per blocked spell: a reader that is only slow keeps the line
// before the script's own output; a stalled one costs this delay once.
constexpr int kLogWaitBeforeScriptMs = 200;

// How long the last lines may wait for a blocked reader before quilldeck ends.
constexpr int kLogDrainAtExitMs = 2000;

// How log lines reach standard output without blocking on a pipe, a
// terminal or a socket. Scripts inherit descriptor 1 and expect it blocking,
// so O_NONBLOCK is never set on its file description: a pipe or terminal is
// opened a second time through /proc, which gives a description of its own
// (where that open is refused, writes block as before); a socket takes
// MSG_DONTWAIT per send. A regular file, which never blocks, is written
// through descriptor 1 itself, since a second description would have an
// offset of its own and overwrite what the scripts wrote.
struct LogOutput {
    enum class Kind { plain, reopened, socket };
    Kind kind = Kind::plain;
    int own = -1;  // the second description of a pipe or terminal
    // Descriptor 1 as last seen, so that a redirection is followed.
    bool chosen = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::deque<std::string> pending;
    size_t pendingBytes = 0;
    size_t frontWritten = 0;  // of pending.front(), when a write took part of it
    size_t dropped = 0;
    std::chrono::steady_clock::time_point blockedSince;
    bool finished = false;  // the end's wait has had its time
    std::unique_ptr<spdlog::formatter> formatter = std::make_unique<spdlog::pattern_formatter>();
};

// spdlog hands its lines to objects of its sink interface; this one passes
// them on to the functions below, which keep all of the state.
struct StandardOutputSink : spdlog::sinks::sink {
    LogOutput output;
    ~StandardOutputSink() override;
    void log(const spdlog::details::log_msg &message) override;
    void flush() override;
    void set_pattern(const std::string &pattern) override
    {
        output.formatter = std::make_unique<spdlog::pattern_formatter>(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override
    {
        output.formatter = std::move(formatter);
    }
};

static std::shared_ptr<StandardOutputSink> logSink;

// Descriptor 1 is looked at for every line, so that a redirection made
// after the logger was set up (as the tests make) is followed.
void followStandardOutput(LogOutput &output)
{
    struct stat status;
    if (fstat(1, &status) < 0)
        return;
    if (output.chosen && status.st_dev == output.device && status.st_ino == output.inode)
        return;
    output.chosen = true;
    output.device = status.st_dev;
    output.inode = status.st_ino;
    if (output.own >= 0)
        close(output.own);
    output.own = -1;
    output.kind = LogOutput::Kind::plain;
    // Descriptor 1 now leads elsewhere: what waited for the old output is
    // not for the new one.
    output.pending.clear();
    output.pendingBytes = 0;
    output.frontWritten = 0;
    output.dropped = 0;
    if (S_ISSOCK(status.st_mode)) {
        output.kind = LogOutput::Kind::socket;
    } else if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && isatty(1))) {
        // O_NOCTTY: a terminal opened again must not become quilldeck's
        // controlling terminal. A pipe without a reader refuses a
        // non-blocking open (ENXIO), and then plain writes fail with EPIPE,
        // as they would anyway.
        output.own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (output.own >= 0)
            output.kind = LogOutput::Kind::reopened;
    }
}

void queueLogText(LogOutput &output, std::string text)
{
    if (output.pending.empty())
        output.blockedSince = std::chrono::steady_clock::now();
    output.pendingBytes += text.size();
    output.pending.push_back(std::move(text));
}

ssize_t putLogBytes(const LogOutput &output, const char *data, size_t size)
{
    switch (output.kind) {
    case LogOutput::Kind::socket:
        return send(1, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case LogOutput::Kind::reopened:
        return write(output.own, data, size);
    case LogOutput::Kind::plain:
        break;
    }
    return write(1, data, size);
}

// Returns how much the output took before it was full. Text that cannot be
// written for any other reason (the reader gone, say) counts as written: it
// is lost, as it would have been with a plain write.
size_t writeLogNow(const LogOutput &output, const char *data, size_t size)
{
    size_t written = 0;
    while (written < size) {
        ssize_t wrote = putLogBytes(output, data + written, size - written);
        if (wrote > 0)
            written += static_cast<size_t>(wrote);
        else if (wrote < 0 && errno == EINTR)
            continue;
        else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return written;
        else
            return size;
    }
    return written;
}

void queueDroppedNote(LogOutput &output)
{
    std::string text = output.dropped == 1
                           ? "1 log line was dropped while standard output was blocked"
                           : std::to_string(output.dropped) + " log lines were dropped while standard output was blocked";
    output.dropped = 0;
    spdlog::details::log_msg note(spdlog::string_view_t("logger"), spdlog::level::warn, text);
    spdlog::memory_buf_t line;
    output.formatter->format(note, line);
    queueLogText(output, std::string(line.data(), line.size()));
}

// Writes what the output takes now of the waiting lines.
void writePendingLog(LogOutput &output)
{
    while (!output.pending.empty()) {
        const std::string &line = output.pending.front();
        output.frontWritten += writeLogNow(output, line.data() + output.frontWritten, line.size() - output.frontWritten);
        if (output.frontWritten < line.size())
            return;
        output.pendingBytes -= line.size();
        output.frontWritten = 0;
        output.pending.pop_front();
        if (output.dropped > 0 && output.pendingBytes < kMaxPendingLogBytes)
            queueDroppedNote(output);
    }
}

// The descriptor to wait on for POLLOUT while lines wait, -1 when none do.
int pendingLogFd()
{
    if (!logSink || logSink->output.pending.empty())
        return -1;
    return logSink->output.own >= 0 ? logSink->output.own : 1;
}

// How much longer a script may wait for the waiting lines; 0 once the
// output has been blocked for kLogWaitBeforeScriptMs.
int scriptLogWaitLeftMs(const LogOutput &output)
{
    if (output.pending.empty())
        return 0;
    auto waited = std::chrono::steady_clock::now() - output.blockedSince;
    auto left = kLogWaitBeforeScriptMs - std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for standard output to take the waiting lines, until the deadline.
void drainLogUntil(LogOutput &output, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        writePendingLog(output);
        if (output.pending.empty())
            return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd wait = {output.own >= 0 ? output.own : 1, POLLOUT, 0};
        int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready == 0 || (ready < 0 && errno != EINTR))
            return;
    }
}

void finishLog(LogOutput &output, std::chrono::steady_clock::time_point deadline)
{
    followStandardOutput(output);
    drainLogUntil(output, deadline);
    output.finished = true;
}

// A line goes out at once when nothing waits before it; what the output
// does not take waits, up to the bound.
void StandardOutputSink::log(const spdlog::details::log_msg &message)
{
    followStandardOutput(output);
    if (output.pendingBytes >= kMaxPendingLogBytes) {
        ++output.dropped;
        return;
    }
    spdlog::memory_buf_t line;
    output.formatter->format(message, line);
    size_t written = output.pending.empty() ? writeLogNow(output, line.data(), line.size()) : 0;
    if (written < line.size())
        queueLogText(output, std::string(line.data() + written, line.size() - written));
}

void StandardOutputSink::flush()
{
    followStandardOutput(output);
    drainLogUntil(output, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogDrainAtExitMs));
}

// At exit (after a failed open or grab, say), unless finishLog has had its
// time already.
StandardOutputSink::~StandardOutputSink()
{
    if (!output.finished)
        drainLogUntil(output, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogDrainAtExitMs));
    if (output.own >= 0)
        close(output.own);
}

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

// Empties a non-blocking inotify descriptor; whether it held anything.
bool drainWatch(int watch)
{
    bool any = false;
    alignas(inotify_event) char events[4096];
    while (read(watch, events, sizeof events) > 0)
        any = true;
    return any;
}

// Whether quilldeck may still read the node it holds open, as the kernel
// decides it for an open, ACLs included. faccessat2 (Linux 5.8) looks at the
// open file itself, whatever its path now leads to; on older kernels its
// /proc link leads to the same file.
bool mayReadDevice(int fd)
{
    long checked = syscall(SYS_faccessat2, fd, "", R_OK, AT_EACCESS | AT_EMPTY_PATH);
    if (checked < 0 && errno == ENOSYS)
        checked = access(("/proc/self/fd/" + std::to_string(fd)).c_str(), R_OK);
    return checked == 0 || (errno != EACCES && errno != EPERM);
}

// The watch to poll while the device is read, -1 when there is none.
int accessWatchFd(const InputQueue &queue)
{
    return queue.access != nullptr && queue.endError == -1 ? queue.access->watch : -1;
}

// Looks at the node's access again once its folder has reported a change.
// When it has gone, the pad is let go at once, even while a script runs:
// the grab is released, the descriptor is pointed at /dev/null (which main
// closes as it would the node), the records not yet handled are dropped and
// the device is read no more.
void followDeviceAccess(int fd, InputQueue &queue)
{
    int watch = accessWatchFd(queue);
    if (watch < 0 || !drainWatch(watch) || mayReadDevice(fd))
        return;
    // An unplug takes all access off the node too: devtmpfs sets its mode to
    // 0 and its owner to root before it removes it, and evdev removes the
    // node before it marks the device gone (after which its ioctls fail with
    // ENODEV). That is a disconnect, which the next read reports as such; a
    // seat's ACL change leaves the mode's bits (the group's stand for the
    // ACL's mask).
    struct stat node;
    int version;
    if ((fstat(fd, &node) == 0 && (node.st_mode & 0777) == 0) ||
        (ioctl(fd, EVIOCGVERSION, &version) < 0 && errno == ENODEV))
        return;
    ioctl(fd, EVIOCGRAB, 0);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup3(null, fd, O_CLOEXEC);
        close(null);
    }
    queue.records.clear();
    queue.filled = 0;
    queue.endError = kAccessWithdrawn;
    if (queue.access->waitForAccess)
        logger->warn("Access to {} was withdrawn (the seat went to another session, or yours there ended): the pad "
                     "is let go and its keys run nothing; waiting for access to come back with your session at "
                     "the seat",
                     queue.access->path);
    else
        logger->error("Access to {} was withdrawn (the seat went to another session, or yours there ended): the "
                      "pad is let go. Exiting",
                      queue.access->path);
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
    // The ACL change that takes the node away is reported before any key
    // that someone typed after it, so a look at the watch after each read
    // keeps such keys from running.
    followDeviceAccess(fd, queue);
    if (queue.endError != -1)
        return;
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

// Waits for the device (until it has ended) and, while log lines wait, for
// standard output to take more, and serves whichever is ready. A descriptor
// of -1 is one that poll passes over.
void serveDeviceAndLog(int fd, InputQueue &queue, int timeoutMs)
{
    pollfd waits[3] = {{queue.endError == -1 ? fd : -1, POLLIN, 0},
                       {pendingLogFd(), POLLOUT, 0},
                       {accessWatchFd(queue), POLLIN, 0}};
    if (poll(waits, 3, timeoutMs) <= 0)
        return;
    if (waits[1].revents != 0)
        writePendingLog(logSink->output);
    if (waits[2].revents != 0)
        followDeviceAccess(fd, queue);
    if (waits[0].revents != 0 && queue.endError == -1)
        readRecords(fd, queue);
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
    // Its "Running script" line must come before its own output, which goes
    // to the same standard output; a reader that has stalled holds the
    // script back only briefly, and the device is read meanwhile.
    while (logSink) {
        int waitMs = scriptLogWaitLeftMs(logSink->output);
        if (waitMs == 0)
            break;
        serveDeviceAndLog(fd, queue, waitMs);
    }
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
            // A device at its end stays readable: polled, it would spin.
            pollfd waits[4] = {{childFd, POLLIN, 0},
                               {queue.endError == -1 ? fd : -1, POLLIN, 0},
                               {pendingLogFd(), POLLOUT, 0},
                               {accessWatchFd(queue), POLLIN, 0}};
            if (poll(waits, 4, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (waits[2].revents != 0)
                writePendingLog(logSink->output);
            if (waits[3].revents != 0)
                followDeviceAccess(fd, queue);
            if (waits[1].revents != 0 && queue.endError == -1)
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

// Returns the errno of the read that ended the loop; 0 stands for end of file,
// and kAccessWithdrawn for the node's access gone (with `access` given).
// Records queued before that read are all handled first. An edited
// configuration is loaded again just before the next key release, so a
// release waiting in the queue meets the cells in force when its turn comes.
int runEventLoop(int fd, const KeyMap &keyMap, KeyboardConfig &config, ConfigWatch &watch,
                 const DeviceAccess *access = nullptr)
{
    InputQueue queue;
    queue.access = access;
    for (;;) {
        if (queue.records.empty()) {
            if (queue.endError != -1)
                return queue.endError;
            // With no log line waiting and no access to follow, a blocking
            // read: no wakeups while idle.
            if (pendingLogFd() < 0 && accessWatchFd(queue) < 0)
                readRecords(fd, queue);
            else
                serveDeviceAndLog(fd, queue, -1);
            continue;
        }
        QueuedRecord record = queue.records.front();
        queue.records.pop_front();
        if (record.type == EV_KEY)
            reloadIfEdited(watch, config);
        handleRecord(record, fd, keyMap, config, queue);
    }
}

// Lines still waiting for a blocked reader go out first, with the note of
// any dropped, so that the last line is not the one lost; a reader that
// never reads holds the end for kLogDrainAtExitMs in all.
void reportEndOfLoop(int error)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogDrainAtExitMs);
    if (logSink)
        finishLog(logSink->output, deadline);
    if (error == ENODEV || error == 0) {
        logger->error("Device disconnected. Exiting");
        if (logSink)
            finishLog(logSink->output, deadline);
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

std::pair<std::string, std::string> splitPath(const std::string &path);

// The watch of DeviceAccess. Without it quilldeck runs as before, holding the
// node while access lasts; a failure is said once, with its consequence.
int watchDeviceAccess(const std::string &path)
{
    std::vector<std::string> folders = {splitPath(path).first};
    if (char *node = realpath(path.c_str(), nullptr)) {
        folders.push_back(splitPath(node).first);
        free(node);
    }
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int error = errno;
    std::string failed = folders.front();
    for (const std::string &folder : folders) {
        if (watch < 0)
            break;
        // A node that comes or goes, or a name that udev moves into place,
        // is looked at as well: it may be the one that may be read now.
        if (inotify_add_watch(watch, folder.c_str(),
                              IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
            error = errno;
            failed = folder;
            close(watch);
            watch = -1;
        }
    }
    // A folder that is not there holds no node: the open says so.
    if (watch < 0 && error != ENOENT)
        logger->warn("Cannot watch {} for changes of access to {}: {}; the pad is kept even when the seat goes to "
                     "another session",
                     failed, path, strerror(error));
    return watch;
}

// Under --wait-for-access: opens the node as openDevice does, but while it
// exists and may not be read yet (EACCES: the user has no session active at
// the seat), waits for a change in its folder and tries again. Returns the
// descriptor, or -1 when the node went away while quilldeck waited (an
// unplug). Any other failure to open ends quilldeck as openDevice does.
int openDeviceWhenAllowed(const DeviceAccess &access, bool waiting)
{
    for (;;) {
        int fd = open(access.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (waiting)
                logger->info("Access to {} has come: the pad is taken", access.path);
            return fd;
        }
        int error = errno;
        if (waiting && (error == ENOENT || error == ENODEV || error == ENXIO))
            return -1;
        if (error != EACCES && error != EPERM) {
            logger->error("Cannot open {}: {}.\n", access.path, strerror(error));
            exit(1);
        }
        if (!waiting)
            logger->warn("Cannot open {} yet: {}; waiting for access to it, which comes with your session at the "
                         "seat (a login there, or a switch back to it)",
                         access.path, strerror(error));
        waiting = true;
        // Without a watch, the node is tried once a second.
        pollfd wait = {access.watch, POLLIN, 0};
        if (poll(&wait, 1, access.watch < 0 ? 1000 : -1) > 0)
            drainWatch(access.watch);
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

// Linux gives up a lookup after this many symbolic links, with ELOOP.
constexpr int kMaxSymbolicLinks = 40;

// One name looked up on the way to the configuration: the folder it is in
// (a path without symbolic links), the name, and what lstat says of it.
struct PathStep {
    std::string folder;
    std::string name;
    struct stat status;
    int error;  // 0, or why the way ends here
};

std::string joinPath(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Looks the path up as the kernel does, one name at a time, through every
// symbolic link (a relative target from the link's own folder, chains of
// links included), so that every folder and link that decides what the path
// opens is known. A name that cannot be looked up is the last step.
std::vector<PathStep> walkPath(const std::string &path)
{
    std::deque<std::string> names;
    auto addNames = [&names](const std::string &text, bool first) {
        std::vector<std::string> parts;
        for (size_t start = 0; start < text.size();) {
            size_t end = std::min(text.find('/', start), text.size());
            if (end > start)
                parts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        names.insert(first ? names.begin() : names.end(), parts.begin(), parts.end());
    };
    std::vector<PathStep> steps;
    if (path.empty() || path[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            steps.push_back(PathStep{".", path, {}, errno});
            return steps;
        }
        addNames(cwd, false);
        free(cwd);
    }
    addNames(path, false);
    std::string folder = "/";
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".")
            continue;
        // The folder is a path without links, so its parent is the real one.
        if (name == "..") {
            folder = splitPath(folder).first;
            continue;
        }
        const std::string entry = joinPath(folder, name);
        PathStep step{folder, name, {}, 0};
        char target[PATH_MAX];
        ssize_t length = 0;
        if (lstat(entry.c_str(), &step.status) < 0)
            step.error = errno;
        else if (S_ISLNK(step.status.st_mode) && ++links > kMaxSymbolicLinks)
            step.error = ELOOP;
        else if (S_ISLNK(step.status.st_mode) && (length = readlink(entry.c_str(), target, sizeof target)) < 0)
            step.error = errno;
        else if (!S_ISLNK(step.status.st_mode) && !S_ISDIR(step.status.st_mode) && !names.empty())
            step.error = ENOTDIR;
        steps.push_back(step);
        if (step.error != 0)
            break;
        if (S_ISLNK(step.status.st_mode)) {
            const std::string text(target, static_cast<size_t>(length));
            if (!text.empty() && text[0] == '/')
                folder = "/";
            addNames(text, true);
        } else {
            folder = entry;
        }
    }
    return steps;
}

std::string userName(uid_t uid)
{
    const passwd *user = getpwuid(uid);
    return user ? user->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    const struct group *entry = getgrgid(gid);
    return entry ? entry->gr_name : std::to_string(gid);
}

// A user private group: named as its owner, whose own group it is, with no
// other members, neither listed in the group nor having it as their own
// primary group. Group write there is write by the owner alone.
bool isPrivateGroupOf(gid_t group, uid_t owner)
{
    const passwd *user = getpwuid(owner);
    if (user == nullptr || user->pw_gid != group)
        return false;
    const std::string name = user->pw_name;
    const struct group *entry = getgrgid(group);
    if (entry == nullptr || entry->gr_name != name || (entry->gr_mem != nullptr && entry->gr_mem[0] != nullptr))
        return false;
    bool alone = true;
    setpwent();
    while (const passwd *other = getpwent())
        if (other->pw_gid == group && other->pw_uid != owner)
            alone = false;
    endpwent();
    return alone;
}

// An entry of a POSIX access ACL, as the kernel hands the list over in the
// system.posix_acl_access attribute: a little-endian version word (2), then
// per entry a 16-bit tag, 16-bit permissions and a 32-bit id.
struct AclEntry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
};
constexpr uint16_t kAclUser = 0x02, kAclGroupOwner = 0x04, kAclGroup = 0x08, kAclMask = 0x10;
constexpr uint16_t kAclWrite = 2;

// Empty when the entry has no ACL beyond its mode bits.
std::vector<AclEntry> readAccessAcl(const std::string &path)
{
    unsigned char bytes[4 + 8 * 1024];
    ssize_t size = lgetxattr(path.c_str(), "system.posix_acl_access", bytes, sizeof bytes);
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP))
        return {};
    if (size < 0)
        throw std::runtime_error("cannot read the access control list of " + path + ": " + strerror(errno));
    auto little = [&bytes](size_t offset, int width) {
        uint32_t value = 0;
        for (int byte = width - 1; byte >= 0; --byte)
            value = value << 8 | bytes[offset + static_cast<size_t>(byte)];
        return value;
    };
    if (size < 4 || (size - 4) % 8 != 0 || little(0, 4) != 2)
        throw std::runtime_error("the access control list of " + path +
                                 " is in a form quilldeck does not know; remove it with setfacl -b " + path);
    std::vector<AclEntry> entries;
    for (size_t offset = 4; offset < static_cast<size_t>(size); offset += 8)
        entries.push_back(AclEntry{static_cast<uint16_t>(little(offset, 2)), static_cast<uint16_t>(little(offset + 2, 2)),
                                   little(offset + 4, 4)});
    return entries;
}

bool trustedOwner(uid_t uid)
{
    return uid == geteuid() || uid == 0;
}

// The command that takes write away from everybody but the entry's owner
// (the user or root) and the owner's private group; empty when nobody else
// may write. With an ACL the mode's group bits show its mask, which limits
// every named entry and the owning group's own entry.
std::string writeByOthersMend(const std::string &path, const struct stat &status, bool file)
{
    const std::vector<AclEntry> acl = readAccessAcl(path);
    uint16_t mask = 7;
    for (const AclEntry &entry : acl)
        if (entry.tag == kAclMask)
            mask = entry.permissions;
    bool groupWrites = acl.empty() && (status.st_mode & S_IWGRP);
    for (const AclEntry &entry : acl)
        if (entry.tag == kAclGroupOwner && (entry.permissions & mask & kAclWrite))
            groupWrites = true;
    const bool group = groupWrites && !isPrivateGroupOf(status.st_gid, status.st_uid);
    const bool other = status.st_mode & S_IWOTH;
    // A file needs no write bit but its owner's; a folder shared with the
    // owner's private group keeps it.
    if (group || other)
        return std::string("chmod ") + (file ? "go" : std::string(group ? "g" : "") + (other ? "o" : "")) + "-w " + path;
    for (const AclEntry &entry : acl) {
        if (!(entry.permissions & mask & kAclWrite))
            continue;
        if (entry.tag == kAclUser && entry.id != status.st_uid && !trustedOwner(entry.id))
            return "setfacl -x u:" + userName(entry.id) + " " + path;
        if (entry.tag == kAclGroup && !isPrivateGroupOf(entry.id, status.st_uid))
            return "setfacl -x g:" + groupName(entry.id) + " " + path;
    }
    return "";
}

// The scripts run with the rights of whoever runs quilldeck, so, as sshd
// does for its keys, the file and every folder and link on the way to it
// must belong to the user or root, and none may be written by anyone else:
// not by its mode, not by an ACL, and no entry on the way may lie in a
// folder where others could replace it. A sticky folder (/tmp) protects only
// the entries in it that belong to the user or root.
void checkConfigOwnership(const std::string &path)
{
    const std::vector<PathStep> steps = walkPath(path);
    if (steps.empty() || steps.back().error != 0)
        throw std::runtime_error(strerror(steps.empty() ? ENOENT : steps.back().error));
    for (size_t index = 0; index < steps.size(); ++index) {
        const PathStep &step = steps[index];
        const bool last = index + 1 == steps.size();
        const std::string entry = joinPath(step.folder, step.name);
        const std::string what = last ? "it" : entry + " on the way to it";
        struct stat folder;
        if (lstat(step.folder.c_str(), &folder) < 0)
            throw std::runtime_error(step.folder + ": " + strerror(errno));
        if (!trustedOwner(folder.st_uid))
            throw std::runtime_error("the folder " + step.folder + " belongs to uid " + std::to_string(folder.st_uid) +
                                     ", not to you or root, and its owner could replace " + what +
                                     " and so run commands as you; keep the file in folders of your own, or run chown " +
                                     userName(geteuid()) + " " + step.folder);
        const std::string folderMend = writeByOthersMend(step.folder, folder, false);
        const bool sticky = folder.st_mode & S_ISVTX;
        if (!folderMend.empty() && !sticky)
            throw std::runtime_error("other users may replace " + what + ", since they may write its folder; run " +
                                     folderMend);
        if (!folderMend.empty() && !trustedOwner(step.status.st_uid))
            throw std::runtime_error(entry + " belongs to uid " + std::to_string(step.status.st_uid) +
                                     ", not to you or root, and lies in " + step.folder +
                                     ", which others may write, so its owner could replace it and run commands as "
                                     "you; keep the file and its links in folders of your own");
    }
    const PathStep &file = steps.back();
    const std::string real = joinPath(file.folder, file.name);
    if (!trustedOwner(file.status.st_uid))
        throw std::runtime_error("it belongs to uid " + std::to_string(file.status.st_uid) +
                                 ", not to you or root, and its owner could run commands as you; run chown " +
                                 userName(geteuid()) + " " + real);
    const std::string mend = writeByOthersMend(real, file.status, true);
    if (!mend.empty())
        throw std::runtime_error("other users may write it and so run commands as you; run " + mend);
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
    checkConfigOwnership(path);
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
    const struct option longOptions[] = {{"wait-for-access", no_argument, nullptr, 'w'}, {nullptr, 0, nullptr, 0}};
    while ((option = getopt_long(argc, argv, "c:", longOptions, nullptr)) != -1) {
        if (option == 'w') {
            waitForAccessOption = true;
            continue;
        }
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
    // Without colours; every line is written at once, unless standard
    // output is blocked.
    logSink = std::make_shared<StandardOutputSink>();
    logger = std::make_shared<spdlog::logger>("logger", logSink);
    logger->set_level(level);
    spdlog::set_pattern(pattern);
    logger->set_pattern(pattern);
    spdlog::register_logger(logger);
}

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Watches every folder on the way to the file for the name in it that leads
// on, so that a save, a rename over it, a link retargeted, a folder made
// again or a chmod is seen; where the way ends at a missing name, its folder
// is watched for that name to appear. The file itself is watched too, for
// writes through another hard link and for changes of its mode or ACL.
// What cannot be watched is logged once, and tried again later.
void watchConfig(ConfigWatch &watch)
{
    if (watch.fd >= 0)
        close(watch.fd);
    watch.names.clear();
    std::string failed;
    int error = 0;
    watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.fd < 0) {
        error = errno;
        failed = watch.path;
    } else {
        const std::vector<PathStep> steps = walkPath(watch.path);
        std::vector<std::pair<std::string, std::string>> targets;
        for (const PathStep &step : steps)
            targets.push_back({step.folder, step.name});
        if (!steps.empty() && steps.back().error == 0 && S_ISREG(steps.back().status.st_mode))
            targets.push_back({joinPath(steps.back().folder, steps.back().name), ""});
        for (const auto &[target, name] : targets) {
            int wd = inotify_add_watch(watch.fd, target.c_str(), name.empty() ? IN_CLOSE_WRITE | IN_ATTRIB : kFolderEvents);
            if (wd >= 0)
                watch.names.push_back({wd, name});
            else if (error == 0) {
                error = errno;
                failed = target;
            }
        }
    }
    if (error != 0 && !watch.failing)
        logger->warn("Cannot watch {} for edits: {}; edits of {} take effect once watching works again (tried at "
                     "a key release every {} seconds), or at a restart",
                     failed, strerror(error), watch.path, kWatchRetryInterval.count());
    else if (error == 0 && watch.failing)
        logger->info("Watching {} for edits again", watch.path);
    watch.failing = error != 0;
    watch.nextAttempt = std::chrono::steady_clock::now() + kWatchRetryInterval;
}

// Whether anything on the way to the file changed since the last look.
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
            // Events without a name are the watched folder's own: it was
            // removed, moved or changed its mode, or its watch ended.
            for (const auto &[wd, name] : watch.names)
                if (event->wd == wd && (event->len == 0 || name == event->name))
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
    if (watch.path.empty())
        return;
    const bool edited = watch.fd >= 0 && configEdited(watch);
    const bool retry = watch.failing && std::chrono::steady_clock::now() >= watch.nextAttempt;
    if (!edited && !retry)
        return;
    // Watched again before the file is read, so that a change landing while
    // it is read is seen at the next release. When watching works again
    // after failing, edits may have been missed: the file is read then too.
    const bool wasFailing = watch.failing;
    watchConfig(watch);
    if (!edited && (watch.failing || !wasFailing))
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
        DeviceAccess access;
        access.path = config.devicePath;
        access.waitForAccess = waitForAccessOption;
        access.watch = watchDeviceAccess(access.path);
        int fd = access.waitForAccess ? openDeviceWhenAllowed(access, false) : openDevice(access.path);
        int error = 0;
        while (fd >= 0) {
            grabReleaseInputDevice(fd);
            error = runEventLoop(fd, keyMap, config, watch, &access);
            if (error != kAccessWithdrawn || !access.waitForAccess)
                break;
            close(fd);
            fd = openDeviceWhenAllowed(access, true);
        }
        // Not a failure: the pad was unplugged while it was not ours, and a
        // service manager is to leave quilldeck stopped.
        if (fd < 0) {
            logger->info("{} went away while quilldeck waited for access to it. Exiting", access.path);
            return 0;
        }
        if (error != kAccessWithdrawn)
            reportEndOfLoop(error);
        close(fd);
    } catch (const std::exception &error) {
        fprintf(stderr, "quilldeck: %s\n", error.what());
    }
    return 1;
}
