// quillDeck: turns a 20-key pad (keys A to T) into a bank of command buttons.
//
// It grabs one evdev node exclusively, maps every key release to a cell of a
// 5 by 4 grid and runs that cell's command (a shell command, or a program
// and its arguments given as a list), one at a time.
//
// The file, in order:
// - the records: the grid and its cells, the key codes, a path's watch
//   (PathWatch), the loop's state (LoopState) with its named waits
//   (LoopWait), the command line, the configuration watch, and a load of
//   the configuration (ConfigLoad), which its functions are given;
// - the log's way to standard output, which never holds up the loop;
// - desktop notifications over the session bus, which never hold it up
//   either, and what outlives one run of the loop (ProcessState);
// - the process's set-up and the key map;
// - the event loop: reading and queueing records, its one wait
//   (waitAndServe, idle and while a script runs), running a script (a
//   list's program found on PATH), what a cell does (cellAction), handling
//   a release; the control socket, by which --page and --status reach the
//   running quilldeck;
// - the device: its one open and its grab, the next step after their
//   errors, and the wait for access;
// - the configuration: entry numbers; the walk along a path, which both
//   path watches follow (watchWay); its safety, from that walk to owners,
//   modes and ACLs;
// - the configuration loader, with its messages (line, cell, mend) and its
//   warnings for likely slips: the grid row by row, each cell's shape
//   checked (checkCellShape) before it is read (readCell);
// - the command line: every option (parseCommandLine), then the path, and
//   --page and --status asking the running quilldeck;
// - the log levels and the logger;
// - the watch for edits of the configuration, and the reload;
// - the table that --check prints, --monitor (its set-up, runMonitor, and
//   its keys, monitorKeys), and main.

#include <dlfcn.h>
#include <fcntl.h>
#include <dirent.h>
#include <getopt.h>
#include <grp.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/single_threaded.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <systemd/sd-bus.h>
#include <time.h>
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
#include <type_traits>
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

// A cell's timeout when it has none of its own: the root's scriptTimeout applies.
constexpr double kNoCellLimit = -1;

// Keys a cell sends through quilldeck's virtual keyboard: chords sent in
// turn, each its key codes in the order written (down in that order, up in
// reverse); text is how the log and the tables show them.
struct KeySend {
    std::vector<std::vector<uint16_t>> chords;
    std::string text;
    bool empty() const { return chords.empty(); }
};

struct ConfigKey {
    // A command line for /bin/sh -c.
    std::string script;
    // The same given as a YAML list: a program and its arguments, run
    // without a shell; not empty only when script is empty.
    std::vector<std::string> scriptArgv;
    // Seconds the script may run, 0 for no limit, or kNoCellLimit.
    double timeout = kNoCellLimit;
    // Run instead of script when the key was held at least holdTime; as
    // text or as a list, as script is.
    std::string hold;
    std::vector<std::string> holdArgv;
    // Sent before script runs (send:), or before hold (holdSend:) on a hold.
    KeySend send;
    KeySend holdSend;
    // The page the pad goes to once this cell's command has run (0 is main);
    // -1: it stays where it is.
    int page = -1;
};

struct ConfigRow {
    std::vector<ConfigKey> keys;
};

// One of a cell's commands as it runs: shell text, or a program and its
// arguments (argv not empty), which runs without a shell.
struct CommandRef {
    const std::string *shell;
    const std::vector<std::string> *argv;
    bool empty() const { return shell->empty() && argv->empty(); }
};

// A grid of its own, reached from a cell's page:; the grid of
// keyboard_layout is the page main.
struct ConfigPage {
    std::string name;
    std::vector<ConfigRow> rows;
    // After one key of this page has run its command, the pad is back on main.
    bool oneShot = false;
};

constexpr int kDefaultHoldTimeMs = 500;

// What reaches the desktop, by the root key notify: errors (a reload
// refused, a command that cannot start or is stopped at its limit), also
// every command that fails, or nothing.
enum class NotifyChoice { errors, failures, off };

using KeyMap = std::unordered_map<int32_t, KeyPosition>;

struct KeyboardConfig {
    std::string devicePath;
    std::vector<ConfigRow> rows;
    std::string logLevel;
    NotifyChoice notify = NotifyChoice::errors;
    // Seconds every script may run unless its cell says otherwise; 0: no limit.
    double scriptTimeout = 0;
    int holdTimeMs = kDefaultHoldTimeMs;
    // The pages after main, in the order of the file: page n (from 1) is
    // pages[n - 1], and main's grid is rows.
    std::vector<ConfigPage> pages;
    // The key codes the pad sends, in grid order (row by row), from the root
    // key padKeys, and the key map made of them; both empty without
    // padKeys: the pad sends the letters A to T.
    std::vector<int32_t> padKeys;
    KeyMap padKeyMap;
};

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

// A release whose key was down before quilldeck read the pad.
constexpr uint32_t kPressNotSeen = UINT32_MAX;

// What the loop keeps of a record: only key presses and releases and the
// kernel's SYN_DROPPED notes are queued; a release keeps how long its key
// was down, from the kernel's time stamps of its press and of itself; a
// press is queued so that its key's page is the one the pad is on when the
// press's turn comes: 12 bytes each.
struct QueuedRecord {
    uint16_t type;
    uint16_t code;
    uint32_t heldMs = kPressNotSeen;
    bool press = false;
};

// Records read while a script runs wait here until it has ended, so that the
// kernel's small per-reader queue (64 events for a key pad) never overflows.
// The bound keeps memory at 768 KiB, far more releases than a person can
// type during any script.
constexpr size_t kMaxQueuedRecords = 65536;

// Up to this many records are taken per read: evdev hands over as many whole
// records as fit, which keeps the loop well ahead of a fast writer.
constexpr size_t kRecordsPerRead = 64;

// A path's way as inotify watches it, for the configuration and for the
// device alike: every folder that the path's lookup goes through (through
// every symbolic link), each for the name in it that the way takes.
struct PathWatch {
    int fd = -1;  // inotify, read without blocking; -1: nothing is watched
    // Each watch with the name in its folder that the way goes through:
    // only events about those names count (and the watched folders' or
    // file's own), so that the rest of a busy folder such as /dev or /tmp
    // costs nothing but a read. An empty name: every event of that watch.
    std::vector<std::pair<int, std::string>> names;
};

// The node's access as quilldeck follows it: udev and logind give the node
// to the user whose session is active at the seat by an ACL on it, and move
// that ACL when the seat goes to another session or the session ends; a
// descriptor opened before would outlive the change unless it is looked at.
struct DeviceAccess {
    std::string path;
    // Every folder on the way to the node: the path's own, each that its
    // symbolic links lead through, and the node's. A folder's watch also
    // reports the mode and ACL changes of the files in it, and, unlike a
    // watch on the node itself, needs no read access to the node. A way
    // whose fd is -1: access is not followed.
    PathWatch way;
    // When access goes: wait for it to come back instead of ending.
    bool waitForAccess = false;
};

// The page the pad is on: its index (0 is main) and its name, by which a
// reload finds it again.
struct PadPage {
    size_t index = 0;
    std::string name = "main";
};

// One script as the loop starts it: the cell whose key was released, and
// the seconds it may run (0: no limit).
struct ScriptTask {
    KeyPosition position = noPosition;
    double limit = 0;
    // The page it runs on, and whether it is the cell's hold command.
    const char *page = "main";
    bool hold = false;
    // The command as the log shows it, for --status.
    std::string text;
};

// A script's limit as its wait follows it. At the deadline its process
// group gets SIGTERM, and kStopGrace later SIGKILL for what is left of it;
// the queued releases wait until then, and no longer.
struct ScriptLimit {
    pid_t group = -1;  // -1: the script has no limit
    std::chrono::steady_clock::time_point deadline;
    bool stopped = false;  // SIGTERM sent; deadline is then SIGKILL's
    bool killed = false;
};

// The script that runs, as the loop follows it while it waits.
struct RunningScript {
    ScriptTask task;
    pid_t child = -1;  // -1: none runs
    bool ended = false;
    int status = 0;
    std::chrono::steady_clock::time_point started, endedAt;
    ScriptLimit limit;
};

// The room a script's start is built in: a list's words and program, and
// the environment. One script runs at a time and needs these only until
// its exec, so the same room serves every script.
struct ScriptRoom {
    std::vector<const char *> listArgv, listShellArgv;
    std::string program;
    std::vector<std::string> variables;
    std::vector<char *> environment;
};

// What the loop waits for, each in a slot of its own of the one poll,
// served by waitAndServe. poll looks at the slots in this order: the child
// comes first, so that once its end is seen, every edit it made is seen on
// the watch in the same poll; the device before the watches, so that an
// edit made before a record was written is seen by the poll that sees the
// record. A slot whose descriptor is -1 is one that poll passes over.
enum LoopWait {
    kChildWait,   // SIGCHLD of the running script, on childSignalFd()
    kDeviceWait,  // the pad, until its input has ended
    kLogWait,     // standard output, while log lines wait for it
    kConfigWait,  // the configuration's watch
    kMountWait,   // the mount table, while the configuration is watched
    kAccessWait,  // the watch of the node's access
    kBusWait,     // the session bus, once a notification has taken it
    kControlWait, // the control socket's new connections
    kLoopWaits
};

// The name of the keyboard that quilldeck makes on /dev/uinput, by which a
// quilldeck also knows one that it must not take as its pad.
constexpr char kVirtualKeyboardName[] = "quillDeck keys";

// quilldeck's own keyboard on /dev/uinput, for the cells that send keys:
// made once the pad is taken and kept while it is held, since the events
// written right after a device is made are lost while udev and the
// desktop open its node.
struct VirtualKeyboard {
    int fd = -1;  // -1: none is made
    std::chrono::steady_clock::time_point madeAt;
    bool settled = false;  // its first moments are over
    // A send that cannot go out is logged at most once a minute.
    bool complained = false;
    std::chrono::steady_clock::time_point complainedAt;
};

// The control socket's clients, each in a slot of the poll after the
// loop's own: a few at once, so that none of them can hold up a key.
constexpr size_t kControlClients = 8;
constexpr size_t kPollSlots = kLoopWaits + kControlClients;

// A request is one short line; a client that sends more, or does not end
// its line within the deadline, is dropped.
constexpr size_t kControlRequestMax = 256;
constexpr int kControlDeadlineMs = 1000;

// One connection to the control socket: what it has sent so far and the
// answer that still waits for it to be read.
struct ControlClient {
    int fd = -1;  // -1: a free slot
    std::chrono::steady_clock::time_point deadline;
    std::string request;
    std::string answer;
    size_t sent = 0;
};

// The socket by which `quilldeck --page` and `--status` reach the
// quilldeck that runs with a configuration file: in a folder of the
// user's own under XDG_RUNTIME_DIR, named after that file.
struct ControlSocket {
    int listener = -1;  // -1: no socket
    // Held for as long as this quilldeck runs: the socket's name is the
    // holder's, and a stale socket is one whose lock nobody holds.
    int lock = -1;
    std::string path;
    bool tried = false;
    std::string configPath;  // as the socket's name was made from it
    std::string devicePath;  // the pad in use, which a reload does not change
    ControlClient clients[kControlClients];
    // Each other user refused, logged once.
    std::vector<uid_t> refused;
};

// A page switch asked for through the control socket, queued among the
// records so that releases read before it run on the page they were
// released on, and those read after it on the new one.
constexpr uint16_t kPageRequestRecord = 0xffff;

// The loop's whole state: the device and what it has handed over, the page,
// the running script, and what scripts are told.
struct LoopState {
    int device = -1;
    // A read may also hand over part of a record (a pipe can); those bytes
    // wait here for the rest, so a record is never torn, lost or handled twice.
    unsigned char bytes[kRecordSize * kRecordsPerRead];
    size_t filled = 0;
    std::deque<QueuedRecord> records;
    // -1 while the device can be read; then the errno of the read that
    // failed, 0 for end of file, or kAccessWithdrawn.
    int endError = -1;
    // The configuration's watch; none while edits are not looked for.
    struct ConfigWatch *watch = nullptr;
    // Followed while the loop runs, when given.
    const DeviceAccess *access = nullptr;
    // The kernel's time stamp, in microseconds, of each key's last press
    // not yet released; -1: none seen.
    std::vector<int64_t> pressedAt = std::vector<int64_t>(KEY_CNT, -1);
    // No record has been read yet: a SYN_DROPPED first is evdev's note of
    // the change to the monotonic clock right after the open, which drops
    // what came in before it, not a loss of the user's keys.
    bool nothingRead = true;
    PadPage page;
    // The page each key was pressed on, while it is down; an empty name:
    // none seen.
    std::vector<PadPage> pressedOn = std::vector<PadPage>(KEY_CNT, PadPage{0, ""});
    RunningScript script;
    ScriptRoom scriptRoom;
    // The configuration's path as scripts are told it; empty: not told.
    std::string configPath;
    // The part of the scripts' environment that is quilldeck's own.
    std::vector<char *> inheritedEnvironment;
    // The cells in force, which a reload changes in place.
    const KeyboardConfig *config = nullptr;
    // What outlives this run of the loop: how quilldeck was started, and
    // the desktop's notifier.
    struct ProcessState *process = nullptr;
    // The log's way to standard output; none when the logger writes
    // elsewhere.
    struct LogOutput *log = nullptr;
    // Held exactly as long as the pad is.
    VirtualKeyboard keyboard;
    ControlSocket *control = nullptr;
    // The pages asked for, one per kPageRequestRecord in records.
    std::deque<std::string> pageRequests;
};

// What --monitor keeps of the records, as the loop does.
struct MonitorState {
    PadPage page;
    std::vector<int64_t> pressedAt = std::vector<int64_t>(KEY_CNT, -1);
    std::vector<PadPage> pressedOn = std::vector<PadPage>(KEY_CNT, PadPage{0, ""});
    // As LoopState's: a first SYN_DROPPED is the clock change's.
    bool nothingRead = true;
    // The first twenty named keys pressed, each once, in the order of their
    // first press: the pad's padKeys when pressed row by row.
    std::vector<int32_t> keysPressed;
};

// What the loop ends with when quilldeck may no longer read the node: no
// errno is negative, and -1 stands for a device still read.
constexpr int kAccessWithdrawn = -2;

// The command line as quilldeck reads it.
struct CommandLine {
    std::string path;  // -c, empty: the default path
    bool check = false;  // --check: the table, then exit
    bool monitor = false;  // --monitor: show what each key sends, and run nothing
    bool waitForAccess = false;  // --wait-for-access, which the user units give
    std::string page;  // --page NAME: ask the running quilldeck to go there
    bool status = false;  // --status: ask the running quilldeck what it does
};

// While watching fails, it is tried again at the first key release after
// this long, so that a limit that stays reached costs one attempt per
// interval, not one per key, and nothing at all while no key is released.
constexpr std::chrono::seconds kWatchRetryInterval{10};

// The configuration file as quilldeck watches it for edits: every folder on
// the way to it, through its symbolic links, each for the one name in it
// that leads on; editors often write a new file and rename it over the old
// one, and dotfile tools remake whole folders and links.
struct ConfigWatch {
    std::string path;  // empty: edits are not looked for
    // The way to the file, and the file itself (with an empty name).
    PathWatch way;
    // Some of the way could not be watched, and the log has said so.
    bool failing = false;
    std::chrono::steady_clock::time_point nextAttempt;
    // Events about the way have come since it was last watched.
    bool edited = false;
    // The mount table has changed since the way was last looked at.
    bool mountsChanged = false;
    // Every name on the way as the last watch found it: a mount over a
    // folder or the file changes what the path opens without an event on
    // any watch, but not without changing a device or inode number here.
    struct WayEntry {
        std::string path;
        dev_t device;
        ino_t inode;
        int error;
    };
    std::vector<WayEntry> seen;
};

// A load of the configuration, as its functions are given it: the file,
// which the messages name and whose lines they show, and the caller's lists.
// Without a list of warnings none is looked for; without one of faults the
// first fault ends the load.
struct ConfigLoad {
    const std::string &path;
    std::vector<std::string> *warnings;
    std::vector<std::string> *faults;
};

static std::shared_ptr<spdlog::logger> logger;

// An error is notified unless notify is off; a failure (a command that ends
// with a status other than 0, or by a signal) only with notify: failures.
enum class NotifyKind { error, failure };

// At most one notification a second: what comes sooner waits, the latest
// one kept and the others counted into it, and goes out once its second
// has come.
constexpr std::chrono::milliseconds kNotifyInterval{1000};

// Messages that a bus still connecting, or not reading, may hold for us;
// beyond these, notifications are dropped rather than piled up in memory.
constexpr uint64_t kMaxQueuedNotifications = 8;

// A notification is a few lines; a long command is cut to this.
constexpr size_t kMaxNotificationBody = 1000;

struct Notification {
    std::string summary;
    std::string body;
    // How many notifications it stands for: the ones held back before it
    // are counted into it. 0: none.
    int count = 0;
};

struct NotifyLimiter {
    bool sentAny = false;
    std::chrono::steady_clock::time_point lastSent;
    Notification held;
};

// The session bus of sd-bus, taken at the first notification. It connects
// without blocking and authenticates while the loop serves its descriptor;
// each notification is one message that asks for no reply, so no bus and no
// notification server can hold up the loop.
struct DesktopNotifier {
    sd_bus *bus = nullptr;
    // The log has said (at debug level) that notifications cannot be sent.
    bool failing = false;
    // The program that a unixexec: address starts as the bus, while the
    // bus is open: sd_bus_close waits for it to end, after SIGTERM only.
    pid_t busProgram = -1;
    NotifyLimiter limiter;
};

// What lasts across the runs of the loop (a pad let go and taken again):
// the signal dispositions quilldeck was started with, which scripts get
// back, and the desktop's notifier with its bus and its rate. These are
// facts read once at start, not flags set by a handler: quilldeck installs
// none.
struct ProcessState {
    // quilldeck ignores SIGPIPE, so that a log reader that goes away cannot
    // end it; scripts get the default back unless quilldeck was started with
    // it ignored already.
    bool brokenPipeIgnoredAtStart = false;
    // A script's end is seen as its SIGCHLD, which an ignored SIGCHLD would
    // never send (the kernel then reaps the child itself): quilldeck takes
    // the default, and scripts get it ignored again if it was at start.
    bool childSignalIgnoredAtStart = false;
    // --monitor's lines are all it gives: with standard output closed, it
    // ends.
    bool standardOutputClosedAtStart = false;
    DesktopNotifier desktop;
    // Made once the pad is held, and kept while quilldeck waits for access.
    ControlSocket control;
};

// libsystemd's bus calls, each under its own name and type, found in the
// library when the first notification wants the bus. Linked at start-up,
// the library and the six it needs (compression, crypto, capabilities) were
// half of what the loader mapped and relocated before quilldeck could grab
// its pad, and most runs never notify.
struct SessionBusLibrary {
    bool tried = false;
    bool loaded = false;
    std::string error;  // dlerror's text, when it could not be loaded
    decltype(&::sd_bus_open_user) sd_bus_open_user = nullptr;
    decltype(&::sd_bus_close_unref) sd_bus_close_unref = nullptr;
    decltype(&::sd_bus_get_n_queued_write) sd_bus_get_n_queued_write = nullptr;
    decltype(&::sd_bus_message_new_method_call) sd_bus_message_new_method_call = nullptr;
    decltype(&::sd_bus_message_append) sd_bus_message_append = nullptr;
    decltype(&::sd_bus_message_set_expect_reply) sd_bus_message_set_expect_reply = nullptr;
    decltype(&::sd_bus_send) sd_bus_send = nullptr;
    decltype(&::sd_bus_message_unref) sd_bus_message_unref = nullptr;
    decltype(&::sd_bus_get_fd) sd_bus_get_fd = nullptr;
    decltype(&::sd_bus_get_events) sd_bus_get_events = nullptr;
    decltype(&::sd_bus_get_timeout) sd_bus_get_timeout = nullptr;
    decltype(&::sd_bus_process) sd_bus_process = nullptr;
    decltype(&::sd_bus_is_open) sd_bus_is_open = nullptr;
    decltype(&::sd_bus_is_ready) sd_bus_is_ready = nullptr;
};

static SessionBusLibrary libsystemd;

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

// Every log line, in spdlog's pattern language.
constexpr const char *kLogPattern = "[%Y-%m-%d %H:%M:%S.%e] [%L] %v";

// kLogPattern, local time, as one function: spdlog's pattern formatter
// calls an object per field, and the line that comes before every script is
// formatted with cold caches, after the last script ran. The date and time
// to the second are kept from the last line.
struct LineFormatter : spdlog::formatter {
    time_t second = -1;
    char prefix[32] = {};  // "[2026-12-26 05:47:00."
    size_t prefixSize = 0;
    void format(const spdlog::details::log_msg &message, spdlog::memory_buf_t &dest) override
    {
        using namespace std::chrono;
        const auto sinceEpoch = message.time.time_since_epoch();
        const time_t now = duration_cast<seconds>(sinceEpoch).count();
        if (now != second) {
            tm local = {};
            localtime_r(&now, &local);
            prefixSize = strftime(prefix, sizeof prefix, "[%Y-%m-%d %H:%M:%S.", &local);
            second = now;
        }
        const int ms = static_cast<int>(duration_cast<milliseconds>(sinceEpoch).count() % 1000);
        dest.append(prefix, prefix + prefixSize);
        const char middle[] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                               static_cast<char>('0' + ms % 10), ']', ' ', '[',
                               spdlog::level::to_short_c_str(message.level)[0], ']', ' '};
        dest.append(middle, middle + sizeof middle);
        dest.append(message.payload.data(), message.payload.data() + message.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(*this); }
};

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
    // Descriptor 1 as last seen. quilldeck never redirects it, so it is
    // looked at once; a program that embeds the loop and redirects it
    // between runs (the tests do) sets followRedirections, and then it is
    // looked at for every line, at the cost of an fstat each.
    bool followRedirections = false;
    bool chosen = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::deque<std::string> pending;
    size_t pendingBytes = 0;
    size_t frontWritten = 0;  // of pending.front(), when a write took part of it
    size_t dropped = 0;
    std::chrono::steady_clock::time_point blockedSince;
    bool finished = false;  // the end's wait has had its time
    std::unique_ptr<spdlog::formatter> formatter = std::make_unique<LineFormatter>();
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

// The output of the logger's sink, which the logger owns; none before
// initLogger, or with a logger that writes elsewhere.
LogOutput *logOutput()
{
    if (!logger || logger->sinks().empty())
        return nullptr;
    auto *sink = dynamic_cast<StandardOutputSink *>(logger->sinks().front().get());
    return sink != nullptr ? &sink->output : nullptr;
}

void followStandardOutput(LogOutput &output)
{
    if (output.chosen && !output.followRedirections)
        return;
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
int pendingLogFd(const LogOutput *output)
{
    if (output == nullptr || output->pending.empty())
        return -1;
    return output->own >= 0 ? output->own : 1;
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
// Only at the end, when the loop no longer serves the pad: its one wait
// here is standard output.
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

// A notification that comes at `now`: the one to send at once, or none (a
// count of 0) when it must wait for its second; then it is held, and one
// held before is counted into it.
Notification limitNotification(NotifyLimiter &limiter, const std::string &summary, const std::string &body,
                               std::chrono::steady_clock::time_point now)
{
    if (limiter.held.count == 0 && (!limiter.sentAny || now - limiter.lastSent >= kNotifyInterval)) {
        limiter.sentAny = true;
        limiter.lastSent = now;
        return Notification{summary, body, 1};
    }
    limiter.held = Notification{summary, body, limiter.held.count + 1};
    return Notification{};
}

// The held notification once its second has come.
Notification dueNotification(NotifyLimiter &limiter, std::chrono::steady_clock::time_point now)
{
    if (limiter.held.count == 0 || now - limiter.lastSent < kNotifyInterval)
        return Notification{};
    limiter.lastSent = now;
    Notification due = std::move(limiter.held);
    limiter.held = Notification{};
    return due;
}

// Milliseconds until the held notification is due, rounded up; -1: none waits.
int notificationDueInMs(const NotifyLimiter &limiter, std::chrono::steady_clock::time_point now)
{
    if (limiter.held.count == 0)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limiter.lastSent + kNotifyInterval - now);
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// D-Bus strings must be UTF-8, and a configuration's bytes need not be:
// other bytes become U+FFFD. Servers may read the body as markup, so &, <
// and > are written as entities there; the body is cut at kMaxNotificationBody.
std::string notificationText(const std::string &text, bool markup)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        uint32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t next = 1; length > 1 && next < length; ++next) {
            const unsigned char byte = at + next < text.size() ? static_cast<unsigned char>(text[at + next]) : 0;
            if ((byte & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            point = point << 6 | (byte & 0x3F);
        }
        // Overlong forms, surrogates, and points past U+10FFFF are not UTF-8.
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (length == 0 || point < least[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF || lead == 0) {
            if (out.size() + 3 > kMaxNotificationBody)
                break;
            out += lead == 0 ? std::string(" ") : std::string("\xEF\xBF\xBD");
            ++at;
            continue;
        }
        std::string piece = text.substr(at, length);
        if (markup && piece == "&")
            piece = "&amp;";
        else if (markup && piece == "<")
            piece = "&lt;";
        else if (markup && piece == ">")
            piece = "&gt;";
        if (out.size() + piece.size() > kMaxNotificationBody) {
            out += "\xE2\x80\xA6";
            break;
        }
        out += piece;
        at += length;
    }
    return out;
}

// Notifications are an extra: when the bus cannot be had or breaks, the log
// says so once, at debug level, and nothing else changes. The next
// notification tries the bus again.
void desktopBusFailed(DesktopNotifier &notifier, const std::string &what, int error)
{
    if (!notifier.failing && logger)
        logger->debug("Desktop notifications cannot be sent: {}: {}", what, strerror(error));
    notifier.failing = true;
    // A bus program that ignores SIGTERM would hold the close, and the pad,
    // for as long as it runs.
    if (notifier.busProgram > 0)
        kill(notifier.busProgram, SIGKILL);
    notifier.busProgram = -1;
    if (notifier.bus != nullptr)
        notifier.bus = libsystemd.sd_bus_close_unref(notifier.bus);
}

// Loads libsystemd once, the first time a notification wants the bus; where
// it cannot be had, notifications stay off for the run.
bool loadSessionBusLibrary(SessionBusLibrary &library)
{
    if (library.tried)
        return library.loaded;
    library.tried = true;
    void *handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    const auto find = [&](auto &function, const char *name) {
        if (handle != nullptr)
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        const char *error = function == nullptr ? dlerror() : nullptr;
        if (function == nullptr && library.error.empty())
            library.error = error != nullptr ? error : name;
        return function != nullptr;
    };
    library.loaded = find(library.sd_bus_open_user, "sd_bus_open_user") &&
                     find(library.sd_bus_close_unref, "sd_bus_close_unref") &&
                     find(library.sd_bus_get_n_queued_write, "sd_bus_get_n_queued_write") &&
                     find(library.sd_bus_message_new_method_call, "sd_bus_message_new_method_call") &&
                     find(library.sd_bus_message_append, "sd_bus_message_append") &&
                     find(library.sd_bus_message_set_expect_reply, "sd_bus_message_set_expect_reply") &&
                     find(library.sd_bus_send, "sd_bus_send") &&
                     find(library.sd_bus_message_unref, "sd_bus_message_unref") &&
                     find(library.sd_bus_get_fd, "sd_bus_get_fd") &&
                     find(library.sd_bus_get_events, "sd_bus_get_events") &&
                     find(library.sd_bus_get_timeout, "sd_bus_get_timeout") &&
                     find(library.sd_bus_process, "sd_bus_process") && find(library.sd_bus_is_open, "sd_bus_is_open") &&
                     find(library.sd_bus_is_ready, "sd_bus_is_ready");
    return library.loaded;
}

// quilldeck's children now, from the kernel's list of each thread's.
std::vector<pid_t> childProcesses()
{
    std::vector<pid_t> children;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return children;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
        for (pid_t child; list >> child;)
            children.push_back(child);
    }
    closedir(tasks);
    return children;
}

// sd_bus_open_user finds the bus as DBUS_SESSION_BUS_ADDRESS gives it, else
// in the user's runtime folder. Its socket is non-blocking: the connect
// does not wait, and the authentication and the bus's hello are done as
// the loop serves the descriptor; messages sent meanwhile are queued.
bool connectDesktopBus(DesktopNotifier &notifier)
{
    if (notifier.bus != nullptr)
        return true;
    if (!loadSessionBusLibrary(libsystemd)) {
        desktopBusFailed(notifier, libsystemd.error + " (libsystemd0 is the package that has it)", ELIBACC);
        return false;
    }
    // sd-bus starts a unixexec: address's program in the open, as a child
    // of quilldeck's own: the one child more afterwards.
    const std::vector<pid_t> before = childProcesses();
    int result = libsystemd.sd_bus_open_user(&notifier.bus);
    for (pid_t child : childProcesses())
        if (std::find(before.begin(), before.end(), child) == before.end())
            notifier.busProgram = child;
    if (result < 0) {
        notifier.bus = nullptr;
        desktopBusFailed(notifier, "no session bus", -result);
        return false;
    }
    return true;
}

// The body as the server gets it: cut first, so that the note of the
// notifications counted into it is never what the cut drops.
std::string notificationBody(const Notification &notification)
{
    std::string body = notificationText(notification.body, true);
    if (notification.count > 1)
        body += "\n(" + std::to_string(notification.count - 1) + " more in the last second: the log has each one)";
    return body;
}

void sendNotification(DesktopNotifier &notifier, const Notification &notification)
{
    if (notification.count == 0 || !connectDesktopBus(notifier))
        return;
    uint64_t queued = 0;
    if (libsystemd.sd_bus_get_n_queued_write(notifier.bus, &queued) >= 0 && queued >= kMaxQueuedNotifications) {
        desktopBusFailed(notifier, "the session bus does not take its messages", EAGAIN);
        return;
    }
    const std::string body = notificationBody(notification);
    sd_bus_message *message = nullptr;
    int result = libsystemd.sd_bus_message_new_method_call(notifier.bus, &message, "org.freedesktop.Notifications",
                                                           "/org/freedesktop/Notifications",
                                                           "org.freedesktop.Notifications", "Notify");
    // Application name, no notification to replace, no icon, summary, body,
    // no actions, the urgency hint "normal", the server's own timeout.
    if (result >= 0)
        result = libsystemd.sd_bus_message_append(message, "susssasa{sv}i", "quillDeck", uint32_t{0}, "",
                                                  notificationText(notification.summary, false).c_str(),
                                                  body.c_str(), 0, 1, "urgency", "y", uint8_t{1}, int32_t{-1});
    if (result >= 0)
        result = libsystemd.sd_bus_message_set_expect_reply(message, 0);
    if (result >= 0)
        result = libsystemd.sd_bus_send(notifier.bus, message, nullptr);
    libsystemd.sd_bus_message_unref(message);
    if (result < 0)
        desktopBusFailed(notifier, "the message could not be sent", -result);
}

// The one way in: a notification of its kind, if the configuration's
// notify choice wants it, within the rate. The choice is read here, from
// the configuration in force, and nowhere else.
void notifyDesktop(DesktopNotifier &desktop, const KeyboardConfig &config, NotifyKind kind, const std::string &summary,
                   const std::string &body)
{
    if (config.notify == NotifyChoice::off || (kind == NotifyKind::failure && config.notify != NotifyChoice::failures))
        return;
    // Loaded before the limiter reads the clock: the first load takes a
    // while, and the second a notification waits for counts from the send.
    loadSessionBusLibrary(libsystemd);
    sendNotification(desktop, limitNotification(desktop.limiter, summary, body, std::chrono::steady_clock::now()));
}

// For the loop's poll: the bus's descriptor and what it waits for, -1 with
// no bus.
pollfd desktopBusWait(const DesktopNotifier &desktop)
{
    if (desktop.bus == nullptr)
        return {-1, 0, 0};
    const int fd = libsystemd.sd_bus_get_fd(desktop.bus);
    const int events = libsystemd.sd_bus_get_events(desktop.bus);
    return {events < 0 ? -1 : fd, static_cast<short>(events < 0 ? 0 : events), 0};
}

uint64_t monotonicMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// The poll's timeout with the notifier's own deadlines: a held notification,
// and the bus's (its authentication, and the hello's reply, time out).
int desktopWaitMs(const DesktopNotifier &desktop, int timeoutMs)
{
    // The clock is read only when something waits for it: where it has no
    // vDSO (under emulation, say) each reading is a system call.
    int due = -1;
    if (desktop.limiter.held.count != 0)
        due = notificationDueInMs(desktop.limiter, std::chrono::steady_clock::now());
    uint64_t busDeadline;
    if (desktop.bus != nullptr && libsystemd.sd_bus_get_timeout(desktop.bus, &busDeadline) >= 0 &&
        busDeadline != UINT64_MAX) {
        const uint64_t now = monotonicMicroseconds();
        const uint64_t left = busDeadline > now ? (busDeadline - now + 999) / 1000 : 0;
        const int busMs = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
        due = due < 0 ? busMs : std::min(due, busMs);
    }
    if (due < 0)
        return timeoutMs;
    return timeoutMs < 0 ? due : std::min(timeoutMs, due);
}

// Whether the loop must poll for the notifier rather than block in a read.
bool desktopNeedsPoll(const DesktopNotifier &desktop)
{
    return desktop.bus != nullptr || desktop.limiter.held.count > 0;
}

// After each poll: what the bus has for us and what it can take now, and a
// held notification whose second has come. A bus that closed is let go.
void serveDesktop(DesktopNotifier &desktop, short revents)
{
    uint64_t busDeadline = UINT64_MAX;
    if (desktop.bus != nullptr && (revents != 0 || (libsystemd.sd_bus_get_timeout(desktop.bus, &busDeadline) >= 0 &&
                                                    busDeadline <= monotonicMicroseconds()))) {
        // Bounded, so that a peer that floods the bus cannot keep the loop.
        for (int round = 0; round < 64; ++round) {
            int result = libsystemd.sd_bus_process(desktop.bus, nullptr);
            if (result < 0) {
                desktopBusFailed(desktop, "the session bus failed", -result);
                break;
            }
            if (result == 0)
                break;
        }
        if (desktop.bus != nullptr && libsystemd.sd_bus_is_open(desktop.bus) <= 0)
            desktopBusFailed(desktop, "the session bus closed the connection", ECONNRESET);
        else if (desktop.bus != nullptr && libsystemd.sd_bus_is_ready(desktop.bus) > 0)
            desktop.failing = false;
    }
    if (desktop.limiter.held.count != 0)
        sendNotification(desktop, dueNotification(desktop.limiter, std::chrono::steady_clock::now()));
}

// When quilldeck ends: the held notification goes out when its second has
// come, and what the bus has not taken yet gets until the deadline. The
// loop has ended, so the bus is all there is to wait for.
void finishDesktop(DesktopNotifier &desktop, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        uint64_t queued = 0;
        if (desktop.limiter.held.count == 0 &&
            (desktop.bus == nullptr || libsystemd.sd_bus_get_n_queued_write(desktop.bus, &queued) < 0 || queued == 0))
            return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd wait = desktopBusWait(desktop);
        if (poll(&wait, 1, desktopWaitMs(desktop, static_cast<int>(left.count()))) < 0 && errno != EINTR)
            return;
        serveDesktop(desktop, wait.revents);
    }
}

int childSignalFd();
unsigned char *shellStackTop();

// A careless supervisor may start quilldeck with descriptors 0 to 2 closed:
// the configuration or the device would then land on them, and log lines
// would be written into the device. They are opened on /dev/null first.
void prepareProcess(ProcessState &process)
{
    process.standardOutputClosedAtStart = fcntl(1, F_GETFD) < 0 && errno == EBADF;
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            exit(1);
    struct sigaction ignore = {}, old;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);
    process.brokenPipeIgnoredAtStart = old.sa_handler == SIG_IGN;
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGCHLD, &standard, &old);
    process.childSignalIgnoredAtStart = old.sa_handler == SIG_IGN;
    // Made now, while descriptors are to be had, and above 0 to 2.
    childSignalFd();
    shellStackTop();
}

// The letters A to T, or the pad's own keys (a configuration's padKeys):
// twenty codes in grid order, row by row.
KeyMap buildKeyMap(const std::vector<int32_t> &padKeys = {})
{
    KeyMap keyMap;
    for (int row = 0; row < kGridRows; ++row)
        for (int column = 0; column < kGridColumns; ++column) {
            const size_t index = static_cast<size_t>(row * kGridColumns + column);
            keyMap[padKeys.empty() ? kKeyCodes[row][column] : padKeys[index]] = KeyPosition{row, column};
        }
    return keyMap;
}

KeyPosition mapKeyEventToRowColumn(int32_t code, const KeyMap &keyMap)
{
    auto found = keyMap.find(code);
    return found == keyMap.end() ? noPosition : found->second;
}

// The key map in force: the configuration's own, when it names the pad's
// keys, or the one of the letters A to T; a reload that changes padKeys
// thus applies at the next key.
const KeyMap &keyMapInForce(const KeyMap &keyMap, const KeyboardConfig &config)
{
    return config.padKeys.empty() ? keyMap : config.padKeyMap;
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

// Empties the watch; whether any of its events was about a name on the
// way, about a watched folder or file itself (an event without a name: it
// was removed, moved or changed its mode, or its watch ended), or lost to a
// full queue.
bool wayEvent(const PathWatch &watch)
{
    bool any = false;
    alignas(inotify_event) char events[4096];
    ssize_t got;
    while ((got = read(watch.fd, events, sizeof events)) > 0) {
        for (ssize_t offset = 0; offset < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + offset);
            if (event->mask & IN_Q_OVERFLOW)
                any = true;
            for (const auto &[wd, name] : watch.names)
                if (event->wd == wd && (event->len == 0 || name.empty() || name == event->name))
                    any = true;
            offset += sizeof(inotify_event) + event->len;
        }
    }
    return any;
}

struct PathStep;

// Adds a watch on every folder of the way, as walkPath found it, each with
// the name in it that the way goes through; a folder watched already keeps
// its one watch. Returns 0, or the errno of the first folder that could not
// be watched, in failed; the others are watched all the same.
int watchWay(PathWatch &watch, const std::vector<PathStep> &steps, uint32_t events, std::string &failed);

// Whether quilldeck may still read the node it holds open, as the kernel
// decides it for an open, ACLs included. faccessat2 (Linux 5.8) looks at the
// open file itself, whatever its path now leads to. Where the call is
// missing (ENOSYS: older kernels) or refused as a whole (EPERM: the seccomp
// profiles of some container runtimes), an open of its /proc link, which
// leads to the same file, decides. EPERM from that open is a refusal of the
// node itself, as a device cgroup gives it; so is EPERM from faccessat2,
// which the open then confirms.
bool mayReadDevice(int fd)
{
    if (syscall(SYS_faccessat2, fd, "", R_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return true;
    if (errno != ENOSYS && errno != EPERM)
        return errno != EACCES;
    int again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (again >= 0) {
        close(again);
        return true;
    }
    return errno != EACCES && errno != EPERM;
}

// How long a node that has lost every bit of its mode may take to go away,
// as an unplugged one does, before it counts as kept from the user.
constexpr int kUnplugGraceMs = 500;

// Whether the node is going away (an unplug), rather than kept from the
// user. The removal is what tells: the node unlinked, or the device gone
// (its ioctls then fail with ENODEV). At an unplug devtmpfs first takes
// every bit of the node's mode and gives it to root, then removes it, and
// evdev marks the device gone only after that; a look made between the two
// sees only the mode. So a mode of 0 is a reason to wait a moment for the
// removal, not a sign of its own: a udev rule may set MODE="0000" and leave
// reading to the seat's ACL, which a seat change then takes away, and that
// node stays.
bool deviceGoingAway(int fd, int watch)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnplugGraceMs);
    for (;;) {
        struct stat node;
        int version;
        if (fstat(fd, &node) != 0 || node.st_nlink == 0 || (ioctl(fd, EVIOCGVERSION, &version) < 0 && errno == ENODEV))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if ((node.st_mode & 0777) != 0 || left.count() <= 0)
            return false;
        // The removal's event comes on the watch of the node's folder. This
        // half second is the one wait that serves nothing else: it decides
        // whether the records already read may still run.
        pollfd wait = {watch, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) > 0)
            drainWatch(watch);
    }
}

// The watch to poll while the device is read, -1 when there is none.
int accessWatchFd(const LoopState &loop)
{
    return loop.access != nullptr && loop.endError == -1 ? loop.access->way.fd : -1;
}

// The grab's release, for a pad let go while quilldeck runs on.
void releaseInputDevice(int fd)
{
    ioctl(fd, EVIOCGRAB, 0);
}

void destroyVirtualKeyboard(VirtualKeyboard &keyboard);

// Looks at the node's access again once its folder has reported a change.
// When it has gone, the pad is let go at once, even while a script runs:
// the grab is released, the descriptor is pointed at /dev/null (which main
// closes as it would the node), the records not yet handled are dropped and
// the device is read no more.
void followDeviceAccess(LoopState &loop)
{
    const int fd = loop.device;
    int watch = accessWatchFd(loop);
    // An unplug takes all access off the node too. That is a disconnect,
    // which the next read reports as such.
    if (watch < 0 || !wayEvent(loop.access->way) || mayReadDevice(fd) || deviceGoingAway(fd, watch))
        return;
    releaseInputDevice(fd);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup3(null, fd, O_CLOEXEC);
        close(null);
    }
    loop.records.clear();
    // Each page asked for has its record in the queue, gone with it.
    loop.pageRequests.clear();
    loop.filled = 0;
    loop.endError = kAccessWithdrawn;
    // The keyboard goes with the pad: its descriptor would still type into
    // the session that the seat has gone to.
    destroyVirtualKeyboard(loop.keyboard);
    if (loop.access->waitForAccess)
        logger->warn("Access to {} was withdrawn (the seat went to another session, or yours there ended): the pad "
                     "is let go and its keys run nothing; waiting for access to come back with your session at "
                     "the seat",
                     loop.access->path);
    else
        logger->error("Access to {} was withdrawn (the seat went to another session, or yours there ended): the "
                      "pad is let go. Exiting",
                      loop.access->path);
}

int64_t recordMicroseconds(const input_event &event)
{
    // A record is bytes read from a descriptor: stamps far out of range are
    // held at bounds where neither this sum nor a difference of two such
    // values can overflow. The kernel's own are nowhere near them.
    constexpr int64_t kSecondsBound = INT64_MAX / 4 / 1000000;
    const int64_t seconds = std::clamp<int64_t>(event.input_event_sec, -kSecondsBound, kSecondsBound);
    const int64_t micro = std::clamp<int64_t>(event.input_event_usec, -1000000, 1000000);
    return seconds * 1000000 + micro;
}

// How long the released key was down, by the kernel's time stamps of its
// last press and of the release, so that a press and release that waited
// behind a long script count as they happened.
uint32_t takeHeldMs(std::vector<int64_t> &pressedAt, const input_event &release)
{
    if (release.code >= KEY_CNT || pressedAt[release.code] < 0)
        return kPressNotSeen;
    const int64_t held = (recordMicroseconds(release) - pressedAt[release.code]) / 1000;
    pressedAt[release.code] = -1;
    return static_cast<uint32_t>(std::clamp<int64_t>(held, 0, kPressNotSeen - 1));
}

// Notes the kernel's stamp of a key's press, for the release to come.
void notePress(std::vector<int64_t> &pressedAt, const input_event &event)
{
    if (event.type == EV_KEY && event.value == 1 && event.code < KEY_CNT)
        pressedAt[event.code] = recordMicroseconds(event);
}

// Hands each whole record among the bytes read to take, in order, and
// keeps the start of a record that a read left for the next read.
template <typename Take> void takeWholeRecords(unsigned char *bytes, size_t &filled, Take take)
{
    const size_t complete = filled / kRecordSize * kRecordSize;
    for (size_t offset = 0; offset < complete; offset += kRecordSize) {
        input_event event;
        memcpy(&event, bytes + offset, kRecordSize);
        take(event);
    }
    filled -= complete;
    memmove(bytes, bytes + complete, filled);
}

// Queues a record if the loop acts on it: a key's press or release, or a
// SYN_DROPPED other than the clock change's.
void queueRecord(LoopState &loop, const input_event &event)
{
    notePress(loop.pressedAt, event);
    bool release = event.type == EV_KEY && event.value == 0;
    bool dropped = event.type == EV_SYN && event.code == SYN_DROPPED;
    bool press = event.type == EV_KEY && event.value == 1 && event.code < KEY_CNT;
    const bool first = loop.nothingRead;
    loop.nothingRead = false;
    if ((!release && !dropped && !press) || (dropped && first))
        return;
    const uint32_t held = release ? takeHeldMs(loop.pressedAt, event) : kPressNotSeen;
    if (loop.records.size() >= kMaxQueuedRecords) {
        logger->error("Too many key events while a script runs: key {} dropped", event.code);
        return;
    }
    loop.records.push_back(QueuedRecord{event.type, event.code, held, press});
}

// One read; every complete record that the loop acts on is queued, and a
// failed read ends the input.
void readRecords(LoopState &loop)
{
    ssize_t got = read(loop.device, loop.bytes + loop.filled, sizeof loop.bytes - loop.filled);
    if (got < 0) {
        if (errno == EINTR)
            logger->warn("Interrupted system call");
        else
            loop.endError = errno;
        return;
    }
    // End of file: a pipe whose writer left, or a node that went away.
    // Reading on would spin, so it counts as a disconnected device.
    if (got == 0) {
        loop.endError = 0;
        return;
    }
    // The ACL change that takes the node away is reported before any key
    // that someone typed after it, so a look at the watch after each read
    // keeps such keys from running.
    followDeviceAccess(loop);
    if (loop.endError != -1)
        return;
    loop.filled += static_cast<size_t>(got);
    takeWholeRecords(loop.bytes, loop.filled, [&loop](const input_event &event) { queueRecord(loop, event); });
}

// Defined with the configuration, after the logger that it reports to.
void serveConfigWatch(ConfigWatch &watch);
int configWatchFd(const LoopState &loop);
int mountTableFd();
void markMountsChanged(ConfigWatch &watch);
void serveRunningScript(LoopState &loop, bool signalled);
int scriptWaitMs(const RunningScript &script, int timeoutMs);
// Defined with the control socket, after what its status tells.
void fillControlWaits(const ControlSocket *control, pollfd *waits);
int controlWaitMs(const ControlSocket *control, int timeoutMs);
void serveControl(LoopState &loop, const pollfd *waits);

// Each slot's descriptor and events, as the loop's state is now.
void fillWaits(const LoopState &loop, pollfd (&waits)[kPollSlots])
{
    const bool childRuns = loop.script.child > 0 && !loop.script.ended;
    waits[kChildWait] = {childRuns ? childSignalFd() : -1, POLLIN, 0};
    // A device at its end stays readable: polled, it would spin.
    waits[kDeviceWait] = {loop.endError == -1 ? loop.device : -1, POLLIN, 0};
    waits[kLogWait] = {pendingLogFd(loop.log), POLLOUT, 0};
    waits[kConfigWait] = {configWatchFd(loop), POLLIN, 0};
    waits[kMountWait] = {loop.watch ? mountTableFd() : -1, POLLPRI, 0};
    waits[kAccessWait] = {accessWatchFd(loop), POLLIN, 0};
    waits[kBusWait] = desktopBusWait(loop.process->desktop);
    fillControlWaits(loop.control, waits);
}

// The one wait of the loop, idle and while a script runs: waits once, for
// at most timeoutMs (-1: as long as nothing is due) and no longer than the
// nearest deadline of what the loop follows (a script's limit, the
// notifier's), and serves whatever is ready. Returns false when the poll
// itself failed (other than by a signal). A new descriptor is a slot of
// LoopWait, its line in fillWaits and its case below.
bool waitAndServe(LoopState &loop, int timeoutMs)
{
    pollfd waits[kPollSlots];
    fillWaits(loop, waits);
    DesktopNotifier &desktop = loop.process->desktop;
    const int timeout = controlWaitMs(loop.control, desktopWaitMs(desktop, scriptWaitMs(loop.script, timeoutMs)));
    // With nothing else to wait for, a blocking read: one call instead of
    // two, and no wakeups while idle.
    const bool deviceAlone = std::all_of(waits, waits + kPollSlots, [&waits](const pollfd &wait) {
        return wait.fd < 0 || &wait == &waits[kDeviceWait];
    });
    if (timeout < 0 && deviceAlone && waits[kDeviceWait].fd >= 0 && !loop.watch && !desktopNeedsPoll(desktop)) {
        readRecords(loop);
        return true;
    }
    const int ready = poll(waits, kPollSlots, timeout);
    if (ready < 0 && errno != EINTR)
        return false;
    // A poll that timed out or was interrupted leaves every revents at 0;
    // the notifier and the script have deadlines of their own to serve.
    if (waits[kLogWait].revents != 0)
        writePendingLog(*loop.log);
    // The access comes first: keys read after it went must not run.
    if (waits[kAccessWait].revents != 0)
        followDeviceAccess(loop);
    if (waits[kConfigWait].revents != 0)
        serveConfigWatch(*loop.watch);
    if (waits[kMountWait].revents != 0)
        markMountsChanged(*loop.watch);
    serveDesktop(desktop, waits[kBusWait].revents);
    if (waits[kDeviceWait].revents != 0 && loop.endError == -1)
        readRecords(loop);
    // After the device, so that a switch comes after the keys read with it.
    serveControl(loop, waits);
    // A timeout looks at the child too: another thread may have taken its
    // SIGCHLD.
    serveRunningScript(loop, ready == 0 || waits[kChildWait].revents != 0);
    return true;
}

// What the child that becomes a script's shell is given. Until its exec it
// shares quilldeck's memory and quilldeck waits, as with vfork, so it reads
// only this and writes only the error of an exec that failed.
struct ShellStart {
    // The file to exec: /bin/sh, or a list's program as the parent found it.
    const char *path;
    char *const *argv;
    // For a list's program that the kernel cannot exec by itself (a script
    // without #!): /bin/sh with the program and its arguments, as execvp
    // runs it. nullptr for the shell's own start.
    char *const *shellArgv;
    // quilldeck's environment with the script's own variables, made by the
    // parent: the child may not allocate.
    char *const *envp;
    sigset_t mask;
    // A script with a limit leads a process group of its own, which the
    // limit ends as a whole; without one it stays in quilldeck's, as with
    // system(), so that Ctrl-C in a terminal reaches it.
    bool ownGroup;
    // The signals that quilldeck changed from what the script should get,
    // to be set back to their default, or to be ignored again.
    bool defaultBrokenPipe;
    bool ignoreChildSignal;
    int error;
};

// quilldeck never installs a signal handler, so no handler can run in this
// child on the memory it shares; it resets only the signals that quilldeck
// itself ignores (a full reset, as posix_spawn makes, costs a call per
// signal). The child also shares quilldeck's errno, which its calls
// overwrite: the exec's error goes back in start->error, and the parent
// reads errno only for a clone that failed.
int startShell(void *argument)
{
    ShellStart *start = static_cast<ShellStart *>(argument);
    struct sigaction change = {};
    change.sa_handler = SIG_DFL;
    if (start->defaultBrokenPipe)
        sigaction(SIGPIPE, &change, nullptr);
    change.sa_handler = SIG_IGN;
    if (start->ignoreChildSignal)
        sigaction(SIGCHLD, &change, nullptr);
    sigprocmask(SIG_SETMASK, &start->mask, nullptr);
    if (start->ownGroup)
        setpgid(0, 0);
    execve(start->path, start->argv, start->envp);
    if (errno == ENOEXEC && start->shellArgv != nullptr)
        execve("/bin/sh", start->shellArgv, start->envp);
    start->error = errno;
    _exit(127);
}

// The shell's child runs on this stack until its exec; the parent is
// stopped until then, and runs one script at a time. The child needs a few
// KiB of it.
constexpr size_t kShellStackSize = 64 * 1024;

// The top of the shell's stack, made once: mapped with a guard page below
// it, so that an overflow ends in a fault instead of writing over whatever
// lies under it. nullptr if it cannot be mapped.
unsigned char *shellStackTop()
{
    static unsigned char *const top = []() -> unsigned char * {
        const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *area = mmap(nullptr, guard + kShellStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (area == MAP_FAILED)
            return nullptr;
        if (mprotect(area, guard, PROT_NONE) != 0) {
            munmap(area, guard + kShellStackSize);
            return nullptr;
        }
        return static_cast<unsigned char *>(area) + guard + kShellStackSize;
    }();
    return top;
}

// Starts the shell as vfork would. Returns the child, or -1 with the error.
pid_t spawnShell(ShellStart &start, int &error)
{
    start.error = 0;
    if (shellStackTop() == nullptr) {
        error = ENOMEM;
        return -1;
    }
    pid_t child = clone(startShell, shellStackTop(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    if (child < 0) {
        error = errno;
        return -1;
    }
    if (start.error != 0) {
        // The shell never ran; its child has ended with status 127.
        error = start.error;
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return child;
}

// SIGCHLD, blocked while a script runs, waits in this descriptor for the
// loop's poll: the script's end is one more descriptor to poll, with no
// signal handler, no thread, and nothing made per script (a pidfd per
// script costs more than the rest of its start). -1 if it cannot be made:
// the wait is then a plain one.
int childSignalFd()
{
    static const int fd = [] {
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        return signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    }();
    return fd;
}

// Whether the child has ended, once a SIGCHLD has come. The signals are
// taken first, so that one sent after the look is there at the next poll;
// a SIGCHLD may also tell of a child stopped or continued.
bool childEnded(pid_t child, int &status)
{
    // A read that leaves room in the buffer has taken every signal there was.
    signalfd_siginfo signals[8];
    while (read(childSignalFd(), signals, sizeof signals) == sizeof signals) {
    }
    return waitpid(child, &status, WNOHANG) != 0;
}

char padLetter(int row, int column);

// What a script is told of the key that started it, as NAME=value, each in
// place of a variable of that name in quilldeck's environment. The texts
// are rewritten in place, script after script, so that after the first
// none of this allocates.
void setScriptVariables(const ScriptTask &task, const LoopState &loop, std::vector<std::string> &variables)
{
    size_t count = 0;
    const auto set = [&variables, &count](const char *name, const std::string &value) {
        if (variables.size() <= count)
            variables.emplace_back();
        variables[count++].assign(name).append(1, '=').append(value);
    };
    set("QUILLDECK_KEY", std::string(1, padLetter(task.position.row, task.position.column)));
    set("QUILLDECK_ROW", std::to_string(task.position.row));
    set("QUILLDECK_COLUMN", std::to_string(task.position.column));
    if (!loop.configPath.empty())
        set("QUILLDECK_CONFIG", loop.configPath);
    set("QUILLDECK_PAGE", task.page);
    if (task.hold)
        set("QUILLDECK_HOLD", "1");
    variables.resize(count);
}

// quilldeck's environment without the names of the script's variables,
// looked over once per loop rather than once per script: the strings of
// the environment are far from anything a script's start touches. quilldeck
// never changes its environment.
std::vector<char *> inheritedEnvironment(const LoopState &loop)
{
    std::vector<std::string> names;
    // A hold command's names too: a QUILLDECK_HOLD that quilldeck was given
    // must not reach a plain script.
    setScriptVariables(ScriptTask{KeyPosition{0, 0}, 0, "main", true, ""}, loop, names);
    std::vector<char *> inherited;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const std::string &name : names)
            replaced = replaced || strncmp(*entry, name.c_str(), name.find('=') + 1) == 0;
        if (!replaced)
            inherited.push_back(*entry);
    }
    return inherited;
}

// The environment for execve, in `pointers`, which keeps its room from
// script to script. It points into `variables` and environ, which must
// stay as they are until the shell has started.
void setScriptEnvironment(const LoopState &loop, std::vector<std::string> &variables, std::vector<char *> &pointers)
{
    pointers.assign(loop.inheritedEnvironment.begin(), loop.inheritedEnvironment.end());
    for (std::string &variable : variables)
        pointers.push_back(variable.data());
    pointers.push_back(nullptr);
}

// A stopped script's group gets this long after SIGTERM before SIGKILL.
constexpr std::chrono::seconds kStopGrace{2};

// How often a stopped script's group is looked at once its shell has
// ended: the rest of the group are not quilldeck's children, and their end
// sends it no SIGCHLD.
constexpr int kGroupLookMs = 20;

// A list item as YAML would read it back: plain when it is made of
// letters, digits and - _ . / = + $, else in single quotes.
std::string listItemText(const std::string &item)
{
    const bool plain = !item.empty() && std::all_of(item.begin(), item.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || strchr("-_./=+$", c) != nullptr;
    });
    if (plain)
        return item;
    std::string quoted = "'";
    for (char c : item)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// A command as the log, --check and --monitor show it: shell text as it
// stands, a list as a YAML list.
std::string commandText(const CommandRef &command)
{
    if (command.argv->empty())
        return *command.shell;
    std::string text = "[";
    for (const std::string &item : *command.argv)
        text += (text.size() > 1 ? ", " : "") + listItemText(item);
    return text + "]";
}

// The program of a list as execvp finds it, looked up before the clone,
// since the child may not allocate: a name with a slash as it stands, else
// the first entry of PATH (glibc's default /bin:/usr/bin without one; an
// empty entry is the working folder) that holds a regular file of that name
// which may be run. Returns 0, or the errno that execvp would give: EACCES
// when only files that may not be run were found, else ENOENT.
int findProgram(const std::string &name, std::string &path)
{
    const auto runnable = [](const std::string &candidate) {
        struct stat status;
        if (stat(candidate.c_str(), &status) != 0)
            return errno == EACCES ? EACCES : ENOENT;
        if (!S_ISREG(status.st_mode) || faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0)
            return EACCES;
        return 0;
    };
    if (name.find('/') != std::string::npos) {
        path = name;
        return runnable(name);
    }
    if (name.empty())
        return ENOENT;
    const char *search = getenv("PATH");
    const std::string entries = search != nullptr ? search : "/bin:/usr/bin";
    int error = ENOENT;
    for (size_t start = 0; start <= entries.size();) {
        const size_t end = std::min(entries.find(':', start), entries.size());
        const std::string folder = end == start ? "." : entries.substr(start, end - start);
        const std::string candidate = folder + "/" + name;
        const int found = runnable(candidate);
        if (found == 0) {
            path = candidate;
            return 0;
        }
        if (found == EACCES)
            error = EACCES;
        start = end + 1;
    }
    return error;
}

// Why a list's program cannot start, naming it, for the log.
std::string programFaultText(const std::string &name, int error)
{
    if (name.find('/') != std::string::npos)
        return name + ": " + strerror(error);
    const char *search = getenv("PATH");
    const std::string where = search != nullptr ? std::string("PATH (") + search + ")" : "the default path /bin:/usr/bin";
    if (error == EACCES)
        return name + " is found on " + where + " only where it may not be run (" + strerror(error) + ")";
    return name + " is not found on " + where;
}

std::string keyText(KeyPosition position)
{
    return fmt::format("key {} ({}x{})", padLetter(position.row, position.column), position.row, position.column);
}

// "Script of key A (0x0)", or "Hold script of key A (0x0) on page fn": the
// page is named when it is not main.
std::string scriptText(const ScriptTask &task)
{
    return std::string(task.hold ? "Hold script" : "Script") + " of " + keyText(task.position) +
           (strcmp(task.page, "main") == 0 ? "" : std::string(" on page ") + task.page);
}

std::string limitText(double seconds)
{
    return fmt::format("{} s", seconds);
}

// "with status N" or "by signal N (NAME)", from a wait status.
std::string endText(int status)
{
    if (WIFEXITED(status))
        return fmt::format("with status {}", WEXITSTATUS(status));
    const int signal = WTERMSIG(status);
    const char *name = sigabbrev_np(signal);
    if (name != nullptr)
        return fmt::format("by signal {} (SIG{})", signal, name);
    if (signal >= SIGRTMIN && signal <= SIGRTMAX)
        return fmt::format("by signal {} (SIGRTMIN+{})", signal, signal - SIGRTMIN);
    return fmt::format("by signal {}", signal);
}

// The end of a script that was not stopped at its limit: a failure is
// worth a warning, success only a trace line. Nothing else depends on it.
void reportScriptEnd(const LoopState &loop, const ScriptTask &task, int status, double seconds)
{
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string text =
            fmt::format("{} ended {} after {:.3f} s", scriptText(task), endText(status), seconds);
        logger->warn("{}", text);
        notifyDesktop(loop.process->desktop, *loop.config, NotifyKind::failure, "A command failed", text);
    } else if (logger->should_log(spdlog::level::trace))
        logger->trace("{} ended with status 0 after {:.3f} s", scriptText(task), seconds);
}

// The script has run for its limit: SIGTERM to its process group, with
// SIGCONT, as timeout(1) sends it, so that a member stopped (by SIGTTIN,
// reading a terminal that is not its own) takes it too. Programs that it
// started in a session of their own are not in the group and live on.
void stopAtLimit(const LoopState &loop, const ScriptTask &task, ScriptLimit &limit)
{
    kill(-limit.group, SIGTERM);
    kill(-limit.group, SIGCONT);
    limit.stopped = true;
    limit.deadline = std::chrono::steady_clock::now() + kStopGrace;
    const std::string text = fmt::format("{} stopped at its limit of {}: SIGTERM sent to its process group",
                                         scriptText(task), limitText(task.limit));
    logger->warn("{}", text);
    notifyDesktop(loop.process->desktop, *loop.config, NotifyKind::error, "A command was stopped at its limit", text);
}

// kStopGrace after SIGTERM, whatever is left of the group is killed.
void killAtLimit(const ScriptTask &task, ScriptLimit &limit)
{
    limit.killed = true;
    if (kill(-limit.group, SIGKILL) == 0)
        logger->warn("{} still ran {} s after SIGTERM: SIGKILL sent to what is left of its process group",
                     scriptText(task), kStopGrace.count());
}

// Whether any process of a stopped script's group still runs. The group's
// number stays taken while one is: the kernel gives no new process the
// number of a group in use. Members that have ended wait as zombies until
// whoever took them in reaps them, which not every init does at once, so
// while kill finds the group, /proc tells zombies from the living.
bool groupLeft(const ScriptLimit &limit)
{
    if (kill(-limit.group, 0) < 0 && errno == ESRCH)
        return false;
    DIR *processes = opendir("/proc");
    if (processes == nullptr)
        return true;
    bool left = false;
    while (dirent *entry = readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        char path[sizeof "/proc//stat" + sizeof entry->d_name], stat[512];
        snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t got = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (got <= 0)
            continue;
        stat[got] = '\0';
        // PID (COMM) STATE PPID PGRP ...; the name may hold any character.
        const char *end = strrchr(stat, ')');
        char state;
        int parent, group;
        if (end != nullptr && sscanf(end + 1, " %c %d %d", &state, &parent, &group) == 3 && group == limit.group &&
            state != 'Z' && state != 'X') {
            left = true;
            break;
        }
    }
    closedir(processes);
    return left;
}

// How long the wait may sleep before the limit has something to do: the
// deadline, or the next look at a stopped group whose shell has ended.
int limitWaitMs(const ScriptLimit &limit, bool shellEnded, int waitMs)
{
    if (limit.group < 0 || limit.killed)
        return waitMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - std::chrono::steady_clock::now());
    int ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT_MAX)));
    if (limit.stopped && shellEnded)
        ms = std::min(ms, kGroupLookMs);
    return waitMs < 0 ? ms : std::min(ms, waitMs);
}

// How long the wait may sleep before the running script's limit has
// something to do; timeoutMs when no script runs.
int scriptWaitMs(const RunningScript &script, int timeoutMs)
{
    if (script.child <= 0)
        return timeoutMs;
    // Another thread that does not block SIGCHLD (there is none in
    // quilldeck; a program that embeds its loop may have one) can take the
    // signal first: then the end is looked for at short intervals instead.
    if (!__libc_single_threaded)
        timeoutMs = timeoutMs < 0 ? 10 : std::min(timeoutMs, 10);
    return limitWaitMs(script.limit, script.ended, timeoutMs);
}

// After each wait: whether the child has ended, once a SIGCHLD has come (or
// a wait timed out), and what its limit has to do now.
void serveRunningScript(LoopState &loop, bool signalled)
{
    RunningScript &script = loop.script;
    if (script.child <= 0)
        return;
    if (!script.ended && signalled && childEnded(script.child, script.status)) {
        script.ended = true;
        script.endedAt = std::chrono::steady_clock::now();
    }
    ScriptLimit &limit = script.limit;
    if (limit.group > 0 && !limit.killed && std::chrono::steady_clock::now() >= limit.deadline) {
        if (!limit.stopped)
            stopAtLimit(loop, script.task, limit);
        else
            killAtLimit(script.task, limit);
    }
}

// A stopped script is over once nothing is left of its group.
bool scriptOver(const RunningScript &script)
{
    return script.ended && (!script.limit.stopped || script.limit.killed || !groupLeft(script.limit));
}

// SIGINT and SIGQUIT are held while the script runs and dropped when it has
// ended, which is what ignoring them (system()'s way) does, with one call
// each way instead of three; SIGCHLD is held for the signalfd. Returns the
// mask as it was, which the child gets back.
sigset_t holdScriptSignals()
{
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGQUIT);
    sigaddset(&held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &held, &before);
    return before;
}

void releaseScriptSignals(const sigset_t &before)
{
    sigset_t interrupts, pending;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGQUIT);
    const timespec now = {0, 0};
    if (sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) || sigismember(&pending, SIGQUIT)))
        while (sigtimedwait(&interrupts, nullptr, &now) > 0) {
        }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// A list's program and arguments as the start execs them, its words
// pointed to as they stand in the configuration, which does not change
// while the script starts. Returns the lookup's errno, 0 when it found the
// program.
int startListProgram(const std::vector<std::string> &argv, ScriptRoom &room, ShellStart &start)
{
    const int lookup = findProgram(argv.front(), room.program);
    room.listArgv.clear();
    room.listShellArgv.assign({"sh", room.program.c_str()});
    for (const std::string &item : argv) {
        room.listArgv.push_back(item.c_str());
        if (room.listArgv.size() > 1)
            room.listShellArgv.push_back(item.c_str());
    }
    room.listArgv.push_back(nullptr);
    room.listShellArgv.push_back(nullptr);
    start.path = room.program.c_str();
    start.argv = const_cast<char *const *>(room.listArgv.data());
    start.shellArgv = const_cast<char *const *>(room.listShellArgv.data());
    return lookup;
}

// Starts the script's shell with its environment and, with a limit, its
// own process group; the loop's state then follows it.
void startScript(const CommandRef &command, LoopState &loop, const ScriptTask &task, const sigset_t &mask)
{
    ShellStart start;
    start.mask = mask;
    start.defaultBrokenPipe = !loop.process->brokenPipeIgnoredAtStart;
    start.ignoreChildSignal = loop.process->childSignalIgnoredAtStart;
    const char *shellArgv[] = {"sh", "-c", command.shell->c_str(), nullptr};
    start.path = "/bin/sh";
    start.argv = const_cast<char *const *>(shellArgv);
    start.shellArgv = nullptr;
    ScriptRoom &room = loop.scriptRoom;
    const int lookup = command.argv->empty() ? 0 : startListProgram(*command.argv, room, start);
    setScriptVariables(task, loop, room.variables);
    setScriptEnvironment(loop, room.variables, room.environment);
    start.envp = room.environment.data();
    start.ownGroup = task.limit > 0;
    // Its "Running script" line must come before its own output, which goes
    // to the same standard output; a reader that has stalled holds the
    // script back only briefly, and the device is read meanwhile.
    while (loop.log != nullptr) {
        int waitMs = scriptLogWaitLeftMs(*loop.log);
        if (waitMs == 0)
            break;
        waitAndServe(loop, waitMs);
    }
    RunningScript &running = loop.script;
    running = RunningScript{};
    running.task = task;
    int error = 0;
    running.started = std::chrono::steady_clock::now();
    running.endedAt = running.started;
    // A program that is not there is the command's own failure, as the
    // shell's 127 is for a shell command: a warning that names it.
    if (lookup != 0) {
        const std::string text = fmt::format("{} cannot start: {}", scriptText(task),
                                             programFaultText(command.argv->front(), lookup));
        logger->warn("{}", text);
        notifyDesktop(loop.process->desktop, *loop.config, NotifyKind::failure, "A command failed", text);
        return;
    }
    running.child = spawnShell(start, error);
    if (running.child < 0) {
        logger->error("Cannot run script: {}", strerror(error));
        notifyDesktop(loop.process->desktop, *loop.config, NotifyKind::error, "A command cannot start",
                      "Cannot run script: " + std::string(strerror(error)) + "\n" + scriptText(task) + ": " +
                          commandText(command));
    }
    if (running.child > 0 && start.ownGroup) {
        running.limit.group = running.child;
        running.limit.deadline = running.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(task.limit));
    }
}

// The script's end in the log, once it is over.
void reportScript(LoopState &loop)
{
    RunningScript &script = loop.script;
    if (script.child > 0 && !script.ended) {
        while (waitpid(script.child, &script.status, 0) < 0 && errno == EINTR) {
        }
        script.endedAt = std::chrono::steady_clock::now();
        // After a plain wait, what the script did to the configuration is
        // looked for once.
        if (configWatchFd(loop) >= 0)
            serveConfigWatch(*loop.watch);
    }
    if (script.child > 0) {
        const double seconds = std::chrono::duration<double>(script.endedAt - script.started).count();
        if (script.limit.stopped)
            logger->debug("{}, stopped at its limit, ended {} after {:.3f} s", scriptText(script.task),
                          endText(script.status), seconds);
        else
            reportScriptEnd(loop, script.task, script.status, seconds);
    }
    script = RunningScript{};
}

// Runs the script through /bin/sh -c as system() does, or a list's program
// without a shell, (SIGINT and SIGQUIT
// kept from quilldeck while the child has them as they were, SIGCHLD
// blocked), but keeps serving the device, the watches and the log while it
// waits, and stops it at its limit. Without the signalfd, or when the poll
// fails, the wait is a plain one.
void runScript(const CommandRef &command, LoopState &loop, const ScriptTask &task)
{
    const sigset_t before = holdScriptSignals();
    startScript(command, loop, task, before);
    while (loop.script.child > 0 && childSignalFd() >= 0 && !scriptOver(loop.script))
        if (!waitAndServe(loop, -1))
            break;
    reportScript(loop);
    releaseScriptSignals(before);
}

// The node that quilldeck makes its keyboard on; the tests point it elsewhere.
static const char *uinputPath = "/dev/uinput";

// A send that cannot go out is logged, and notified, at most this often.
constexpr std::chrono::minutes kSendComplaintInterval{1};

// How long after the keyboard is made its first keys wait: events written
// before udev and the desktop have opened the new node are lost to them.
constexpr std::chrono::milliseconds kNewKeyboardSettle{300};

bool cellSendsKeys(const ConfigKey &cell)
{
    return !cell.send.empty() || !cell.holdSend.empty();
}

bool rowSendsKeys(const ConfigRow &row)
{
    return std::any_of(row.keys.begin(), row.keys.end(), cellSendsKeys);
}

bool configSendsKeys(const KeyboardConfig &config)
{
    return std::any_of(config.rows.begin(), config.rows.end(), rowSendsKeys) ||
           std::any_of(config.pages.begin(), config.pages.end(), [](const ConfigPage &page) {
               return std::any_of(page.rows.begin(), page.rows.end(), rowSendsKeys);
           });
}

// Why keys cannot be sent, from the errno of the open of /dev/uinput or of
// the device's making, and what gives quilldeck its use.
std::string uinputFaultText(int error)
{
    return fmt::format("cannot use {}: {}{}; sudo quilldeck-setup --send-keys gives it to the user at the seat", uinputPath,
                       strerror(error), error == ENOENT ? " (the uinput module is not loaded)" : "");
}

// The keyboard on /dev/uinput, declaring every key below the buttons, so
// that udev and the desktop take it for a keyboard. Close-on-exec: a
// script's program must not be able to type through it. Returns -1 with
// errno set when it cannot be made.
int makeVirtualKeyboardDevice()
{
    const int fd = open(uinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool made = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0;
    for (int code = KEY_ESC; made && code < BTN_MISC; ++code)
        made = ioctl(fd, UI_SET_KEYBIT, code) == 0;
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.version = 1;
    snprintf(setup.name, sizeof setup.name, "%s", kVirtualKeyboardName);
    made = made && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    if (!made) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Returns 0, or the errno of the failure.
int makeVirtualKeyboard(VirtualKeyboard &keyboard)
{
    keyboard.fd = makeVirtualKeyboardDevice();
    if (keyboard.fd < 0)
        return errno;
    keyboard.madeAt = std::chrono::steady_clock::now();
    keyboard.settled = false;
    logger->debug("Keys are sent through {}, made on {}", kVirtualKeyboardName, uinputPath);
    return 0;
}

// Removing the device lets go of every key that it has down.
void destroyVirtualKeyboard(VirtualKeyboard &keyboard)
{
    if (keyboard.fd < 0)
        return;
    ioctl(keyboard.fd, UI_DEV_DESTROY);
    close(keyboard.fd);
    keyboard.fd = -1;
    logger->debug("{} removed", kVirtualKeyboardName);
}

// At the grab, and before each release once a reload may have changed the
// cells: the keyboard is there while the configuration sends keys and the
// pad is held, and only then. Without access it is tried again at each
// release, so that access given meanwhile is used at the next key.
void followKeySends(LoopState &loop, const KeyboardConfig &config, bool atGrab)
{
    if (!configSendsKeys(config) || loop.endError != -1) {
        destroyVirtualKeyboard(loop.keyboard);
        return;
    }
    if (loop.keyboard.fd >= 0)
        return;
    const int error = makeVirtualKeyboard(loop.keyboard);
    if (error != 0 && atGrab)
        logger->warn("Cells send keys, but they cannot now: {}", uinputFaultText(error));
}

// The events of a send: each chord's keys down in the order written, then
// up in reverse, each followed by a SYN_REPORT, so that nothing stays down.
std::vector<input_event> keySendEvents(const KeySend &keys)
{
    std::vector<input_event> events;
    const auto add = [&events](uint16_t type, uint16_t code, int32_t value) {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        events.push_back(event);
    };
    for (const std::vector<uint16_t> &chord : keys.chords) {
        for (uint16_t code : chord) {
            add(EV_KEY, code, 1);
            add(EV_SYN, SYN_REPORT, 0);
        }
        for (auto code = chord.rbegin(); code != chord.rend(); ++code) {
            add(EV_KEY, *code, 0);
            add(EV_SYN, SYN_REPORT, 0);
        }
    }
    return events;
}

// A send that did not go out: an error at most once a minute (debug
// otherwise), notified as a failed command is.
void keysNotSent(LoopState &loop, const KeySend &keys, KeyPosition position, const std::string &why)
{
    logger->info("Sending keys: {}", keys.text);
    VirtualKeyboard &keyboard = loop.keyboard;
    const auto now = std::chrono::steady_clock::now();
    const std::string text = fmt::format("Cannot send keys {} of {}: {}", keys.text, keyText(position), why);
    if (keyboard.complained && now - keyboard.complainedAt < kSendComplaintInterval) {
        logger->debug("{}", text);
        return;
    }
    keyboard.complained = true;
    keyboard.complainedAt = now;
    logger->error("{}", text);
    notifyDesktop(loop.process->desktop, *loop.config, NotifyKind::failure, "Keys cannot be sent", text);
}

// Sends a cell's keys, as one write: the kernel hands them on in order.
// Their log line follows the write, which it would otherwise delay.
void sendKeys(LoopState &loop, const KeySend &keys, KeyPosition position)
{
    VirtualKeyboard &keyboard = loop.keyboard;
    int error = 0;
    if (keyboard.fd < 0 && (error = makeVirtualKeyboard(keyboard)) != 0) {
        keysNotSent(loop, keys, position, uinputFaultText(error));
        return;
    }
    // The device and the rest keep being served meanwhile.
    while (!keyboard.settled && keyboard.fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            keyboard.madeAt + kNewKeyboardSettle - std::chrono::steady_clock::now());
        keyboard.settled = left.count() <= 0;
        if (!keyboard.settled)
            waitAndServe(loop, static_cast<int>(left.count()) + 1);
    }
    // The pad was let go meanwhile, and its keys with it.
    if (keyboard.fd < 0)
        return;
    const std::vector<input_event> events = keySendEvents(keys);
    const char *bytes = reinterpret_cast<const char *>(events.data());
    const size_t size = events.size() * sizeof(input_event);
    for (size_t done = 0; done < size;) {
        const ssize_t wrote = write(keyboard.fd, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            error = wrote < 0 ? errno : EIO;
            // Keys of a chord cut short are let go with the device, which
            // the next release makes again.
            destroyVirtualKeyboard(keyboard);
            keysNotSent(loop, keys, position, fmt::format("cannot write to {}: {}", uinputPath, strerror(error)));
            return;
        }
        done += static_cast<size_t>(wrote);
    }
    logger->info("Sending keys: {}", keys.text);
}

// The seconds a cell's script may run, 0 for no limit.
double cellLimit(const KeyboardConfig &config, const ConfigKey &cell)
{
    const double own = cell.timeout;
    return own == kNoCellLimit ? config.scriptTimeout : own;
}

// Defined with the configuration, after the logger that it reports to.
void reloadIfEdited(ConfigWatch &watch, KeyboardConfig &config, DesktopNotifier &desktop);

// The grid of a page; 0 is main.
const std::vector<ConfigRow> &pageRows(const KeyboardConfig &config, size_t page)
{
    return page == 0 ? config.rows : config.pages[page - 1].rows;
}

const std::string &pageName(const KeyboardConfig &config, size_t page)
{
    static const std::string main = "main";
    return page == 0 ? main : config.pages[page - 1].name;
}

// Every page has the whole grid, so a position from the key map needs no
// further check.
const ConfigKey &pageCell(const KeyboardConfig &config, size_t page, KeyPosition position)
{
    return pageRows(config, page)[position.row].keys[position.column];
}

// How a key's release moves the pad: not at all, to the page its cell
// names, or back to main from a one-shot page.
enum class PageMove { stay, to, backToMain };

// What a cell does on a page, for a tap or a hold: the one description that
// the loop acts on, --check prints and --monitor tells. A new kind of action
// is a member here and a case in each of the three readers.
struct KeyAction {
    CommandRef command;  // empty: nothing runs
    // The cell's hold command: the key was held, and the cell has one.
    bool hold;
    size_t nextPage;
    PageMove move;
    // Neither a command nor a page of its own: the key only logs "No script
    // found for key".
    bool runsNothing;
    // Sent before the command runs; never null, empty when none.
    const KeySend *keys = nullptr;
};

KeyAction cellAction(const KeyboardConfig &config, size_t page, KeyPosition position, bool held)
{
    const ConfigKey &cell = pageCell(config, page, position);
    const bool hold = held && !(cell.hold.empty() && cell.holdArgv.empty() && cell.holdSend.empty());
    const CommandRef command = hold ? CommandRef{&cell.hold, &cell.holdArgv} : CommandRef{&cell.script, &cell.scriptArgv};
    const KeySend *keys = hold ? &cell.holdSend : &cell.send;
    KeyAction action = {command, hold, page, PageMove::stay, command.empty() && keys->empty() && cell.page < 0, keys};
    if (cell.page >= 0) {
        action.nextPage = static_cast<size_t>(cell.page);
        action.move = PageMove::to;
    } else if (page != 0 && config.pages[page - 1].oneShot && !(command.empty() && keys->empty())) {
        action.nextPage = 0;
        action.move = PageMove::backToMain;
    }
    return action;
}

// A release's action from how long its key was down.
KeyAction keyAction(const KeyboardConfig &config, size_t page, KeyPosition position, uint32_t heldMs)
{
    const bool held = heldMs != kPressNotSeen && heldMs >= static_cast<uint32_t>(config.holdTimeMs);
    return cellAction(config, page, position, held);
}

// Moves the pad to the page; whether it moved.
bool movePage(const KeyboardConfig &config, PadPage &page, size_t next)
{
    if (next == page.index)
        return false;
    page.index = next;
    page.name = pageName(config, next);
    return true;
}

void switchPage(const KeyboardConfig &config, PadPage &page, size_t next)
{
    if (movePage(config, page, next))
        logger->info("Page {}", page.name);
}

// After a reload, the page of the same name; false when there is none.
bool findPageByName(const KeyboardConfig &config, PadPage &page)
{
    if (page.index == 0 || (page.index <= config.pages.size() && config.pages[page.index - 1].name == page.name))
        return true;
    for (size_t index = 0; index < config.pages.size(); ++index)
        if (config.pages[index].name == page.name) {
            page.index = index + 1;
            return true;
        }
    return false;
}

// After a reload the pad stays on the page of the same name, or goes back
// to main when there is none.
void findPageAgain(const KeyboardConfig &config, PadPage &page)
{
    if (findPageByName(config, page))
        return;
    logger->warn("Page {} is no longer in the configuration: the pad goes back to page main", page.name);
    switchPage(config, page, 0);
}

// The page a key was on when its press's turn came, taken at its release
// and found again by name after a reload; the pad's page when that page is
// gone or no press was seen.
PadPage takePressPage(const KeyboardConfig &config, std::vector<PadPage> &pressedOn, const PadPage &padPage,
                      uint16_t code)
{
    if (code >= pressedOn.size() || pressedOn[code].name.empty())
        return padPage;
    PadPage page = pressedOn[code];
    pressedOn[code].name.clear();
    return findPageByName(config, page) ? page : padPage;
}

// Where a release moves the pad: a key whose page the pad has left since
// its press moves it only by its cell's own page:.
size_t nextPadPage(const KeyAction &action, size_t keyPage, size_t padPage)
{
    return keyPage == padPage || action.move == PageMove::to ? action.nextPage : padPage;
}

std::string escapedText(const std::string &text);

// A key runs the cell of the page it was pressed on (keyPage); only its
// cell's own page: moves the pad when the pad has left that page since.
void handleRecord(const QueuedRecord &record, const KeyMap &keyMap, const KeyboardConfig &config, LoopState &loop,
                  const PadPage &keyPage)
{
    PadPage &page = loop.page;
    if (record.type == EV_SYN) {
        logger->warn("Key events were lost: the device's queue overflowed");
        return;
    }
    KeyPosition position = mapKeyEventToRowColumn(record.code, keyMapInForce(keyMap, config));
    if (position.row == -1 || position.column == -1) {
        logger->error("Key {} not found in key map", record.code);
        return;
    }
    // The configuration changes only between records, never while a script runs.
    const ConfigKey &cell = pageCell(config, keyPage.index, position);
    logger->debug("Pressed key: {}x{}", position.row, position.column);
    const KeyAction action = keyAction(config, keyPage.index, position, record.heldMs);
    if (action.runsNothing) {
        logger->warn("No script found for key: {}x{}", position.row, position.column);
        return;
    }
    if (!action.keys->empty())
        sendKeys(loop, *action.keys, position);
    if (!action.command.empty()) {
        // Control characters from the file would drive the terminal of
        // whoever follows the log.
        const std::string shown = escapedText(commandText(action.command));
        if (action.hold)
            logger->info("Running hold script: {}", shown);
        else
            logger->info("Running script: {}", shown);
        runScript(action.command, loop,
                  ScriptTask{position, cellLimit(config, cell), keyPage.name.c_str(), action.hold, shown});
    }
    switchPage(config, page, nextPadPage(action, keyPage.index, page.index));
}

std::pair<std::string, std::string> splitPath(const std::string &path);
std::string joinPath(const std::string &folder, const std::string &name);

// The request a client has sent, as far as it has come.
enum class ControlRequestKind { incomplete, page, status, tooLong, unknown };

struct ControlRequest {
    ControlRequestKind kind = ControlRequestKind::incomplete;
    std::string page;
};

bool validPageName(const std::string &name);
std::string pageListText(const KeyboardConfig &config);

// A request is one line: "page NAME" or "status". Nothing else is taken,
// and nothing in it is ever run: a page is only looked up by its name.
ControlRequest parseControlRequest(const std::string &bytes)
{
    ControlRequest request;
    const size_t end = bytes.find('\n');
    if (end == std::string::npos) {
        request.kind = bytes.size() >= kControlRequestMax ? ControlRequestKind::tooLong : ControlRequestKind::incomplete;
        return request;
    }
    if (end >= kControlRequestMax || end + 1 != bytes.size()) {
        request.kind = end >= kControlRequestMax ? ControlRequestKind::tooLong : ControlRequestKind::unknown;
        return request;
    }
    const std::string line = bytes.substr(0, end);
    request.kind = ControlRequestKind::unknown;
    if (line == "status")
        request.kind = ControlRequestKind::status;
    else if (line.rfind("page ", 0) == 0 && validPageName(line.substr(5))) {
        request.kind = ControlRequestKind::page;
        request.page = line.substr(5);
    }
    return request;
}

// The slot for a new client: a free one, or else the one that has waited
// longest, which is dropped: a crowd of clients that send nothing cannot
// keep one that asks out for longer than it takes to connect.
size_t controlSlotFor(const ControlClient (&clients)[kControlClients])
{
    size_t oldest = 0;
    for (size_t slot = 0; slot < kControlClients; ++slot) {
        if (clients[slot].fd < 0)
            return slot;
        if (clients[slot].deadline < clients[oldest].deadline)
            oldest = slot;
    }
    return oldest;
}

// 64-bit FNV-1a: a short, stable name for a long path.
uint64_t pathHash(const std::string &text)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The configuration's path as both ends name its socket: absolute, with
// the folder's links resolved (so that ./x.yaml and its full path meet) and
// the file's own name as given (it may be a link that an editor retargets).
std::string controlConfigPath(const std::string &path)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd != nullptr) {
            absolute = joinPath(cwd, path);
            free(cwd);
        }
    }
    const auto [folder, name] = splitPath(absolute);
    char *real = realpath(folder.c_str(), nullptr);
    if (real == nullptr)
        return absolute;
    const std::string resolved = joinPath(real, name);
    free(real);
    return resolved;
}

// The socket's name in the folder: the file's name, cut short, for a user
// who looks, and a hash of the whole path, which tells two pads' files of
// the same name apart. The whole path must fit a socket address.
std::string controlSocketName(const std::string &configPath)
{
    std::string name = splitPath(configPath).second.substr(0, 40);
    for (char &c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            c = '_';
    return fmt::format("{}-{:016x}", name, pathHash(configPath));
}

// The folder of the control sockets, and whether it may be used: what is
// wrong with it and the mend, or empty when it is the user's own and
// closed to others.
std::string controlFolderFault(const std::string &folder, const struct stat &status, uid_t user)
{
    if (!S_ISDIR(status.st_mode))
        return fmt::format("{} is not a folder: remove it (rm {}), and quilldeck makes the folder at its next start",
                           folder, folder);
    if (status.st_uid != user)
        return fmt::format("{} belongs to uid {}, not to uid {}: remove it as its owner or root (rm -r {})", folder,
                           status.st_uid, user, folder);
    if ((status.st_mode & 077) != 0)
        return fmt::format("{} is open to others (mode {:04o}): close it with chmod 700 {}", folder,
                           status.st_mode & 07777, folder);
    return "";
}

// Where the sockets go: $XDG_RUNTIME_DIR/quilldeck; empty when the
// variable is not set (or not an absolute path).
std::string controlFolder()
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return "";
    return joinPath(runtime, "quilldeck");
}

// Checks the folder, making it (0700) when absent; the fault, or empty.
std::string prepareControlFolder(const std::string &folder, bool make)
{
    if (make && mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST)
        return fmt::format("cannot make {}: {}", folder, strerror(errno));
    struct stat status;
    if (lstat(folder.c_str(), &status) < 0)
        return fmt::format("cannot look at {}: {}", folder, strerror(errno));
    return controlFolderFault(folder, status, geteuid());
}

// Fills a socket address; false when the path does not fit.
bool controlAddress(const std::string &path, sockaddr_un &address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Makes the control socket, once, for the configuration at path. Any
// fault leaves quilldeck running as it would without one, said in the log.
void openControlSocket(ControlSocket &control, const std::string &path, const std::string &devicePath)
{
    if (control.tried)
        return;
    control.tried = true;
    control.configPath = controlConfigPath(path);
    control.devicePath = devicePath;
    const std::string folder = controlFolder();
    if (folder.empty()) {
        logger->info("No control socket: XDG_RUNTIME_DIR is not set, so quilldeck --page and --status cannot reach "
                     "this quilldeck");
        return;
    }
    const std::string fault = prepareControlFolder(folder, true);
    if (!fault.empty()) {
        logger->error("No control socket: {}", fault);
        return;
    }
    const std::string name = joinPath(folder, controlSocketName(control.configPath));
    sockaddr_un address;
    if (!controlAddress(name, address)) {
        logger->error("No control socket: its path {} is too long for a socket; a shorter XDG_RUNTIME_DIR mends it",
                      name);
        return;
    }
    const std::string lockPath = name + ".lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        logger->error("No control socket: cannot open {}: {}", lockPath, strerror(errno));
        return;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) < 0) {
        const int error = errno;
        close(lock);
        if (error == EWOULDBLOCK)
            logger->warn("No control socket: another quilldeck runs with {} and answers on {}", control.configPath,
                         name);
        else
            logger->error("No control socket: cannot lock {}: {}", lockPath, strerror(error));
        return;
    }
    // The lock is ours, so a socket of that name is a dead quilldeck's.
    if (unlink(name.c_str()) < 0 && errno != ENOENT) {
        logger->error("No control socket: cannot remove the stale {}: {}", name, strerror(errno));
        close(lock);
        return;
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        logger->error("No control socket: {}", strerror(errno));
        close(lock);
        return;
    }
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0 || listen(listener, 64) < 0) {
        logger->error("No control socket: cannot listen on {}: {}", name, strerror(errno));
        close(listener);
        close(lock);
        return;
    }
    control.listener = listener;
    control.lock = lock;
    control.path = name;
    logger->debug("Control socket {}", name);
}

void closeControlSocket(ControlSocket &control)
{
    for (ControlClient &client : control.clients)
        if (client.fd >= 0) {
            close(client.fd);
            client = ControlClient{};
        }
    if (control.listener < 0)
        return;
    unlink(control.path.c_str());
    close(control.listener);
    close(control.lock);
    control.listener = -1;
    control.lock = -1;
}

void fillControlWaits(const ControlSocket *control, pollfd *waits)
{
    waits[kControlWait] = {control ? control->listener : -1, POLLIN, 0};
    for (size_t slot = 0; slot < kControlClients; ++slot) {
        const ControlClient *client = control ? &control->clients[slot] : nullptr;
        const bool answering = client && client->sent < client->answer.size();
        waits[kLoopWaits + slot] = {client ? client->fd : -1, static_cast<short>(answering ? POLLOUT : POLLIN), 0};
    }
}

// No longer than the nearest client's deadline.
int controlWaitMs(const ControlSocket *control, int timeoutMs)
{
    if (control == nullptr)
        return timeoutMs;
    for (const ControlClient &client : control->clients) {
        if (client.fd < 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now).count() + 1;
        const int ms = static_cast<int>(std::max<long long>(0, left));
        timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
    }
    return timeoutMs;
}

void dropControlClient(ControlClient &client)
{
    close(client.fd);
    client = ControlClient{};
}

// Records that the pad has handed over by now are queued before a switch:
// they were released before it was asked for.
void readWaitingRecords(LoopState &loop)
{
    for (size_t round = 0; round < kMaxQueuedRecords / kRecordsPerRead && loop.endError == -1; ++round) {
        pollfd device = {loop.device, POLLIN, 0};
        if (loop.device < 0 || poll(&device, 1, 0) <= 0 || (device.revents & POLLIN) == 0)
            return;
        readRecords(loop);
    }
}

std::string durationText(double seconds)
{
    return fmt::format("{:.1f} s", seconds);
}

// A queued release as --status shows it: its cell's letter (A to T, row
// by row, whatever padKeys the pad sends), or the code of a key that is
// not on the pad.
std::string queuedKeyText(const KeyboardConfig &config, uint16_t code)
{
    for (int row = 0; row < kGridRows; ++row)
        for (int column = 0; column < kGridColumns; ++column) {
            const size_t index = static_cast<size_t>(row * kGridColumns + column);
            if ((config.padKeys.empty() ? kKeyCodes[row][column] : config.padKeys[index]) == code)
                return std::string(1, padLetter(row, column));
        }
    return fmt::format("key {}", code);
}

// What --status prints: the configuration, the device, the page, the
// command that runs and the keys that wait.
std::string controlStatusText(const ControlSocket &control, const LoopState &loop)
{
    std::string text = fmt::format("Configuration: {}\nDevice:        {}\nPage:          {}\n", control.configPath,
                                   control.devicePath, loop.page.name);
    const RunningScript &script = loop.script;
    if (script.child > 0) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - script.started).count();
        text += fmt::format("Running:       {} on page {}{}, for {}: {}\n", keyText(script.task.position),
                            script.task.page, script.task.hold ? ", held" : "", durationText(seconds),
                            script.task.text);
    } else
        text += "Running:       nothing\n";
    std::vector<std::string> waiting;
    size_t request = 0;
    for (const QueuedRecord &record : loop.records) {
        if (record.type == kPageRequestRecord)
            waiting.push_back("page " + loop.pageRequests[request++]);
        else if (record.type == EV_SYN || record.press)
            continue;
        else
            waiting.push_back(queuedKeyText(*loop.config, record.code));
    }
    text += "Waiting:       ";
    if (waiting.empty())
        text += "nothing";
    constexpr size_t shown = 20;
    for (size_t index = 0; index < waiting.size() && index < shown; ++index)
        text += (index == 0 ? "" : ", ") + waiting[index];
    if (waiting.size() > shown)
        text += fmt::format(" and {} more", waiting.size() - shown);
    return text + "\n";
}

// The page of that name, main among them; false when there is none.
bool pageNamed(const KeyboardConfig &config, const std::string &name, size_t *index)
{
    for (size_t page = 0; page <= config.pages.size(); ++page)
        if (pageName(config, page) == name) {
            if (index != nullptr)
                *index = page;
            return true;
        }
    return false;
}

// A request's answer: "ok" or "no" on the first line, then what the asking
// quilldeck prints.
std::string answerControlRequest(const ControlRequest &request, LoopState &loop)
{
    ControlSocket &control = *loop.control;
    const KeyboardConfig &config = *loop.config;
    // Whatever the pad handed over before the request came is queued
    // first: those keys were released before it, and a status shows them.
    readWaitingRecords(loop);
    switch (request.kind) {
    case ControlRequestKind::status:
        return "ok\n" + controlStatusText(control, loop);
    case ControlRequestKind::page: {
        if (!pageNamed(config, request.page, nullptr))
            return fmt::format("no\nThere is no page {} in {}; its pages: {}\n", request.page, control.configPath,
                               pageListText(config));
        // A pad let go (its access withdrawn, or its input ended) starts
        // again on main, if at all: a switch queued now would be lost.
        if (loop.endError != -1)
            return "no\nquilldeck has let the pad go: ask again once it holds it\n";
        if (loop.records.size() >= kMaxQueuedRecords)
            return "no\nquilldeck's queue of keys is full: ask again once they have run\n";
        loop.records.push_back(QueuedRecord{kPageRequestRecord, 0});
        loop.pageRequests.push_back(request.page);
        return "ok\n" + request.page + "\n";
    }
    case ControlRequestKind::tooLong:
        return "no\nThe request is too long for quilldeck\n";
    default:
        return "no\nquilldeck takes only page NAME and status\n";
    }
}

// Sends what is left of the answer without waiting; the client is done
// once it has all of it (or cannot take it).
void sendControlAnswer(ControlClient &client)
{
    while (client.sent < client.answer.size()) {
        const ssize_t put = send(client.fd, client.answer.data() + client.sent, client.answer.size() - client.sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN)
            return;
        if (put <= 0)
            break;
        client.sent += static_cast<size_t>(put);
    }
    dropControlClient(client);
}

// Reads what the client has sent, without waiting, and answers once its
// request is whole or cannot become one.
void readControlRequest(ControlClient &client, LoopState &loop)
{
    char buffer[kControlRequestMax + 1];
    for (;;) {
        const size_t room = kControlRequestMax + 1 - std::min(client.request.size(), kControlRequestMax);
        const ssize_t got = recv(client.fd, buffer, room, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            dropControlClient(client);
            return;
        }
        client.request.append(buffer, static_cast<size_t>(got));
        const ControlRequest request = parseControlRequest(client.request);
        if (request.kind != ControlRequestKind::incomplete) {
            client.answer = answerControlRequest(request, loop);
            sendControlAnswer(client);
            return;
        }
    }
}

// Only quilldeck's own user may ask: another uid is refused whatever the
// folder's and the socket's modes, and logged once.
bool controlPeerAllowed(ControlSocket &control, int fd)
{
    ucred peer = {};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0)
        return false;
    if (peer.uid == geteuid())
        return true;
    if (std::find(control.refused.begin(), control.refused.end(), peer.uid) == control.refused.end()) {
        control.refused.push_back(peer.uid);
        logger->warn("Control request from uid {} refused: quilldeck takes requests only from its own user (uid {})",
                     peer.uid, geteuid());
    }
    static const char refusal[] = "no\nThis quilldeck takes requests only from its own user\n";
    send(fd, refusal, sizeof refusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    return false;
}

// Takes the connections waiting, a bounded number per wait, each into a
// slot; one whose request has come already is answered at once.
void acceptControlClients(LoopState &loop)
{
    ControlSocket &control = *loop.control;
    for (int round = 0; round < 64; ++round) {
        const int fd = accept4(control.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (!controlPeerAllowed(control, fd)) {
            close(fd);
            continue;
        }
        ControlClient &client = control.clients[controlSlotFor(control.clients)];
        if (client.fd >= 0)
            dropControlClient(client);
        client.fd = fd;
        client.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kControlDeadlineMs);
        readControlRequest(client, loop);
    }
}

void serveControl(LoopState &loop, const pollfd *waits)
{
    if (loop.control == nullptr)
        return;
    for (size_t slot = 0; slot < kControlClients; ++slot) {
        ControlClient &client = loop.control->clients[slot];
        const short revents = waits[kLoopWaits + slot].revents;
        if (client.fd < 0 || client.fd != waits[kLoopWaits + slot].fd)
            continue;
        if (revents & (POLLERR | POLLNVAL))
            dropControlClient(client);
        else if (client.sent < client.answer.size() && (revents & (POLLOUT | POLLHUP)))
            sendControlAnswer(client);
        else if (client.answer.empty() && (revents & (POLLIN | POLLHUP)))
            readControlRequest(client, loop);
        if (client.fd >= 0 && std::chrono::steady_clock::now() >= client.deadline)
            dropControlClient(client);
    }
    if (waits[kControlWait].revents != 0)
        acceptControlClients(loop);
}

// A switch from outside at its turn in the queue: the page asked for, if
// the configuration still has it.
void applyPageRequest(const KeyboardConfig &config, LoopState &loop)
{
    if (loop.pageRequests.empty())
        return;
    const std::string name = loop.pageRequests.front();
    loop.pageRequests.pop_front();
    size_t index = 0;
    if (!pageNamed(config, name, &index)) {
        logger->warn("Page {} is no longer in the configuration: the switch asked for is not made", name);
        return;
    }
    switchPage(config, loop.page, index);
}

// Scripts that change their working folder still find the file.
std::string scriptConfigPath(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        return path;
    const std::string absolute = joinPath(cwd, path);
    free(cwd);
    return absolute;
}

// Returns the errno of the read that ended the loop; 0 stands for end of file,
// and kAccessWithdrawn for the node's access gone (with `access` given).
// Records queued before that read are all handled first. An edited
// configuration is loaded again just before the next key release, so a
// release waiting in the queue meets the cells in force when its turn comes.
// The process's state is kept by the caller across runs; without it, this
// run has one of its own.
int runEventLoop(int fd, const KeyMap &keyMap, KeyboardConfig &config, ConfigWatch &watch,
                 const DeviceAccess *access = nullptr, ProcessState *process = nullptr)
{
    ProcessState ownProcess;
    LoopState loop;
    loop.device = fd;
    loop.config = &config;
    loop.process = process != nullptr ? process : &ownProcess;
    loop.log = logOutput();
    if (loop.process->control.listener >= 0)
        loop.control = &loop.process->control;
    if (!watch.path.empty())
        loop.watch = &watch;
    loop.access = access;
    loop.configPath = scriptConfigPath(watch.path);
    loop.inheritedEnvironment = inheritedEnvironment(loop);
    followKeySends(loop, config, true);
    for (;;) {
        if (loop.records.empty()) {
            // A pad let go to be taken again when access comes back starts
            // again on main, as at start-up; the log says so now.
            if (loop.endError == kAccessWithdrawn && loop.access->waitForAccess)
                switchPage(config, loop.page, 0);
            if (loop.endError != -1) {
                destroyVirtualKeyboard(loop.keyboard);
                return loop.endError;
            }
            waitAndServe(loop, -1);
            continue;
        }
        QueuedRecord record = loop.records.front();
        loop.records.pop_front();
        if (record.press) {
            loop.pressedOn[record.code] = loop.page;
            continue;
        }
        if (record.type == kPageRequestRecord) {
            reloadIfEdited(watch, config, loop.process->desktop);
            findPageAgain(config, loop.page);
            applyPageRequest(config, loop);
            continue;
        }
        if (record.type == EV_KEY) {
            reloadIfEdited(watch, config, loop.process->desktop);
            findPageAgain(config, loop.page);
            followKeySends(loop, config, false);
        }
        const PadPage keyPage = record.type == EV_KEY ? takePressPage(config, loop.pressedOn, loop.page, record.code) : loop.page;
        handleRecord(record, keyMap, config, loop, keyPage);
    }
}

// Lines still waiting for a blocked reader go out first, with the note of
// any dropped, so that the last line is not the one lost; a reader that
// never reads holds the end for kLogDrainAtExitMs in all.
void reportEndOfLoop(int error)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogDrainAtExitMs);
    LogOutput *output = logOutput();
    if (output != nullptr)
        finishLog(*output, deadline);
    if (error == ENODEV || error == 0) {
        logger->error("Device disconnected. Exiting");
        if (output != nullptr)
            finishLog(*output, deadline);
        return;
    }
    printf("Error reading from device: %s (%d)\n", strerror(error), error);
    fflush(stdout);
}

// The next step after a failed open or grab, for the faults a user can
// mend; empty for the others.
std::string deviceHint(int error, const std::string &path)
{
    switch (error) {
    case ENOENT:
        return "Is the pad plugged in? sudo quilldeck-setup finds it at a key press and names it /dev/input/quilldeck; "
               "ls -l /dev/input/by-id/ lists the input devices there are";
    case EACCES:
        return "udev gives an input node to the user logged in at the seat (the console or the desktop) when a rule "
               "tags it uaccess, as the rule that sudo quilldeck-setup writes does; see who may read it with getfacl " +
               path + " (package acl)";
    case EBUSY:
        return "Another program holds " + path + " (another quilldeck, perhaps: systemctl --user status quilldeck); "
               "find it with sudo fuser -v " + path + " (package psmisc)";
    case ENOTTY:
        return path + " is not an input device: set devicePath to an event node such as /dev/input/quilldeck or one "
               "under /dev/input/by-id/";
    }
    return "";
}

void logDeviceHint(int error, const std::string &path)
{
    const std::string hint = deviceHint(error, path);
    if (!hint.empty())
        logger->error("{}", hint);
}

// The node a descriptor has open, for a hint that names it.
std::string descriptorPath(int fd)
{
    char target[PATH_MAX];
    ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "the device";
}

// Holds are judged from the records' stamps, which evdev takes from the
// time of day unless told otherwise: a step of it while a key is down (a
// time sync, date -s, a resume) would turn a tap into a hold or a hold into
// a tap. Set right after the open, before any read: evdev empties its queue
// at the change. A node that is no input device refuses it, and the grab
// then says so.
void useMonotonicStamps(int fd)
{
    const int clock = CLOCK_MONOTONIC;
    ioctl(fd, EVIOCSCLOCKID, &clock);
}

// The one open of the node, for the plain start and under
// --wait-for-access alike. Close-on-exec: a script left running in the
// background would otherwise inherit the descriptor and hold the grab after
// quilldeck has ended. Non-blocking only for the open, which would wait for
// a writer if the path named a FIFO; the grab then refuses it. Reads block.
// Returns -1 with errno set when the open fails.
int openDeviceNode(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        useMonotonicStamps(fd);
    }
    return fd;
}

// A failed open ends quilldeck, with the same next step however it started.
[[noreturn]] void deviceOpenFailed(const std::string &path, int error)
{
    logger->error("Cannot open {}: {}.\n", path, strerror(error));
    logDeviceHint(error, path);
    exit(1);
}

int openDevice(const std::string &path)
{
    int fd = openDeviceNode(path);
    if (fd < 0)
        deviceOpenFailed(path, errno);
    return fd;
}

// A quilldeck's own keyboard is no pad: taken as one, every key that a
// quilldeck sent through it would come back to be run again.
void refuseVirtualKeyboard(int fd)
{
    char name[UINPUT_MAX_NAME_SIZE] = "";
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0 || strcmp(name, kVirtualKeyboardName) != 0)
        return;
    logger->error("{} is {}, the keyboard through which a quilldeck sends its cells' keys, not a pad: taken as one, "
                  "the keys it sends would come back to be run. Set devicePath to the pad's own node, such as "
                  "/dev/input/quilldeck",
                  descriptorPath(fd), kVirtualKeyboardName);
    close(fd);
    exit(1);
}

void grabReleaseInputDevice(int fd)
{
    refuseVirtualKeyboard(fd);
    if (ioctl(fd, EVIOCGRAB, 1) < 0) {
        const int error = errno;
        logger->error("Cannot grab input device: {}", strerror(error));
        logDeviceHint(error, descriptorPath(fd));
        close(fd);
        exit(1);
    }
}

std::pair<std::string, std::string> splitPath(const std::string &path);

constexpr uint32_t kDeviceWayEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

std::vector<PathStep> walkPath(const std::string &path);

// Adds every folder on the way to the node, as the way is now, to the
// access watch. A node that comes or goes, or a name that udev moves into
// place or points elsewhere, is looked at as well: it may be the one that
// may be read now.
int watchDeviceWay(DeviceAccess &access, std::string &failed)
{
    return watchWay(access.way, walkPath(access.path), kDeviceWayEvents, failed);
}

// The watch of DeviceAccess. Without it quilldeck runs as before, holding the
// node while access lasts; a failure is said once, with its consequence.
void watchDeviceAccess(DeviceAccess &access)
{
    const std::string &path = access.path;
    access.way.names.clear();
    access.way.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int error = access.way.fd < 0 ? errno : 0;
    std::string failed = splitPath(path).first;
    if (access.way.fd >= 0 && (error = watchDeviceWay(access, failed)) != 0) {
        close(access.way.fd);
        access.way.fd = -1;
    }
    // A folder that is not there holds no node: the open says so.
    if (access.way.fd < 0 && error != ENOENT)
        logger->warn("Cannot watch {} for changes of access to {}: {}; the pad is kept even when the seat goes to "
                     "another session",
                     failed, path, strerror(error));
}

// Under --wait-for-access: opens the node as openDevice does (with its
// messages and next steps when that fails), but while it
// exists and may not be read yet (EACCES: the user has no session active at
// the seat), waits for a change on its way and tries again. Returns the
// descriptor, or -1 when the node went away while quilldeck waited (an
// unplug). Any other failure to open ends quilldeck as openDevice does,
// EPERM included: a device cgroup or a security module refuses the node to
// every session alike, and no change at the seat would end the wait.
int openDeviceWhenAllowed(DeviceAccess &access, bool waiting)
{
    for (;;) {
        // A link on the way may have been pointed elsewhere since the last
        // try: the way as it is now is watched before the open, so that a
        // change after the open's look is not missed.
        std::string failed;
        if (access.way.fd >= 0)
            watchDeviceWay(access, failed);
        int fd = openDeviceNode(access.path);
        if (fd >= 0) {
            if (waiting)
                logger->info("Access to {} has come: the pad is taken", access.path);
            return fd;
        }
        int error = errno;
        if (waiting && (error == ENOENT || error == ENODEV || error == ENXIO))
            return -1;
        if (error != EACCES)
            deviceOpenFailed(access.path, error);
        if (!waiting)
            logger->warn("Cannot open {} yet: {}; waiting for access to it, which comes with your session at the "
                         "seat (a login there, or a switch back to it)",
                         access.path, strerror(error));
        waiting = true;
        // Without a watch, the node is tried once a second. This wait comes
        // before the loop and between its runs, with no device, no script
        // and no record: the access watch is all that can end it, so it is
        // not the loop's waitAndServe.
        pollfd wait = {access.way.fd, POLLIN, 0};
        while (poll(&wait, 1, access.way.fd < 0 ? 1000 : -1) > 0 && !wayEvent(access.way)) {
        }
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

int watchWay(PathWatch &watch, const std::vector<PathStep> &steps, uint32_t events, std::string &failed)
{
    int error = 0;
    for (const PathStep &step : steps) {
        int wd = inotify_add_watch(watch.fd, step.folder.c_str(), events);
        if (wd < 0) {
            if (error == 0) {
                error = errno;
                failed = step.folder;
            }
            continue;
        }
        if (std::find(watch.names.begin(), watch.names.end(), std::make_pair(wd, step.name)) == watch.names.end())
            watch.names.push_back({wd, step.name});
    }
    return error;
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

// An owner as the user knows it: the name, with the uid for the record.
std::string ownerText(uid_t uid)
{
    const std::string name = userName(uid);
    return name == std::to_string(uid) ? "uid " + name : name + " (uid " + std::to_string(uid) + ")";
}

// Handing a file or folder to the user takes root: the command says so,
// unless the user is root. Root looking at a user's own file (--check,
// --monitor) is to run quilldeck as that user, not to take the user's
// folders; a user is one of Debian's range of uids for people.
std::string chownMend(const std::string &path, uid_t owner)
{
    if (geteuid() == 0 && owner >= 1000 && owner < 65534)
        return "quilldeck as " + userName(owner) + " instead: put sudo -u " + userName(owner) + " before the same command";
    return std::string(geteuid() == 0 ? "" : "sudo ") + "chown " + userName(geteuid()) + " " + path;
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
            throw std::runtime_error("the folder " + step.folder + " belongs to " + ownerText(folder.st_uid) +
                                     ", not to you or root, and its owner could replace " + what +
                                     " and so run commands as you; keep the file in folders of your own, or run " +
                                     chownMend(step.folder, folder.st_uid));
        const std::string folderMend = writeByOthersMend(step.folder, folder, false);
        const bool sticky = folder.st_mode & S_ISVTX;
        if (!folderMend.empty() && !sticky)
            throw std::runtime_error("other users may replace " + what + ", since they may write its folder; run " +
                                     folderMend);
        if (!folderMend.empty() && !trustedOwner(step.status.st_uid))
            throw std::runtime_error(entry + " belongs to " + ownerText(step.status.st_uid) +
                                     ", not to you or root, and lies in " + step.folder +
                                     ", which others may write, so its owner could replace it and run commands as "
                                     "you; keep the file and its links in folders of your own");
    }
    const PathStep &file = steps.back();
    const std::string real = joinPath(file.folder, file.name);
    if (!trustedOwner(file.status.st_uid))
        throw std::runtime_error("it belongs to " + ownerText(file.status.st_uid) +
                                 ", not to you or root, and its owner could run commands as you; run " +
                                 chownMend(real, file.status.st_uid));
    const std::string mend = writeByOthersMend(real, file.status, true);
    if (!mend.empty())
        throw std::runtime_error("other users may write it and so run commands as you; run " + mend);
}

std::string modeText(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the user may not read a file that is there, and what gives it to them.
std::string unreadableText(const std::string &path, const struct stat &status)
{
    const std::string self = userName(geteuid());
    if (status.st_uid == geteuid())
        return "its mode " + modeText(status.st_mode) + " does not let you read it; run chmod u+r " + path;
    return "you (" + self + ") may not read it: it belongs to " + ownerText(status.st_uid) + " and has mode " +
           modeText(status.st_mode) + "; make it yours with " + chownMend(path, status.st_uid);
}

// The folder on the way to the file that the user may not enter.
std::string closedFolderText(const std::string &path)
{
    const std::vector<PathStep> steps = walkPath(path);
    struct stat folder;
    if (steps.empty() || steps.back().error != EACCES || lstat(steps.back().folder.c_str(), &folder) < 0)
        return "you may not enter a folder on the way to it";
    return "you (" + userName(geteuid()) + ") may not enter the folder " + steps.back().folder + ", which belongs to " +
           ownerText(folder.st_uid) + " and has mode " + modeText(folder.st_mode) +
           "; keep the file in a folder of your own";
}

std::string exampleConfigPath();

// How to get a configuration where there is none yet.
std::string startingText(const std::string &path)
{
    const std::string folder = splitPath(path).first;
    struct stat status;
    const std::string makeFolder = stat(folder.c_str(), &status) == 0 ? "" : "mkdir -p " + folder + " && ";
    return "to start, run sudo quilldeck-setup, which sets a pad up and writes this file, or copy the example with " +
           makeFolder + "cp " + exampleConfigPath() + " " + path + " and set its devicePath";
}

// yaml-cpp opens a directory or a FIFO without complaint and then reads
// nothing (or blocks for a writer), so the file is looked at first.
void checkConfigFile(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) < 0) {
        const int error = errno;
        if (error == ENOENT)
            throw std::runtime_error(std::string(strerror(error)) + ": " + startingText(path));
        throw std::runtime_error(error == EACCES ? closedFolderText(path) + " (" + strerror(error) + ")" : strerror(error));
    }
    if (S_ISDIR(status.st_mode))
        throw std::runtime_error("it is a directory");
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("it is not a regular file");
    if (status.st_size > kMaxConfigSize)
        throw std::runtime_error("it is larger than " + std::to_string(kMaxConfigSize) + " bytes");
    if (access(path.c_str(), R_OK) < 0) {
        const int error = errno;
        throw std::runtime_error(error == EACCES ? unreadableText(path, status) + " (" + strerror(error) + ")"
                                                 : strerror(error));
    }
    checkConfigOwnership(path);
}

// The example configuration as the package installs it.
#ifndef QUILLDECK_EXAMPLE_CONFIG
#define QUILLDECK_EXAMPLE_CONFIG "/usr/share/quilldeck/quillDeck.yaml"
#endif
#ifndef QUILLDECK_SOURCE_EXAMPLE
#define QUILLDECK_SOURCE_EXAMPLE QUILLDECK_EXAMPLE_CONFIG
#endif

// Where messages send the user for the example: the copy this build installs,
// else the package's, else the one in the tree it was built from, else the
// build's own path.
std::string exampleConfigPath()
{
    for (const char *path : {QUILLDECK_EXAMPLE_CONFIG, "/usr/share/quilldeck/quillDeck.yaml",
                             "/usr/share/doc/quilldeck/examples/quillDeck.yaml", QUILLDECK_SOURCE_EXAMPLE})
        if (access(path, R_OK) == 0)
            return path;
    return QUILLDECK_EXAMPLE_CONFIG;
}

const std::vector<std::string> kRootKeys = {"devicePath", "logLevel", "keyboard_layout", "scriptTimeout",
                                            "notify",     "holdTime", "pages",           "padKeys"};
const std::vector<std::string> kRowKeys = {"keys"};
const std::vector<std::string> kCellKeys = {"script", "timeout", "hold", "page", "send", "holdSend"};

constexpr int kMinHoldTimeMs = 100;
constexpr int kMaxHoldTimeMs = 10000;

// The line as a terminal shows it, control characters escaped, and the
// blanks that put a caret under the byte at column: tabs are kept, so that
// the caret lines up whatever the tab stops, and a UTF-8 character is one.
std::pair<std::string, std::string> shownLine(const std::string &line, size_t column)
{
    std::string shown, pad;
    for (size_t index = 0; index < line.size(); ++index) {
        const unsigned char c = static_cast<unsigned char>(line[index]);
        std::string text(1, static_cast<char>(c));
        if (c == '\r' && index + 1 == line.size())
            text.clear();
        else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char code[8];
            snprintf(code, sizeof code, "\\x%02x", c);
            text = code;
        }
        shown += text;
        if (index < column && (c & 0xC0) != 0x80)
            pad += c == '\t' ? std::string("\t") : std::string(text.size(), ' ');
    }
    return {shown, pad};
}

std::string fileLine(const std::string &path, int index);
std::string escapedText(const std::string &text);

// A message as it is shown: the entry or cell first, and the names and
// commands from the file in it escaped, as the line is.
std::string shownMessage(const std::string &where, const std::string &text)
{
    return escapedText((where.empty() ? "" : where + ": ") + text);
}

// A message about a place in the file, as compilers print theirs:
// FILE:LINE:COLUMN: KIND: message, lines and columns from 1, then the line
// and a caret under the column; FILE: KIND: message where there is no place.
std::string placeText(const std::string &path, const YAML::Mark &mark, const std::string &kind,
                      const std::string &message)
{
    std::string text = path;
    if (!mark.is_null())
        text += ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
    text += ": " + kind + ": " + message;
    if (!mark.is_null()) {
        const auto [line, pad] = shownLine(fileLine(path, mark.line), static_cast<size_t>(mark.column));
        text += "\n    " + line + "\n    " + pad + "^";
    }
    return text;
}

// A slip that loads, where it is (the entry or cell too) and what to change,
// when warnings are asked for.
void keepWarning(const ConfigLoad &load, const YAML::Mark &mark, const std::string &where, const std::string &text)
{
    if (load.warnings != nullptr)
        load.warnings->push_back(placeText(load.path, mark, "warning", shownMessage(where, text)));
}

// A fault of the file: where it is (the entry or cell in its text, and the
// line and column in mark when yaml-cpp knows them), what is wrong and what
// to change. The functions that find a fault do not know the file: the load
// places it (placedFault) as it keeps it or as it ends with it, and once
// placed, its text is the whole message, the file, the line and the caret
// in it.
struct ConfigFault : std::runtime_error {
    ConfigFault(const std::string &text, const YAML::Mark &mark, bool placed = false)
        : std::runtime_error(text), mark(mark), placed(placed) {}
    YAML::Mark mark;
    bool placed;
};

// A fault of the file as the user reads it: where it is (line and column,
// when yaml-cpp knows them, and the entry or cell), what is wrong and what to
// change, then yaml-cpp's or the number conversion's own description.
ConfigFault configFault(const YAML::Mark &mark, const std::string &where, const std::string &fault,
                        const std::string &description)
{
    return ConfigFault(shownMessage(where, fault + (description.empty() ? "" : " (" + description + ")")), mark);
}

// A fault with a place, in the file at path; one that the file as a whole
// has keeps its text alone.
ConfigFault placedFault(const ConfigFault &fault, const std::string &path)
{
    if (fault.placed || fault.mark.is_null())
        return fault;
    return ConfigFault(placeText(path, fault.mark, "error", fault.what()), fault.mark, true);
}

// A fault as one item of a list of faults and warnings.
std::string faultItem(const std::exception &error, const std::string &path)
{
    const auto *fault = dynamic_cast<const ConfigFault *>(&error);
    if (fault == nullptr || fault->mark.is_null())
        return path + ": error: " + error.what();
    return placedFault(*fault, path).what();
}

// With a list to keep them in, a fault in the document ends only the entry it
// is in; without one it ends the load. Called from a handler, it rethrows.
void keepFault(const ConfigLoad &load, const ConfigFault &fault)
{
    if (load.faults == nullptr)
        throw;
    load.faults->push_back(faultItem(fault, load.path));
}

template <typename Step> auto orKeptFault(const ConfigLoad &load, Step step) -> decltype(step())
{
    try {
        return step();
    } catch (const ConfigFault &fault) {
        keepFault(load, fault);
        return decltype(step())();
    }
}

// yaml-cpp's own text for what the step does wrong, empty when it succeeds.
template <typename Step> std::string yamlFault(Step step)
{
    try {
        step();
    } catch (const YAML::Exception &error) {
        return "yaml-cpp: " + error.msg;
    }
    return "";
}

std::string conversionFault(const YAML::Node &node)
{
    return yamlFault([&node] { node.as<std::string>(); });
}

std::string kindText(const YAML::Node &node)
{
    return node.IsSequence() ? "a list" : node.IsMap() ? "a map" : node.IsNull() ? "nothing" : "a single value";
}

// The pad's letter for a cell: A to T, row by row.
char padLetter(int row, int column)
{
    return static_cast<char>('A' + row * kGridColumns + column);
}

std::string cellText(const std::string &rowName, const std::string &keyName, int row, int column)
{
    return "cell " + rowName + " " + keyName + " (the pad's key " + padLetter(row, column) + ")";
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours (scirpt for script) count one each.
size_t editDistance(const std::string &from, const std::string &to)
{
    std::vector<std::vector<size_t>> distance(from.size() + 1, std::vector<size_t>(to.size() + 1));
    for (size_t i = 0; i <= from.size(); ++i)
        distance[i][0] = i;
    for (size_t j = 0; j <= to.size(); ++j)
        distance[0][j] = j;
    for (size_t i = 1; i <= from.size(); ++i)
        for (size_t j = 1; j <= to.size(); ++j) {
            distance[i][j] = std::min({distance[i - 1][j] + 1, distance[i][j - 1] + 1,
                                       distance[i - 1][j - 1] + (from[i - 1] == to[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1])
                distance[i][j] = std::min(distance[i][j], distance[i - 2][j - 2] + 1);
        }
    return distance[from.size()][to.size()];
}

using KeyNames = std::vector<std::pair<std::string, uint16_t>>;

// The first name of the list nearest to name, fewer than below letters
// off; empty when none is.
std::string nearestKeyName(const std::string &name, const KeyNames &names, size_t below)
{
    std::string near;
    for (const auto &[known, code] : names) {
        // The distance is at least the lengths' difference: a long name
        // (a whole command pasted in, say) costs no table of distances.
        if (name.size() > known.size() + 2 || known.size() > name.size() + 2)
            continue;
        const size_t distance = editDistance(name, known);
        if (distance < below) {
            below = distance;
            near = known;
        }
    }
    return near;
}

std::string lowerText(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The known key that an unknown one is likely a slip for: one or two letters
// from it, case not counted; empty when there is none.
std::string nearKey(const std::string &name, const std::vector<std::string> &known)
{
    for (const std::string &key : known)
        if (name != key && editDistance(lowerText(name), lowerText(key)) <= 2)
            return key;
    return "";
}

std::string unknownKeyText(const std::string &name, const std::string &near)
{
    return name + " is not a key quilldeck reads, so it is ignored: did you mean " + near +
           "? Keys are matched exactly, case included";
}

// "a, b and c"
std::string listText(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t index = 0; index < names.size(); ++index)
        text += (index == 0 ? "" : index + 1 == names.size() ? " and " : ", ") + names[index];
    return text;
}

std::string strangerKeyText(const std::string &name, const std::vector<std::string> &known)
{
    return name + " is not a key quilldeck reads, so it is ignored: the keys read here are " + listText(known) +
           "; remove it, or correct its name";
}

// Unknown keys are ignored where they are not entries, with a warning that
// suggests the known key an unknown one looks like misspelt.
void warnNearKeys(const ConfigLoad &load, const YAML::Node &map, const std::vector<std::string> &known,
                  const std::string &where)
{
    if (load.warnings == nullptr || !map.IsMap())
        return;
    for (const auto &entry : map) {
        if (!entry.first.IsScalar() || std::find(known.begin(), known.end(), entry.first.Scalar()) != known.end())
            continue;
        const std::string near = nearKey(entry.first.Scalar(), known);
        keepWarning(load, entry.first.Mark(), where,
                    near.empty() ? strangerKeyText(entry.first.Scalar(), known)
                                 : unknownKeyText(entry.first.Scalar(), near));
    }
}

// What a map has instead of the key looked for: its keys, and the one that
// looks like the key misspelt.
std::string otherKeysText(const YAML::Node &map, const std::string &key)
{
    if (!map.IsMap() || map.size() == 0)
        return "";
    std::string names, near;
    for (const auto &entry : map) {
        const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : kindText(entry.first);
        names += (names.empty() ? "" : ", ") + name;
        if (near.empty() && entry.first.IsScalar() && !nearKey(name, {key}).empty())
            near = "; " + name + " on line " + std::to_string(entry.first.Mark().line + 1) + " is not " + key +
                   ", since keys are matched exactly, case included";
    }
    return " (it has " + names + near + ")";
}

// A value that must be one text, at the root: a path or a level name.
std::string readSetting(const YAML::Node &root, const std::string &key, const std::string &example)
{
    const YAML::Node value = root[key];
    if (!value.IsDefined())
        throw configFault(YAML::Mark::null_mark(), "",
                          "there is no " + key + otherKeysText(root, key) + ": add a line such as \"" + example + "\"",
                          conversionFault(value));
    if (value.IsSequence() || value.IsMap())
        throw configFault(value.Mark(), "",
                          key + " holds " + kindText(value) + ", not one value: write it as \"" + example + "\"",
                          conversionFault(value));
    return value.as<std::string>();
}

// The root key notify; without it, errors.
NotifyChoice readNotifyChoice(const YAML::Node &root)
{
    const YAML::Node value = root["notify"];
    if (!value.IsDefined())
        return NotifyChoice::errors;
    static const std::vector<std::pair<std::string, NotifyChoice>> choices = {
        {"errors", NotifyChoice::errors}, {"failures", NotifyChoice::failures}, {"off", NotifyChoice::off}};
    if (value.IsScalar())
        for (const auto &[name, choice] : choices)
            if (value.Scalar() == name)
                return choice;
    const std::string mend = "write notify: errors (the default: a reload refused, a command that cannot start or "
                             "is stopped at its limit), notify: failures (also every command that fails) or notify: off";
    throw configFault(value.Mark(), "",
                      value.IsScalar() ? "notify is " + value.Scalar() + ", which is not a choice: " + mend
                                       : "notify holds " + kindText(value) + ", not one value: " + mend,
                      "");
}

// The largest limit taken: a year is beyond any command's run, and well
// within what the loop's clock can add.
constexpr double kMaxScriptLimit = 365.0 * 24 * 3600;

// "5 minutes", "2h", "90 s": the same time in seconds, as a limit is
// written; empty for anything else.
std::string secondsOfDuration(const std::string &text)
{
    static const std::vector<std::pair<std::vector<std::string>, double>> units = {
        {{"s", "sec", "secs", "second", "seconds"}, 1},
        {{"m", "min", "mins", "minute", "minutes"}, 60},
        {{"h", "hour", "hours"}, 3600},
    };
    char *end = nullptr;
    const double number = strtod(text.c_str(), &end);
    if (end == text.c_str() || !isdigit(static_cast<unsigned char>(text[0])))
        return "";
    std::string unit = lowerText(end);
    unit.erase(0, unit.find_first_not_of(' '));
    for (const auto &[names, factor] : units)
        if (std::find(names.begin(), names.end(), unit) != names.end())
            return fmt::format("{}", number * factor);
    return "";
}

// A time limit in seconds: digits, with a fraction or not; 0 is no limit.
double readLimit(const YAML::Node &map, const std::string &where, const std::string &key, const std::string &example,
                 const std::string &none)
{
    const YAML::Node value = map[key];
    // An empty value has no place of its own in the file; its key has.
    YAML::Mark mark = value.Mark();
    for (const auto &entry : map)
        if (value.IsNull() && entry.first.IsScalar() && entry.first.Scalar() == key) {
            mark = entry.first.Mark();
            break;
        }
    const std::string text = value.IsScalar() ? value.Scalar() : "";
    const bool negative = !text.empty() && text[0] == '-';
    const std::string number = negative ? text.substr(1) : text;
    const size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    const auto digits = [](const std::string &part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool isNumber = value.IsScalar() && !value.IsNull() && digits(whole) && digits(fraction) &&
                          !(whole.empty() && fraction.empty());
    const std::string inSeconds = secondsOfDuration(text);
    const std::string mend = "write it as \"" + (inSeconds.empty() ? example : key + ": " + inSeconds) +
                             "\" (seconds; fractions such as 2.5 are allowed); " + none;
    if (!isNumber)
        throw configFault(mark, where,
                          key + " is " + (value.IsScalar() && !value.IsNull() ? "\"" + text + "\"" : kindText(value)) +
                              ", not a number of seconds: " + mend,
                          "");
    const double seconds = strtod(number.c_str(), nullptr);
    if (negative && seconds != 0)
        throw configFault(mark, where, key + " is " + text + ", which is negative: " + mend, "");
    if (seconds > kMaxScriptLimit)
        throw configFault(mark, where, key + " is " + text + ", more than a year: " + mend, "");
    return seconds;
}

std::string singleQuoted(const std::string &text);

// Plain text cut short by ": " breaks the document: which key it was, and
// its value in quotes, from the line yaml-cpp stopped at.
std::string quotingMend(const std::string &line)
{
    const size_t start = line.find_first_not_of(" \t");
    const size_t colon = line.find(": ", start == std::string::npos ? 0 : start);
    if (start == std::string::npos || colon == std::string::npos)
        return "";
    const size_t valueStart = line.find_first_not_of(' ', colon + 1);
    if (valueStart == std::string::npos || strchr("\"'[{|>&*!", line[valueStart]) != nullptr)
        return "";
    const std::string value = line.substr(valueStart, line.find_last_not_of(" \t\r") + 1 - valueStart);
    if (value.find(": ") == std::string::npos && value.back() != ':')
        return "";
    const std::string key = line.substr(start, colon - start);
    return "the value of " + key + " holds \": \", which YAML takes for the start of another key; put the command "
           "in quotes: " + key + ": " + singleQuoted(value);
}

std::string fileLine(const std::string &path, int index)
{
    std::ifstream in(path);
    std::string line;
    for (int number = 0; number <= index && std::getline(in, line); ++number)
        if (number == index)
            return line;
    return "";
}

// yaml-cpp's texts for these faults do not say what to change; its line and
// column and its text are kept.
ConfigFault clearerParseError(const YAML::ParserException &error, const std::string &path)
{
    const std::string description = "yaml-cpp: " + error.msg;
    if (dynamic_cast<const YAML::DeepRecursion *>(&error))
        return configFault(error.mark, "", "the document is nested too deeply", description);
    std::ifstream in(path);
    std::string line;
    for (int number = 1; number <= error.mark.line + 1 && std::getline(in, line); ++number)
        if (line.find('\t') < line.find_first_not_of(" \t"))
            return configFault(error.mark, "",
                               "line " + std::to_string(number) +
                                   " is indented with a tab, and YAML indents with spaces only: indent it with spaces",
                               description);
    const std::string mend = quotingMend(fileLine(path, error.mark.line));
    if (!mend.empty())
        return configFault(error.mark, "", mend, description);
    return configFault(error.mark, "",
                       "this is not well-formed YAML: check the indentation and the quotes of this line and the one "
                       "before, or compare with " + exampleConfigPath(),
                       description);
}

YAML::Node loadDocument(const std::string &path)
{
    try {
        return YAML::LoadFile(path);
    } catch (const YAML::ParserException &error) {
        throw clearerParseError(error, path);
    }
}

ConfigFault listedEntries(const YAML::Node &node, const std::string &where, const std::string &what,
                          const std::string &entries)
{
    return configFault(node.Mark(), where,
                       what + " is written as a list; write " + entries +
                           " as a map, each on a line of its own without a leading \"- \"",
                       "");
}

// The name of a row or key entry, which must be text.
std::string entryName(const YAML::Node &name, const std::string &where, const std::string &what,
                      const std::string &example)
{
    try {
        return name.as<std::string>();
    } catch (const YAML::Exception &error) {
        throw configFault(name.Mark(), where, "the name of a " + what + " entry must be text, such as " + example,
                          "yaml-cpp: " + error.msg);
    }
}

int entryIndex(const YAML::Node &nameNode, const std::string &name, const std::string &where, const char *what,
               int limit, const std::string &mend)
{
    try {
        return entryNumber(name, what, limit);
    } catch (const std::runtime_error &error) {
        throw configFault(nameNode.Mark(), where, name + " does not name a " + what + " of the grid: " + mend,
                          error.what());
    }
}

std::string singleQuoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// A plain command that YAML cut at " #", taking the rest of the line for a
// comment, loads; when what is left opens a quote that it never closes, the
// rest was meant to be part of it.
void warnCutByComment(const ConfigLoad &load, const YAML::Node &script, const std::string &where,
                      const std::string &key = "script")
{
    if (load.warnings == nullptr || script.Tag() != "?" || !script.IsScalar())
        return;
    const std::string &text = script.Scalar();
    if (std::count(text.begin(), text.end(), '"') % 2 == 0 && std::count(text.begin(), text.end(), '\'') % 2 == 0)
        return;
    const std::string line = fileLine(load.path, script.Mark().line);
    if (static_cast<size_t>(script.Mark().column) >= line.size())
        return;
    const std::string rest = line.substr(static_cast<size_t>(script.Mark().column));
    if (rest.find(" #") == std::string::npos && rest.find("\t#") == std::string::npos)
        return;
    keepWarning(load, script.Mark(), where,
                "the command stops at \" #\", since YAML takes the rest of the line for a comment, and it leaves a "
                "quote open; put the command in quotes: " + key + ": " +
                    singleQuoted(rest.substr(0, rest.find_last_not_of(" \t\r") + 1)));
}

// A key given twice in a map whose keys are looked up by name: the look-up
// takes one of them (yaml-cpp takes the first), the others are ignored.
void warnTwice(const ConfigLoad &load, const YAML::Node &map, const std::string &where)
{
    if (load.warnings == nullptr || !map.IsMap())
        return;
    std::vector<std::pair<std::string, YAML::Mark>> seen;
    for (const auto &entry : map) {
        if (!entry.first.IsScalar())
            continue;
        const std::string &name = entry.first.Scalar();
        const auto first = std::find_if(seen.begin(), seen.end(), [&name](const auto &key) { return key.first == name; });
        if (first == seen.end()) {
            seen.push_back({name, entry.first.Mark()});
            continue;
        }
        const YAML::Node kept = map[name];
        const bool thisOne = kept.Mark().line == entry.second.Mark().line && kept.Mark().column == entry.second.Mark().column;
        const std::string other = "line " + std::to_string(first->second.line + 1);
        keepWarning(load, entry.first.Mark(), where,
                    name + " is given twice, here and on " + other + ": " +
                        (thisOne ? "this one counts and the one on " + other + " is ignored"
                                 : "the one on " + other + " counts and this one is ignored") +
                        "; keep one of them");
    }
}

// A cell that the file sets again: the entries are read in the order of the
// file, so the later command counts. A row given twice drops nothing: its
// cells count as a cell given twice does.
void warnSetAgain(const ConfigLoad &load, std::vector<YAML::Mark> &setAt, size_t index, const YAML::Mark &mark,
                  const std::string &what, const std::string &counts)
{
    if (setAt.size() <= index)
        setAt.resize(index + 1, YAML::Mark::null_mark());
    if (!setAt[index].is_null())
        keepWarning(load, mark, "",
                    what + " is set again here; line " + std::to_string(setAt[index].line + 1) + " sets it too, and " +
                        counts + "; keep one of them");
    setAt[index] = mark;
}

// A script (or hold) with no value, or ~ or null, loads as the command
// null, which the shell does not find; one of only blanks runs nothing.
void warnNullScript(const ConfigLoad &load, const YAML::Node &keyValue, const YAML::Node &script,
                    const std::string &where, const std::string &key = "script")
{
    const bool blank = script.IsScalar() && !script.Scalar().empty() &&
                       script.Scalar().find_first_not_of(" \t\n") == std::string::npos;
    if (load.warnings == nullptr || (!script.IsNull() && !blank))
        return;
    YAML::Mark mark = script.Mark();
    for (const auto &entry : keyValue)
        if (entry.first.IsScalar() && entry.first.Scalar() == key) {
            mark = entry.first.Mark();
            break;
        }
    const std::string runs = key == "script" ? "the key runs" : "holding the key runs";
    const std::string mend = key == "script" ? "write script: '' for a key that runs nothing, or give the command"
                                             : "remove hold: for a key without a hold command, or give the command";
    if (blank)
        keepWarning(load, mark, where, key + " holds only blanks, so " + runs + " nothing; " + mend);
    else
        keepWarning(load, mark, where,
                    key + " holds no command (an empty value, ~ or null), so " + runs +
                        " the command null, which the shell does not find; " + mend);
}

// Only the number of an entry's name counts, so kye1 is read as key1; a name
// that starts like row or key misspelt is likely a slip all the same, and a
// reader of the file may take it for something else.
void warnEntryPrefix(const ConfigLoad &load, const YAML::Node &nameNode, const std::string &name,
                     const std::string &prefix, int index, const std::string &where)
{
    const std::string start = name.substr(0, 3);
    if (load.warnings == nullptr || start == prefix || nearKey(start, {prefix}).empty())
        return;
    keepWarning(load, nameNode.Mark(), where,
                name + " is read as " + prefix + std::to_string(index) +
                    ", since only the number after the first three characters counts; name it " + prefix +
                    std::to_string(index));
}

// Cells written directly under their row, without the keys: line between:
// the row loads no cell, and the mend is that line, not another name.
// Whether it warned.
bool warnCellsWithoutKeys(const ConfigLoad &load, const YAML::Node &rowValue, const std::string &rowName,
                          const std::string &where)
{
    if (load.warnings == nullptr || !rowValue.IsMap() || rowValue["keys"].IsDefined())
        return false;
    for (const auto &entry : rowValue) {
        if (!entry.first.IsScalar() || entry.first.Scalar().compare(0, 3, "key") != 0 ||
            !isdigit(static_cast<unsigned char>(entry.first.Scalar().c_str()[3])))
            continue;
        keepWarning(load, entry.first.Mark(), where,
                    entry.first.Scalar() + " is directly under " + rowName +
                        ", so the row has no cells: add a line keys: above it, indented as " + entry.first.Scalar() +
                        " is, and indent the cells under it");
        return true;
    }
    return false;
}

// The names logLevel takes; any other means info.
const std::vector<std::string> kLevelNames = {"trace", "debug", "info", "warn", "error", "critical"};

void warnLevelName(const ConfigLoad &load, const YAML::Node &root)
{
    const YAML::Node level = root["logLevel"];
    if (load.warnings == nullptr || !level.IsDefined() || !level.IsScalar() ||
        std::find(kLevelNames.begin(), kLevelNames.end(), level.Scalar()) != kLevelNames.end())
        return;
    const std::string near = nearKey(level.Scalar(), kLevelNames);
    keepWarning(load, level.Mark(), "",
                level.Scalar() + " is not a log level, so quilldeck logs at info: " +
                    (near.empty() ? "" : "did you mean " + near + "? ") + "the levels are " + listText(kLevelNames));
}

// --check notes a device that is not there now: not a fault, since the pad
// may be unplugged.
void noteMissingDevice(const ConfigLoad &load, const YAML::Node &root, const std::string &devicePath)
{
    struct stat status;
    if (load.warnings == nullptr || devicePath.empty() || stat(devicePath.c_str(), &status) == 0)
        return;
    const int error = errno;
    load.warnings->push_back(placeText(load.path, root["devicePath"].Mark(), "note",
                                       escapedText(devicePath + " does not exist now (" + strerror(error) +
                                                   "): quilldeck ends at start unless the pad is plugged in; sudo "
                                                   "quilldeck-setup names a pad /dev/input/quilldeck, and ls -l "
                                                   "/dev/input/by-id/ lists the input devices there are")));
}

// In file order, the file's own faults (no place) first.
void sortByPlace(std::vector<std::string> &items, const std::string &path)
{
    const auto place = [&path](const std::string &item) {
        const char *text = item.c_str() + std::min(item.size(), path.size());
        long line = 0, column = 0;
        if (*text == ':' && isdigit(static_cast<unsigned char>(text[1]))) {
            char *end = nullptr;
            line = strtol(text + 1, &end, 10);
            column = *end == ':' ? strtol(end + 1, nullptr, 10) : 0;
        }
        return std::make_pair(line, column);
    };
    std::stable_sort(items.begin(), items.end(),
                     [&place](const std::string &a, const std::string &b) { return place(a) < place(b); });
}

// How long a key must be held for its hold command: whole milliseconds.
int readHoldTime(const YAML::Node &root)
{
    const YAML::Node value = root["holdTime"];
    if (!value.IsDefined())
        return kDefaultHoldTimeMs;
    const std::string mend = "holdTime is the milliseconds a key must be held for its hold command, a whole number "
                             "from " + std::to_string(kMinHoldTimeMs) + " to " + std::to_string(kMaxHoldTimeMs) +
                             ", as in holdTime: " + std::to_string(kDefaultHoldTimeMs);
    if (!value.IsScalar())
        throw configFault(value.Mark(), "", "holdTime holds " + kindText(value) + "; " + mend, "");
    const std::string &text = value.Scalar();
    const bool digits = !text.empty() && text.size() <= 5 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int number = digits ? std::stoi(text) : -1;
    if (number < kMinHoldTimeMs || number > kMaxHoldTimeMs)
        throw configFault(value.Mark(), "", "holdTime is " + text + "; " + mend, "");
    return number;
}

// Defined with the key names of --monitor.
int32_t keyCodeNamed(const std::string &name);
std::string padKeyName(int32_t code);
std::string nearKeyName(const std::string &name);

// The keys a pad sends that was not programmed to send A to T: the root key
// padKeys, twenty key names in grid order, row by row, in any case; empty
// without it.
std::vector<int32_t> readPadKeys(const YAML::Node &root)
{
    const YAML::Node list = root["padKeys"];
    if (!list.IsDefined())
        return {};
    const int keys = kGridRows * kGridColumns;
    const std::string mend = "padKeys lists the " + std::to_string(keys) +
                             " keys the pad sends, in grid order (row by row), each once, as in padKeys: [1, 2, 3, "
                             "4, 5, 6, 7, 8, 9, 0, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22]; quilldeck "
                             "--monitor shows them in the order pressed; without padKeys the pad sends A to T";
    // An empty value's place is the line after; the key's own is clearer.
    YAML::Mark place = list.Mark();
    if (list.IsNull())
        for (const auto &entry : root)
            if (entry.first.IsScalar() && entry.first.Scalar() == "padKeys")
                place = entry.first.Mark();
    if (!list.IsSequence())
        throw configFault(place, "", "padKeys holds " + kindText(list) + ", not a list; " + mend, "");
    std::vector<int32_t> codes;
    for (size_t index = 0; index < list.size(); ++index) {
        const YAML::Node item = list[index];
        const std::string which = "item " + std::to_string(index + 1) + " of padKeys";
        if (!item.IsScalar())
            throw configFault(item.Mark(), "", which + " is " + kindText(item) + ", not a key name; " + mend, "");
        const std::string name = item.Scalar().empty() ? "''" : item.Scalar();
        const int32_t code = keyCodeNamed(name);
        if (code < 0) {
            const std::string near = nearKeyName(name);
            throw configFault(item.Mark(), "",
                              which + ", " + name + ", is not a key name" +
                                  (near.empty() ? ": the" : ": did you mean " + near + "? The") +
                                  " names are the kernel's, without KEY_ (a, 1, f13, kp7, volumeup), in any case, "
                                  "and quilldeck --monitor shows the ones the pad sends",
                              "");
        }
        const auto seen = std::find(codes.begin(), codes.end(), code);
        if (seen != codes.end())
            throw configFault(item.Mark(), "",
                              which + ", " + name + ", is item " + std::to_string(seen - codes.begin() + 1) +
                                  " again: each cell needs a key of its own; " + mend,
                              "");
        codes.push_back(code);
    }
    if (codes.size() != static_cast<size_t>(keys))
        throw configFault(list.Mark(), "",
                          "padKeys names " + std::to_string(codes.size()) + " key" + (codes.size() == 1 ? "" : "s") +
                              ", not " + std::to_string(keys) + "; " + mend,
                          "");
    return codes;
}

// Page names go as they are into the log, the scripts' environment and the
// table of --check.
bool validPageName(const std::string &name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string pageListText(const KeyboardConfig &config)
{
    std::string names = "main";
    for (const ConfigPage &page : config.pages)
        names += ", " + page.name;
    return names;
}

// The pages' names and oneShot, before any grid is read, so that a cell of
// any grid may name any page; returns each page's map for its grid.
std::vector<YAML::Node> loadPageNames(const ConfigLoad &load, const YAML::Node &pages, KeyboardConfig &config)
{
    std::vector<YAML::Node> grids;
    if (!pages.IsDefined() || pages.IsNull())
        return grids;
    if (!pages.IsMap())
        throw configFault(pages.Mark(), "",
                          "pages holds " + kindText(pages) +
                              ", not a map of pages: write each page as NAME: on a line of its own under pages:, "
                              "with its rows row0: to row4: under it",
                          "");
    // A page at fault is left out, and the rest are still read: a page
    // given twice keeps its first entry, which the cells find.
    for (const auto &entry : pages) try {
        const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : kindText(entry.first);
        const std::string there = " (the pages there are " + pageListText(config) + ")";
        if (!entry.first.IsScalar() || !validPageName(name))
            throw configFault(entry.first.Mark(), "pages",
                              "\"" + name + "\" is not a page name: a page name is made of the letters A to Z and "
                                            "a to z, the digits, - and _" + there,
                              "");
        if (name == "main")
            throw configFault(entry.first.Mark(), "pages",
                              "main is the page of keyboard_layout: give this page another name" + there, "");
        for (const ConfigPage &page : config.pages)
            if (page.name == name)
                throw configFault(entry.first.Mark(), "pages", "the page " + name + " is there twice" + there, "");
        ConfigPage page;
        page.name = name;
        page.rows.resize(kGridRows);
        for (ConfigRow &row : page.rows)
            row.keys.resize(kGridColumns);
        const YAML::Node grid = entry.second;
        if (grid.IsScalar())
            throw configFault(grid.Mark(), "page " + name,
                              name + " holds a single value; a page holds rows row0: to row4:, as keyboard_layout "
                                     "does, and may hold oneShot: true",
                              "");
        const YAML::Node oneShot = grid.IsMap() ? grid["oneShot"] : YAML::Node();
        // A page whose oneShot is at fault is still a page, so that the
        // cells that name it are not faults too.
        if (oneShot.IsDefined()) try {
            const std::string fault = yamlFault([&oneShot] { oneShot.as<bool>(); });
            if (!fault.empty())
                throw configFault(oneShot.Mark(), "page " + name, "oneShot is true or false", fault);
            page.oneShot = oneShot.as<bool>();
        } catch (const ConfigFault &fault) {
            keepFault(load, fault);
        }
        config.pages.push_back(std::move(page));
        grids.push_back(grid);
    } catch (const ConfigFault &fault) {
        keepFault(load, fault);
    }
    return grids;
}

// The page that a cell's page: names, once every page's name is known.
int pageIndex(const YAML::Node &value, const std::string &where, const KeyboardConfig &config)
{
    const std::string there = "the pages there are " + pageListText(config);
    if (!value.IsScalar())
        throw configFault(value.Mark(), where,
                          "page holds " + kindText(value) + ", not the name of a page: write page: NAME; " + there, "");
    const std::string &name = value.Scalar();
    if (name == "main")
        return 0;
    for (size_t index = 0; index < config.pages.size(); ++index)
        if (config.pages[index].name == name)
            return static_cast<int>(index + 1);
    throw configFault(value.Mark(), where, "page: " + name + " names no page: " + there, "");
}

// A command given as a list (script: [playerctl, play-pause]): the program
// and then its arguments, each item one word as it is written, since no
// shell reads them. Each item must be text.
std::vector<std::string> readCommandList(const ConfigLoad &load, const YAML::Node &list, const std::string &where,
                                         const std::string &key)
{
    const std::string example = key + ": [playerctl, play-pause]";
    if (list.size() == 0)
        throw configFault(list.Mark(), where,
                          key + " is an empty list, so it names no program: give the program and then its arguments, "
                                "one item each, as in " + example + ", or write " + key + ": '' for none",
                          "");
    std::vector<std::string> words;
    for (size_t index = 0; index < list.size(); ++index) {
        const YAML::Node item = list[index];
        const std::string which = "item " + std::to_string(index + 1) + " of " + key;
        if (item.IsSequence())
            throw configFault(item.Mark(), where,
                              which + " is a list; each item is one word of the command, given as text: put an "
                                      "item that holds brackets or a comma in quotes, as in '[a, b]'",
                              "");
        if (item.IsMap()) {
            std::string quoted = "'KEY: VALUE'";
            if (item.size() == 1 && item.begin()->first.IsScalar() && item.begin()->second.IsScalar())
                quoted = singleQuoted(item.begin()->first.Scalar() + ": " + item.begin()->second.Scalar());
            throw configFault(item.Mark(), where,
                              which + " is a map, since YAML reads a \": \" or braces in it as one; each item is "
                                      "one word of the command: put it in quotes, as in " + quoted,
                              "");
        }
        if (item.IsNull())
            throw configFault(item.Mark(), where,
                              which + " holds nothing (an empty value, ~ or null): write '' for an empty word, or "
                                      "give the word",
                              "");
        words.push_back(item.Scalar());
    }
    // A list of shell commands, one per item, reads as one program whose
    // name has a blank in it.
    const std::string &program = words.front();
    if (program.find_first_of(" \t") != std::string::npos)
        keepWarning(load, list[0].Mark(), where,
                    "the program's name, the list's first item, holds a blank, and no such program is likely: a "
                    "list runs its first item as the program and each other as one of its words, with no shell; "
                    "write " + key + ": [" + listItemText(program.substr(0, program.find_first_of(" \t"))) +
                        ", ...], or the whole command as text");
    return words;
}

// Defined with --monitor's key names: the names a send may use, each with
// its code, the short ones first.
const KeyNames &sendKeyNames();

bool isModifier(uint16_t code)
{
    switch (code) {
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
        return true;
    }
    return false;
}

// The place of the text at offset in a scalar that stands on its line as
// written (plain or in quotes without escapes), so that the caret is under
// the name at fault; the scalar's own place otherwise.
YAML::Mark markInScalar(const ConfigLoad &load, const YAML::Node &node, size_t offset)
{
    YAML::Mark mark = node.Mark();
    if (mark.is_null() || mark.column < 0)
        return mark;
    const std::string line = fileLine(load.path, mark.line);
    size_t column = static_cast<size_t>(mark.column);
    if (column < line.size() && (line[column] == '\'' || line[column] == '"'))
        ++column;
    if (line.compare(column, node.Scalar().size(), node.Scalar()) == 0)
        mark.column = static_cast<int>(column + offset);
    return mark;
}

// The name a send may use that an unknown one is likely a slip for: the
// name without the KEY_ that --monitor shows, or the nearest within two
// letters, the short names first (ctlr for ctrl); empty when there is none.
std::string nearSendKeyName(const std::string &name)
{
    const auto &names = sendKeyNames();
    const auto named = [&names](const std::string &text) {
        return std::any_of(names.begin(), names.end(),
                           [&text](const std::pair<std::string, uint16_t> &entry) { return entry.first == text; });
    };
    if (name.rfind("key_", 0) == 0 && named(name.substr(4)))
        return name.substr(4);
    return nearestKeyName(name, names, std::min<size_t>(3, name.size()));
}

// One chord (ctrl+shift+t): its key codes in the order written, and its
// text as the log shows it (names in lower case). what names it in the
// messages: "send" or "item 2 of send".
std::vector<uint16_t> readChord(const ConfigLoad &load, const YAML::Node &node, const std::string &where,
                                const std::string &what, std::string &text)
{
    const std::string &chord = node.Scalar();
    if (chord.find_first_not_of(" \t") == std::string::npos)
        throw configFault(node.Mark(), where,
                          what + " is an empty chord: give its keys joined by +, as in ctrl+c, or leave " + what +
                              " out",
                          "");
    std::vector<uint16_t> codes;
    text.clear();
    bool modifiersOnly = true;
    for (size_t start = 0;;) {
        const size_t plus = chord.find('+', start);
        const std::string part = chord.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        const size_t first = part.find_first_not_of(" \t");
        if (first == std::string::npos)
            throw configFault(markInScalar(load, node, start), where,
                              what + " " + chord + " has no key " +
                                  (plus == std::string::npos ? "after its last +"
                                   : start == 0              ? "before its first +"
                                                             : "between two +") +
                                  ": give every key of the chord, as in ctrl+c",
                              "");
        const std::string name = lowerText(part.substr(first, part.find_last_not_of(" \t") - first + 1));
        const auto &names = sendKeyNames();
        const auto known = std::find_if(names.begin(), names.end(),
                                        [&name](const std::pair<std::string, uint16_t> &entry) { return entry.first == name; });
        if (known == names.end()) {
            const std::string near = nearSendKeyName(name);
            throw configFault(markInScalar(load, node, start + first), where,
                              name + " in " + what + " is no key name" +
                                  (near.empty() ? "" : " (did you mean " + near + "?)") +
                                  "; the names are the kernel's key names without KEY_, in any case (leftctrl, "
                                  "volumeup, playpause, f13), and ctrl, shift, alt, super and altgr",
                              "");
        }
        codes.push_back(known->second);
        text += (text.empty() ? "" : "+") + name;
        modifiersOnly = modifiersOnly && isModifier(known->second);
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }
    if (codes.size() > 1 && modifiersOnly)
        throw configFault(node.Mark(), where,
                          what + " " + chord + " holds only modifiers, so no key goes with them: add the key, as in " +
                              chord + "+t (a modifier alone, as in super, is sent as a key of its own)",
                          "");
    return codes;
}

// A cell's send: or holdSend:, as key names: one chord (ctrl+c), or a list
// of chords sent in turn ([ctrl+a, ctrl+c]). Nothing when the key is not
// there.
KeySend readKeySend(const ConfigLoad &load, const YAML::Node &value, const std::string &where, const std::string &key)
{
    KeySend keys;
    if (!value.IsDefined())
        return keys;
    const std::string example = "as in " + key + ": ctrl+c, or a list of chords sent in turn, as in " + key +
                                ": [ctrl+a, ctrl+c]";
    if (value.IsMap())
        throw configFault(value.Mark(), where,
                          key + " holds " + kindText(value) + ", not keys: give a chord, " + example, "");
    if (value.IsNull())
        throw configFault(value.Mark(), where,
                          key + " holds nothing (an empty value, ~ or null): give a chord, " + example +
                              ", or leave " + key + " out",
                          "");
    std::string text;
    if (value.IsScalar()) {
        keys.chords.push_back(readChord(load, value, where, key, text));
        keys.text = text;
        return keys;
    }
    if (value.size() == 0)
        throw configFault(value.Mark(), where, key + " is an empty list, so it sends nothing: give a chord, " + example,
                          "");
    for (size_t index = 0; index < value.size(); ++index) {
        const YAML::Node item = value[index];
        const std::string which = "item " + std::to_string(index + 1) + " of " + key;
        if (!item.IsScalar())
            throw configFault(item.Mark(), where,
                              which + (item.IsNull() ? " holds nothing" : " is " + kindText(item)) +
                                  "; each item is one chord, as in ctrl+c",
                              "");
        keys.chords.push_back(readChord(load, item, where, which, text));
        keys.text += (keys.text.empty() ? "" : ", ") + text;
    }
    return keys;
}

// Refuses a cell whose shape is not that of one: a command where its map
// should be, no command at all, or a map where a command should be.
void checkCellShape(const YAML::Node &keyEntryName, const YAML::Node &keyValue, const std::string &keyName,
                    const std::string &where)
{
    // "script echo a": the colon after script was left out.
    const std::string &text = keyValue.Scalar();
    const auto colonLeftOut = std::find_if(kCellKeys.begin(), kCellKeys.end(), [&text](const std::string &key) {
        return text.size() > key.size() + 1 && text.compare(0, key.size(), key) == 0 && text[key.size()] == ' ';
    });
    if (keyValue.IsScalar() && colonLeftOut != kCellKeys.end())
        throw configFault(keyValue.Mark(), where,
                          *colonLeftOut + " has no colon after it, so YAML reads the line as one command: "
                          "write " + keyName + ": {" + *colonLeftOut + ": " +
                              singleQuoted(text.substr(text.find_first_not_of(' ', colonLeftOut->size()))) + "}",
                          yamlFault([&keyValue] { keyValue["script"]; }));
    if (keyValue.IsScalar())
        throw configFault(keyValue.Mark(), where,
                          "the command follows " + keyName + ": directly; put it under script:, as in " +
                              keyName + ": {script: " + singleQuoted(keyValue.Scalar()) + "}",
                          yamlFault([&keyValue] { keyValue["script"]; }));
    const YAML::Node script = keyValue["script"];
    const YAML::Node hold = keyValue["hold"];
    const YAML::Node pageSwitch = keyValue["page"];
    if (!script.IsDefined() && !hold.IsDefined() && !pageSwitch.IsDefined() && !keyValue["send"].IsDefined() &&
        !keyValue["holdSend"].IsDefined())
        throw configFault(keyEntryName.Mark(), where,
                          "there is no script" + otherKeysText(keyValue, "script") + ": add script: COMMAND under " +
                              keyName + ", as in " + keyName + ": {script: 'echo hello'}",
                          conversionFault(script));
    if (script.IsDefined() && script.IsMap())
        throw configFault(script.Mark(), where,
                          "the script is " + kindText(script) +
                              ", not a command; put the whole command in quotes on the line of script:",
                          conversionFault(script));
    if (hold.IsDefined() && hold.IsMap())
        throw configFault(hold.Mark(), where,
                          "the hold command is " + kindText(hold) +
                              ", not a command; put the whole command in quotes on the line of hold:",
                          conversionFault(hold));
}

// What a cell of the right shape does: its commands, shell text or list,
// its page switch and its limit, with the warnings for its likely slips.
ConfigKey readCell(const ConfigLoad &load, const YAML::Node &keyValue, const std::string &where,
                   const KeyboardConfig &config)
{
    const YAML::Node script = keyValue["script"];
    const YAML::Node hold = keyValue["hold"];
    const YAML::Node pageSwitch = keyValue["page"];
    warnNearKeys(load, keyValue, kCellKeys, where);
    warnTwice(load, keyValue, where);
    ConfigKey cell;
    if (script.IsDefined() && script.IsSequence()) {
        cell.scriptArgv = readCommandList(load, script, where, "script");
    } else if (script.IsDefined()) {
        warnNullScript(load, keyValue, script, where);
        warnCutByComment(load, script, where);
        cell.script = script.as<std::string>();
    }
    if (hold.IsDefined() && hold.IsSequence()) {
        cell.holdArgv = readCommandList(load, hold, where, "hold");
    } else if (hold.IsDefined()) {
        warnNullScript(load, keyValue, hold, where, "hold");
        warnCutByComment(load, hold, where, "hold");
        cell.hold = hold.as<std::string>();
    }
    cell.send = readKeySend(load, keyValue["send"], where, "send");
    cell.holdSend = readKeySend(load, keyValue["holdSend"], where, "holdSend");
    if (pageSwitch.IsDefined())
        cell.page = pageIndex(pageSwitch, where, config);
    cell.timeout = keyValue["timeout"].IsDefined()
                       ? readLimit(keyValue, where, "timeout", "timeout: 10", "timeout: 0 sets no limit")
                       : kNoCellLimit;
    return cell;
}

// The rows of one grid: keyboard_layout's, for main (page null), or a
// page's, beside which the page's own oneShot is no row.
void loadGrid(const ConfigLoad &load, const YAML::Node &layout, const ConfigPage *page, std::vector<ConfigRow> &rows,
              const KeyboardConfig &config)
{
    const std::string pageWhere = page == nullptr ? "" : "page " + page->name;
    const std::string within = page == nullptr ? "" : pageWhere + ", ";
    if (layout.IsDefined() && layout.IsSequence() && layout.size() > 0)
        throw listedEntries(layout, pageWhere, page == nullptr ? "keyboard_layout" : pageWhere,
                            "its rows (row0: to row4:)");
    std::vector<YAML::Mark> cellSetAt, rowSetAt;
    for (const auto &rowEntry : layout) try {
        if (page != nullptr && rowEntry.first.IsScalar() && rowEntry.first.Scalar() == "oneShot")
            continue;
        const std::string rowName = entryName(rowEntry.first, pageWhere, "row", "row0");
        const bool oneShotSlip = page != nullptr && !nearKey(rowName, {"oneShot"}).empty();
        int row = entryIndex(rowEntry.first, rowName, pageWhere, "row", kGridRows,
                             oneShotSlip ? "did you mean oneShot? Keys are matched exactly, case included"
                                         : "name the rows row0 to row4");
        const std::string rowWhere = within + "row entry " + rowName;
        warnEntryPrefix(load, rowEntry.first, rowName, "row", row, pageWhere);
        warnSetAgain(load, rowSetAt, static_cast<size_t>(row), rowEntry.first.Mark(),
                     within + "row " + std::to_string(row) + " (" + rowName + ")",
                     "the cells of both count, a cell set in both keeping the later command");
        const YAML::Node rowValue = rowEntry.second;
        if (rowValue.IsScalar())
            throw configFault(rowValue.Mark(), rowWhere,
                              rowName + " holds a single value; a row holds keys:, with the cells key0: to key3: "
                                        "under it, each with a script:",
                              yamlFault([&rowValue] { rowValue["keys"]; }));
        if (!warnCellsWithoutKeys(load, rowValue, rowName, rowWhere))
            warnNearKeys(load, rowValue, kRowKeys, rowWhere);
        warnTwice(load, rowValue, rowWhere);
        const YAML::Node keys = rowValue["keys"];
        if (keys.IsDefined() && keys.IsSequence() && keys.size() > 0)
            throw listedEntries(keys, rowWhere, "keys", "its cells (key0: to key3:)");
        for (const auto &keyEntry : keys) try {
            const std::string keyName = entryName(keyEntry.first, rowWhere, "key", "key0");
            int column = entryIndex(keyEntry.first, keyName, rowWhere, "key", kGridColumns,
                                    "name the cells of a row key0 to key3");
            const std::string where = within + cellText(rowName, keyName, row, column);
            warnEntryPrefix(load, keyEntry.first, keyName, "key", column, rowWhere);
            const YAML::Node keyValue = keyEntry.second;
            checkCellShape(keyEntry.first, keyValue, keyName, where);
            warnSetAgain(load, cellSetAt, static_cast<size_t>(row * kGridColumns + column), keyEntry.first.Mark(),
                         within + "the pad's key " + padLetter(row, column) + " (row " + std::to_string(row) +
                             ", key " + std::to_string(column) + ")",
                         "this later command counts");
            rows[row].keys[column] = readCell(load, keyValue, where, config);
        } catch (const ConfigFault &fault) {
            keepFault(load, fault);
        }
    } catch (const ConfigFault &fault) {
        keepFault(load, fault);
    }
}

// The settings, the pages and their grids, from the file of the load.
// yaml-cpp behaviour relied on: the const operator[] yields an invalid node
// for a missing key (and throws on a scalar; the non-const one would insert a
// null instead, so the nodes stay const), as<std::string>() gives "null" for
// a null node and throws on an invalid node, a sequence or a map, and
// iterating a null or scalar node visits nothing. A listed layout or list of
// keys, whose items have no names, is refused before it is iterated.
KeyboardConfig readConfig(const ConfigLoad &load)
{
    checkConfigFile(load.path);
    KeyboardConfig config;
    const YAML::Node root = loadDocument(load.path);
    // Only for a file without settings: finding the example takes a look at
    // up to four paths, which is not to be on every start's way to the grab.
    const auto starter = [&load] {
        return "copy the example with cp " + exampleConfigPath() + " " + load.path +
               ", or write at least the lines devicePath: /dev/input/quilldeck and logLevel: info";
    };
    if (root.IsNull())
        throw configFault(YAML::Mark::null_mark(), "", "the file holds no settings: " + starter(),
                          conversionFault(root["devicePath"]));
    if (root.IsScalar())
        throw configFault(root.Mark(), "", "the file holds a single value, not settings: " + starter(),
                          yamlFault([&root] { root["devicePath"]; }));
    if (root.IsSequence())
        throw configFault(root.Mark(), "",
                          "the file is written as a list; write its settings as a map, each on a line of its own "
                          "without a leading \"- \"",
                          conversionFault(root["devicePath"]));
    config.devicePath =
        orKeptFault(load, [&root] { return readSetting(root, "devicePath", "devicePath: /dev/input/quilldeck"); });
    config.logLevel = orKeptFault(load, [&root] { return readSetting(root, "logLevel", "logLevel: info"); });
    if (load.faults != nullptr)
        noteMissingDevice(load, root, config.devicePath);
    warnLevelName(load, root);
    config.notify = orKeptFault(load, [&root] { return readNotifyChoice(root); });
    if (root["scriptTimeout"].IsDefined())
        config.scriptTimeout = orKeptFault(load, [&root] {
            return readLimit(root, "", "scriptTimeout", "scriptTimeout: 30", "0, or no scriptTimeout, sets no limit");
        });
    warnNearKeys(load, root, kRootKeys, "");
    warnTwice(load, root, "");
    config.rows.resize(kGridRows);
    for (ConfigRow &row : config.rows)
        row.keys.resize(kGridColumns);
    const YAML::Node layout = root["keyboard_layout"];
    const bool otherKeys = std::any_of(root.begin(), root.end(), [](const std::pair<YAML::Node, YAML::Node> &entry) {
        return !entry.first.IsScalar() || (entry.first.Scalar() != "devicePath" && entry.first.Scalar() != "logLevel");
    });
    if (load.warnings != nullptr && !layout.IsDefined() && otherKeys)
        keepWarning(load, YAML::Mark::null_mark(), "",
                    "there is no keyboard_layout, so no key has a command: the cells go under keyboard_layout:, as "
                    "in " + exampleConfigPath());
    config.holdTimeMs = orKeptFault(load, [&root] { return readHoldTime(root); });
    config.padKeys = orKeptFault(load, [&root] { return readPadKeys(root); });
    config.padKeyMap = config.padKeys.empty() ? KeyMap() : buildKeyMap(config.padKeys);
    std::vector<YAML::Node> pageNodes;
    try {
        pageNodes = loadPageNames(load, root["pages"], config);
    } catch (const ConfigFault &fault) {
        // Without its pages, the cells that name one are faults of their own.
        config.pages.clear();
        keepFault(load, fault);
    }
    loadGrid(load, layout, nullptr, config.rows, config);
    for (size_t index = 0; index < config.pages.size(); ++index)
        loadGrid(load, pageNodes[index], &config.pages[index], config.pages[index].rows, config);
    if (load.warnings != nullptr)
        sortByPlace(*load.warnings, load.path);
    return config;
}

// Every fault is thrown as a std::exception whose text describes it, a fault
// with a place placed in the file (placedFault); given a list of faults
// (--check), the faults of the document are kept there and the rest of it is
// still read, and a device that is not there now is noted. What loads but is
// likely a slip is added to the warnings, when they are asked for; it changes
// nothing in what loads.
KeyboardConfig loadConfigYAML(const std::string &path, std::vector<std::string> *warnings = nullptr,
                              std::vector<std::string> *faults = nullptr)
{
    try {
        return readConfig(ConfigLoad{path, warnings, faults});
    } catch (const ConfigFault &fault) {
        throw placedFault(fault, path);
    }
}

// EX_CONFIG of sysexits.h. Every other way out has status 1; this one differs
// so that a service manager can tell a broken file, which no retry mends,
// from an unplugged pad.
constexpr int kConfigErrorStatus = 78;

// What follows "cannot load configuration": the file and the fault on one
// line, or, when the fault has a place, the file and then the fault in the
// form editors jump to, starting a line of its own.
std::string loadFailureText(const std::string &path, const std::exception &error)
{
    const auto *fault = dynamic_cast<const ConfigFault *>(&error);
    return path + (fault != nullptr && fault->placed ? ":\n" : ": ") + error.what();
}

// There is no logger yet: a configuration that cannot be loaded is reported
// on standard error and ends the program before any device is opened.
KeyboardConfig parseConfigYAML(const std::string &path, std::vector<std::string> *warnings = nullptr)
{
    try {
        return loadConfigYAML(path, warnings);
    } catch (const std::exception &error) {
        fprintf(stderr, "quilldeck: cannot load configuration %s\n", loadFailureText(path, error).c_str());
        exit(kConfigErrorStatus);
    }
}

// --check's load: every fault it finds and every warning, in file order, and
// the status of a file that does not load when there is a fault; a single
// fault reads as the daemon's message.
bool loadForCheck(const std::string &path, KeyboardConfig &config, std::vector<std::string> &warnings)
{
    std::vector<std::string> faults;
    try {
        config = loadConfigYAML(path, &warnings, &faults);
        if (faults.empty())
            return true;
    } catch (const std::exception &error) {
        faults.push_back(faultItem(error, path));
    }
    const std::string whole = path + ": error: ";
    if (faults.size() == 1 && warnings.empty() && faults[0].rfind(whole, 0) == 0) {
        fprintf(stderr, "quilldeck: cannot load configuration %s: %s\n", path.c_str(), faults[0].c_str() + whole.size());
        return false;
    }
    std::vector<std::string> items = faults;
    items.insert(items.end(), warnings.begin(), warnings.end());
    sortByPlace(items, path);
    // A note (a pad not plugged in now) is no reason the file does not
    // load: it comes after the faults and warnings.
    std::stable_partition(items.begin(), items.end(), [](const std::string &item) {
        return item.substr(0, item.find('\n')).find(": note: ") == std::string::npos;
    });
    std::string text = "quilldeck: cannot load configuration " + path + ":\n";
    for (const std::string &item : items)
        text += item + "\n";
    fputs(text.c_str(), stderr);
    return false;
}

#ifndef QUILLDECK_VERSION
#define QUILLDECK_VERSION "unknown"
#endif

constexpr char kDefaultConfigName[] = "/.config/quillDeck.yaml";

void printHelp(const char *program)
{
    const char *home = getenv("HOME");
    const std::string defaultPath =
        home == nullptr ? "HOME is not set, so there is none" : "here " + std::string(home) + kDefaultConfigName;
    printf("Usage: %s [-c config_file_path] [--check | --monitor | --page NAME | --status]\n"
           "Runs the shell command of a cell each time its key on the 20-key pad is released.\n"
           "\n"
           "  -c config_file_path  the configuration file; by default $HOME%s\n"
           "                       (%s); the last -c counts\n"
           "      --check          load the configuration as quilldeck would start with it,\n"
           "                       print the device, the log level and the 20 cells, then\n"
           "                       any warnings, and exit: status 0 if it loads, %d if not,\n"
           "                       with every fault and warning in the order of the file;\n"
           "                       no device is opened and no command is run\n"
           "      --monitor        open and grab the device as quilldeck would, run nothing,\n"
           "                       and print each key's press and release, its code and\n"
           "                       name, and what quilldeck would do; Ctrl-C ends it\n"
           "      --wait-for-access\n"
           "                       wait while the device may not be read yet, and again\n"
           "                       when access to it goes, as the user service runs it\n"
           "      --page NAME      ask the quilldeck running with the configuration to go to\n"
           "                       page NAME for the keys released from now on (main goes\n"
           "                       back), print that page and exit: status 0, or 1 with the\n"
           "                       pages there are, or when no quilldeck runs with it\n"
           "      --status         print the running one's configuration, device, page, the\n"
           "                       command it runs and the keys waiting; status 0, or 1\n"
           "  -h, --help           show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "The log goes to standard output; under the user service, to the journal:\n"
           "  journalctl --user -u quilldeck -f\n"
           "Exit status: %d when the configuration does not load, 1 on every other way out.\n"
           "More in the manual: man quilldeck, and man quilldeck-setup to set a pad up.\n",
           program, kDefaultConfigName, defaultPath.c_str(), kConfigErrorStatus, kConfigErrorStatus);
}

// After a fault in the command line, as coreutils say it.
void printUsage(const char *program)
{
    fprintf(stderr, "Usage: %s [-c config_file_path]\nTry 'quilldeck --help' for more.\n", program);
}

// getopt_long's values for the options that have no letter.
constexpr int kCheckOption = 256;
constexpr int kWaitForAccessOption = 257;
constexpr int kMonitorOption = 258;
constexpr int kPageOption = 259;
constexpr int kStatusOption = 260;

// Every option; --help and --version end the program at once, with status
// 0, and a fault in the command line with status 1.
CommandLine parseCommandLine(int argc, char *argv[])
{
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"check", no_argument, nullptr, kCheckOption},
        {"wait-for-access", no_argument, nullptr, kWaitForAccessOption},
        {"monitor", no_argument, nullptr, kMonitorOption},
        {"page", required_argument, nullptr, kPageOption},
        {"status", no_argument, nullptr, kStatusOption},
        {nullptr, 0, nullptr, 0},
    };
    CommandLine line;
    int option;
    while ((option = getopt_long(argc, argv, "c:hV", longOptions, nullptr)) != -1) {
        if (option == 'h') {
            printHelp(argv[0]);
            exit(0);
        }
        if (option == 'V') {
            printf("quilldeck %s\n", QUILLDECK_VERSION);
            exit(0);
        }
        if (option == kWaitForAccessOption)
            line.waitForAccess = true;
        else if (option == kMonitorOption)
            line.monitor = true;
        else if (option == kCheckOption)
            line.check = true;
        else if (option == 'c')
            line.path = optarg;
        else if (option == kPageOption && validPageName(optarg))
            line.page = optarg;
        else if (option == kPageOption) {
            fprintf(stderr, "%s: '%s' is not a page name: a page's name has only letters, digits, - and _\n",
                    argv[0], optarg);
            exit(1);
        } else if (option == kStatusOption)
            line.status = true;
        else {
            printUsage(argv[0]);
            exit(1);
        }
    }
    // quilldeck takes no operands: a word left over is a slip (a path
    // without its -c, or an option misspelt). The daemon passes over it, as
    // it always has, but says so; --check and --monitor would report on
    // another file than the one meant, so they refuse it.
    const int modes = line.check + line.monitor + !line.page.empty() + line.status;
    if (modes > 1) {
        fprintf(stderr, "%s: --check, --monitor, --page and --status go one at a time\n", argv[0]);
        printUsage(argv[0]);
        exit(1);
    }
    if (optind < argc) {
        if (modes > 0) {
            fprintf(stderr, "%s: extra operand '%s'\n", argv[0], argv[optind]);
            printUsage(argv[0]);
            exit(1);
        }
        for (int index = optind; index < argc; index++)
            fprintf(stderr, "%s: ignoring operand '%s': name the configuration with -c FILE\n", argv[0],
                    argv[index]);
    }
    return line;
}

// The configuration's path: -c's, else the default under HOME; quilldeck
// ends when neither is there.
std::string getConfigPathFromCliArguments(const CommandLine &line)
{
    if (!line.path.empty())
        return line.path;
    const char *home = getenv("HOME");
    if (home == nullptr) {
        fprintf(stderr, "HOME environment variable is not set. Exiting.\n");
        exit(1);
    }
    return std::string(home) + kDefaultConfigName;
}

// The answer of the quilldeck that runs with the configuration, to one
// request, within this long; it answers at once, also while a command runs.
constexpr int kControlAnswerMs = 3000;

// Waits for the socket to be ready for events, until the deadline; false
// when it is not by then.
bool waitControlSocket(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd wait = {fd, events, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// quilldeck --page NAME and --status: asks the quilldeck that runs with the
// configuration at path, prints its answer, and returns the exit status
// (0 when it did as asked, 1 when not or when none answers).
int askRunningQuilldeck(const CommandLine &line, const std::string &path)
{
    const std::string configPath = controlConfigPath(path);
    const std::string folder = controlFolder();
    if (folder.empty()) {
        fprintf(stderr,
                "quilldeck: XDG_RUNTIME_DIR is not set, so the quilldeck running with %s cannot be found: run this "
                "in the user's session, or set XDG_RUNTIME_DIR=/run/user/$(id -u)\n",
                configPath.c_str());
        return 1;
    }
    const std::string name = joinPath(folder, controlSocketName(configPath));
    const auto notRunning = [&configPath](const std::string &why) {
        fprintf(stderr, "quilldeck: no quilldeck is running with %s (%s)\n", configPath.c_str(), why.c_str());
        return 1;
    };
    struct stat status;
    if (lstat(folder.c_str(), &status) < 0)
        return notRunning(fmt::format("{}: {}", folder, strerror(errno)));
    const std::string fault = controlFolderFault(folder, status, geteuid());
    if (!fault.empty()) {
        fprintf(stderr, "quilldeck: %s\n", fault.c_str());
        return 1;
    }
    sockaddr_un address;
    if (!controlAddress(name, address))
        return notRunning(fmt::format("the socket's path {} is too long", name));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "quilldeck: cannot make a socket: %s\n", strerror(errno));
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kControlAnswerMs);
    const auto noAnswer = [&]() {
        fprintf(stderr, "quilldeck: the quilldeck running with %s gave no answer within %d seconds\n",
                configPath.c_str(), kControlAnswerMs / 1000);
        close(fd);
        return 1;
    };
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EINPROGRESS) {
            // Its queue of connections is full: it takes them as it can.
            if (!waitControlSocket(fd, POLLOUT, deadline))
                return noAnswer();
        } else {
            close(fd);
            return notRunning(error == ENOENT || error == ECONNREFUSED ? "no socket answers at " + name
                                                                       : name + ": " + strerror(error));
        }
    }
    const std::string request = line.status ? "status\n" : "page " + line.page + "\n";
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t put = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitControlSocket(fd, POLLOUT, deadline))
                return noAnswer();
            continue;
        }
        if (put < 0) {
            const int error = errno;
            close(fd);
            return notRunning(name + ": " + strerror(error));
        }
        sent += static_cast<size_t>(put);
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            answer.append(buffer, static_cast<size_t>(got));
            continue;
        }
        // A request that is refused unread is closed with a reset after
        // its answer.
        if (got == 0 || (errno == ECONNRESET && !answer.empty()))
            break;
        if (errno == EAGAIN || errno == EINTR) {
            if (!waitControlSocket(fd, POLLIN, deadline))
                return noAnswer();
            continue;
        }
        const int error = errno;
        close(fd);
        return notRunning(name + ": " + strerror(error));
    }
    close(fd);
    const size_t end = answer.find('\n');
    const std::string verdict = answer.substr(0, end);
    const std::string text = end == std::string::npos ? "" : answer.substr(end + 1);
    if (verdict == "ok") {
        fputs(text.c_str(), stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (verdict == "no") {
        fprintf(stderr, "quilldeck: %s", text.c_str());
        return 1;
    }
    fprintf(stderr, "quilldeck: the quilldeck running with %s gave an answer that is not one of its own\n",
            configPath.c_str());
    return 1;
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
    // Without colours; every line is written at once, unless standard
    // output is blocked. The sink formats as kLogPattern from the start.
    logger = std::make_shared<spdlog::logger>("logger", std::make_shared<StandardOutputSink>());
    logger->set_level(level);
    spdlog::register_logger(logger);
}

// The first line formatted binds the formatter's library calls and pages
// its code in, the time zone's file read among them; a line formatted once
// the pad is grabbed, and never written, does that before the first key
// rather than between the first key and its script, and not on the way to
// the grab.
void warmLogFormatter()
{
    spdlog::memory_buf_t warm;
    const std::string text = fmt::format("Running script: {}", kLogPattern);
    logOutput()->formatter->format(
        spdlog::details::log_msg(spdlog::string_view_t("logger"), spdlog::level::info, text), warm);
}

// A name on the way, as lstat finds it now.
ConfigWatch::WayEntry wayEntry(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) < 0)
        return {path, 0, 0, errno};
    return {path, status.st_dev, status.st_ino, 0};
}

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

int mountTableFd();

// Watches every folder on the way to the file for the name in it that leads
// on, so that a save, a rename over it, a link retargeted, a folder made
// again or a chmod is seen; where the way ends at a missing name, its folder
// is watched for that name to appear. The file itself is watched too, for
// writes through another hard link and for changes of its mode or ACL.
// What cannot be watched is logged once, and tried again later.
void watchConfig(ConfigWatch &watch)
{
    if (watch.way.fd >= 0)
        close(watch.way.fd);
    watch.way.names.clear();
    watch.edited = false;
    watch.mountsChanged = false;
    mountTableFd();
    std::string failed;
    int error = 0;
    watch.way.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::vector<PathStep> steps = walkPath(watch.path);
    watch.seen.clear();
    for (const PathStep &step : steps)
        watch.seen.push_back(wayEntry(joinPath(step.folder, step.name)));
    if (watch.way.fd < 0) {
        error = errno;
        failed = watch.path;
    } else {
        error = watchWay(watch.way, steps, kFolderEvents, failed);
        if (!steps.empty() && steps.back().error == 0 && S_ISREG(steps.back().status.st_mode)) {
            const std::string file = joinPath(steps.back().folder, steps.back().name);
            const int wd = inotify_add_watch(watch.way.fd, file.c_str(), IN_CLOSE_WRITE | IN_ATTRIB);
            if (wd >= 0)
                watch.way.names.push_back({wd, ""});
            else if (error == 0) {
                error = errno;
                failed = file;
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

// The warnings name their file themselves.
void logConfigWarnings(const std::string &, const std::vector<std::string> &warnings)
{
    for (const std::string &warning : warnings)
        logger->warn("{}", warning);
}

// Called when poll finds the watch's descriptor readable.
void serveConfigWatch(ConfigWatch &watch)
{
    if (wayEvent(watch.way))
        watch.edited = true;
}

int configWatchFd(const LoopState &loop)
{
    return loop.watch ? loop.watch->way.fd : -1;
}

void markMountsChanged(ConfigWatch &watch)
{
    watch.mountsChanged = true;
}

// The kernel marks /proc/self/mountinfo with POLLPRI (and POLLERR) once
// after every change of the mount table, a mount propagated from another
// namespace included. One descriptor serves every watch; -1 where /proc
// cannot be read, and then the way is looked at at every key release.
int mountTableFd()
{
    static const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Whether a name on the way now leads elsewhere, one lstat per name. Only
// a change of the mount table (or a part of the way left unwatched) can do
// that without an event on the watch, so the names are looked at only
// then: a look costs a path lookup per name.
bool wayChanged(ConfigWatch &watch)
{
    if (!watch.mountsChanged && !watch.failing && mountTableFd() >= 0)
        return false;
    watch.mountsChanged = false;
    for (const ConfigWatch::WayEntry &entry : watch.seen) {
        struct stat status;
        const int error = lstat(entry.path.c_str(), &status) < 0 ? errno : 0;
        if (error != entry.error || (error == 0 && (status.st_dev != entry.device || status.st_ino != entry.inode)))
            return true;
    }
    return false;
}

// Whether the file is to be read again now: it was edited, or watching
// works again after failing, when edits may have been missed. The way is
// watched again first, so that a change landing while the file is read is
// seen at the next release.
bool configReloadDue(ConfigWatch &watch)
{
    if (watch.path.empty())
        return false;
    // The loop's last poll may have timed out (a notification's turn) a
    // moment before a script's last write and its end: that edit's event is
    // queued but unread, and the release that follows must see it.
    if (watch.way.fd >= 0)
        serveConfigWatch(watch);
    const bool edited = watch.edited || wayChanged(watch);
    const bool retry = watch.failing && std::chrono::steady_clock::now() >= watch.nextAttempt;
    if (!edited && !retry)
        return false;
    const bool wasFailing = watch.failing;
    watchConfig(watch);
    return edited || (!watch.failing && wasFailing);
}

// The cells and the level take effect; the device stays the one in use. A
// file that does not load leaves the cells as they were.
void reloadConfig(const ConfigWatch &watch, KeyboardConfig &config, DesktopNotifier &desktop)
{
    try {
        std::vector<std::string> warnings;
        KeyboardConfig loaded = loadConfigYAML(watch.path, &warnings);
        if (loaded.devicePath != config.devicePath)
            logger->warn("The configuration names the device {}: restart quilldeck to use it; {} stays in use",
                         loaded.devicePath, config.devicePath);
        loaded.devicePath = config.devicePath;
        config = std::move(loaded);
        logger->set_level(convertLogLevelToSpdLog(config.logLevel));
        logger->info("Configuration reloaded from {}", watch.path);
        logConfigWarnings(watch.path, warnings);
    } catch (const std::exception &error) {
        logger->error("Cannot reload configuration {}", loadFailureText(watch.path, error));
        // Its first line: the place and the mend. The file's line and the caret
        // under it line up only in a fixed-width font.
        const std::string fault = faultItem(error, watch.path);
        notifyDesktop(desktop, config, NotifyKind::error, "Configuration not reloaded",
                      fault.substr(0, fault.find('\n')) + "\nThe cells loaded before stay in force until the file loads.");
    }
}

void reloadIfEdited(ConfigWatch &watch, KeyboardConfig &config, DesktopNotifier &desktop)
{
    if (configReloadDue(watch))
        reloadConfig(watch, config, desktop);
}

// Text from the file as a terminal should be given it: control characters
// (a newline, an escape that would start a terminal's control sequence)
// written as backslash escapes.
std::string escapedText(const std::string &text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char code[8];
            snprintf(code, sizeof code, "\\x%02x", c);
            shown += code;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// A command on one line of the table: control characters escaped, and cut
// to the columns left, a UTF-8 character counting as one column.
std::string tableText(const std::string &script, size_t width)
{
    const std::string shown = escapedText(script);
    const auto starts = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    if (static_cast<size_t>(std::count_if(shown.begin(), shown.end(), starts)) <= width)
        return shown;
    std::string cut;
    size_t columns = 0;
    for (char c : shown) {
        if (starts(c) && columns++ == width - 3)
            break;
        cut += c;
    }
    return cut + "...";
}

// Each cell's limit on a page as --check shows it, row by row; empty when no
// cell with a command has one, and the table then has no column for them.
std::vector<std::string> limitColumn(const KeyboardConfig &config, size_t page)
{
    std::vector<std::string> limits;
    bool any = false;
    for (int row = 0; row < kGridRows; ++row)
        for (int column = 0; column < kGridColumns; ++column) {
            const ConfigKey &cell = pageRows(config, page)[row].keys[column];
            const double limit = cellLimit(config, cell);
            const bool used = !cellAction(config, page, KeyPosition{row, column}, false).command.empty() ||
                              cellAction(config, page, KeyPosition{row, column}, true).hold;
            any = any || (used && limit > 0);
            limits.push_back(!used ? "" : limit > 0 ? limitText(limit) : "none");
        }
    return any ? limits : std::vector<std::string>();
}

bool rowHasHold(const ConfigRow &row)
{
    return std::any_of(row.keys.begin(), row.keys.end(),
                       [](const ConfigKey &key) { return !key.hold.empty() || !key.holdArgv.empty() || !key.holdSend.empty(); });
}

// What an action sends and runs, in that order, on one line.
std::string sendAndCommandText(const KeyAction &action)
{
    if (action.keys->empty())
        return commandText(action.command);
    return "send: " + action.keys->text + (action.command.empty() ? "" : ", then " + commandText(action.command));
}

// One page's cells for --check; a cell's hold command and page switch go on
// lines of their own under its command.
void printPageTable(const KeyboardConfig &config, size_t page, size_t lineWidth)
{
    const std::vector<std::string> limits = limitColumn(config, page);
    size_t limitWidth = 0;
    for (const std::string &limit : limits)
        limitWidth = std::max(limitWidth, std::max(limit.size(), sizeof "Limit" - 1) + 2);
    // The Pad column: the letter, or the key the pad sends when the file
    // names them (volumeup takes more room).
    std::vector<std::string> padColumn;
    size_t padWidth = 4;
    for (int index = 0; index < kGridRows * kGridColumns; ++index) {
        padColumn.push_back(config.padKeys.empty() ? std::string(1, padLetter(index / kGridColumns, index % kGridColumns))
                                                   : padKeyName(config.padKeys[static_cast<size_t>(index)]));
        padWidth = std::max(padWidth, padColumn.back().size() + 1);
    }
    const std::string cellStart = "0    0    " + std::string(padWidth + 1, ' ') + std::string(limitWidth, ' ');
    // A line that fills the last column makes some terminals wrap it.
    const size_t commandWidth = std::max<size_t>(lineWidth, cellStart.size() + 11) - cellStart.size() - 1;
    const auto limitCell = [&limits, limitWidth](const std::string &text) {
        return limits.empty() ? std::string() : text + std::string(limitWidth - text.size(), ' ');
    };
    printf("Row  Key  %-*s %sCommand\n", static_cast<int>(padWidth), "Pad", limitCell("Limit").c_str());
    int set = 0;
    const std::string under(cellStart.size(), ' ');
    for (int row = 0; row < kGridRows; ++row)
        for (int column = 0; column < kGridColumns; ++column) {
            const KeyAction tap = cellAction(config, page, KeyPosition{row, column}, false);
            const KeyAction hold = cellAction(config, page, KeyPosition{row, column}, true);
            set += !tap.runsNothing || hold.hold;
            const char *none = tap.move == PageMove::to ? "(none)"
                               : !hold.hold             ? "(none: the key only logs a warning)"
                                                        : "(none: a short press only logs a warning)";
            const size_t index = static_cast<size_t>(row * kGridColumns + column);
            const bool tapDoes = !tap.command.empty() || !tap.keys->empty();
            printf("%-4d %-4d %-*s %s%s\n", row, column, static_cast<int>(padWidth), padColumn[index].c_str(),
                   limitCell(limits.empty() ? "" : limits[index]).c_str(),
                   !tapDoes ? none : tableText(sendAndCommandText(tap), commandWidth).c_str());
            if (hold.hold)
                printf("%shold: %s\n", under.c_str(), tableText(sendAndCommandText(hold), commandWidth - 6).c_str());
            // A one-shot page's way back is said once, in its heading.
            if (tap.move == PageMove::to)
                printf("%sthen page %s\n", under.c_str(), pageName(config, tap.nextPage).c_str());
        }
    printf("%d of %d cells have a command.\n", set, kGridRows * kGridColumns);
}

// Whether the cells' keys could go out now, for --check: the open of
// /dev/uinput makes no device.
std::string keySendCheckText()
{
    const int fd = open(uinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "not now: " + uinputFaultText(errno) + "; the pad works meanwhile, and each key that sends logs an error";
    close(fd);
    return std::string("through ") + kVirtualKeyboardName + ", made on " + uinputPath + " while the pad is held";
}

// Where quilldeck --page and --status will find the daemon, for --check.
std::string controlCheckText(const std::string &path)
{
    const std::string folder = controlFolder();
    if (folder.empty())
        return "none, since XDG_RUNTIME_DIR is not set (quilldeck --page and --status need it)";
    const std::string socket = joinPath(folder, controlSocketName(controlConfigPath(path)));
    struct stat status;
    const std::string fault = lstat(folder.c_str(), &status) == 0 ? controlFolderFault(folder, status, geteuid()) : "";
    return fault.empty() ? socket : "none: " + fault;
}

// The cells as the daemon would run them, for --check.
void printConfigCheck(const std::string &path, const KeyboardConfig &config, const std::vector<std::string> &warnings)
{
    winsize terminal = {};
    const size_t lineWidth = isatty(1) && ioctl(1, TIOCGWINSZ, &terminal) == 0 && terminal.ws_col > 0 ? terminal.ws_col : 80;
    // The names the configuration uses, which are not all spdlog's own.
    static const char *const levelNames[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};
    const std::string used = levelNames[convertLogLevelToSpdLog(config.logLevel)];
    printf("Configuration %s loads.\n", path.c_str());
    printf("Device:    %s\n", config.devicePath.c_str());
    printf("Log level: %s%s\n", config.logLevel.c_str(),
           used == config.logLevel ? "" : (" (not a level name, so " + used + ")").c_str());
    static const char *const notifyNames[] = {"errors", "failures", "off"};
    printf("Notify:    %s\n", notifyNames[static_cast<int>(config.notify)]);
    if (!config.padKeys.empty()) {
        std::string names;
        for (int32_t code : config.padKeys)
            names += (names.empty() ? "" : ", ") + padKeyName(code);
        printf("Pad keys:  %s (padKeys, row by row)\n", names.c_str());
    }
    printf("Control:   %s\n", controlCheckText(path).c_str());
    const bool holds = std::any_of(config.rows.begin(), config.rows.end(), rowHasHold) ||
                       std::any_of(config.pages.begin(), config.pages.end(), [](const ConfigPage &page) {
                           return std::any_of(page.rows.begin(), page.rows.end(), rowHasHold);
                       });
    if (holds)
        printf("Hold time: %d ms\n", config.holdTimeMs);
    if (configSendsKeys(config))
        printf("Send keys: %s\n", keySendCheckText().c_str());
    for (size_t page = 0; page <= config.pages.size(); ++page) {
        if (!config.pages.empty())
            printf("%sPage %s%s\n", page == 0 ? "" : "\n", pageName(config, page).c_str(),
                   page > 0 && config.pages[page - 1].oneShot ? " (one shot: back to main after a key's command)"
                                                               : "");
        printPageTable(config, page, lineWidth);
    }
    for (const std::string &warning : warnings)
        printf("%s\n", warning.c_str());
    fflush(stdout);
}

// Key names for --monitor, from KEY_RESERVED (0) to KEY_MICMUTE (248): the
// codes that keyboards send. A null is a code without a name.
const char *const kKeyNames[] = {
    "RESERVED", "ESC", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "MINUS", "EQUAL", "BACKSPACE", "TAB", "Q",
    "W", "E", "R", "T", "Y", "U", "I", "O", "P", "LEFTBRACE", "RIGHTBRACE", "ENTER", "LEFTCTRL", "A", "S", "D", "F",
    "G", "H", "J", "K", "L", "SEMICOLON", "APOSTROPHE", "GRAVE", "LEFTSHIFT", "BACKSLASH", "Z", "X", "C", "V", "B",
    "N", "M", "COMMA", "DOT", "SLASH", "RIGHTSHIFT", "KPASTERISK", "LEFTALT", "SPACE", "CAPSLOCK", "F1", "F2", "F3",
    "F4", "F5", "F6", "F7", "F8", "F9", "F10", "NUMLOCK", "SCROLLLOCK", "KP7", "KP8", "KP9", "KPMINUS", "KP4", "KP5",
    "KP6", "KPPLUS", "KP1", "KP2", "KP3", "KP0", "KPDOT", nullptr, "ZENKAKUHANKAKU", "102ND", "F11", "F12", "RO",
    "KATAKANA", "HIRAGANA", "HENKAN", "KATAKANAHIRAGANA", "MUHENKAN", "KPJPCOMMA", "KPENTER", "RIGHTCTRL", "KPSLASH",
    "SYSRQ", "RIGHTALT", "LINEFEED", "HOME", "UP", "PAGEUP", "LEFT", "RIGHT", "END", "DOWN", "PAGEDOWN", "INSERT",
    "DELETE", "MACRO", "MUTE", "VOLUMEDOWN", "VOLUMEUP", "POWER", "KPEQUAL", "KPPLUSMINUS", "PAUSE", "SCALE",
    "KPCOMMA", "HANGEUL", "HANJA", "YEN", "LEFTMETA", "RIGHTMETA", "COMPOSE", "STOP", "AGAIN", "PROPS", "UNDO",
    "FRONT", "COPY", "OPEN", "PASTE", "FIND", "CUT", "HELP", "MENU", "CALC", "SETUP", "SLEEP", "WAKEUP", "FILE",
    "SENDFILE", "DELETEFILE", "XFER", "PROG1", "PROG2", "WWW", "MSDOS", "COFFEE", "ROTATE_DISPLAY", "CYCLEWINDOWS",
    "MAIL", "BOOKMARKS", "COMPUTER", "BACK", "FORWARD", "CLOSECD", "EJECTCD", "EJECTCLOSECD", "NEXTSONG",
    "PLAYPAUSE", "PREVIOUSSONG", "STOPCD", "RECORD", "REWIND", "PHONE", "ISO", "CONFIG", "HOMEPAGE", "REFRESH",
    "EXIT", "MOVE", "EDIT", "SCROLLUP", "SCROLLDOWN", "KPLEFTPAREN", "KPRIGHTPAREN", "NEW", "REDO", "F13", "F14",
    "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24", nullptr, nullptr, nullptr, nullptr,
    nullptr, "PLAYCD", "PAUSECD", "PROG3", "PROG4", "ALL_APPLICATIONS", "SUSPEND", "CLOSE", "PLAY", "FASTFORWARD",
    "BASSBOOST", "PRINT", "HP", "CAMERA", "SOUND", "QUESTION", "EMAIL", "CHAT", "SEARCH", "CONNECT", "FINANCE",
    "SPORT", "SHOP", "ALTERASE", "CANCEL", "BRIGHTNESSDOWN", "BRIGHTNESSUP", "MEDIA", "SWITCHVIDEOMODE",
    "KBDILLUMTOGGLE", "KBDILLUMDOWN", "KBDILLUMUP", "SEND", "REPLY", "FORWARDMAIL", "SAVE", "DOCUMENTS", "BATTERY",
    "BLUETOOTH", "WLAN", "UWB", "UNKNOWN", "VIDEO_NEXT", "VIDEO_PREV", "BRIGHTNESS_CYCLE", "BRIGHTNESS_AUTO",
    "DISPLAY_OFF", "WWAN", "RFKILL", "MICMUTE",
};

// The kernel's key names in lower case, by code; KEY_RESERVED is no key.
const KeyNames &kernelKeyNames()
{
    static const KeyNames names = [] {
        KeyNames list;
        for (uint16_t code = KEY_ESC; code < sizeof kKeyNames / sizeof kKeyNames[0]; ++code)
            if (kKeyNames[code] != nullptr)
                list.emplace_back(lowerText(kKeyNames[code]), code);
        return list;
    }();
    return names;
}

// A key's name in a configuration: the kernel's, without KEY_, in any case;
// -1 for none.
int32_t keyCodeNamed(const std::string &name)
{
    const std::string lower = lowerText(name);
    for (const auto &[known, code] : kernelKeyNames())
        if (known == lower)
            return code;
    return -1;
}

// A key's name as padKeys takes it (f13); empty for a code without one.
std::string padKeyName(int32_t code)
{
    constexpr size_t count = sizeof kKeyNames / sizeof kKeyNames[0];
    if (code <= 0 || static_cast<size_t>(code) >= count || kKeyNames[code] == nullptr)
        return "";
    return lowerText(kKeyNames[code]);
}

// The key name that an unknown one is likely a slip for: the name without
// the KEY_ that --monitor shows, or the nearest within two letters; empty
// when there is none.
std::string nearKeyName(const std::string &name)
{
    const std::string lower = lowerText(name);
    if (lower.rfind("key_", 0) == 0 && keyCodeNamed(lower.substr(4)) > 0)
        return lower.substr(4);
    // One letter off in a short name already makes it another key's.
    return nearestKeyName(lower, kernelKeyNames(), lower.size() <= 3 ? 2 : 3);
}

std::string keyName(uint16_t code)
{
    constexpr size_t count = sizeof kKeyNames / sizeof kKeyNames[0];
    if (code < count && kKeyNames[code] != nullptr)
        return std::string("KEY_") + kKeyNames[code];
    return "(no name)";
}

const KeyNames &sendKeyNames()
{
    static const KeyNames names = [] {
        KeyNames list = {{"ctrl", KEY_LEFTCTRL},
                         {"shift", KEY_LEFTSHIFT},
                         {"alt", KEY_LEFTALT},
                         {"super", KEY_LEFTMETA},
                         {"altgr", KEY_RIGHTALT}};
        list.insert(list.end(), kernelKeyNames().begin(), kernelKeyNames().end());
        return list;
    }();
    return names;
}

// A record's time stamp as the local time of day, with milliseconds. The
// stamps are on the monotonic clock: the record's age on it, taken from
// the time of day now.
std::string recordClockText(const input_event &event)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age = std::max<int64_t>(0, static_cast<int64_t>(monotonicMicroseconds()) - recordMicroseconds(event));
    const int64_t at = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000 - age;
    const time_t seconds = static_cast<time_t>(at / 1000000);
    tm local = {};
    localtime_r(&seconds, &local);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(at % 1000000 / 1000));
    return text;
}

// What the daemon would do at this release on the page, as --monitor says it.
std::string actionText(const KeyboardConfig &config, size_t page, KeyPosition position, const KeyAction &action)
{
    std::string text;
    if (!action.keys->empty())
        text = std::string(action.hold ? "hold send: " : "send: ") + action.keys->text;
    if (!action.command.empty())
        text += (text.empty() ? "" : ", then ") + std::string(action.hold ? "hold script: " : "script: ") +
                tableText(commandText(action.command), 4096);
    else if (action.runsNothing)
        text = "nothing (No script found for key: " + std::to_string(position.row) + "x" +
               std::to_string(position.column) + ")";
    if (action.nextPage != page)
        text += (text.empty() ? "" : ", then ") + std::string("page ") + pageName(config, action.nextPage);
    return text;
}

// A key pressed for the first time adds itself to a padKeys line, which
// is printed whole, with no time before it, so that it can be copied into
// the configuration as it stands.
void notePadKey(std::vector<int32_t> &keysPressed, uint16_t code)
{
    constexpr size_t keys = kGridRows * kGridColumns;
    const std::string name = padKeyName(code);
    if (name.empty() || keysPressed.size() == keys ||
        std::find(keysPressed.begin(), keysPressed.end(), code) != keysPressed.end())
        return;
    keysPressed.push_back(code);
    std::string list;
    for (int32_t pressed : keysPressed)
        list += (list.empty() ? "" : ", ") + padKeyName(pressed);
    if (keysPressed.size() < keys)
        printf("padKeys: [%s]  # %zu of %zu keys, in the order first pressed\n", list.c_str(), keysPressed.size(),
               keys);
    else
        printf("padKeys: [%s]  # all %zu keys, in the order first pressed: pressed row by row, this line can go "
               "into the configuration\n", list.c_str(), keys);
}

// One line per press and release. A release runs nothing here but moves
// the page as the daemon's would, so that what follows is told right: the
// cell is the one of the page its key was pressed on.
void monitorRecord(const input_event &event, const KeyMap &keyMap, const KeyboardConfig &config,
                   MonitorState &monitor)
{
    PadPage &page = monitor.page;
    const bool first = monitor.nothingRead;
    monitor.nothingRead = false;
    if (event.type == EV_SYN && event.code == SYN_DROPPED) {
        if (first)
            return;
        printf("%s key events were lost: the device's queue overflowed\n", recordClockText(event).c_str());
        return;
    }
    if (event.type != EV_KEY || (event.value != 0 && event.value != 1))
        return;
    std::string line = recordClockText(event) + (event.value == 1 ? " press   " : " release ") +
                       std::to_string(event.code) + " " + keyName(event.code);
    const KeyPosition position = mapKeyEventToRowColumn(event.code, keyMapInForce(keyMap, config));
    const bool onGrid = position.row != -1 && position.column != -1;
    if (onGrid)
        line += std::string(" ") + padLetter(position.row, position.column) + " " + std::to_string(position.row) +
                "x" + std::to_string(position.column);
    if (event.value == 1) {
        notePress(monitor.pressedAt, event);
        if (event.code < KEY_CNT)
            monitor.pressedOn[event.code] = page;
        printf("%s\n", line.c_str());
        notePadKey(monitor.keysPressed, event.code);
        return;
    }
    const PadPage keyPage = takePressPage(config, monitor.pressedOn, page, event.code);
    const uint32_t held = takeHeldMs(monitor.pressedAt, event);
    line += held == kPressNotSeen ? " (pressed before the grab)" : " held " + std::to_string(held) + " ms";
    if (!onGrid) {
        printf("%s: not on the grid (quilldeck logs Key %u not found in key map)\n", line.c_str(), event.code);
        return;
    }
    KeyAction action = keyAction(config, keyPage.index, position, held);
    action.nextPage = nextPadPage(action, keyPage.index, page.index);
    printf("%s: %s\n", line.c_str(), actionText(config, page.index, position, action).c_str());
    if (movePage(config, page, action.nextPage))
        printf("%s Page %s\n", recordClockText(event).c_str(), page.name.c_str());
}

// The status the monitor ends with when its lines cannot be written, -1
// while they can. A reader that has gone (`quilldeck --monitor | head`) ends
// it quietly, as it ends other filters; quilldeck ignores SIGPIPE, so that
// is EPIPE from the write.
int monitorOutputEnd()
{
    if (fflush(stdout) == 0)
        return -1;
    if (errno == EPIPE)
        return 0;
    fprintf(stderr, "quilldeck: cannot write the monitor's lines: %s\n", strerror(errno));
    return 1;
}

// Every key shown as it comes, until Ctrl-C on interrupted (status 0), an
// unplug (status 1) or the end of the monitor's reader.
int monitorKeys(int fd, int interrupted, const KeyMap &keyMap, const KeyboardConfig &config)
{
    MonitorState monitor;
    unsigned char bytes[kRecordSize * kRecordsPerRead];
    size_t filled = 0;
    int error = 0;
    // The monitor runs nothing, watches no file and writes its lines to its
    // reader as they come, so its wait is the device and Ctrl-C alone, not
    // the loop's waitAndServe; what a key does it takes from the loop's own
    // functions.
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {interrupted, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (waits[1].revents != 0)
            return 0;
        if (waits[0].revents == 0)
            continue;
        const ssize_t got = read(fd, bytes + filled, sizeof bytes - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        filled += static_cast<size_t>(got);
        takeWholeRecords(bytes, filled,
                         [&](const input_event &event) { monitorRecord(event, keyMap, config, monitor); });
        if (int end = monitorOutputEnd(); end >= 0)
            return end;
    }
    reportEndOfLoop(error);
    return 1;
}

// --monitor: the device opened and grabbed as the daemon does (with its
// messages when that fails), then every key shown until Ctrl-C (status 0),
// an unplug (status 1) or the end of its reader. SIGINT is taken from a
// signalfd, so that no handler is installed.
int runMonitor(const KeyMap &keyMap, const KeyboardConfig &config, const ProcessState &process)
{
    if (process.standardOutputClosedAtStart) {
        fprintf(stderr, "quilldeck: cannot write the monitor's lines: standard output is closed; run quilldeck "
                        "--monitor with its output on a terminal, a file or a pipe\n");
        return 1;
    }
    const int fd = openDevice(config.devicePath);
    grabReleaseInputDevice(fd);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    const int interrupted = signalfd(-1, &interrupt, SFD_CLOEXEC);
    printf("Monitoring %s; nothing is run. Hold time %d ms; page main. Ctrl-C ends.\n", config.devicePath.c_str(),
           config.holdTimeMs);
    int end = monitorOutputEnd();
    if (end < 0)
        end = monitorKeys(fd, interrupted, keyMap, config);
    close(fd);
    return end;
}

int main(int argc, char *argv[])
{
    ProcessState process;
    prepareProcess(process);
    // Nothing is expected to throw here but memory running out; that too
    // ends quilldeck with status 1 and a message, not with an abort.
    try {
        const KeyMap keyMap = buildKeyMap();
        ConfigWatch watch;
        const CommandLine line = parseCommandLine(argc, argv);
        watch.path = getConfigPathFromCliArguments(line);
        if (!line.page.empty() || line.status)
            return askRunningQuilldeck(line, watch.path);
        std::vector<std::string> warnings;
        if (line.check) {
            KeyboardConfig config;
            if (!loadForCheck(watch.path, config, warnings))
                return kConfigErrorStatus;
            printConfigCheck(watch.path, config, warnings);
            return 0;
        }
        KeyboardConfig config = parseConfigYAML(watch.path, &warnings);
        if (line.monitor) {
            initLogger(convertLogLevelToSpdLog(config.logLevel));
            logConfigWarnings(watch.path, warnings);
            return runMonitor(keyMap, config, process);
        }
        initLogger(convertLogLevelToSpdLog(config.logLevel));
        logConfigWarnings(watch.path, warnings);
        watchConfig(watch);
        DeviceAccess access;
        access.path = config.devicePath;
        access.waitForAccess = line.waitForAccess;
        watchDeviceAccess(access);
        int fd = access.waitForAccess ? openDeviceWhenAllowed(access, false) : openDevice(access.path);
        int error = 0;
        while (fd >= 0) {
            grabReleaseInputDevice(fd);
            // Once the pad is this quilldeck's: a second one with the same
            // configuration, which cannot take it, leaves the socket alone.
            openControlSocket(process.control, watch.path, access.path);
            warmLogFormatter();
            error = runEventLoop(fd, keyMap, config, watch, &access, &process);
            if (error != kAccessWithdrawn || !access.waitForAccess)
                break;
            close(fd);
            fd = openDeviceWhenAllowed(access, true);
        }
        // Not a failure: the pad was unplugged while it was not ours, and a
        // service manager is to leave quilldeck stopped.
        if (fd < 0) {
            closeControlSocket(process.control);
            logger->info("{} went away while quilldeck waited for access to it. Exiting", access.path);
            return 0;
        }
        closeControlSocket(process.control);
        finishDesktop(process.desktop,
                      std::chrono::steady_clock::now() + kNotifyInterval + std::chrono::milliseconds(500));
        if (error != kAccessWithdrawn)
            reportEndOfLoop(error);
        close(fd);
    } catch (const std::exception &error) {
        fprintf(stderr, "quilldeck: %s\n", error.what());
    }
    return 1;
}
