// Unit tests: the key map, the log levels and line format, the event loop
// over real descriptors, device access failures and the configuration loader.

#define main quilldeckMain
#include "main.cpp"
#include "process_group.h"
#include "wait_until.h"
#undef main

#include <gtest/gtest.h>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

// Set in a death test's child: from then on every allocation fails, as it
// would when memory runs out.
bool failAllocations = false;

void *operator new(size_t size)
{
    void *memory = failAllocations ? nullptr : malloc(size ? size : 1);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

void operator delete(void *memory) noexcept
{
    free(memory);
}

void operator delete(void *memory, size_t) noexcept
{
    free(memory);
}

// The nothrow forms too: under AddressSanitizer they would otherwise come
// from its runtime, whose memory the plain delete above cannot free.
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return failAllocations ? nullptr : malloc(size ? size : 1);
}

void operator delete(void *memory, const std::nothrow_t &) noexcept
{
    free(memory);
}

namespace {

// The process's state as main keeps it across runs of the loop: the tests
// share one, as runs in one process of quilldeck do.
ProcessState testProcess;
DesktopNotifier &desktop = testProcess.desktop;

void useLogger(spdlog::level::level_enum level)
{
    if (!logger) {
        initLogger(level);
        // Each test points standard output somewhere else.
        logOutput()->followRedirections = true;
    }
    logger->set_level(level);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch folder per test, removed afterwards.
struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/quilldeck-test.XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { (void)system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::string file = path + "/" + name;
        std::ofstream(file) << text;
        return file;
    }
};

// Drops the date and time from captured log lines, keeping "[L] message".
std::vector<std::string> logLines(const std::string &output)
{
    static const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (\[[TDIWEC]\] .*))");
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string text;
    std::smatch match;
    while (std::getline(in, text)) {
        if (std::regex_match(text, match, line))
            lines.push_back(match[1]);
        else
            lines.push_back("unformatted: " + text);
    }
    return lines;
}

TEST(KeyMap, HoldsTheTwentyLetterKeysRowByRow)
{
    const KeyMap keyMap = buildKeyMap();
    // Codes as the kernel numbers KEY_A to KEY_T.
    const std::vector<std::tuple<int32_t, int, int>> table = {
        {30, 0, 0}, {48, 0, 1}, {46, 0, 2}, {32, 0, 3}, {18, 1, 0}, {33, 1, 1}, {34, 1, 2},
        {35, 1, 3}, {23, 2, 0}, {36, 2, 1}, {37, 2, 2}, {38, 2, 3}, {50, 3, 0}, {49, 3, 1},
        {24, 3, 2}, {25, 3, 3}, {16, 4, 0}, {19, 4, 1}, {31, 4, 2}, {20, 4, 3},
    };
    EXPECT_EQ(keyMap.size(), table.size());
    for (const auto &[code, row, column] : table) {
        KeyPosition position = mapKeyEventToRowColumn(code, keyMap);
        EXPECT_EQ(position.row, row) << "code " << code;
        EXPECT_EQ(position.column, column) << "code " << code;
    }
}

TEST(KeyMap, UnmappedCodesGiveNoPosition)
{
    const KeyMap keyMap = buildKeyMap();
    for (int32_t code : {17, 0, 272, -1, 65535}) {
        KeyPosition position = mapKeyEventToRowColumn(code, keyMap);
        EXPECT_EQ(position.row, -1) << "code " << code;
        EXPECT_EQ(position.column, -1) << "code " << code;
    }
}

TEST(LogLevel, NamesMatchExactlyAndEverythingElseIsInfo)
{
    const std::vector<std::pair<std::string, spdlog::level::level_enum>> table = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
        {"off", spdlog::level::info},    {"warning", spdlog::level::info},
        {"err", spdlog::level::info},    {"DEBUG", spdlog::level::info},
        {"", spdlog::level::info},       {"3", spdlog::level::info},
    };
    for (const auto &[name, level] : table)
        EXPECT_EQ(convertLogLevelToSpdLog(name), level) << "name \"" << name << "\"";
}

TEST(Logger, WritesTheProgramLineFormatToStandardOutput)
{
    useLogger(spdlog::level::info);
    testing::internal::CaptureStdout();
    logger->info("Running script: {}", "echo hi");
    logger->debug("Pressed key: {}x{}", 1, 2);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(
        output, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[I\] Running script: echo hi\n)")))
        << output;
    EXPECT_EQ(spdlog::get("logger"), logger);
}

TEST(Logger, LinesAreWhatSpdlogsPatternMakesOfThemAtEveryLevelAndTime)
{
    spdlog::pattern_formatter pattern(kLogPattern);
    LineFormatter lines;
    using std::chrono::milliseconds;
    const spdlog::log_clock::time_point start(milliseconds(1798261620000));  // a whole second
    // For each text, each time after the one before, as a log's are, so
    // that the second kept from the last line is used and then left behind.
    const std::vector<std::pair<milliseconds, spdlog::level::level_enum>> table = {
        {milliseconds(0), spdlog::level::info},       {milliseconds(7), spdlog::level::warn},
        {milliseconds(42), spdlog::level::err},       {milliseconds(999), spdlog::level::debug},
        {milliseconds(1000), spdlog::level::trace},   {milliseconds(1001), spdlog::level::critical},
        {milliseconds(86400123), spdlog::level::info}, {milliseconds(31 * 86400000LL + 500), spdlog::level::warn},
    };
    for (const std::string text : {"Running script: echo hi", "", "key G (1x2): status 3"})
        for (const auto &[after, level] : table) {
            const spdlog::details::log_msg message(start + after, spdlog::source_loc{}, "logger", level, text);
            spdlog::memory_buf_t expected, made;
            pattern.format(message, expected);
            lines.format(message, made);
            EXPECT_EQ(std::string(made.data(), made.size()), std::string(expected.data(), expected.size()))
                << after.count() << " ms after the start";
        }
}

// Drives the event loop through one end of a SOCK_SEQPACKET pair: every
// write arrives as one read, so a record can be split on purpose. Scripts
// append their cell to a file, which shows what ran and in what order.
struct LoopRun {
    TempDir dir;
    KeyboardConfig config;
    std::vector<std::string> packets;
    std::string output;
    int endError = -1;

    LoopRun()
    {
        config.rows.resize(kGridRows);
        for (int row = 0; row < kGridRows; ++row) {
            config.rows[row].keys.resize(kGridColumns);
            for (int column = 0; column < kGridColumns; ++column)
                config.rows[row].keys[column].script =
                    "echo " + std::to_string(row) + "x" + std::to_string(column) + " >> " + dir.path + "/ran";
        }
    }
    static std::string record(uint16_t type, uint16_t code, int32_t value)
    {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        return std::string(reinterpret_cast<const char *>(&event), sizeof event);
    }
    void send(uint16_t type, uint16_t code, int32_t value) { packets.push_back(record(type, code, value)); }
    void tap(uint16_t code)
    {
        send(EV_KEY, code, 1);
        send(EV_SYN, SYN_REPORT, 0);
        send(EV_KEY, code, 0);
        send(EV_SYN, SYN_REPORT, 0);
    }
    // The end to read, with every packet sent and the other end closed.
    int connect() const
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0)
            return -1;
        for (const std::string &packet : packets)
            if (write(ends[1], packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
                return -1;
        close(ends[1]);
        return ends[0];
    }
    void run(spdlog::level::level_enum level)
    {
        int fd = connect();
        ASSERT_GE(fd, 0);
        useLogger(level);
        testing::internal::CaptureStdout();
        ConfigWatch unwatched;
        endError = runEventLoop(fd, buildKeyMap(), config, unwatched, nullptr, &testProcess);
        reportEndOfLoop(endError);
        output = testing::internal::GetCapturedStdout();
        close(fd);
    }
    std::string ran() const { return readFile(dir.path + "/ran"); }
};

TEST(EventLoop, HeldKeyRunsItsScriptOnceOnRelease)
{
    LoopRun loop;
    loop.send(EV_KEY, KEY_G, 1);
    loop.send(EV_SYN, SYN_REPORT, 0);
    for (int repeat = 0; repeat < 3; ++repeat) {
        loop.send(EV_KEY, KEY_G, 2);
        loop.send(EV_SYN, SYN_REPORT, 0);
    }
    loop.send(EV_KEY, KEY_G, 0);
    loop.send(EV_SYN, SYN_REPORT, 0);
    loop.run(spdlog::level::debug);
    EXPECT_EQ(loop.ran(), "1x2\n");
    EXPECT_EQ(loop.endError, 0);
    std::vector<std::string> expected = {
        "[D] Pressed key: 1x2",
        "[I] Running script: " + loop.config.rows[1].keys[2].script,
        "[E] Device disconnected. Exiting",
    };
    EXPECT_EQ(logLines(loop.output), expected);
}

TEST(EventLoop, ReleasesRunInOrderAndOnlyKeyReleasesCount)
{
    LoopRun loop;
    loop.tap(KEY_T);
    loop.send(EV_MSC, MSC_SCAN, 0);   // value 0 but not a key event
    loop.send(EV_SYN, KEY_A, 0);      // a key's code on a non-key record
    loop.send(EV_REL, REL_X, 0);
    loop.tap(KEY_A);
    loop.tap(KEY_T);
    loop.tap(KEY_M);
    // Pressed and repeated, never released.
    loop.send(EV_KEY, KEY_B, 1);
    loop.send(EV_KEY, KEY_B, 2);
    loop.send(EV_SYN, SYN_REPORT, 0);
    loop.run(spdlog::level::info);
    EXPECT_EQ(loop.ran(), "4x3\n0x0\n4x3\n3x0\n");
}

// Bit N - 1 of a signal mask as /proc/PID/status prints it, in hexadecimal.
bool inMask(const std::string &status, const std::string &field, int signal)
{
    std::smatch match;
    if (!std::regex_search(status, match, std::regex(field + ":\\s*([0-9a-f]+)")))
        return false;
    return (std::stoull(match[1], nullptr, 16) >> (signal - 1)) & 1;
}

// What a script sees of itself: the shell, quilldeck's environment, and the
// signal state that a command started from a terminal has; SIGPIPE stays
// ignored only when quilldeck itself was started with it ignored.
TEST(EventLoop, ScriptsRunThroughTheShellWithTheEnvironmentAndDefaultSignals)
{
    setenv("QUILLDECK_TEST_VALUE", "a b", 1);
    char shell[PATH_MAX];
    ASSERT_NE(realpath("/bin/sh", shell), nullptr);
    const std::vector<std::tuple<const char *, bool, bool>> starts = {
        {"started with SIGPIPE and SIGCHLD at default", false, false},
        {"started with SIGPIPE ignored", true, false},
        {"started with SIGCHLD ignored", false, true},
    };
    for (const auto &[what, pipeIgnoredAtStart, childIgnoredAtStart] : starts) {
        SCOPED_TRACE(what);
        LoopRun loop;
        loop.config.rows[0].keys[0].script = "{ readlink /proc/$$/exe; echo \"$0 $QUILLDECK_TEST_VALUE\"; } > " +
                                             loop.dir.path + "/seen";
        // The signal state as a program that the shell execs gets it. The
        // exec comes first: dash clears its own mask once it has waited for
        // a command, and blocks every signal for a moment while it forks one.
        loop.config.rows[0].keys[1].script = "exec grep ^Sig /proc/self/status > " + loop.dir.path + "/signals";
        loop.tap(KEY_A);
        loop.tap(KEY_B);
        // A process of its own, started as a supervisor would start
        // quilldeck: the disposition is in place before start-up.
        EXPECT_EXIT(
            {
                signal(SIGPIPE, pipeIgnoredAtStart ? SIG_IGN : SIG_DFL);
                signal(SIGCHLD, childIgnoredAtStart ? SIG_IGN : SIG_DFL);
                prepareProcess(testProcess);
                // An ignored SIGCHLD would tell quilldeck of no script's end.
                struct sigaction own;
                if (sigaction(SIGCHLD, nullptr, &own) != 0 || own.sa_handler != SIG_DFL)
                    exit(4);
                loop.run(spdlog::level::info);
                exit(0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(readFile(loop.dir.path + "/seen"), std::string(shell) + "\nsh a b\n");
        const std::string signals = readFile(loop.dir.path + "/signals");
        ASSERT_NE(signals.find("SigBlk:"), std::string::npos) << signals;
        const std::vector<std::tuple<std::string, int, bool>> table = {
            {"SigIgn", SIGINT, false}, {"SigIgn", SIGQUIT, false}, {"SigIgn", SIGPIPE, pipeIgnoredAtStart},
            // dash catches SIGCHLD itself, ignored or not, so what it execs
            // has the default.
            {"SigIgn", SIGCHLD, false}, {"SigBlk", SIGCHLD, false}, {"SigBlk", SIGINT, false},
            {"SigBlk", SIGQUIT, false},
        };
        for (const auto &[field, signal, expected] : table)
            EXPECT_EQ(inMask(signals, field, signal), expected) << field << " " << strsignal(signal) << "\n" << signals;
    }
    unsetenv("QUILLDECK_TEST_VALUE");
}

bool privateMountsPossible();

// The state that the shell itself starts in, which a real shell changes
// before anything it runs could show it: the mask that quilldeck was started
// with, not the one it holds during a script, and SIGPIPE and SIGCHLD as
// they were at quilldeck's start. A program that reports its own state is
// mounted over /bin/sh for this.
TEST(EventLoop, TheShellStartsWithTheMaskAndDispositionsThatQuilldeckWasStartedWith)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting over /bin/sh needs root";
    if (!privateMountsPossible())
        GTEST_SKIP() << "no private mount namespace here (in a chroot, \"/\" must be a mount point for one)";
    const std::vector<std::pair<bool, bool>> starts = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto &[pipeIgnoredAtStart, childIgnoredAtStart] : starts) {
        SCOPED_TRACE(std::string("SIGPIPE ") + (pipeIgnoredAtStart ? "ignored" : "at default") + ", SIGCHLD " +
                     (childIgnoredAtStart ? "ignored" : "at default") + " at start");
        LoopRun loop;
        loop.config.rows[0].keys[0].script = loop.dir.path + "/seen";
        loop.tap(KEY_A);
        EXPECT_EXIT(
            {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount(STAND_IN_SHELL, "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
                    perror("mount over /bin/sh");
                    exit(2);
                }
                signal(SIGPIPE, pipeIgnoredAtStart ? SIG_IGN : SIG_DFL);
                signal(SIGCHLD, childIgnoredAtStart ? SIG_IGN : SIG_DFL);
                sigset_t blocked;
                sigemptyset(&blocked);
                sigaddset(&blocked, SIGUSR1);
                sigprocmask(SIG_BLOCK, &blocked, nullptr);
                prepareProcess(testProcess);
                loop.run(spdlog::level::info);
                exit(0);
            },
            testing::ExitedWithCode(0), "");
        const std::string seen = readFile(loop.dir.path + "/seen");
        ASSERT_NE(seen.find("SigBlk:"), std::string::npos) << seen;
        const std::vector<std::tuple<std::string, int, bool>> table = {
            {"SigBlk", SIGUSR1, true},  {"SigBlk", SIGCHLD, false}, {"SigBlk", SIGINT, false},
            {"SigBlk", SIGQUIT, false}, {"SigIgn", SIGPIPE, pipeIgnoredAtStart},
            {"SigIgn", SIGCHLD, childIgnoredAtStart}, {"SigIgn", SIGINT, false}, {"SigIgn", SIGQUIT, false},
        };
        for (const auto &[field, signal, expected] : table)
            EXPECT_EQ(inMask(seen, field, signal), expected) << field << " " << strsignal(signal) << "\n" << seen;
    }
}

// The shell's child runs on a stack with a page below it that may not be
// touched: an overflow ends in a fault instead of writing over the memory
// there.
TEST(EventLoop, TheShellsStackHasAGuardPageBelowIt)
{
    unsigned char *top = shellStackTop();
    ASSERT_NE(top, nullptr);
    const uintptr_t bottom = reinterpret_cast<uintptr_t>(top) - kShellStackSize;
    // The access of the mapping that holds an address, as /proc/self/maps gives it.
    auto access = [](uintptr_t address) {
        std::istringstream maps(readFile("/proc/self/maps"));
        for (std::string line; std::getline(maps, line);) {
            uintptr_t start = 0, end = 0;
            char permissions[5] = {};
            if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 && start <= address &&
                address < end)
                return std::string(permissions);
        }
        return std::string("unmapped");
    };
    EXPECT_EQ(access(bottom).substr(0, 3), "rw-");
    EXPECT_EQ(access(bottom - 1).substr(0, 3), "---");
}

// An interrupt or quit sent to quilldeck while a script runs is dropped, as
// system() drops it: the loop goes on with the next release.
TEST(EventLoop, InterruptAndQuitDuringAScriptAreDropped)
{
    LoopRun loop;
    loop.config.rows[0].keys[0].script = "kill -INT $PPID; kill -QUIT $PPID; echo 0x0 >> " + loop.dir.path + "/ran";
    loop.tap(KEY_A);
    loop.tap(KEY_B);
    EXPECT_EXIT(
        {
            prepareProcess(testProcess);
            loop.run(spdlog::level::info);
            exit(loop.ran() == "0x0\n0x1\n" ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// A log reader that has gone away: the lines are lost, the keys are not.
TEST(EventLoop, ClosedStandardOutputLosesLinesButNoKey)
{
    LoopRun loop;
    loop.tap(KEY_A);
    loop.tap(KEY_B);
    EXPECT_EXIT(
        {
            prepareProcess(testProcess);
            int fd = loop.connect();
            int reader[2];
            if (fd < 0 || pipe(reader) != 0)
                exit(2);
            dup2(reader[1], 1);
            close(reader[0]);
            useLogger(spdlog::level::info);
            ConfigWatch unwatched;
            reportEndOfLoop(runEventLoop(fd, buildKeyMap(), loop.config, unwatched, nullptr, &testProcess));
            exit(loop.ran() == "0x0\n0x1\n" ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(EventLoop, ScriptThatCannotStartIsReportedAndTheNextKeyRuns)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "an empty root for the shell needs chroot, which needs root";
    LoopRun loop;
    loop.tap(KEY_A);
    loop.tap(KEY_B);
    TempDir root;
    EXPECT_EXIT(
        {
            int fd = loop.connect();
            // Where quilldeck runs, there is no /bin/sh.
            if (fd < 0 || chroot(root.path.c_str()) != 0 || chdir("/") != 0)
                exit(2);
            dup2(2, 1);
            useLogger(spdlog::level::info);
            ConfigWatch unwatched;
            reportEndOfLoop(runEventLoop(fd, buildKeyMap(), loop.config, unwatched, nullptr, &testProcess));
            // The children whose exec failed have been waited for.
            exit(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 1 : 3);
        },
        testing::ExitedWithCode(1),
        "\\[I\\] Running script: echo 0x0 .*\n.*\\[E\\] Cannot run script: No such file or directory\n"
        ".*\\[I\\] Running script: echo 0x1 .*\n.*\\[E\\] Cannot run script: No such file or directory\n"
        ".*\\[E\\] Device disconnected. Exiting\n");
}

TEST(EventLoop, UnmappedKeyAndEmptyCellAreReportedAndRunNothing)
{
    LoopRun loop;
    loop.config.rows[2].keys[1].script.clear();
    loop.tap(KEY_W);
    loop.tap(KEY_J);
    loop.send(EV_KEY, BTN_LEFT, 0);
    loop.run(spdlog::level::debug);
    EXPECT_EQ(loop.ran(), "");
    std::vector<std::string> expected = {
        "[E] Key 17 not found in key map",
        "[D] Pressed key: 2x1",
        "[W] No script found for key: 2x1",
        "[E] Key 272 not found in key map",
        "[E] Device disconnected. Exiting",
    };
    EXPECT_EQ(logLines(loop.output), expected);
}

TEST(EventLoop, RecordSplitAcrossReadsIsJoinedNotLost)
{
    LoopRun loop;
    loop.tap(KEY_B);
    std::string release = LoopRun::record(EV_KEY, KEY_C, 0);
    loop.packets.push_back(release.substr(0, 10));
    loop.packets.push_back(release.substr(10, 1));
    loop.packets.push_back(release.substr(11));
    loop.tap(KEY_D);
    loop.run(spdlog::level::info);
    EXPECT_EQ(loop.ran(), "0x1\n0x2\n0x3\n");
}

TEST(EventLoop, LevelsAboveInfoHideTheLinesButScriptsStillRun)
{
    for (auto level : {spdlog::level::warn, spdlog::level::err, spdlog::level::critical}) {
        LoopRun loop;
        loop.config.rows[0].keys[1].script.clear();
        loop.tap(KEY_A);
        loop.tap(KEY_B);
        loop.tap(KEY_W);
        loop.run(level);
        EXPECT_EQ(loop.ran(), "0x0\n");
        std::vector<std::string> expected;
        if (level <= spdlog::level::warn)
            expected.push_back("[W] No script found for key: 0x1");
        if (level <= spdlog::level::err) {
            expected.push_back("[E] Key 17 not found in key map");
            expected.push_back("[E] Device disconnected. Exiting");
        }
        EXPECT_EQ(logLines(loop.output), expected) << "level " << level;
    }
}

TEST(EventLoop, ReadErrorEndsTheLoopWithAPlainMessage)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    useLogger(spdlog::level::debug);
    KeyboardConfig config;
    ConfigWatch unwatched;
    // Reading the write end of a pipe fails with EBADF.
    int error = runEventLoop(ends[1], buildKeyMap(), config, unwatched, nullptr, &testProcess);
    EXPECT_EQ(error, EBADF);
    testing::internal::CaptureStdout();
    reportEndOfLoop(error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error reading from device: Bad file descriptor (9)\n");
    close(ends[0]);
    close(ends[1]);
}

TEST(EventLoop, RemovedDeviceIsReportedAsDisconnected)
{
    useLogger(spdlog::level::info);
    testing::internal::CaptureStdout();
    reportEndOfLoop(ENODEV);
    std::vector<std::string> expected = {"[E] Device disconnected. Exiting"};
    EXPECT_EQ(logLines(testing::internal::GetCapturedStdout()), expected);
}

// A script that waits until the writer has sent everything: the writer only
// gets there if the loop keeps reading while the script runs, since the pipe
// holds far fewer records than are sent.
struct DrainRun {
    TempDir dir;
    KeyboardConfig config;
    std::string output;
    std::string waitingScript;

    DrainRun()
    {
        config.rows.resize(kGridRows);
        for (ConfigRow &row : config.rows)
            row.keys.resize(kGridColumns);
        waitingScript = "for i in $(seq 1000); do [ -e " + dir.path + "/written ] && { echo saw-all >> " +
                        dir.path + "/ran; break; }; sleep 0.01; done";
    }
    void run(const std::vector<std::string> &records)
    {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
        std::thread writer([&] {
            for (const std::string &record : records)
                if (write(ends[1], record.data(), record.size()) != static_cast<ssize_t>(record.size()))
                    break;
            close(open((dir.path + "/written").c_str(), O_WRONLY | O_CREAT, 0644));
            close(ends[1]);
        });
        useLogger(spdlog::level::info);
        testing::internal::CaptureStdout();
        ConfigWatch unwatched;
        reportEndOfLoop(runEventLoop(ends[0], buildKeyMap(), config, unwatched, nullptr, &testProcess));
        output = testing::internal::GetCapturedStdout();
        writer.join();
        close(ends[0]);
    }
    std::string ran() const { return readFile(dir.path + "/ran"); }
};

TEST(EventLoop, ReleasesSentDuringAScriptAreReadMeanwhileAndHandledAfterInOrder)
{
    DrainRun drain;
    drain.config.rows[0].keys[0].script = drain.waitingScript;
    drain.config.rows[0].keys[1].script = "echo B >> " + drain.dir.path + "/ran";
    drain.config.rows[0].keys[2].script = "echo C >> " + drain.dir.path + "/ran";
    std::vector<std::string> records = {LoopRun::record(EV_KEY, KEY_A, 0)};
    std::string expected = "saw-all\n";
    for (int tap = 0; tap < 300; ++tap) {
        bool b = tap % 3 != 2;
        records.push_back(LoopRun::record(EV_KEY, b ? KEY_B : KEY_C, 1));
        records.push_back(LoopRun::record(EV_SYN, SYN_REPORT, 0));
        records.push_back(LoopRun::record(EV_KEY, b ? KEY_B : KEY_C, 0));
        records.push_back(LoopRun::record(EV_SYN, SYN_REPORT, 0));
        expected += b ? "B\n" : "C\n";
    }
    drain.run(records);
    EXPECT_EQ(drain.ran(), expected);
    std::vector<std::string> lines = logLines(drain.output);
    ASSERT_EQ(lines.size(), 302u);
    EXPECT_EQ(lines[0], "[I] Running script: " + drain.waitingScript);
    EXPECT_EQ(lines[1], "[I] Running script: echo B >> " + drain.dir.path + "/ran");
    EXPECT_EQ(lines[3], "[I] Running script: echo C >> " + drain.dir.path + "/ran");
    EXPECT_EQ(lines.back(), "[E] Device disconnected. Exiting");
}

size_t openDescriptorCount()
{
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

TEST(EventLoop, ScriptsLeaveNoDescriptorOrChildBehind)
{
    DrainRun drain;
    drain.config.rows[0].keys[0].script = ":";
    std::vector<std::string> records;
    for (int release = 0; release < 300; ++release)
        records.push_back(LoopRun::record(EV_KEY, KEY_A, 0));
    // The one descriptor that quilldeck keeps for the scripts' ends is made
    // at start-up.
    childSignalFd();
    size_t before = openDescriptorCount();
    drain.run(records);
    EXPECT_EQ(logLines(drain.output).size(), 301u);
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(EventLoop, QueueIsBoundedAndKernelDropsAreReported)
{
    DrainRun drain;
    drain.config.rows[0].keys[0].script = drain.waitingScript;
    std::vector<std::string> records = {LoopRun::record(EV_KEY, KEY_A, 0), LoopRun::record(EV_SYN, SYN_DROPPED, 0)};
    for (size_t release = 1; release < kMaxQueuedRecords + 2; ++release)
        records.push_back(LoopRun::record(EV_KEY, KEY_W, 0));
    drain.run(records);
    EXPECT_EQ(drain.ran(), "saw-all\n");
    std::vector<std::string> lines = logLines(drain.output);
    // During the script the queue takes the drop note and 65 535 of the
    // 65 537 W releases; the last two are refused as they are read.
    ASSERT_EQ(lines.size(), 1 + 2 + kMaxQueuedRecords + 1);
    EXPECT_EQ(lines[1], "[E] Too many key events while a script runs: key 17 dropped");
    EXPECT_EQ(lines[2], "[E] Too many key events while a script runs: key 17 dropped");
    EXPECT_EQ(lines[3], "[W] Key events were lost: the device's queue overflowed");
    EXPECT_EQ(lines[4], "[E] Key 17 not found in key map");
    EXPECT_EQ(lines[lines.size() - 2], "[E] Key 17 not found in key map");
}

// The failures exit; the child sends its log to standard error for the
// check. The plain start and the one under --wait-for-access, as the user
// units start quilldeck, open the node alike and give the same next step.
TEST(DeviceAccess, MissingNodeIsReportedAndExits)
{
    useLogger(spdlog::level::info);
    const std::vector<std::pair<const char *, std::function<void(const std::string &)>>> starts = {
        {"plain", [](const std::string &path) { openDevice(path); }},
        {"--wait-for-access",
         [](const std::string &path) {
             DeviceAccess access;
             access.path = path;
             access.waitForAccess = true;
             watchDeviceAccess(access);
             openDeviceWhenAllowed(access, false);
         }},
    };
    for (const auto &[start, open] : starts) {
        SCOPED_TRACE(start);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                open("/nonexistent/event0");
            },
            testing::ExitedWithCode(1),
            "^[^\n]*\\[E\\] Cannot open /nonexistent/event0: No such file or directory\\.\n\n[^\n]*\\[E\\] Is the pad "
            "plugged in\\? sudo quilldeck-setup finds it at a key press and names it /dev/input/quilldeck; ls -l "
            "/dev/input/by-id/ lists the input devices there are\n$");
    }
}

// The second line after a failed open or grab says what to do next.
TEST(DeviceAccess, ErrorsAUserCanMendGetANextStep)
{
    const std::string node = "/dev/input/event3";
    const std::vector<std::pair<int, std::string>> table = {
        {ENOENT, "Is the pad plugged in? sudo quilldeck-setup finds it at a key press and names it "
                 "/dev/input/quilldeck; ls -l /dev/input/by-id/ lists the input devices there are"},
        {EACCES, "udev gives an input node to the user logged in at the seat (the console or the desktop) when a rule "
                 "tags it uaccess, as the rule that sudo quilldeck-setup writes does; see who may read it with "
                 "getfacl /dev/input/event3 (package acl)"},
        {EBUSY, "Another program holds /dev/input/event3 (another quilldeck, perhaps: systemctl --user status "
                "quilldeck); find it with sudo fuser -v /dev/input/event3 (package psmisc)"},
        {ENOTTY, "/dev/input/event3 is not an input device: set devicePath to an event node such as "
                 "/dev/input/quilldeck or one under /dev/input/by-id/"},
        {ENODEV, ""},
        {EIO, ""},
    };
    for (const auto &[error, hint] : table)
        EXPECT_EQ(deviceHint(error, node), hint) << strerror(error);
}

TEST(DeviceAccess, NodeTheUserMayNotReadIsReportedWithWhoMay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a node that the test may not read needs another user";
    useLogger(spdlog::level::info);
    TempDir dir;
    std::string node = dir.write("node", "");
    chmod(node.c_str(), 0600);
    EXPECT_EXIT(
        {
            if (setuid(65534) != 0)
                exit(2);
            dup2(2, 1);
            openDevice(node);
        },
        testing::ExitedWithCode(1),
        "\\[E\\] Cannot open " + node + ": Permission denied\\.\n\n[^\n]*\\[E\\] udev gives an input node to the user "
        "logged in at the seat [^\n]*; see who may read it with getfacl " + node + " \\(package acl\\)\n$");
}

TEST(DeviceAccess, RegularFileOpensButCannotBeGrabbed)
{
    useLogger(spdlog::level::info);
    TempDir dir;
    std::string file = dir.write("not-a-device", "");
    int fd = openDevice(file);
    ASSERT_GE(fd, 0);
    // Scripts must not inherit the device, and reads block.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            grabReleaseInputDevice(fd);
        },
        testing::ExitedWithCode(1),
        "\\[E\\] Cannot grab input device: Inappropriate ioctl for device\n[^\n]*\\[E\\] " + file +
            " is not an input device: set devicePath to an event node such as /dev/input/quilldeck or one under "
            "/dev/input/by-id/\n$");
    close(fd);
}

// Opening a FIFO for reading waits for a writer, which never comes.
TEST(DeviceAccess, FifoIsRefusedAtTheGrabInsteadOfHanging)
{
    useLogger(spdlog::level::info);
    TempDir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            alarm(10);
            grabReleaseInputDevice(openDevice(fifo));
        },
        testing::ExitedWithCode(1),
        "\\[E\\] Cannot grab input device: Inappropriate ioctl for device\n[^\n]*\\[E\\] " + fifo + " is not an input device");
}

// The node's access taken away while quilldeck runs, by its mode as udev
// and logind take it by an ACL: the user test account reads a FIFO that
// stands in for the node, and root changes its mode. Root itself passes
// every access check, so the loop runs in a child as nobody.
constexpr uid_t kNobody = 65534;

// From now on the system call fails in this process with the error, as a
// seccomp profile makes it fail; with flags given, only when its third
// argument holds them (the flags of openat).
bool refuseSystemCall(long number, int error, long flags = -1)
{
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0,
                 static_cast<uint8_t>(flags < 0 ? 1 : 3)),
    };
    if (flags >= 0) {
        // The low half of the 64-bit argument, on a little-endian machine.
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(flags), 0, 1));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct AccessRun {
    TempDir dir;
    std::string node = dir.path + "/node";
    int writer = -1;
    pid_t child = -1;
    std::string logPath = dir.path + "/log";

    AccessRun()
    {
        chmod(dir.path.c_str(), 0755);
        mkfifo(node.c_str(), 0600);
        chown(node.c_str(), kNobody, kNobody);
        close(open((dir.path + "/ran").c_str(), O_WRONLY | O_CREAT, 0666));
        chmod((dir.path + "/ran").c_str(), 0666);
        // Held open for writing all along, so that the reader never sees
        // the end of the FIFO.
        writer = open(node.c_str(), O_RDWR);
    }
    ~AccessRun()
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(writer);
    }
    // Runs `body` in a child as nobody, its log in logPath; the child's exit
    // status is the body's result.
    void start(const std::function<int()> &body)
    {
        useLogger(spdlog::level::info);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        child = fork();
        if (child == 0) {
            dup2(log, 1);
            close(writer);
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(2);
            _exit(body());
        }
        close(log);
    }
    // The child's exit status, or -1 if it still runs after the time given.
    int status(int timeoutMs = 10000)
    {
        int wait = -1;
        if (!waitUntil([&] { return waitpid(child, &wait, WNOHANG) == child; }, timeoutMs))
            return -1;
        child = -1;
        return WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    }
    void tap(uint16_t code)
    {
        for (int value : {1, 0}) {
            std::string record = LoopRun::record(EV_KEY, code, value) + LoopRun::record(EV_SYN, SYN_REPORT, 0);
            ASSERT_EQ(write(writer, record.data(), record.size()), static_cast<ssize_t>(record.size()));
        }
    }
    std::string ran() const { return readFile(dir.path + "/ran"); }
    std::vector<std::string> log() const { return logLines(readFile(logPath)); }
    // The child's processor time so far, in clock ticks (utime and stime,
    // the 14th and 15th fields of its stat, after the name in brackets).
    long cpuTicks() const
    {
        std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long user = 0, system = 0;
        for (int number = 3; number <= 13 && fields >> field; ++number) {
        }
        fields >> user >> system;
        return user + system;
    }
    // Whether the child still has the node open.
    bool holdsNode() const
    {
        bool holds = false;
        std::string fds = "/proc/" + std::to_string(child) + "/fd";
        if (DIR *folder = opendir(fds.c_str())) {
            while (dirent *entry = readdir(folder)) {
                char target[PATH_MAX] = {};
                if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 && node == target)
                    holds = true;
            }
            closedir(folder);
        }
        return holds;
    }
};

// The loop with the node's access followed; its result as the exit status:
// 10 when access went, 11 at the end of the input, 12 otherwise.
int loopFollowingAccess(const std::string &node, const KeyboardConfig &given, bool wait)
{
    DeviceAccess access;
    access.path = node;
    access.waitForAccess = wait;
    watchDeviceAccess(access);
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (access.way.fd < 0 || fd < 0)
        return 3;
    KeyboardConfig config = given;
    ConfigWatch unwatched;
    int error = runEventLoop(fd, buildKeyMap(), config, unwatched, &access, &testProcess);
    return error == kAccessWithdrawn ? 10 : error == 0 ? 11 : 12;
}

// What changes, with a script that may still be running then, and what ran.
// A is tapped first; B before the change or after it.
struct AccessCase {
    const char *what;
    // Made to the node after the first tap's script has started.
    std::function<void(const std::string &)> change;
    bool scriptStillRuns;  // A's script waits until after the change
    bool tapBFirst;        // B is tapped before the change (and read during A's script)
    std::string ran;
    int status;            // of loopFollowingAccess
    std::vector<std::string> log;
    // The node in a folder of its own, named by a link in another, as
    // /dev/input/by-id names a node.
    bool throughLink = false;
    // faccessat2 refused as a whole, as some container profiles refuse it.
    bool checkRefused = false;
    // A's cell switches to the page fn, and access is waited for.
    bool onPage = false;
};

TEST(SeatAccess, KeysAfterAccessWentRunNothingAndTheNodeIsLetGo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the access of a node that another user reads needs root";
    const std::string withdrawn = "[E] Access to @/node was withdrawn (the seat went to another session, or yours "
                                  "there ended): the pad is let go. Exiting";
    const std::string withdrawnFromLink = "[E] Access to @/by-id/pad was withdrawn (the seat went to another "
                                          "session, or yours there ended): the pad is let go. Exiting";
    // As a seat's ACL change leaves the node: a mode with its bits, which no
    // longer let the user read it.
    auto toRoot = [](const std::string &node) { chown(node.c_str(), 0, 0); };
    auto cleared = [](const std::string &node) {
        chmod(node.c_str(), 0000);
        chown(node.c_str(), 0, 0);
    };
    auto readable = [](const std::string &node) { chmod(node.c_str(), 0400); };
    const std::vector<AccessCase> cases = {
        {"access goes while idle", toRoot, false, false, "A\n", 10, {"[I] Running script: A", withdrawn}},
        {"access goes while a script runs", toRoot, true, false, "A\nA done\n", 10,
         {"[I] Running script: A", withdrawn}},
        {"access goes while a key read before waits for a script", toRoot, true, true, "A\nA done\n", 10,
         {"[I] Running script: A", withdrawn}},
        {"the mode changes but the user may still read it", [](const std::string &node) { chmod(node.c_str(), 0400); },
         false, false, "A\nB\n", 11, {"[I] Running script: A", "[I] Running script: B", "[E] Device disconnected. Exiting"}},
        // As a udev rule with MODE="0000", which leaves reading to the
        // seat's ACL, leaves the node when the seat goes: it stays.
        {"the mode is cleared and the owner made root, and the node stays", cleared, false, false, "A\n", 10,
         {"[I] Running script: A", withdrawn}},
        // So devtmpfs leaves a node at an unplug, just before it removes it;
        // the read that follows reports the end.
        {"the mode is cleared and the owner made root, and the node removed",
         [&cleared](const std::string &node) {
             cleared(node);
             unlink(node.c_str());
         },
         false, false, "A\nB\n", 11,
         {"[I] Running script: A", "[I] Running script: B", "[E] Device disconnected. Exiting"}},
        {"access goes, the node named by a link in another folder", toRoot, false, false, "A\n", 10,
         {"[I] Running script: A", withdrawnFromLink}, true},
        {"access goes, where faccessat2 is refused", toRoot, false, false, "A\n", 10,
         {"[I] Running script: A", withdrawn}, false, true},
        {"the mode changes but the user may still read it, where faccessat2 is refused", readable, false, false,
         "A\nB\n", 11, {"[I] Running script: A", "[I] Running script: B", "[E] Device disconnected. Exiting"}, false,
         true},
        // Taken again, the pad starts on main, as at start-up.
        {"access goes while on another page, to be waited for", toRoot, false, false, "A\n", 10,
         {"[I] Running script: A", "[I] Page fn",
          "[W] Access to @/node was withdrawn (the seat went to another session, or yours there ended): the pad is "
          "let go and its keys run nothing; waiting for access to come back with your session at the seat",
          "[I] Page main"},
         false, false, true},
    };
    for (const AccessCase &row : cases) {
        SCOPED_TRACE(row.what);
        AccessRun run;
        std::string path = run.node;
        if (row.throughLink) {
            const std::string folder = run.dir.path + "/input";
            path = run.dir.path + "/by-id/pad";
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(rename(run.node.c_str(), (folder + "/node").c_str()), 0);
            run.node = folder + "/node";
            ASSERT_EQ(mkdir((run.dir.path + "/by-id").c_str(), 0755), 0);
            ASSERT_EQ(symlink("../input/node", path.c_str()), 0);
        }
        KeyboardConfig config;
        config.rows.resize(kGridRows);
        for (ConfigRow &configRow : config.rows)
            configRow.keys.resize(kGridColumns);
        const std::string ran = run.dir.path + "/ran", go = run.dir.path + "/go";
        config.rows[0].keys[0].script = "echo A >> " + ran + (row.scriptStillRuns ? "; while [ ! -e " + go +
                                                                                        " ]; do sleep 0.01; done; echo A done >> " + ran
                                                                                  : "");
        config.rows[0].keys[1].script = "echo B >> " + ran;
        if (row.onPage) {
            config.rows[0].keys[0].page = 1;
            config.pages.push_back(ConfigPage{"fn", config.rows});
        }
        run.start([&] {
            if (row.checkRefused && !refuseSystemCall(SYS_faccessat2, EPERM))
                return 2;
            int status = loopFollowingAccess(path, config, row.onPage);
            if (status == 11)
                reportEndOfLoop(0);
            return status;
        });
        run.tap(KEY_A);
        ASSERT_TRUE(waitUntil([&] { return !run.ran().empty(); }, 10000));
        // The page switch comes once A's script has ended, which its output
        // does not show: under load the change could come first.
        if (row.onPage) {
            ASSERT_TRUE(waitUntil([&] {
                const std::vector<std::string> lines = run.log();
                return std::find(lines.begin(), lines.end(), "[I] Page fn") != lines.end();
            }, 10000));
        }
        if (row.tapBFirst) {
            run.tap(KEY_B);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        row.change(run.node);
        // Let go at once, while a script still runs too: within 3 s, which
        // a loaded machine leaves room for.
        if (row.status == 10) {
            EXPECT_TRUE(waitUntil([&] { return !run.holdsNode(); }, 3000)) << "the node is still open";
        }
        if (!row.tapBFirst)
            run.tap(KEY_B);
        if (row.scriptStillRuns)
            close(open(go.c_str(), O_WRONLY | O_CREAT, 0644));
        if (row.status == 11) {
            ASSERT_TRUE(waitUntil([&] { return run.ran() == row.ran; }, 10000)) << run.ran();
            close(run.writer);
            run.writer = -1;
        }
        EXPECT_EQ(run.status(), row.status);
        EXPECT_EQ(run.ran(), row.ran);
        auto anonymous = [&](std::string line) {
            for (size_t at; (at = line.find(run.dir.path)) != std::string::npos;)
                line.replace(at, run.dir.path.size(), "@");
            return line;
        };
        std::vector<std::string> log, expected;
        for (const std::string &line : run.log())
            log.push_back(anonymous(line));
        for (std::string line : row.log) {
            if (line == "[I] Running script: A")
                line = "[I] Running script: " + config.rows[0].keys[0].script;
            else if (line == "[I] Running script: B")
                line = "[I] Running script: " + config.rows[0].keys[1].script;
            expected.push_back(anonymous(line));
        }
        EXPECT_EQ(log, expected);
    }
}

// Under --wait-for-access a node that may not be read yet is waited for:
// one line says so; access that comes is taken within a second, and a node
// that goes away ends the wait.
TEST(SeatAccess, ANodeThatMayNotBeReadYetIsWaitedFor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the access of a node that another user reads needs root";
    struct WaitCase {
        const char *what;
        std::function<void(const std::string &)> change;
        bool throughMain;  // quilldeck as a whole, with the option given, or the wait alone
        int status;        // of the wait alone: 0 opened, 4 the node went away
        std::vector<std::string> log;
        // The path is @/pad, a link to sub/link2, which leads to the node.
        bool throughLinks = false;
    };
    const std::string waiting = "[W] Cannot open @/node yet: Permission denied; waiting for access to it, which "
                                "comes with your session at the seat (a login there, or a switch back to it)";
    const std::string waitingForPad = "[W] Cannot open @/pad yet: Permission denied; waiting for access to it, "
                                      "which comes with your session at the seat (a login there, or a switch back to "
                                      "it)";
    const std::vector<WaitCase> cases = {
        {"access comes", [](const std::string &node) { chmod(node.c_str(), 0600); }, false, 0,
         {waiting, "[I] Access to @/node has come: the pad is taken"}},
        {"the node goes away", [](const std::string &node) { unlink(node.c_str()); }, false, 4, {waiting}},
        // Not a failure: a service manager is to leave it stopped.
        {"the node goes away, for quilldeck as a whole", [](const std::string &node) { unlink(node.c_str()); },
         true, 0, {waiting, "[I] @/node went away while quilldeck waited for access to it. Exiting"}},
        // Folders that only the links lead through: the link in sub is
        // pointed at b/node, which the user may not read yet, and then
        // given to the user.
        {"a link on the way is pointed at another node, which access then comes to",
         [](const std::string &node) {
             const std::string dir = splitPath(node).first;
             symlink("../b/node", (dir + "/sub/next").c_str());
             rename((dir + "/sub/next").c_str(), (dir + "/sub/link2").c_str());
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             chmod((dir + "/b/node").c_str(), 0600);
         },
         false, 0, {waitingForPad, "[I] Access to @/pad has come: the pad is taken"}, true},
    };
    for (const WaitCase &row : cases) {
        SCOPED_TRACE(row.what);
        AccessRun run;
        ASSERT_EQ(chmod(run.node.c_str(), 0000), 0);
        std::string path = run.node;
        if (row.throughLinks) {
            path = run.dir.path + "/pad";
            const std::string other = run.dir.path + "/b/node";
            ASSERT_EQ(mkdir((run.dir.path + "/sub").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((run.dir.path + "/b").c_str(), 0755), 0);
            ASSERT_EQ(mkfifo(other.c_str(), 0000), 0);
            ASSERT_EQ(chown(other.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(symlink("../node", (run.dir.path + "/sub/link2").c_str()), 0);
            ASSERT_EQ(symlink("sub/link2", path.c_str()), 0);
        }
        const std::string config = run.dir.write("c.yaml", "devicePath: " + run.node + "\nlogLevel: info\n");
        run.start([&] {
            if (row.throughMain) {
                std::vector<std::string> arguments = {"quilldeck", "--wait-for-access", "-c", config};
                std::vector<char *> argv;
                for (std::string &argument : arguments)
                    argv.push_back(argument.data());
                argv.push_back(nullptr);
                optind = 0;
                // main sets up the program logger afresh.
                spdlog::drop("logger");
                return quilldeckMain(static_cast<int>(arguments.size()), argv.data());
            }
            DeviceAccess access;
            access.path = path;
            access.waitForAccess = true;
            watchDeviceAccess(access);
            return openDeviceWhenAllowed(access, false) >= 0 ? 0 : 4;
        });
        ASSERT_TRUE(waitUntil([&] { return !run.log().empty(); }, 10000));
        // Waiting, not trying again and again: judged on the time it takes
        // while it waits, not on its start, which a loaded machine makes
        // cost more.
        const long waitingFrom = run.cpuTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long spent = run.cpuTicks() - waitingFrom;
        EXPECT_EQ(run.status(0), -1) << "it did not wait";
        EXPECT_LT(spent, 5) << "it spins while it waits";
        auto changed = std::chrono::steady_clock::now();
        row.change(run.node);
        EXPECT_EQ(run.status(), row.status);
        // At the change: 3 s leaves a loaded machine room.
        EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::seconds(3));
        std::vector<std::string> log;
        for (std::string line : run.log()) {
            for (size_t at; (at = line.find(run.dir.path)) != std::string::npos;)
                line.replace(at, run.dir.path.size(), "@");
            log.push_back(line);
        }
        EXPECT_EQ(log, row.log);
    }
}

// EPERM from the open is a refusal of the node itself, as a device cgroup
// gives it, which no change at the seat ends: it is reported and quilldeck
// exits, as for any other fault of the open, instead of waiting.
TEST(SeatAccess, ANodeRefusedToEverySessionIsNotWaitedFor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a node that another user reads needs root";
    AccessRun run;
    run.start([&] {
        DeviceAccess access;
        access.path = run.node;
        access.waitForAccess = true;
        watchDeviceAccess(access);
        if (access.way.fd < 0 || !refuseSystemCall(SYS_openat, EPERM, O_RDONLY | O_CLOEXEC | O_NONBLOCK))
            return 2;
        return openDeviceWhenAllowed(access, false) >= 0 ? 0 : 4;
    });
    EXPECT_EQ(run.status(3000), 1);
    std::vector<std::string> expected = {"[E] Cannot open " + run.node + ": Operation not permitted.",
                                         "unformatted: "};
    EXPECT_EQ(run.log(), expected);
}

// Records read together with the change of access are dropped too, even
// when its event came after the poll that woke for them: a key typed right
// after the ACL change must not run.
TEST(SeatAccess, KeysReadWithTheChangeAreDropped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a node that another user reads needs root";
    AccessRun run;
    run.start([&] {
        DeviceAccess access;
        access.path = run.node;
        watchDeviceAccess(access);
        int fd = open(run.node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        int writer = open(run.node.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (access.way.fd < 0 || fd < 0 || writer < 0)
            return 2;
        // The node's owner takes its own read access away, then the key comes.
        const std::string release = LoopRun::record(EV_KEY, KEY_A, 0);
        if (chmod(run.node.c_str(), 0200) != 0 ||
            write(writer, release.data(), release.size()) != static_cast<ssize_t>(release.size()))
            return 3;
        LoopState loop;
        loop.device = fd;
        loop.access = &access;
        readRecords(loop);
        return loop.endError == kAccessWithdrawn && loop.records.empty() ? 0 : 5;
    });
    EXPECT_EQ(run.status(), 0);
}

TEST(SeatAccess, TheWaitIsAskedForWithALongOption)
{
    const std::vector<std::tuple<std::vector<std::string>, bool, std::string>> cases = {
        {{"quilldeck", "-c", "a.yaml"}, false, "a.yaml"},
        {{"quilldeck", "--wait-for-access", "-c", "a.yaml"}, true, "a.yaml"},
        {{"quilldeck", "-c", "b.yaml", "--wait-for-access"}, true, "b.yaml"},
    };
    for (const auto &[arguments, wait, path] : cases) {
        std::vector<std::string> copies = arguments;
        std::vector<char *> argv;
        for (std::string &argument : copies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        optind = 0;
        const CommandLine line = parseCommandLine(static_cast<int>(copies.size()), argv.data());
        EXPECT_EQ(getConfigPathFromCliArguments(line), path);
        EXPECT_EQ(line.waitForAccess, wait) << copies[1];
    }
    optind = 0;
}

TEST(Program, AnExceptionThatEscapesEndsWithStatusOneAndAMessage)
{
    TempDir dir;
    std::string config = dir.write("c.yaml", "devicePath: " + dir.path + "/node\nlogLevel: info\n");
    std::vector<std::string> arguments = {"quilldeck", "-c", config};
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    EXPECT_EXIT(
        {
            failAllocations = true;
            exit(quilldeckMain(static_cast<int>(arguments.size()), argv.data()));
        },
        testing::ExitedWithCode(1), "^quilldeck: std::bad_alloc\n$");
}

// Configuration files in, loaded cells (row, column, script) out. Every cell
// not listed must hold the empty script.
struct LoadCase {
    const char *what;
    std::string yaml;
    std::vector<std::tuple<int, int, std::string>> cells;
};

const std::string kHead = "devicePath: /dev/input/event7\nlogLevel: debug\n";

const std::vector<LoadCase> kLoads = {
    {"only device and level", kHead, {}},
    {"a cell in each corner",
     kHead + "keyboard_layout:\n  row0:\n    keys:\n      key0:\n        script: echo a\n"
             "  row4:\n    keys:\n      key3:\n        script: echo t\n",
     {{0, 0, "echo a"}, {4, 3, "echo t"}}},
    {"first three characters are not looked at",
     kHead + "keyboard_layout:\n  abc2:\n    keys:\n      xyz3: {script: x}\n", {{2, 3, "x"}}},
    {"trailing text after the number, blanks and a sign before it",
     kHead + "keyboard_layout:\n  'row +1':\n    keys:\n      key2junk: {script: x}\n      'key  3': {script: y}\n",
     {{1, 2, "x"}, {1, 3, "y"}}},
    {"null scripts read as the text null, quoted NULL stays",
     kHead + "keyboard_layout:\n  row0:\n    keys:\n      key0:\n        script:\n      key1: {script: NULL}\n"
             "      key2: {script: \"NULL\"}\n      key3: {script: ~}\n",
     {{0, 0, "null"}, {0, 1, "null"}, {0, 2, "NULL"}, {0, 3, "null"}}},
    {"numbers and booleans stay text, block scalars are folded",
     kHead + "keyboard_layout:\n  row3:\n    keys:\n      key0: {script: 0x10}\n      key1: {script: yes}\n"
             "      key2:\n        script: |\n          echo a\n          echo b\n"
             "      key3:\n        script: >-\n          echo\n          c\n",
     {{3, 0, "0x10"}, {3, 1, "yes"}, {3, 2, "echo a\necho b\n"}, {3, 3, "echo c"}}},
    {"later entries for the same cell win",
     kHead + "keyboard_layout:\n  row1:\n    keys:\n      key0: {script: first}\n      key1: {script: kept}\n"
             "  row01:\n    keys:\n      key0: {script: second}\n",
     {{1, 0, "second"}, {1, 1, "kept"}}},
    {"unknown keys are ignored where they are not entries",
     kHead + "colour: blue\nkeyboard_layout:\n  row2:\n    label: x\n    keys:\n      key1: {script: s, note: n}\n",
     {{2, 1, "s"}}},
    {"rows and keys without entries",
     kHead + "keyboard_layout:\n  row0:\n  row1: []\n  row2: {keys: }\n  row3: {keys: {}}\n  row4: {keys: []}\n", {}},
    {"layout that is null, a scalar or empty", kHead + "keyboard_layout: off\n", {}},
    {"empty layout map", kHead + "keyboard_layout: {}\n", {}},
    {"a later document is never read",
     kHead + "keyboard_layout:\n  row0: {keys: {key0: {script: x}}}\n---\n[unclosed: {\n", {{0, 0, "x"}}},
};

TEST(ConfigLoad, FixturesGiveTheirCells)
{
    TempDir dir;
    for (const LoadCase &load : kLoads) {
        SCOPED_TRACE(load.what);
        KeyboardConfig config = parseConfigYAML(dir.write("config.yaml", load.yaml));
        EXPECT_EQ(config.devicePath, "/dev/input/event7");
        EXPECT_EQ(config.logLevel, "debug");
        ASSERT_EQ(config.rows.size(), static_cast<size_t>(kGridRows));
        std::vector<std::vector<std::string>> expected(kGridRows, std::vector<std::string>(kGridColumns));
        for (const auto &[row, column, script] : load.cells)
            expected[row][column] = script;
        for (int row = 0; row < kGridRows; ++row) {
            ASSERT_EQ(config.rows[row].keys.size(), static_cast<size_t>(kGridColumns));
            for (int column = 0; column < kGridColumns; ++column)
                EXPECT_EQ(config.rows[row].keys[column].script, expected[row][column]) << row << "x" << column;
        }
    }
}

TEST(ConfigLoad, LevelAndDeviceAreTakenAsText)
{
    TempDir dir;
    KeyboardConfig config = parseConfigYAML(dir.write("c.yaml", "logLevel: 3\ndevicePath: \"/dev/input/by-id/pad\"\n"));
    EXPECT_EQ(config.logLevel, "3");
    EXPECT_EQ(config.devicePath, "/dev/input/by-id/pad");
}

TEST(ConfigLoad, ShippedExampleSetsEveryCell)
{
    KeyboardConfig config = parseConfigYAML(EXAMPLE_CONFIG);
    EXPECT_EQ(config.devicePath, "/dev/input/quilldeck");
    EXPECT_EQ(config.logLevel, "info");
    for (int row = 0; row < kGridRows; ++row)
        for (int column = 0; column < kGridColumns; ++column)
            EXPECT_NE(config.rows[row].keys[column].script, "") << row << "x" << column;
    EXPECT_EQ(config.rows[0].keys[0].script, "echo \"Hello from key A\"");
}

// Files that must not load, with what the message on standard error says.
const std::vector<std::pair<std::string, std::string>> kBadFiles = {
    {"", "invalid node.*devicePath"},
    {"logLevel: info\n", "invalid node.*devicePath"},
    {"devicePath: /dev/x\n", "invalid node.*logLevel"},
    {"just a scalar\n", "operator\\[\\] call on a scalar"},
    {"- devicePath: /dev/x\n", "invalid node.*devicePath"},
    {"devicePath: [a, b]\nlogLevel: info\n", "bad conversion"},
    {"devicePath: /dev/x\nlogLevel: {a: b}\n", "bad conversion"},
    {"devicePath: [unclosed\n", "@:2:1: error: this is not well-formed YAML: check the indentation and the quotes of this line and the one "
     "before, or compare with " + exampleConfigPath() + " \\(yaml-cpp: end of sequence flow not found\\)\n    \n    \\^\n$"},
    {kHead + "keyboard_layout:\n  - row0\n",
     "@:4:3: error: keyboard_layout is written as a list; write its rows \\(row0: to row4:\\) "
     "as a map, each on a line of its own without a leading \"- \"\n      - row0\n      \\^\n$"},
    {kHead + "keyboard_layout: " + std::string(3000, '[') + std::string(3000, ']') + "\n",
     "@:3:[0-9]+: error: the document is nested too deeply \\(yaml-cpp: .+\\)\n    keyboard_layout: \\[+\\]+\n +\\^\n$"},
    {kHead + "keyboard_layout:\n\trow0:\n",
     "@:4:6: error: line 4 is indented with a tab, and YAML indents with spaces only: indent it with spaces "
     "\\(yaml-cpp: illegal map value\\)\n    \trow0:\n    \t    \\^\n$"},
    {kHead + "keyboard_layout:\n  r1: {}\n", "row entry name \"r1\" is too short"},
    {kHead + "keyboard_layout:\n  row: {}\n", "row entry name \"row\" has no number"},
    {kHead + "keyboard_layout:\n  rowx: {}\n", "row entry name \"rowx\" has no number"},
    {kHead + "keyboard_layout:\n  row99999999999: {}\n", "row entry name \"row99999999999\" holds a number out of range"},
    {kHead + "keyboard_layout:\n  row5: {}\n", "row entry \"row5\" is number 5, which is not in 0 to 4"},
    {kHead + "keyboard_layout:\n  row-1: {}\n", "row entry \"row-1\" is number -1, which is not in 0 to 4"},
    {kHead + "keyboard_layout:\n  ~: {}\n", "row entry name \"null\" has no number"},
    {kHead + "keyboard_layout:\n  ? [a, b]\n  : {}\n", "bad conversion"},
    {kHead + "keyboard_layout:\n  row0: echo\n", "operator\\[\\] call on a scalar.*keys"},
    {kHead + "keyboard_layout:\n  row0: {keys: [a]}\n", "@:4:16: error: row entry row0: keys is written as a list; write its cells \\(key0: to key3:\\)"},
    {kHead + "keyboard_layout:\n  row0: {keys: {k2: {script: x}}}\n", "key entry name \"k2\" is too short"},
    {kHead + "keyboard_layout:\n  row0: {keys: {key: {script: x}}}\n", "key entry name \"key\" has no number"},
    {kHead + "keyboard_layout:\n  row0: {keys: {key4: {script: x}}}\n", "key entry \"key4\" is number 4, which is not in 0 to 3"},
    {kHead + "keyboard_layout:\n  row0: {keys: {key0: echo}}\n", "operator\\[\\] call on a scalar.*script"},
    {kHead + "keyboard_layout:\n  row0: {keys: {key0: {other: x}}}\n", "invalid node.*script"},
    {kHead + "keyboard_layout:\n  row0: {keys: {key0: }}\n", "invalid node.*script"},
    {kHead + "keyboard_layout:\n  row0: {keys: {key0: [x]}}\n", "invalid node.*script"},
    {kHead + "keyboard_layout:\n  row0: {keys: {key0: {script: [x, [y]]}}}\n", "item 2 of script is a list"},
    {kHead + "keyboard_layout:\n  row0: {keys: {key0: {script: {a: b}}}}\n", "bad conversion"},
};

TEST(ConfigLoad, BadFilesEndTheProgramWithTheirDescription)
{
    TempDir dir;
    for (const auto &[yaml, message] : kBadFiles) {
        SCOPED_TRACE(yaml);
        std::string file = dir.write("bad.yaml", yaml);
        std::string expected = message;
        if (expected.rfind("@", 0) == 0)
            expected.replace(0, 1, file);
        EXPECT_EXIT(parseConfigYAML(file), testing::ExitedWithCode(78),
                    "^quilldeck: cannot load configuration " + file + "(: |:\n).*" + expected);
    }
}

// The common mistakes, each with the whole text the user reads after
// "cannot load configuration FILE: ": where (line, column, cell), what to
// change, and yaml-cpp's or the number conversion's own words at the end.
const std::string kLayoutHead = kHead + "keyboard_layout:\n  row1:\n    keys:\n      key2:\n";

// A message as the loader gives it: @ stands for the file; one that starts
// with @:LINE:COLUMN: ends with that line of the YAML and a caret under the
// column (the fixtures have no tabs and no UTF-8).
std::string placedMessage(const std::string &file, const std::string &yaml, const std::string &message)
{
    std::string text = message;
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + file.size()))
        text.replace(at, 1, file);
    int line = 0, column = 0;
    if (sscanf(message.c_str(), "@:%d:%d:", &line, &column) != 2)
        return text;
    std::istringstream in(yaml);
    std::string shown;
    for (int number = 0; number < line && std::getline(in, shown); ++number) {
    }
    return text + "\n    " + shown + "\n    " + std::string(static_cast<size_t>(column - 1), ' ') + "^";
}

const std::vector<std::pair<std::string, std::string>> kMistakes = {
    {"",
     "the file holds no settings: copy the example with cp " + exampleConfigPath() + " @, or write at least the lines "
     "devicePath: /dev/input/quilldeck and logLevel: info (yaml-cpp: invalid node; first invalid key: \"devicePath\")"},
    {"# only a comment\n",
     "the file holds no settings: copy the example with cp " + exampleConfigPath() + " @, or write at least the lines "
     "devicePath: /dev/input/quilldeck and logLevel: info (yaml-cpp: invalid node; first invalid key: \"devicePath\")"},
    {"logLevel: info\n",
     "there is no devicePath (it has logLevel): add a line such as \"devicePath: /dev/input/quilldeck\" (yaml-cpp: "
     "invalid node; first invalid key: \"devicePath\")"},
    {"devicepath: /dev/x\nlogLevel: info\n",
     "there is no devicePath (it has devicepath, logLevel; devicepath on line 1 is not devicePath, since keys are "
     "matched exactly, case included): add a line such as \"devicePath: /dev/input/quilldeck\" (yaml-cpp: invalid "
     "node; first invalid key: \"devicePath\")"},
    {"devicePath: /dev/x\n",
     "there is no logLevel (it has devicePath): add a line such as \"logLevel: info\" (yaml-cpp: invalid node; first "
     "invalid key: \"logLevel\")"},
    {"devicePath: [/dev/a, /dev/b]\nlogLevel: info\n",
     "@:1:13: error: devicePath holds a list, not one value: write it as \"devicePath: /dev/input/quilldeck\" "
     "(yaml-cpp: bad conversion)"},
    {"devicePath: /dev/x\nlogLevel:\n  level: info\n",
     "@:3:3: error: logLevel holds a map, not one value: write it as \"logLevel: info\" (yaml-cpp: bad conversion)"},
    {"just words\n",
     "@:1:1: error: the file holds a single value, not settings: copy the example with cp " + exampleConfigPath() +
     " @, or write at least the lines devicePath: /dev/input/quilldeck and logLevel: info (yaml-cpp: operator[] call "
     "on a scalar (key: \"devicePath\"))"},
    {kLayoutHead + "        scirpt: echo hi\n        note: x\n",
     "@:6:7: error: cell row1 key2 (the pad's key G): there is no script (it has scirpt, note; scirpt on line 7 is "
     "not script, since keys are matched exactly, case included): add script: COMMAND under key2, as in key2: {script: "
     "'echo hello'} (yaml-cpp: invalid node; first invalid key: \"script\")"},
    {kLayoutHead,
     "@:6:7: error: cell row1 key2 (the pad's key G): there is no script: add script: COMMAND under key2, as in "
     "key2: {script: 'echo hello'} (yaml-cpp: invalid node; first invalid key: \"script\")"},
    {kHead + "keyboard_layout:\n  row5:\n    keys:\n      key0: {script: x}\n",
     "@:4:3: error: row5 does not name a row of the grid: name the rows row0 to row4 (row entry \"row5\" is number "
     "5, which is not in 0 to 4)"},
    {kHead + "keyboard_layout:\n  row1:\n    keys:\n      key-1: {script: x}\n",
     "@:6:7: error: row entry row1: key-1 does not name a key of the grid: name the cells of a row key0 to key3 "
     "(key entry \"key-1\" is number -1, which is not in 0 to 3)"},
    {kHead + "keyboard_layout:\n  rows:\n",
     "@:4:3: error: rows does not name a row of the grid: name the rows row0 to row4 (row entry name \"rows\" has "
     "no number after its first three characters)"},
    {kLayoutHead + "        script: echo \"a: b\"\n",
     "@:7:24: error: the value of script holds \": \", which YAML takes for the start of another key; put the "
     "command in quotes: script: 'echo \"a: b\"' (yaml-cpp: illegal map value)"},
    {kLayoutHead + "        script: echo it's 10: done\n",
     "@:7:29: error: the value of script holds \": \", which YAML takes for the start of another key; put the "
     "command in quotes: script: 'echo it''s 10: done' (yaml-cpp: illegal map value)"},
    {kLayoutHead + "        script: []\n",
     "@:7:17: error: cell row1 key2 (the pad's key G): script is an empty list, so it names no program: give the "
     "program and then its arguments, one item each, as in script: [playerctl, play-pause], or write script: '' "
     "for none"},
    {kLayoutHead + "        script: [notify-send, [a, b]]\n",
     "@:7:31: error: cell row1 key2 (the pad's key G): item 2 of script is a list; each item is one word of the "
     "command, given as text: put an item that holds brackets or a comma in quotes, as in '[a, b]'"},
    {kLayoutHead + "        script:\n          - notify-send\n          - title: done\n",
     "@:9:13: error: cell row1 key2 (the pad's key G): item 2 of script is a map, since YAML reads a \": \" or "
     "braces in it as one; each item is one word of the command: put it in quotes, as in 'title: done'"},
    {kLayoutHead + "        script: [echo, ~]\n",
     "@:7:24: error: cell row1 key2 (the pad's key G): item 2 of script holds nothing (an empty value, ~ or null): "
     "write '' for an empty word, or give the word"},
    {kLayoutHead + "        script: {echo: a}\n",
     "@:7:17: error: cell row1 key2 (the pad's key G): the script is a map, not a command; put the whole command "
     "in quotes on the line of script: (yaml-cpp: bad conversion)"},
    {kHead + "keyboard_layout:\n  row1:\n    keys:\n      key2: notify-send hi\n",
     "@:6:13: error: cell row1 key2 (the pad's key G): the command follows key2: directly; put it under script:, "
     "as in key2: {script: 'notify-send hi'} (yaml-cpp: operator[] call on a scalar (key: \"script\"))"},
    {kHead + "keyboard_layout:\n  row1:\n    keys:\n      key2: script echo a\n",
     "@:6:13: error: cell row1 key2 (the pad's key G): script has no colon after it, so YAML reads the line as one "
     "command: write key2: {script: 'echo a'} (yaml-cpp: operator[] call on a scalar (key: \"script\"))"},
    {kHead + "keyboard_layout:\n  row1:\n    keys:\n      key2: hold   sleep 1\n",
     "@:6:13: error: cell row1 key2 (the pad's key G): hold has no colon after it, so YAML reads the line as one "
     "command: write key2: {hold: 'sleep 1'} (yaml-cpp: operator[] call on a scalar (key: \"script\"))"},
    {kHead + "keyboard_layout:\n  row3: echo\n",
     "@:4:9: error: row entry row3: row3 holds a single value; a row holds keys:, with the cells key0: to key3: "
     "under it, each with a script: (yaml-cpp: operator[] call on a scalar (key: \"keys\"))"},
};

TEST(ConfigLoad, MistakesNameTheLineTheCellAndTheMend)
{
    TempDir dir;
    for (const auto &[yaml, message] : kMistakes) {
        SCOPED_TRACE(yaml);
        const std::string file = dir.write("bad.yaml", yaml);
        const std::string expected = placedMessage(file, yaml, message);
        try {
            loadConfigYAML(file);
            ADD_FAILURE() << "it loads";
        } catch (const std::exception &error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

// Files that load but hold a likely slip, the warnings they give (@ for the
// file; each placed one ends with its line and a caret) and the cells they
// load (row, column, script), which are what they are without the warnings.
struct WarningCase {
    std::string yaml;
    std::vector<std::string> warnings;
    std::vector<std::tuple<int, int, std::string>> cells;
};

const std::string kNearMiss = " is not a key quilldeck reads, so it is ignored: did you mean ";
const std::string kExactly = "? Keys are matched exactly, case included";
const std::string kRootKnown = " is not a key quilldeck reads, so it is ignored: the keys read here are devicePath, "
                               "logLevel, keyboard_layout, scriptTimeout, notify, holdTime, pages and padKeys; remove it, or "
                               "correct its name";
const std::string kRowKnown = " is not a key quilldeck reads, so it is ignored: the keys read here are keys; remove "
                              "it, or correct its name";
const std::string kCellKnown = " is not a key quilldeck reads, so it is ignored: the keys read here are script, "
                               "timeout, hold, page, send and holdSend; remove it, or correct its name";
const std::string kNullScript = "script holds no command (an empty value, ~ or null), so the key runs the command "
                                "null, which the shell does not find; write script: '' for a key that runs nothing, "
                                "or give the command";
const std::string kNullHold = "hold holds no command (an empty value, ~ or null), so holding the key runs the "
                              "command null, which the shell does not find; remove hold: for a key without a hold "
                              "command, or give the command";
const std::string kLevels = "the levels are trace, debug, info, warn, error and critical";
const std::string kNoLayout = "@: warning: there is no keyboard_layout, so no key has a command: the cells go under "
                              "keyboard_layout:, as in " + exampleConfigPath();
const std::string kCellA = "cell row0 key0 (the pad's key A): ";
const std::string kCellG = "cell row1 key2 (the pad's key G): ";

const std::vector<WarningCase> kWarnings = {
    {kHead + "keyboard_layot:\n  row0: {keys: {key0: {script: x}}}\n",
     {kNoLayout, "@:3:1: warning: keyboard_layot" + kNearMiss + "keyboard_layout" + kExactly},
     {}},
    {kHead + "colour: blue\n", {kNoLayout, "@:3:1: warning: colour" + kRootKnown}, {}},
    {kHead + "keyboard_layout:\n  row0: {keys: {key0: {script: x}}}\ndevicePath: /dev/input/event9\nextra: 1\n",
     {"@:5:1: warning: devicePath is given twice, here and on line 1: the one on line 1 counts and this one is "
      "ignored; keep one of them",
      "@:6:1: warning: extra" + kRootKnown},
     {{0, 0, "x"}}},
    {kHead + "devicepath: /dev/input/event9\nLOGLEVEL: info\nkeyboard_layout: {}\n",
     {"@:3:1: warning: devicepath" + kNearMiss + "devicePath" + kExactly,
      "@:4:1: warning: LOGLEVEL" + kNearMiss + "logLevel" + kExactly},
     {}},
    {kHead + "keyboard_layout:\n  row1:\n    key:\n      key0: {script: x}\n    keys:\n      key2:\n        scirpt: y\n"
             "        script: z\n        Script: w\n",
     {"@:5:5: warning: row entry row1: key" + kNearMiss + "keys" + kExactly,
      "@:9:9: warning: " + kCellG + "scirpt" + kNearMiss + "script" + kExactly,
      "@:11:9: warning: " + kCellG + "Script" + kNearMiss + "script" + kExactly},
     {{1, 2, "z"}}},
    {kHead + "extra_setting: 1\nkeyboard_layout:\n  row0:\n    label: x\n    keys:\n      key0: {script: x, colour: red}\n",
     {"@:3:1: warning: extra_setting" + kRootKnown, "@:6:5: warning: row entry row0: label" + kRowKnown,
      "@:8:25: warning: " + kCellA + "colour" + kCellKnown},
     {{0, 0, "x"}}},
    {kHead + "keyboard_layout:\n  row0:\n    keys:\n      key0:\n        script: echo \"a #b\"\n"
             "      key1:\n        script: echo a # says a\n      key2:\n        script: 'echo \"a #b'\n",
     {"@:7:17: warning: " + kCellA + "the command stops at \" #\", since YAML takes the rest of the line for a "
      "comment, and it leaves a quote open; put the command in quotes: script: 'echo \"a #b\"'"},
     {{0, 0, "echo \"a"}, {0, 1, "echo a"}, {0, 2, "echo \"a #b"}}},
    {kHead + "keyboard_layout:\n  row0:\n    keys:\n      key0:\n        script:\n      key1: {script: ~}\n"
             "      key2: {script: NULL}\n      key3: {script: 'null'}\n",
     {"@:7:9: warning: " + kCellA + kNullScript,
      "@:8:14: warning: cell row0 key1 (the pad's key B): " + kNullScript,
      "@:9:14: warning: cell row0 key2 (the pad's key C): " + kNullScript},
     {{0, 0, "null"}, {0, 1, "null"}, {0, 2, "null"}, {0, 3, "null"}}},
    // Cells directly under their row: the mend is the keys: line.
    {kHead + "keyboard_layout:\n  row1:\n    key0: {script: x}\n    key1: {script: y}\n",
     {"@:5:5: warning: row entry row1: key0 is directly under row1, so the row has no cells: add a line keys: above "
      "it, indented as key0 is, and indent the cells under it"},
     {}},
    // A hold command has the slips of a script.
    {kHead + "keyboard_layout:\n  row0:\n    keys:\n      key0:\n        script: a\n        hold:\n"
             "      key1: {script: b, hold: ~}\n      key2:\n        script: c\n        hold: echo \"held #2\"\n"
             "      key3: {script: '  ', hold: ' '}\n",
     {"@:8:9: warning: " + kCellA + kNullHold,
      "@:9:25: warning: cell row0 key1 (the pad's key B): " + kNullHold,
      "@:12:15: warning: cell row0 key2 (the pad's key C): the command stops at \" #\", since YAML takes the rest "
      "of the line for a comment, and it leaves a quote open; put the command in quotes: hold: 'echo \"held #2\"'",
      "@:13:14: warning: cell row0 key3 (the pad's key D): script holds only blanks, so the key runs nothing; write "
      "script: '' for a key that runs nothing, or give the command",
      "@:13:28: warning: cell row0 key3 (the pad's key D): hold holds only blanks, so holding the key runs nothing; "
      "remove hold: for a key without a hold command, or give the command"},
     {{0, 0, "a"}, {0, 1, "b"}, {0, 2, "c"}, {0, 3, "  "}}},
    {"devicePath: /dev/input/event7\nlogLevel: verbose\n",
     {"@:2:11: warning: verbose is not a log level, so quilldeck logs at info: " + kLevels}, {}},
    {"devicePath: /dev/input/event7\nlogLevel: Debug\n",
     {"@:2:11: warning: Debug is not a log level, so quilldeck logs at info: did you mean debug? " + kLevels}, {}},
    {kHead + "keyboard_layout:\n  row1:\n    keys:\n      key3: {script: first}\n      key0: {script: e}\n"
             "      key3: {script: second}\n",
     {"@:8:7: warning: the pad's key H (row 1, key 3) is set again here; line 6 sets it too, and this later command "
      "counts; keep one of them"},
     {{1, 0, "e"}, {1, 3, "second"}}},
    {kHead + "keyboard_layout:\n  row1:\n    keys:\n      key0: {script: first}\n      key1: {script: kept}\n"
             "  row01:\n    keys:\n      key0: {script: second}\n",
     {"@:8:3: warning: row 1 (row01) is set again here; line 4 sets it too, and the cells of both count, a cell set "
      "in both keeping the later command; keep one of them",
      "@:10:7: warning: the pad's key E (row 1, key 0) is set again here; line 6 sets it too, and this later command "
      "counts; keep one of them"},
     {{1, 0, "second"}, {1, 1, "kept"}}},
    {kHead + "keyboard_layout:\n  row1:\n    keys:\n      key0: {script: a}\n  row1:\n    keys:\n"
             "      key1: {script: b}\n",
     {"@:7:3: warning: row 1 (row1) is set again here; line 4 sets it too, and the cells of both count, a cell set "
      "in both keeping the later command; keep one of them"},
     {{1, 0, "a"}, {1, 1, "b"}}},
    {"devicePath: /dev/input/event7\nlogLevel: debug\ndevicePath: /dev/input/event9\nkeyboard_layout:\n  row2:\n"
     "    keys:\n      key1:\n        script: one\n        script: two\n",
     {"@:3:1: warning: devicePath is given twice, here and on line 1: the one on line 1 counts and this one is "
      "ignored; keep one of them",
      "@:9:9: warning: cell row2 key1 (the pad's key J): script is given twice, here and on line 8: the one on line 8 "
      "counts and this one is ignored; keep one of them"},
     {{2, 1, "one"}}},
    {kHead + "keyboard_layout:\n  rwo3:\n    keys:\n      kye1: {script: x}\n",
     {"@:4:3: warning: rwo3 is read as row3, since only the number after the first three characters counts; name it "
      "row3",
      "@:6:7: warning: row entry rwo3: kye1 is read as key1, since only the number after the first three characters "
      "counts; name it key1"},
     {{3, 1, "x"}}},    // Two letters off is still a likely slip; three (lgLvl) is only an
    // unknown key.
    {kHead + "keybord_layot: {}\nlogLvl: info\nlgLvl: info\nkeyboard_layout:\n  row1:\n    ky: {}\n    keys:\n"
             "      key2:\n        script: z\n        srpt: y\n",
     {"@:3:1: warning: keybord_layot" + kNearMiss + "keyboard_layout" + kExactly,
      "@:4:1: warning: logLvl" + kNearMiss + "logLevel" + kExactly, "@:5:1: warning: lgLvl" + kRootKnown,
      "@:8:5: warning: row entry row1: ky" + kNearMiss + "keys" + kExactly,
      "@:12:9: warning: " + kCellG + "srpt" + kNearMiss + "script" + kExactly},
     {{1, 2, "z"}}},
};

// notify takes one of three words; anything else is refused with the mend.
TEST(ConfigLoad, NotifyTakesErrorsFailuresOrOff)
{
    TempDir dir;
    const std::string base = "devicePath: /dev/input/event7\nlogLevel: info\n";
    const std::vector<std::pair<std::string, NotifyChoice>> loads = {
        {"", NotifyChoice::errors},
        {"notify: errors\n", NotifyChoice::errors},
        {"notify: failures\n", NotifyChoice::failures},
        {"notify: off\n", NotifyChoice::off},
        {"notify: 'off'\n", NotifyChoice::off},
    };
    for (const auto &[line, choice] : loads)
        EXPECT_EQ(loadConfigYAML(dir.write("q.yaml", base + line)).notify, choice) << line;
    const std::string mend = "write notify: errors (the default: a reload refused, a command that cannot start or is "
                             "stopped at its limit), notify: failures (also every command that fails) or notify: off";
    // The place, the fault and the mend, then the line and a caret.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"notify: Off\n", ":3:9: error: notify is Off, which is not a choice: " + mend + "\n    notify: Off\n            ^"},
        {"notify: yes\n", ":3:9: error: notify is yes, which is not a choice: " + mend + "\n    notify: yes\n            ^"},
        {"notify: [errors]\n",
         ":3:9: error: notify holds a list, not one value: " + mend + "\n    notify: [errors]\n            ^"},
        {"notify:\n", ":4:1: error: notify holds nothing, not one value: " + mend + "\n    \n    ^"},
    };
    for (const auto &[line, message] : refused) {
        const std::string path = dir.write("q.yaml", base + line);
        try {
            loadConfigYAML(path);
            ADD_FAILURE() << line << " loaded";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(error.what(), path + message) << line;
        }
    }
}

TEST(ConfigLoad, LikelySlipsLoadWithWarnings)
{
    TempDir dir;
    for (const WarningCase &slip : kWarnings) {
        SCOPED_TRACE(slip.yaml);
        const std::string file = dir.write("slip.yaml", slip.yaml);
        std::vector<std::string> warnings, expected;
        for (const std::string &warning : slip.warnings)
            expected.push_back(placedMessage(file, slip.yaml, warning));
        KeyboardConfig warned = parseConfigYAML(file, &warnings);
        EXPECT_EQ(warnings, expected);
        KeyboardConfig plain = parseConfigYAML(file);
        EXPECT_EQ(warned.devicePath, plain.devicePath);
        EXPECT_EQ(warned.logLevel, plain.logLevel);
        std::vector<std::vector<std::string>> cells(kGridRows, std::vector<std::string>(kGridColumns));
        for (const auto &[row, column, script] : slip.cells)
            cells[row][column] = script;
        for (int row = 0; row < kGridRows; ++row)
            for (int column = 0; column < kGridColumns; ++column) {
                EXPECT_EQ(warned.rows[row].keys[column].script, plain.rows[row].keys[column].script);
                EXPECT_EQ(warned.rows[row].keys[column].script, cells[row][column]) << row << "x" << column;
            }
    }
}

// In --check of a file that does not load, the note of a pad not plugged
// in comes after the faults: it is not why the file does not load.
TEST(ConfigLoad, CheckOfAFileThatDoesNotLoadPutsTheDeviceNoteLast)
{
    TempDir dir;
    const std::string yaml = "devicePath: " + dir.path + "/no-pad\nlogLevel: info\nkeyboard_layout:\n  row0:\n"
                             "    keys:\n      key0: echo\n";
    const std::string file = dir.write("faults.yaml", yaml);
    KeyboardConfig config;
    std::vector<std::string> warnings;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadForCheck(file, config, warnings));
    const std::string text = testing::internal::GetCapturedStderr();
    const std::string heading = "quilldeck: cannot load configuration " + file + ":\n";
    const std::string fault = placedMessage(file, yaml, "@:6:13: error: cell row0 key0 (the pad's key A): the command "
                                                        "follows key0: directly; put it under script:, as in key0: "
                                                        "{script: 'echo'} (yaml-cpp: operator[] call on a scalar (key: "
                                                        "\"script\"))");
    EXPECT_EQ(text.substr(0, heading.size() + fault.size() + 1), heading + fault + "\n") << text;
    EXPECT_NE(text.find("\n" + file + ":1:13: note: " + dir.path + "/no-pad does not exist now"), std::string::npos)
        << text;
}

// Given a list of faults, as --check gives one, every fault of the document
// is kept in it, in file order, and the cells around them still load; the
// daemon's load stops at the first.
TEST(ConfigLoad, EveryFaultOfTheDocumentIsListed)
{
    TempDir dir;
    const std::string yaml = "keyboard_layout:\n  row5:\n    keys:\n      key0: {script: x}\n  row1:\n"
                             "    keys:\n      key0: echo\n      key1: {script: kept}\n      key9: {script: y}\n";
    const std::string file = dir.write("faults.yaml", yaml);
    std::vector<std::string> warnings, faults;
    KeyboardConfig config = loadConfigYAML(file, &warnings, &faults);
    const std::vector<std::string> expected = {
        placedMessage(file, yaml, "@: error: there is no devicePath (it has keyboard_layout): add a line such as "
                                  "\"devicePath: /dev/input/quilldeck\" (yaml-cpp: invalid node; first invalid key: "
                                  "\"devicePath\")"),
        placedMessage(file, yaml, "@: error: there is no logLevel (it has keyboard_layout): add a line such as "
                                  "\"logLevel: info\" (yaml-cpp: invalid node; first invalid key: \"logLevel\")"),
        placedMessage(file, yaml, "@:2:3: error: row5 does not name a row of the grid: name the rows row0 to row4 (row "
                                  "entry \"row5\" is number 5, which is not in 0 to 4)"),
        placedMessage(file, yaml, "@:7:13: error: cell row1 key0 (the pad's key E): the command follows key0: directly; "
                                  "put it under script:, as in key0: {script: 'echo'} (yaml-cpp: operator[] call on a "
                                  "scalar (key: \"script\"))"),
        placedMessage(file, yaml, "@:9:7: error: row entry row1: key9 does not name a key of the grid: name the cells of "
                                  "a row key0 to key3 (key entry \"key9\" is number 9, which is not in 0 to 3)"),
    };
    EXPECT_EQ(faults, expected);
    EXPECT_EQ(warnings, std::vector<std::string>());
    EXPECT_EQ(config.rows[1].keys[1].script, "kept");
    try {
        loadConfigYAML(file);
        ADD_FAILURE() << "it loads";
    } catch (const std::exception &error) {
        EXPECT_EQ(faultItem(error, file), expected[0]);
    }
}

// The place of a warning: the line shown as it is, control characters
// escaped, and the caret under the column across tabs and UTF-8 characters.
TEST(ConfigLoad, TheCaretStandsUnderTheColumn)
{
    const std::vector<std::tuple<std::string, size_t, std::string, std::string>> table = {
        {"  key0: x", 2, "  key0: x", "  "},
        {"\tkey0: x", 1, "\tkey0: x", "\t"},
        {"  \xc3\xa9t\xc3\xa9: x", 7, "  \xc3\xa9t\xc3\xa9: x", "     "},
        {"a\x1b[31mb", 6, "a\\x1b[31mb", "         "},
        {"key: x\r", 5, "key: x", "     "},
    };
    for (const auto &[line, column, shown, pad] : table) {
        SCOPED_TRACE(line);
        EXPECT_EQ(shownLine(line, column), std::make_pair(shown, pad));
    }
}

// Slips of the loader's own cases: every other case of them is well-formed.
const std::vector<std::string> kSlipLoads = {"null scripts read as the text null, quoted NULL stays",
                                             "later entries for the same cell win",
                                             "unknown keys are ignored where they are not entries"};

TEST(ConfigLoad, WellFormedFilesGiveNoWarning)
{
    TempDir dir;
    std::vector<std::string> files = {EXAMPLE_CONFIG};
    for (const LoadCase &load : kLoads)
        if (std::find(kSlipLoads.begin(), kSlipLoads.end(), load.what) == kSlipLoads.end())
            files.push_back(dir.write(std::to_string(files.size()) + ".yaml", load.yaml));
    ASSERT_EQ(files.size(), kLoads.size() + 1 - kSlipLoads.size());
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        std::vector<std::string> warnings;
        parseConfigYAML(file, &warnings);
        EXPECT_EQ(warnings, std::vector<std::string>());
    }
}

TEST(CheckTable, CommandsAreEscapedAndCutToTheLine)
{
    const std::vector<std::tuple<std::string, size_t, std::string>> table = {
        {"echo hi", 20, "echo hi"},
        {"0123456789", 10, "0123456789"},
        {"0123456789a", 10, "0123456..."},
        {"echo a\necho\tb\x01", 40, "echo a\\necho\\tb\\x01"},
        {"echo \xc3\xa9t\xc3\xa9 \xe2\x82\xac", 10, "echo \xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
        {"echo \xc3\xa9t\xc3\xa9 \xe2\x82\xac!", 10, "echo \xc3\xa9t..."},
    };
    for (const auto &[script, width, shown] : table)
        EXPECT_EQ(tableText(script, width), shown) << script;
}

// The scripts run as whoever runs quilldeck: a file that somebody else may
// write is refused, and so is one in a folder where others may replace it.
TEST(ConfigLoad, FilesThatOthersMayWriteAreRefused)
{
    TempDir dir;
    std::string file = dir.write("c.yaml", kHead);
    const std::string others = "other users may write it and so run commands as you; run chmod go-w " + file + "\n$";
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        mode_t folder;
        std::string refusal;  // empty: it loads
    };
    const uid_t self = geteuid();
    const gid_t ownGroup = getegid();
    std::vector<Case> table = {
        {0644, self, ownGroup, 0700, ""},
        {0600, self, ownGroup, 0755, ""},
        {0666, self, ownGroup, 0700, others},
        {0602, self, ownGroup, 0700, others},
        {0644, self, ownGroup, 0777, "other users may replace it, since they may write its folder; run chmod o-w " + dir.path + "\n$"},
        {0644, self, ownGroup, 01777, ""},
    };
    // Only root can hand a file to another owner or group.
    if (self == 0) {
        const gid_t users = 100;
        table.push_back({0664, 0, 0, 0700, ""});  // root's private group
        table.push_back({0664, 0, users, 0700, others});
        table.push_back({0644, 65534, 65534, 0700, "it belongs to nobody \\(uid 65534\\), not to you or root, and its owner could run "
                                                  "commands as you; run chown root " + file + "\n$"});
    }
    for (const Case &check : table) {
        SCOPED_TRACE(std::to_string(check.mode) + " " + std::to_string(check.owner) + ":" + std::to_string(check.group) +
                     " in a folder " + std::to_string(check.folder));
        ASSERT_EQ(chown(file.c_str(), check.owner, check.group), 0);
        ASSERT_EQ(chmod(file.c_str(), check.mode), 0);
        ASSERT_EQ(chmod(dir.path.c_str(), check.folder), 0);
        if (check.refusal.empty())
            EXPECT_EQ(parseConfigYAML(file).devicePath, "/dev/input/event7");
        else
            EXPECT_EXIT(parseConfigYAML(file), testing::ExitedWithCode(78),
                        "^quilldeck: cannot load configuration " + file + ": " + check.refusal);
    }
    chmod(dir.path.c_str(), 0700);
}

TEST(ConfigLoad, FilesThatCannotBeReadAreRefusedBeforeParsing)
{
    TempDir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string large = dir.write("large.yaml", kHead + "# " + std::string(kMaxConfigSize, 'x') + "\n");
    const std::vector<std::pair<std::string, std::string>> table = {
        {dir.path + "/missing.yaml",
         "No such file or directory: to start, run sudo quilldeck-setup, which sets a pad up and writes this file, or "
         "copy the example with cp " + exampleConfigPath() + " " + dir.path + "/missing.yaml and set its devicePath"},
        {dir.path + "/none/quillDeck.yaml",
         "No such file or directory: to start, run sudo quilldeck-setup, which sets a pad up and writes this file, or "
         "copy the example with mkdir -p " + dir.path + "/none && cp " + exampleConfigPath() + " " + dir.path +
             "/none/quillDeck.yaml and set its devicePath"},
        {dir.path, "it is a directory"},
        {fifo, "it is not a regular file"},
        {large, "it is larger than 1048576 bytes"},
    };
    for (const auto &[path, message] : table)
        EXPECT_EXIT(parseConfigYAML(path), testing::ExitedWithCode(78),
                    "^quilldeck: cannot load configuration " + path + ": " + message + "\n$");
}

// Accounts that the layouts below are tried with. alice's group is her own
// private group; staff has alice and bob; carol's group is named as she is
// but lists dave; erin's group is also frank's primary group. A child
// sees them in a root of the test's own, where only root may take it.
constexpr uid_t kAlice = 4242, kBob = 4343, kCarol = 4444, kErin = 4646;
constexpr gid_t kStaff = 4300;
const char kTestPasswd[] = "root:x:0:0:root:/root:/bin/sh\n"
                           "qdalice:x:4242:4242::/nonexistent:/bin/sh\n"
                           "qdbob:x:4343:4343::/nonexistent:/bin/sh\n"
                           "qdcarol:x:4444:4444::/nonexistent:/bin/sh\n"
                           "qddave:x:4545:4545::/nonexistent:/bin/sh\n"
                           "qderin:x:4646:4646::/nonexistent:/bin/sh\n"
                           "qdfrank:x:4747:4646::/nonexistent:/bin/sh\n";
const char kTestGroup[] = "root:x:0:\nqdalice:x:4242:\nqdbob:x:4343:\nqdcarol:x:4444:qddave\nqddave:x:4545:\n"
                          "qderin:x:4646:\nqdstaff:x:4300:qdalice,qdbob\n";

// A folder to be the root of a child that becomes a test account, with the
// accounts in its /etc.
struct TestRoot : TempDir {
    TestRoot()
    {
        chmod(path.c_str(), 0755);
        mkdir((path + "/etc").c_str(), 0755);
        write("etc/passwd", kTestPasswd);
        write("etc/group", kTestGroup);
    }
};

// In a forked child: the test root, where the test accounts are the only
// ones, then the rights of uid (with its own primary group only). Ends the
// child with status 2 if that cannot be done.
void becomeTestAccount(uid_t uid, const TestRoot &root)
{
    if (chroot(root.path.c_str()) != 0 || chdir("/") != 0) {
        perror("test root");
        exit(2);
    }
    const passwd *user = getpwuid(uid);
    if (user == nullptr || setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(uid) != 0) {
        perror("test account");
        exit(2);
    }
}

// One entry of a layout, in the test root "@" (root's, mode 0755). Kinds: 'd' folder, 'f' file,
// 'l' symbolic link to `extra`, 'a' an ACL entry `extra` added with setfacl.
struct Node {
    char kind;
    std::string path;
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::string extra;
};

struct Layout {
    const char *what;
    uid_t runner;
    std::vector<Node> nodes;
    std::string config;   // the path given to quilldeck, from "@" or, after "./", relative to it
    std::string refusal;  // what follows "FILE: " in the message; empty: it loads
};

Node dir(const std::string &path, mode_t mode, uid_t owner = kAlice, gid_t group = kAlice)
{
    return Node{'d', path, mode, owner, group, ""};
}
Node file(const std::string &path, mode_t mode, uid_t owner = kAlice, gid_t group = kAlice)
{
    return Node{'f', path, mode, owner, group, ""};
}
Node link(const std::string &path, const std::string &target, uid_t owner = kAlice)
{
    return Node{'l', path, 0, owner, owner, target};
}
Node acl(const std::string &path, const std::string &entry)
{
    return Node{'a', path, 0, 0, 0, entry};
}

const std::string kWritable = "other users may write it and so run commands as you; run ";
const std::string kReplaceable = "other users may replace ";

const std::vector<Layout> kLayouts = {
    // Safe layouts, which load.
    {"a home 0755 and ~/.config 0755", kAlice, {dir("h", 0755), dir("h/.config", 0755), file("h/.config/q.yaml", 0644)},
     "h/.config/q.yaml", ""},
    {"a home 0700, ~/.config 0775 and a file 0664 in the private group", kAlice,
     {dir("h", 0700), dir("h/.config", 0775), file("h/.config/q.yaml", 0664)}, "h/.config/q.yaml", ""},
    {"the user's own file in a sticky folder that all may write", kAlice, {dir("tmp", 01777, 0, 0), file("tmp/q.yaml", 0600)},
     "tmp/q.yaml", ""},
    {"root's file 0664 in its private group, in root's folder", kAlice, {dir("srv", 0755, 0, 0), file("srv/q.yaml", 0664, 0, 0)},
     "srv/q.yaml", ""},
    {"root running its own file in root's folders", 0, {dir("srv", 0755, 0, 0), file("srv/q.yaml", 0644, 0, 0)},
     "srv/q.yaml", ""},
    {"an ACL that lets another user read only", kAlice, {file("q.yaml", 0644), acl("q.yaml", "u:4343:r")}, "q.yaml", ""},
    {"an ACL entry that would let another user write, masked off", kAlice,
     {file("q.yaml", 0644), acl("q.yaml", "u:4343:rw"), acl("q.yaml", "m:r")}, "q.yaml", ""},
    {"an ACL entry for the user, on a file whose group is shared but may not write", kAlice,
     {file("q.yaml", 0644, kAlice, kStaff), acl("q.yaml", "u:4242:rw")}, "q.yaml", ""},
    {"the user's link in a sticky folder, to a file in the user's folder", kAlice,
     {dir("tmp", 01777, 0, 0), dir("cfg", 0755), file("cfg/q.yaml", 0644), link("tmp/q.yaml", "../cfg/q.yaml")},
     "tmp/q.yaml", ""},
    {"a chain of two links with relative targets, and a way through ..", kAlice,
     {dir("cfg", 0755), dir("dots", 0700), dir("dots/x", 0755), file("dots/x/q.yaml", 0644),
      link("cfg/q.yaml", "../dots/current"), link("dots/current", "x/q.yaml")},
     "dots/x/../../cfg/q.yaml", ""},

    // Another user may write the file.
    {"an ACL entry that lets another user write", kAlice, {file("q.yaml", 0644), acl("q.yaml", "u:4343:rw")}, "q.yaml",
     kWritable + "setfacl -x u:qdbob @/q.yaml"},
    {"an ACL entry that lets a shared group write", kAlice, {file("q.yaml", 0644), acl("q.yaml", "g:4300:rw")}, "q.yaml",
     kWritable + "setfacl -x g:qdstaff @/q.yaml"},
    {"group write in a shared group", kAlice, {file("q.yaml", 0664, kAlice, kStaff)}, "q.yaml",
     kWritable + "chmod go-w @/q.yaml"},
    {"group write in a group named as its owner that lists another member", kCarol,
     {file("q.yaml", 0664, kCarol, kCarol)}, "q.yaml", kWritable + "chmod go-w @/q.yaml"},
    {"group write in a group that is another user's primary group", kErin, {file("q.yaml", 0664, kErin, kErin)}, "q.yaml",
     kWritable + "chmod go-w @/q.yaml"},
    {"a file of another user", kAlice, {file("q.yaml", 0644, kBob, kBob)}, "q.yaml",
     "it belongs to qdbob (uid 4343), not to you or root, and its owner could run commands as you; run sudo chown qdalice "
     "@/q.yaml"},

    // Another user may replace the file, or something on the way to it.
    {"a folder of another user", kAlice, {dir("h", 0755, kBob, kBob), file("h/q.yaml", 0644)}, "h/q.yaml",
     "the folder @/h belongs to qdbob (uid 4343), not to you or root, and its owner could replace it and so run commands "
     "as you; keep the file in folders of your own, or run sudo chown qdalice @/h"},
    {"root's file in a folder of the user, for root", 0, {dir("h", 0755), file("h/q.yaml", 0644, 0, 0)}, "h/q.yaml",
     "the folder @/h belongs to qdalice (uid 4242), not to you or root, and its owner could replace it and so run "
     "commands as you; keep the file in folders of your own, or run quilldeck as qdalice instead: put sudo -u qdalice "
     "before the same command"},
    {"the user's own file, for root", 0, {dir("h", 0755), file("h/q.yaml", 0644)}, "h/q.yaml",
     "the folder @/h belongs to qdalice (uid 4242), not to you or root, and its owner could replace it and so run "
     "commands as you; keep the file in folders of your own, or run quilldeck as qdalice instead: put sudo -u qdalice "
     "before the same command"},
    {"a folder that a shared group may write", kAlice, {dir("h", 0775, kAlice, kStaff), file("h/q.yaml", 0644)},
     "h/q.yaml", kReplaceable + "it, since they may write its folder; run chmod g-w @/h"},
    {"a folder in a group named as its owner that lists another member", kCarol,
     {dir("h", 0775, kCarol, kCarol), file("h/q.yaml", 0644, kCarol, kCarol)}, "h/q.yaml",
     kReplaceable + "it, since they may write its folder; run chmod g-w @/h"},
    {"a folder whose ACL lets another user write", kAlice, {dir("h", 0755), acl("h", "u:4343:rwx"), file("h/q.yaml", 0644)},
     "h/q.yaml", kReplaceable + "it, since they may write its folder; run setfacl -x u:qdbob @/h"},
    {"a folder further up that all may write", kAlice,
     {dir("shared", 0777), dir("shared/cfg", 0755), file("shared/cfg/q.yaml", 0644)}, "shared/cfg/q.yaml",
     kReplaceable + "@/shared/cfg on the way to it, since they may write its folder; run chmod o-w @/shared"},
    {"a link in a folder that all may write, to a file in a safe folder", kAlice,
     {dir("pub", 0777), dir("cfg", 0755), file("cfg/q.yaml", 0644), link("pub/q.yaml", "../cfg/q.yaml")},
     "pub/q.yaml", kReplaceable + "@/pub/q.yaml on the way to it, since they may write its folder; run chmod o-w @/pub"},
    {"a link in a safe folder, to a file in a folder that all may write", kAlice,
     {dir("pub", 0777), dir("cfg", 0755), file("pub/q.yaml", 0644), link("cfg/q.yaml", "@/pub/q.yaml")},
     "cfg/q.yaml", kReplaceable + "it, since they may write its folder; run chmod o-w @/pub"},
    {"another user's link in a sticky folder", kAlice,
     {dir("tmp", 01777, 0, 0), file("q.yaml", 0644), link("tmp/q.yaml", "@/q.yaml", kBob)}, "tmp/q.yaml",
     "@/tmp/q.yaml belongs to qdbob (uid 4343), not to you or root, and lies in @/tmp, which others may write, so its owner could "
     "replace it and run commands as you; keep the file and its links in folders of your own"},
    {"the middle link of a chain in a folder that a shared group may write", kAlice,
     {dir("cfg", 0755), dir("team", 0775, kAlice, kStaff), dir("real", 0755), file("real/q.yaml", 0644),
      link("cfg/q.yaml", "../team/q.yaml"), link("team/q.yaml", "../real/q.yaml")},
     "cfg/q.yaml", kReplaceable + "@/team/q.yaml on the way to it, since they may write its folder; run chmod g-w @/team"},
    {"a relative path, from the working folder", kAlice, {dir("pub", 0777), file("pub/q.yaml", 0644)}, "./pub/q.yaml",
     kReplaceable + "it, since they may write its folder; run chmod o-w @/pub"},

    // The user may not read the file.
    {"root's file 0600", kAlice, {dir("srv", 0755, 0, 0), file("srv/q.yaml", 0600, 0, 0)}, "srv/q.yaml",
     "you (qdalice) may not read it: it belongs to root (uid 0) and has mode 0600; make it yours with sudo chown qdalice "
     "@/srv/q.yaml (Permission denied)"},
    {"the user's own file without read permission", kAlice, {file("q.yaml", 0200)}, "q.yaml",
     "its mode 0200 does not let you read it; run chmod u+r @/q.yaml (Permission denied)"},
    {"a folder on the way that the user may not enter", kAlice, {dir("h", 0700, kBob, kBob), file("h/q.yaml", 0644, kBob, kBob)},
     "h/q.yaml",
     "you (qdalice) may not enter the folder @/h, which belongs to qdbob (uid 4343) and has mode 0700; keep the file in a "
     "folder of your own (Permission denied)"},
    {"links that lead round in a circle", kAlice, {link("a.yaml", "b.yaml"), link("b.yaml", "a.yaml")}, "a.yaml",
     "Too many levels of symbolic links"},
};

// A text that a death test's regular expression matches as it stands.
std::string regexLiteral(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string fromRoot(const std::string &text)
{
    std::string result;
    for (char c : text)
        if (c != '@')
            result += c;
    return result;
}

TEST(ConfigLoad, LayoutsOfFoldersLinksAndAclsLoadOrAreRefusedWithTheirMend)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to test users and running as them needs root";
    for (const Layout &layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        TestRoot root;
        for (const Node &node : layout.nodes) {
            const std::string path = root.path + "/" + node.path;
            int made = 0;
            if (node.kind == 'd')
                made = mkdir(path.c_str(), node.mode);
            if (node.kind == 'f')
                std::ofstream(path) << kHead;
            if (node.kind == 'l')
                made = symlink(fromRoot(node.extra).c_str(), path.c_str());
            if (node.kind == 'a')
                made = system(("setfacl -m " + node.extra + " " + path).c_str());
            else if (made == 0)
                made = lchown(path.c_str(), node.owner, node.group);
            if (made == 0 && (node.kind == 'd' || node.kind == 'f'))
                made = chmod(path.c_str(), node.mode);
            ASSERT_EQ(made, 0) << node.kind << " " << path;
        }
        const bool relative = layout.config.rfind("./", 0) == 0;
        const std::string config = relative ? layout.config.substr(2) : "/" + layout.config;
        // The child ends with _exit: in the test root there is no /proc for
        // a leak checker run at exit.
        EXPECT_EXIT(
            {
                becomeTestAccount(layout.runner, root);
                try {
                    _exit(loadConfigYAML(config).devicePath == "/dev/input/event7" ? 0 : 3);
                } catch (const std::exception &error) {
                    fprintf(stderr, "%s\n", error.what());
                    _exit(78);
                }
            },
            testing::ExitedWithCode(layout.refusal.empty() ? 0 : 78),
            layout.refusal.empty() ? std::string("^$") : "^" + regexLiteral(fromRoot(layout.refusal)) + "\n$");
    }
}

// The file is edited between two releases: the first release's script makes
// the edit, and the second, queued meanwhile, must meet what the file says
// then. B's script is "echo old" before the edit.
struct Edit {
    const char *what;
    std::string command;  // run by A's script; next.yaml holds a new file
    std::string next;     // what next.yaml holds; "echo new" for B in good files
    std::string ran;
    std::vector<std::string> log;  // after A's "Running script" line
};

// notify: is one of the settings that a reload takes.
TEST(LiveConfiguration, AReloadTakesAChangedNotifyChoice)
{
    TempDir dir;
    const std::string path = dir.write("quillDeck.yaml", kHead);
    ConfigWatch watch;
    watch.path = path;
    KeyboardConfig config = parseConfigYAML(path);
    useLogger(spdlog::level::info);
    testing::internal::CaptureStdout();
    watchConfig(watch);
    for (const auto &[line, choice] : std::vector<std::pair<std::string, NotifyChoice>>{
             {"notify: off\n", NotifyChoice::off},
             {"notify: failures\n", NotifyChoice::failures},
             {"", NotifyChoice::errors}}) {
        dir.write("quillDeck.yaml", kHead + line);
        watch.edited = true;
        reloadIfEdited(watch, config, desktop);
        EXPECT_EQ(config.notify, choice) << line;
    }
    testing::internal::GetCapturedStdout();
    close(watch.way.fd);
}

TEST(LiveConfiguration, AnEditTakesEffectAtTheNextRelease)
{
    TempDir dir;
    const std::string real = dir.path + "/real/quillDeck.yaml";
    const std::string link = dir.path + "/quillDeck.yaml";
    const std::string ran = " >> " + dir.path + "/ran";
    auto file = [&](const std::string &device, const std::string &b, const std::string &level = "info") {
        return "devicePath: " + device + "\nlogLevel: " + level + "\nkeyboard_layout:\n  row0:\n    keys:\n"
               "      key0: {script: sh " + dir.path + "/edit}\n      key1: {script: '" + b + "'}\n";
    };
    const std::string next = dir.path + "/next.yaml";
    const std::string good = file("/dev/input/event7", "echo new" + ran);
    const std::vector<Edit> table = {
        {"written in place", "cat " + next + " > " + link, good, "new\n",
         {"[I] Configuration reloaded from " + link, "[I] Running script: echo new" + ran}},
        {"a new file renamed over it", "cp " + next + " " + link + ".new && mv " + link + ".new " + link, good,
         "new\n", {"[I] Configuration reloaded from " + link, "[I] Running script: echo new" + ran}},
        {"the file a symbolic link leads to, edited", "cat " + next + " > " + real, good, "new\n",
         {"[I] Configuration reloaded from " + link, "[I] Running script: echo new" + ran}},
        {"a save that does not load", "cat " + next + " > " + link, "devicePath: [\n", "old\n",
         {"[E] Cannot reload configuration " + link + ":",
          "unformatted: " + link + ":2:1: error: this is not well-formed YAML: check the indentation and the quotes of "
          "this line and the one before, or compare with " + exampleConfigPath() +
              " (yaml-cpp: end of sequence flow not found)",
          "unformatted:     ", "unformatted:     ^", "[I] Running script: echo old" + ran}},
        {"a save with a misspelt key", "cat " + next + " > " + link, good + "logLevle: debug\n", "new\n",
         {"[I] Configuration reloaded from " + link,
          "[W] " + link + ":8:1: warning: logLevle is not a key quilldeck reads, so it is ignored: did you mean "
          "logLevel? Keys are matched exactly, case included",
          "unformatted:     logLevle: debug", "unformatted:     ^",
          "[I] Running script: echo new" + ran}},
        {"another device", "cat " + next + " > " + link, file("/dev/input/event9", "echo new" + ran), "new\n",
         {"[W] The configuration names the device /dev/input/event9: restart quilldeck to use it; "
          "/dev/input/event7 stays in use",
          "[I] Configuration reloaded from " + link, "[I] Running script: echo new" + ran}},
        {"a higher log level", "cat " + next + " > " + link, file("/dev/input/event7", "echo new" + ran, "error"),
         "new\n", {}},
        {"another file in the folder", "cat " + next + " > " + dir.path + "/other.yaml", good, "old\n",
         {"[I] Running script: echo old" + ran}},
    };
    for (const Edit &edit : table) {
        SCOPED_TRACE(edit.what);
        useLogger(spdlog::level::info);
        (void)system(("rm -rf " + dir.path + "/* && mkdir " + dir.path + "/real").c_str());
        std::ofstream(real) << file("/dev/input/event7", "echo old" + ran);
        ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
        std::ofstream(dir.path + "/edit") << edit.command << "\n";
        std::ofstream(next) << edit.next;

        ConfigWatch watch;
        watch.path = link;
        KeyboardConfig config = parseConfigYAML(link);
        watchConfig(watch);
        LoopRun loop;
        loop.tap(KEY_A);
        loop.tap(KEY_B);
        int fd = loop.connect();
        ASSERT_GE(fd, 0);
        testing::internal::CaptureStdout();
        reportEndOfLoop(runEventLoop(fd, buildKeyMap(), config, watch, nullptr, &testProcess));
        std::vector<std::string> lines = logLines(testing::internal::GetCapturedStdout());
        close(fd);
        close(watch.way.fd);

        EXPECT_EQ(readFile(dir.path + "/ran"), edit.ran);
        std::vector<std::string> expected = {"[I] Running script: sh " + dir.path + "/edit"};
        expected.insert(expected.end(), edit.log.begin(), edit.log.end());
        expected.push_back("[E] Device disconnected. Exiting");
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(config.devicePath, "/dev/input/event7");
    }
}

// A configuration for the watched runs below: A, B and C run the edit
// scripts edit0 to edit2 in the case's folder, T writes which version of the
// file is in force.
std::string versionFile(const std::string &base, const std::string &version)
{
    std::string text = "devicePath: /dev/input/event7\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n";
    for (int edit = 0; edit < 3; ++edit)
        text += "      key" + std::to_string(edit) + ": {script: sh " + base + "/edit" + std::to_string(edit) + "}\n";
    return text + "  row4:\n    keys:\n      key3: {script: echo " + version + " >> " + base + "/ran}\n";
}

constexpr uint16_t kEditKeys[] = {KEY_A, KEY_B, KEY_C};

// Runs the event loop over releases of the keys, with the watch, and gives
// back its log lines.
std::vector<std::string> runWatched(ConfigWatch &watch, KeyboardConfig &config, const std::vector<uint16_t> &keys)
{
    LoopRun loop;
    for (uint16_t key : keys)
        loop.tap(key);
    int fd = loop.connect();
    EXPECT_GE(fd, 0);
    useLogger(spdlog::level::info);
    testing::internal::CaptureStdout();
    runEventLoop(fd, buildKeyMap(), config, watch, nullptr, &testProcess);
    close(fd);
    return logLines(testing::internal::GetCapturedStdout());
}

size_t countLines(const std::vector<std::string> &lines, const std::string &start)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string &line) { return line.rfind(start, 0) == 0; }));
}

// Each edit is made by a key's script and followed by a release of T, which
// must meet the file as it then stands; v0.yaml, v1.yaml and v2.yaml are
// the versions, and every command runs in the case's folder.
struct EditSequence {
    const char *what;
    std::string setup;
    std::string config;
    std::vector<std::string> edits;
    std::string ran;
    size_t reloads;
    size_t refusals;
};

const std::vector<EditSequence> kEditSequences = {
    {"the folder deleted and made again, then the file in it edited", "mkdir cfg && cp v0.yaml cfg/q.yaml", "cfg/q.yaml",
     {"rm -rf cfg && mkdir cfg && cp v1.yaml cfg/q.yaml", "cat v2.yaml > cfg/q.yaml"}, "v1\nv2\n", 2, 0},
    {"a link retargeted in two steps, then its old and its new target edited",
     "cp v0.yaml a.yaml && cp v1.yaml b.yaml && ln -s a.yaml q.yaml", "q.yaml",
     {"rm q.yaml && ln -s b.yaml q.yaml", "cat v0.yaml > a.yaml", "cat v2.yaml > b.yaml"}, "v1\nv1\nv2\n", 2, 0},
    {"the middle link of a chain retargeted, then its new and its old target edited",
     "mkdir dots && cp v0.yaml a.yaml && cp v1.yaml b.yaml && ln -s ../a.yaml dots/mid.yaml && ln -s dots/mid.yaml q.yaml",
     "q.yaml", {"rm dots/mid.yaml && ln -s ../b.yaml dots/mid.yaml", "cat v2.yaml > b.yaml", "cat v0.yaml > a.yaml"},
     "v1\nv2\nv2\n", 2, 0},
    {"a save refused for its mode, then the chmod that mends it", "cp v0.yaml q.yaml", "q.yaml",
     {"cat v1.yaml > q.yaml && chmod 0666 q.yaml", "chmod go-w q.yaml"}, "v0\nv1\n", 1, 1},
    {"a save while the folder may be written by all, then the folder mended", "mkdir cfg && cp v0.yaml cfg/q.yaml",
     "cfg/q.yaml", {"cat v1.yaml > cfg/q.yaml && chmod 0777 cfg", "chmod o-w cfg"}, "v0\nv1\n", 1, 1},
    {"the file written through a hard link in another folder", "mkdir cfg other && cp v0.yaml cfg/q.yaml && "
     "ln cfg/q.yaml other/q.yaml", "cfg/q.yaml", {"cat v1.yaml > other/q.yaml"}, "v1\n", 1, 0},
    {"a folder on the way renamed away and another renamed in its place",
     "mkdir -p cfg new && cp v0.yaml cfg/q.yaml && cp v1.yaml new/q.yaml", "cfg/q.yaml",
     {"mv cfg old && mv new cfg", "cat v2.yaml > cfg/q.yaml"}, "v1\nv2\n", 2, 0},
    {"the file rewritten by three scripts in turn, each followed by a reload", "cp v0.yaml q.yaml", "q.yaml",
     {"cat v1.yaml > q.yaml", "cat v2.yaml > q.yaml", "cp v1.yaml q.new && mv q.new q.yaml"}, "v1\nv2\nv1\n", 3, 0},
};

// Writes the versions and the edit scripts into the case's folder and makes
// its starting layout; returns the keys to release, each edit's then T.
std::vector<uint16_t> prepareEditSequence(TempDir &dir, const EditSequence &sequence)
{
    for (const std::string version : {"v0", "v1", "v2"})
        dir.write(version + ".yaml", versionFile(dir.path, version));
    EXPECT_EQ(system(("cd " + dir.path + " && " + sequence.setup).c_str()), 0) << sequence.setup;
    std::vector<uint16_t> keys;
    for (size_t edit = 0; edit < sequence.edits.size(); ++edit) {
        dir.write("edit" + std::to_string(edit), "cd " + dir.path + " || exit 1\n" + sequence.edits[edit] + "\n");
        keys.push_back(kEditKeys[edit]);
        keys.push_back(KEY_T);
    }
    return keys;
}

TEST(LiveConfiguration, EveryWayTheFileItsFoldersOrItsLinksChangeIsSeenAtTheNextRelease)
{
    for (const EditSequence &sequence : kEditSequences) {
        SCOPED_TRACE(sequence.what);
        TempDir dir;
        const std::vector<uint16_t> keys = prepareEditSequence(dir, sequence);
        ConfigWatch watch;
        watch.path = dir.path + "/" + sequence.config;
        KeyboardConfig config = parseConfigYAML(watch.path);
        useLogger(spdlog::level::info);
        watchConfig(watch);
        // Every reload watches afresh: the instance it replaces is closed.
        childSignalFd();
        const size_t descriptors = openDescriptorCount();
        const std::vector<std::string> lines = runWatched(watch, config, keys);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        close(watch.way.fd);
        EXPECT_EQ(readFile(dir.path + "/ran"), sequence.ran);
        EXPECT_EQ(countLines(lines, "[I] Configuration reloaded from " + watch.path), sequence.reloads);
        EXPECT_EQ(countLines(lines, "[E] Cannot reload configuration " + watch.path + ": "), sequence.refusals);
        EXPECT_EQ(countLines(lines, "[W] Cannot watch"), 0u);
        for (const std::string &line : lines)
            EXPECT_EQ(line.rfind("unformatted", 0), std::string::npos) << line;
    }
}

// A mount raises no inotify event on the folder it covers, yet changes what
// the path opens. The folders that the scripts mount on are the user's own
// (mode 0755), as the permission checks want them.
const std::vector<EditSequence> kMountSequences = {
    {"a tmpfs mounted over the file's folder, with a new file in it", "mkdir cfg && cp v0.yaml cfg/q.yaml", "cfg/q.yaml",
     {"mount -t tmpfs -o mode=0755 none cfg && cp v1.yaml cfg/q.yaml", "cat v2.yaml > cfg/q.yaml"}, "v1\nv2\n", 2, 0},
    {"an empty tmpfs over the folder, then the file written into it", "mkdir cfg && cp v0.yaml cfg/q.yaml", "cfg/q.yaml",
     {"mount -t tmpfs -o mode=0755 none cfg", "cp v1.yaml cfg/q.yaml"}, "v0\nv1\n", 1, 1},
    {"a tmpfs over a folder further up, with the way made again in it", "mkdir -p top/cfg && cp v0.yaml top/cfg/q.yaml",
     "top/cfg/q.yaml", {"mount -t tmpfs -o mode=0755 none top && mkdir top/cfg && cp v1.yaml top/cfg/q.yaml"}, "v1\n", 1,
     0},
    {"another file bound over the file", "mkdir cfg && cp v0.yaml cfg/q.yaml", "cfg/q.yaml",
     {"mount --bind v2.yaml cfg/q.yaml"}, "v2\n", 1, 0},
    {"a mount over the folder taken away again", "mkdir cfg && cp v0.yaml cfg/q.yaml", "cfg/q.yaml",
     {"mount -t tmpfs -o mode=0755 none cfg && cp v1.yaml cfg/q.yaml", "umount cfg"}, "v1\nv0\n", 2, 0},
};

// Whether a mount namespace of its own can be made private, so that the
// mounts a test makes there never reach the machine's own. Inside a chroot
// that is not a mount point itself, "/" cannot be made private.
bool privateMountsPossible()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 1);
    int status = 1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LiveConfiguration, AMountOnTheWayIsSeenLikeAnEdit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    if (!privateMountsPossible())
        GTEST_SKIP() << "no private mount namespace here (in a chroot, \"/\" must be a mount point for one)";
    for (const EditSequence &sequence : kMountSequences) {
        SCOPED_TRACE(sequence.what);
        TempDir dir;
        const std::vector<uint16_t> keys = prepareEditSequence(dir, sequence);
        const std::string path = dir.path + "/" + sequence.config;
        // The mounts are made in a mount namespace of the child's own, and
        // end with it.
        EXPECT_EXIT(
            {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    perror("mount namespace");
                    exit(2);
                }
                // The test process may have opened the mount table before,
                // in the namespace it was then in.
                int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
                if (mountTableFd() >= 0 && table >= 0)
                    dup2(table, mountTableFd());
                close(table);
                ConfigWatch watch;
                watch.path = path;
                KeyboardConfig config = parseConfigYAML(path);
                useLogger(spdlog::level::info);
                watchConfig(watch);
                std::ofstream log(dir.path + "/log");
                for (const std::string &line : runWatched(watch, config, keys))
                    log << line << "\n";
                log.close();
                exit(0);
            },
            testing::ExitedWithCode(0), "");
        std::vector<std::string> lines;
        std::istringstream log(readFile(dir.path + "/log"));
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        EXPECT_EQ(readFile(dir.path + "/ran"), sequence.ran) << readFile(dir.path + "/log");
        EXPECT_EQ(countLines(lines, "[I] Configuration reloaded from " + path), sequence.reloads);
        EXPECT_EQ(countLines(lines, "[E] Cannot reload configuration " + path + ": "), sequence.refusals);
        EXPECT_EQ(countLines(lines, "[W] Cannot watch"), 0u);
    }
}

// More events than the inotify queue holds, none of them about the file,
// then an edit of the file whose own events no longer fit in the queue.
// A script's last write lands after the loop's last poll when that poll
// timed out (a notification's turn) just before the script ended: its event
// is queued but unread when the next release looks for an edit.
TEST(LiveConfiguration, AnEditWhoseEventNoPollHasReadIsSeenAtTheNextRelease)
{
    TempDir dir;
    const std::string path = dir.write("quillDeck.yaml", kHead);
    ConfigWatch watch;
    watch.path = path;
    useLogger(spdlog::level::info);
    watchConfig(watch);
    EXPECT_FALSE(configReloadDue(watch));
    dir.write("quillDeck.yaml", kHead + "notify: off\n");
    EXPECT_TRUE(configReloadDue(watch));
    EXPECT_FALSE(configReloadDue(watch));
    close(watch.way.fd);
}

TEST(LiveConfiguration, AnEditLostToAFullEventQueueIsStillLoaded)
{
    const int limit = std::stoi(readFile("/proc/sys/fs/inotify/max_queued_events"));
    TempDir dir;
    const std::string path = dir.write("q.yaml", versionFile(dir.path, "v0"));
    ConfigWatch watch;
    watch.path = path;
    KeyboardConfig config = parseConfigYAML(path);
    useLogger(spdlog::level::info);
    watchConfig(watch);
    // Two names in turn, since inotify merges an event that repeats the one before.
    for (int write = 0; write < limit + 16; ++write)
        close(open((dir.path + "/other" + std::to_string(write % 2)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    dir.write("q.yaml", versionFile(dir.path, "v1"));
    const std::vector<std::string> lines = runWatched(watch, config, {KEY_T});
    close(watch.way.fd);
    EXPECT_EQ(readFile(dir.path + "/ran"), "v1\n");
    EXPECT_EQ(countLines(lines, "[I] Configuration reloaded from " + path), 1u);
}

// No descriptor left for an inotify instance: the lowest free descriptor
// number becomes the limit while the function runs.
template <typename Function> void withoutDescriptors(Function function)
{
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    function();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(LiveConfiguration, WatchingThatFailsIsTriedAgainAtALaterReleaseAndLoggedOnceEachWay)
{
    TempDir dir;
    const std::string path = dir.write("q.yaml", versionFile(dir.path, "v0"));
    dir.write("v2.yaml", versionFile(dir.path, "v2"));
    dir.write("edit0", "cat " + dir.path + "/v2.yaml > " + path + "\n");
    ConfigWatch watch;
    watch.path = path;
    KeyboardConfig config = parseConfigYAML(path);
    useLogger(spdlog::level::info);
    // A first run, unwatched, lets the sanitizers' type checks (which need
    // descriptors of their own) meet the log's types while there are some.
    ConfigWatch unwatched;
    EXPECT_EQ(runWatched(unwatched, config, {KEY_T}).size(), 1u);

    // Watching fails at the start.
    testing::internal::CaptureStdout();
    withoutDescriptors([&] { watchConfig(watch); });
    std::vector<std::string> expected = {
        "[W] Cannot watch " + path + " for edits: Too many open files; edits of " + path +
        " take effect once watching works again (tried at a key release every 10 seconds), or at a restart"};
    EXPECT_EQ(logLines(testing::internal::GetCapturedStdout()), expected);
    EXPECT_LT(watch.way.fd, 0);

    // Before the interval has passed, a release neither tries again nor
    // reads the file.
    dir.write("q.yaml", versionFile(dir.path, "v1"));
    std::vector<std::string> lines = runWatched(watch, config, {KEY_T});
    EXPECT_EQ(readFile(dir.path + "/ran"), "v0\nv0\n");
    EXPECT_EQ(lines.size(), 1u);

    // Once it has passed, an attempt that fails again says nothing more and
    // waits another interval.
    watch.nextAttempt = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    withoutDescriptors([&] { reloadIfEdited(watch, config, desktop); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(watch.failing);
    EXPECT_GT(watch.nextAttempt, std::chrono::steady_clock::now() + kWatchRetryInterval / 2);

    // The first release after the next interval watches again and loads the
    // edit made meanwhile; later edits are seen as usual.
    watch.nextAttempt = std::chrono::steady_clock::now();
    lines = runWatched(watch, config, {KEY_T, KEY_T, KEY_A, KEY_T});
    close(watch.way.fd);
    EXPECT_EQ(readFile(dir.path + "/ran"), "v0\nv0\nv1\nv1\nv2\n");
    const std::string script = "[I] Running script: echo ";
    expected = {"[I] Watching " + path + " for edits again",
                "[I] Configuration reloaded from " + path,
                script + "v1 >> " + dir.path + "/ran",
                script + "v1 >> " + dir.path + "/ran",
                "[I] Running script: sh " + dir.path + "/edit0",
                "[I] Configuration reloaded from " + path,
                script + "v2 >> " + dir.path + "/ran"};
    EXPECT_EQ(lines, expected);
}

// A folder on the way that the user may pass through but not read cannot be
// watched: that is said once, and the rest of the way is still watched.
TEST(LiveConfiguration, AFolderThatCannotBeWatchedIsReportedAndTheRestStillCounts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder the user may not read, with the user's folder inside, needs root";
    TestRoot root;
    ASSERT_EQ(mkdir((root.path + "/locked").c_str(), 0711), 0);
    ASSERT_EQ(mkdir((root.path + "/locked/cfg").c_str(), 0755), 0);
    ASSERT_EQ(chown((root.path + "/locked/cfg").c_str(), kAlice, kAlice), 0);
    root.write("locked/cfg/q.yaml", versionFile("/", "v0"));
    ASSERT_EQ(chown((root.path + "/locked/cfg/q.yaml").c_str(), kAlice, kAlice), 0);
    const std::string path = "/locked/cfg/q.yaml", edit = versionFile("/", "v1");
    EXPECT_EXIT(
        {
            // No /proc in the test root for a leak checker at exit: _exit.
            becomeTestAccount(kAlice, root);
            dup2(2, 1);
            ConfigWatch watch;
            watch.path = path;
            KeyboardConfig config = parseConfigYAML(path);
            useLogger(spdlog::level::info);
            watchConfig(watch);
            std::ofstream(path) << edit;
            // As the loop does when poll finds the watch readable.
            serveConfigWatch(watch);
            reloadIfEdited(watch, config, desktop);
            _exit(config.rows[kGridRows - 1].keys[kGridColumns - 1].script.rfind("echo v1 ", 0) == 0 && watch.failing ? 0 : 3);
        },
        testing::ExitedWithCode(0),
        "^[^\n]*\\[W\\] Cannot watch /locked for edits: Permission denied; edits of " + path +
            " take effect once watching works again[^\n]*\n[^\n]*\\[I\\] Configuration reloaded from " + path + "\n$");
}

}  // namespace

namespace {

// Records as a regular file: read whole, then end of file at once.
int recordFile(const TempDir &dir, const std::vector<std::string> &records)
{
    std::string path = dir.path + "/records";
    std::ofstream out(path, std::ios::binary);
    for (const std::string &record : records)
        out << record;
    out.close();
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

size_t lineCount(const std::string &path)
{
    std::string text = readFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Standard output of the test, for a while, on something whose reader can
// stop reading: a pipe, a terminal (stopped as Ctrl-S stops it), a stream
// socket, or a plain file. The kernel's buffers are made small, so that a
// few lines fill them. Checks come after restore(), since the test's own
// output goes to descriptor 1 too.
struct Output {
    enum Kind { pipe, terminal, socket, file };
    Kind kind;
    int reader = -1;
    int writer = -1;
    int saved = -1;
    std::string filePath;
    std::thread reading;
    std::string received;
    bool readyInTime = false;
    // A slow reader takes this much at a time, with a pause between.
    size_t chunk = 65536;
    int pauseMs = 0;
    std::atomic<size_t> linesReceived{0};

    static const char *name(Kind kind)
    {
        const char *names[] = {"pipe", "terminal", "socket", "file"};
        return names[kind];
    }

    Output(Kind kind, const TempDir &dir) : kind(kind)
    {
        int ends[2] = {-1, -1};
        switch (kind) {
        case pipe:
            if (pipe2(ends, O_CLOEXEC) == 0)
                fcntl(ends[1], F_SETPIPE_SZ, 4096);
            break;
        case terminal:
            if (openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) == 0) {
                // Raw: the lines reach the other side as they were written.
                termios mode;
                tcgetattr(ends[1], &mode);
                cfmakeraw(&mode);
                tcsetattr(ends[1], TCSANOW, &mode);
                fcntl(ends[0], F_SETFD, FD_CLOEXEC);
                fcntl(ends[1], F_SETFD, FD_CLOEXEC);
            }
            break;
        case socket:
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
                int smallest = 1;
                setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
            }
            break;
        case file:
            filePath = dir.path + "/stdout";
            ends[1] = open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            break;
        }
        reader = ends[0];
        writer = ends[1];
    }
    ~Output()
    {
        if (reading.joinable())
            reading.join();
        for (int fd : {reader, writer, saved})
            if (fd >= 0)
                close(fd);
    }
    bool ready() const { return writer >= 0 && (kind == file || reader >= 0); }

    void block()
    {
        if (kind == terminal)
            tcflow(writer, TCOOFF);
    }
    void redirect()
    {
        fflush(stdout);
        // Close-on-exec: the test's own, not for the scripts.
        saved = fcntl(1, F_DUPFD_CLOEXEC, 0);
        dup2(writer, 1);
    }
    // The logger then follows descriptor 1 back, and lets go of this one.
    void restore()
    {
        fflush(stdout);
        dup2(saved, 1);
        logger->flush();
    }

    // Reads on another thread, once ready() holds or after a minute, until
    // the last line of a run or a minute more: bounds for a run that went
    // wrong, which a loaded machine's slow scripts never come near (120
    // scripts took 6.5 s with four copies of the tests at once).
    void readWhen(std::function<bool()> start)
    {
        reading = std::thread([this, start] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!(readyInTime = start()) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (kind == terminal)
                tcflow(writer, TCOON);
            until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (received.find("Device disconnected. Exiting\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < until) {
                pollfd wait = {reader, POLLIN, 0};
                char buffer[65536];
                ssize_t got = poll(&wait, 1, 100) > 0 ? read(reader, buffer, std::min(chunk, sizeof buffer)) : 0;
                if (got > 0) {
                    received.append(buffer, static_cast<size_t>(got));
                    linesReceived += static_cast<size_t>(std::count(buffer, buffer + got, '\n'));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
        });
    }
    std::string finish()
    {
        if (reading.joinable())
            reading.join();
        return kind == file ? readFile(filePath) : received;
    }
};

// A script for every cell that appends the cell to a file.
KeyboardConfig appendingConfig(const TempDir &dir)
{
    KeyboardConfig config;
    config.rows.resize(kGridRows);
    for (int row = 0; row < kGridRows; ++row) {
        config.rows[row].keys.resize(kGridColumns);
        for (int column = 0; column < kGridColumns; ++column)
            config.rows[row].keys[column].script =
                "echo " + std::to_string(row) + "x" + std::to_string(column) + " >> " + dir.path + "/ran";
    }
    return config;
}

// Every descriptor that quilldeck keeps beside the device and the log's,
// made as main makes them: the configuration's watch with the mount table,
// the watch of the node's access, and the signalfd for the scripts' ends.
// The node is a file of the test's own in a folder of its own, and the
// configuration is not edited.
struct DaemonWatches {
    ConfigWatch watch;
    DeviceAccess access;
    explicit DaemonWatches(const TempDir &dir)
    {
        mkdir((dir.path + "/dev").c_str(), 0755);
        access.path = dir.write("dev/node", "");
        watch.path = dir.write("watched.yaml", "devicePath: " + access.path + "\nlogLevel: info\n");
        childSignalFd();
        watchConfig(watch);
        watchDeviceAccess(access);
    }
    ~DaemonWatches()
    {
        close(watch.way.fd);
        close(access.way.fd);
    }
    bool ready() const { return watch.way.fd >= 0 && mountTableFd() >= 0 && access.way.fd >= 0 && childSignalFd() >= 0; }
};

// Runs the loop on the records with standard output on the output given,
// and reports its end as the program does; with the daemon's watches, when
// given.
void runWithOutput(Output &output, KeyboardConfig &config, int fd, const std::function<void()> &afterLoop = {},
                   DaemonWatches *daemon = nullptr)
{
    ConfigWatch unwatched;
    output.redirect();
    int error = daemon ? runEventLoop(fd, buildKeyMap(), config, daemon->watch, &daemon->access, &testProcess)
                       : runEventLoop(fd, buildKeyMap(), config, unwatched, nullptr, &testProcess);
    if (afterLoop)
        afterLoop();
    reportEndOfLoop(error);
    output.restore();
    close(fd);
}

const std::vector<Output::Kind> kBlockingKinds = {Output::pipe, Output::terminal, Output::socket};

TEST(BlockedLog, ReleasesRunWhileNobodyReadsAndTheLinesFollowInOrder)
{
    for (Output::Kind kind : kBlockingKinds) {
        SCOPED_TRACE(Output::name(kind));
        TempDir dir;
        KeyboardConfig config = appendingConfig(dir);
        Output output(kind, dir);
        ASSERT_TRUE(output.ready());
        std::vector<std::string> records;
        std::string ran;
        std::vector<std::string> expected;
        const size_t releases = 120;
        for (size_t release = 0; release < releases; ++release) {
            int row = static_cast<int>(release % kGridRows);
            int column = static_cast<int>(release / kGridRows % kGridColumns);
            records.push_back(LoopRun::record(EV_KEY, static_cast<uint16_t>(kKeyCodes[row][column]), 0));
            ran += std::to_string(row) + "x" + std::to_string(column) + "\n";
            expected.push_back("[I] Running script: " + config.rows[row].keys[column].script);
        }
        expected.push_back("[E] Device disconnected. Exiting");
        int fd = recordFile(dir, records);
        ASSERT_GE(fd, 0);
        useLogger(spdlog::level::info);
        output.block();
        // Reading starts only once every script has run.
        output.readWhen([&] { return lineCount(dir.path + "/ran") == releases; });
        runWithOutput(output, config, fd);
        std::string received = output.finish();
        EXPECT_TRUE(output.readyInTime) << "the scripts did not all run while standard output was blocked";
        EXPECT_EQ(readFile(dir.path + "/ran"), ran);
        EXPECT_EQ(logLines(received), expected);
    }
}

TEST(BlockedLog, LinesBeyondTheBoundAreDroppedAndCountedButKeysAreNot)
{
    for (Output::Kind kind : kBlockingKinds) {
        SCOPED_TRACE(Output::name(kind));
        TempDir dir;
        KeyboardConfig config = appendingConfig(dir);
        Output output(kind, dir);
        ASSERT_TRUE(output.ready());
        // Unmapped keys cost a line each and run nothing; three scripts among them.
        std::vector<std::string> records;
        std::vector<std::string> expected;
        for (auto [row, column] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{kGridRows - 1, kGridColumns - 1}}) {
            records.push_back(LoopRun::record(EV_KEY, static_cast<uint16_t>(kKeyCodes[row][column]), 0));
            expected.push_back("[I] Running script: " + config.rows[row].keys[column].script);
            for (int unmapped = 0; unmapped < 2000; ++unmapped) {
                records.push_back(LoopRun::record(EV_KEY, KEY_W, 0));
                expected.push_back("[E] Key 17 not found in key map");
            }
        }
        expected.push_back("[E] Device disconnected. Exiting");
        int fd = recordFile(dir, records);
        ASSERT_GE(fd, 0);
        useLogger(spdlog::level::info);
        output.block();
        std::atomic<bool> loopEnded{false};
        output.readWhen([&] { return loopEnded.load(); });
        runWithOutput(output, config, fd, [&] { loopEnded = true; });
        std::string received = output.finish();
        EXPECT_TRUE(output.readyInTime);
        EXPECT_EQ(readFile(dir.path + "/ran"), "0x0\n0x1\n" + std::to_string(kGridRows - 1) + "x" +
                                                   std::to_string(kGridColumns - 1) + "\n");

        std::vector<std::string> lines = logLines(received);
        const std::regex note(R"(\[W\] (\d+) log lines were dropped while standard output was blocked)");
        size_t kept = 0;
        std::smatch match;
        while (kept < lines.size() && !std::regex_match(lines[kept], match, note))
            ++kept;
        ASSERT_LT(kept, lines.size()) << "no line says how many were dropped";
        size_t dropped = std::stoul(match[1]);
        ASSERT_EQ(kept + dropped + 1, expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + kept),
                  std::vector<std::string>(expected.begin(), expected.begin() + kept));
        EXPECT_EQ(std::vector<std::string>(lines.begin() + kept + 1, lines.end()),
                  std::vector<std::string>(expected.begin() + kept + dropped, expected.end()));
        // What was kept is the bound's worth and what the kernel held.
        size_t keptBytes = received.find("[W]");
        EXPECT_GE(keptBytes, kMaxPendingLogBytes);
        EXPECT_LE(keptBytes, kMaxPendingLogBytes + 32768);
    }
}

// A reader back while the pad is idle gets the waiting lines then, not at
// the next key.
TEST(BlockedLog, WaitingLinesFlowWhileThePadIsIdle)
{
    for (Output::Kind kind : kBlockingKinds) {
        SCOPED_TRACE(Output::name(kind));
        TempDir dir;
        KeyboardConfig config = appendingConfig(dir);
        Output output(kind, dir);
        ASSERT_TRUE(output.ready());
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const size_t releases = 150;
        bool flowedWhileIdle = false;
        std::thread writer([&] {
            for (size_t release = 0; release < releases; ++release) {
                std::string record = LoopRun::record(EV_KEY, KEY_W, 0);
                if (write(ends[1], record.data(), record.size()) != static_cast<ssize_t>(record.size()))
                    break;
            }
            // The lines flow once the reader is back, while the pad is idle;
            // the bound is only for when they never do.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!(flowedWhileIdle = output.linesReceived == releases) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            close(ends[1]);
        });
        useLogger(spdlog::level::info);
        output.block();
        auto start = std::chrono::steady_clock::now();
        output.readWhen([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(50); });
        runWithOutput(output, config, ends[0]);
        writer.join();
        EXPECT_TRUE(flowedWhileIdle);
        EXPECT_EQ(logLines(output.finish()).size(), releases + 1);
    }
}

// The end of the run waits for a reader that never reads only so long:
// quilldeck is then free to exit, and what the pipe holds is whole lines.
TEST(BlockedLog, TheEndWaitsForAStalledReaderOnlyBriefly)
{
    TempDir dir;
    KeyboardConfig config = appendingConfig(dir);
    Output output(Output::pipe, dir);
    ASSERT_TRUE(output.ready());
    std::vector<std::string> records(200, LoopRun::record(EV_KEY, KEY_W, 0));
    int fd = recordFile(dir, records);
    ASSERT_GE(fd, 0);
    useLogger(spdlog::level::info);
    ConfigWatch unwatched;
    output.redirect();
    int error = runEventLoop(fd, buildKeyMap(), config, unwatched, nullptr, &testProcess);
    auto before = std::chrono::steady_clock::now();
    reportEndOfLoop(error);
    auto after = std::chrono::steady_clock::now();
    output.restore();
    close(fd);
    std::string received;
    char buffer[65536];
    fcntl(output.reader, F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = read(output.reader, buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(got));
    double waited = std::chrono::duration<double>(after - before).count();
    EXPECT_GE(waited, kLogDrainAtExitMs / 1000.0 - 0.05);
    EXPECT_LT(waited, kLogDrainAtExitMs / 1000.0 + 1.0);
    std::vector<std::string> lines = logLines(received);
    EXPECT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), records.size());
    EXPECT_EQ(lines, std::vector<std::string>(lines.size(), "[E] Key 17 not found in key map"));
}

// Scripts write to descriptor 1 as it was given: blocking, and shared with
// the log in one order. The large output fills any buffer many times over;
// made non-blocking under the script, it would be cut short.
TEST(ScriptOutput, KeepsTheBlockingStandardOutputAndFollowsItsLine)
{
    const std::string large(300000, 'x');
    for (Output::Kind kind : {Output::file, Output::pipe, Output::terminal, Output::socket}) {
        SCOPED_TRACE(Output::name(kind));
        TempDir dir;
        KeyboardConfig config = appendingConfig(dir);
        // How many of the script's descriptors lead where its standard output does.
        config.rows[0].keys[0].script = "echo out-A; grep ^flags: /proc/$$/fdinfo/1 > " + dir.path +
                                        "/flags; n=0; t=$(readlink /proc/$$/fd/1); for f in /proc/$$/fd/*; do "
                                        "[ \"$(readlink $f)\" = \"$t\" ] && n=$((n+1)); done; echo $n > " +
                                        dir.path + "/same";
        config.rows[0].keys[1].script = "head -c " + std::to_string(large.size()) + " /dev/zero | tr '\\0' x; echo";
        config.rows[0].keys[2].script = "echo out-C";
        Output output(kind, dir);
        ASSERT_TRUE(output.ready());
        int fd = recordFile(dir, {LoopRun::record(EV_KEY, KEY_A, 0), LoopRun::record(EV_KEY, KEY_B, 0),
                                  LoopRun::record(EV_KEY, KEY_C, 0)});
        ASSERT_GE(fd, 0);
        useLogger(spdlog::level::info);
        if (kind != Output::file)
            output.readWhen([] { return true; });
        runWithOutput(output, config, fd);
        std::vector<std::string> expected = {
            "[I] Running script: " + config.rows[0].keys[0].script, "unformatted: out-A",
            "[I] Running script: " + config.rows[0].keys[1].script, "unformatted: " + large,
            "[I] Running script: " + config.rows[0].keys[2].script, "unformatted: out-C",
            "[E] Device disconnected. Exiting",
        };
        EXPECT_EQ(logLines(output.finish()), expected);
        std::string flags = readFile(dir.path + "/flags");
        ASSERT_EQ(flags.rfind("flags:", 0), 0u) << flags;
        EXPECT_EQ(std::stoul(flags.substr(6), nullptr, 8) & O_NONBLOCK, 0u) << flags;
        EXPECT_EQ(readFile(dir.path + "/same"), "1\n");
    }
}

// A script is given descriptors 0 to 2 and nothing else of quilldeck's: the
// device, the log's own description of the pipe, the watches, the mount
// table and the signalfd are all closed at its exec.
TEST(ScriptOutput, AScriptInheritsOnlyStandardInputOutputAndError)
{
    TempDir dir;
    KeyboardConfig config = appendingConfig(dir);
    // ls lists its own descriptor of the folder as well: 3, the lowest free
    // one, when the script has only 0 to 2.
    config.rows[0].keys[0].script = "exec ls /proc/self/fd > " + dir.path + "/descriptors";
    // What the test process holds from its harness is not quilldeck's.
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(fds)) {
            const int fd = atoi(entry->d_name);
            if (fd > 2 && fd != dirfd(fds) && fd != childSignalFd() && fd != mountTableFd() &&
                !(logOutput() && fd == logOutput()->own))
                fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        closedir(fds);
    }
    Output output(Output::pipe, dir);
    ASSERT_TRUE(output.ready());
    useLogger(spdlog::level::info);
    DaemonWatches daemon(dir);
    ASSERT_TRUE(daemon.ready());
    int fd = recordFile(dir, {LoopRun::record(EV_KEY, KEY_A, 0)});
    ASSERT_GE(fd, 0);
    output.readWhen([] { return true; });
    runWithOutput(output, config, fd, {}, &daemon);
    std::vector<std::string> lines = logLines(output.finish());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[E] Device disconnected. Exiting");
    EXPECT_EQ(readFile(dir.path + "/descriptors"), "0\n1\n2\n3\n");
}

// A reader that lags behind (a terminal busy drawing) holds each line
// back a little: the script whose line it is still starts after it.
TEST(ScriptOutput, ItsLineComesFirstEvenWhenTheReaderIsSlow)
{
    for (Output::Kind kind : kBlockingKinds) {
        SCOPED_TRACE(Output::name(kind));
        TempDir dir;
        KeyboardConfig config = appendingConfig(dir);
        std::vector<std::string> records;
        std::vector<std::string> expected;
        for (int column = 0; column < kGridColumns; ++column) {
            std::string letter(1, static_cast<char>('A' + column));
            config.rows[0].keys[column].script = "head -c 4095 /dev/zero | tr '\\0' " + letter + "; echo";
            for (int repeat = 0; repeat < 2; ++repeat) {
                records.push_back(LoopRun::record(EV_KEY, static_cast<uint16_t>(kKeyCodes[0][column]), 0));
                expected.push_back("[I] Running script: " + config.rows[0].keys[column].script);
                expected.push_back("unformatted: " + std::string(4095, letter[0]));
            }
        }
        expected.push_back("[E] Device disconnected. Exiting");
        Output output(kind, dir);
        ASSERT_TRUE(output.ready());
        output.chunk = 256;
        output.pauseMs = 1;
        int fd = recordFile(dir, records);
        ASSERT_GE(fd, 0);
        useLogger(spdlog::level::info);
        output.readWhen([] { return true; });
        runWithOutput(output, config, fd);
        EXPECT_EQ(logLines(output.finish()), expected);
    }
}

// Behind lines that wait for a reader, a script's start waits for its own
// line, but only so long: a reader back within that time gets the line
// before the script starts, one that stays away does not hold the script.
TEST(ScriptOutput, AScriptWaitsForItsLineOnlyBriefly)
{
    for (Output::Kind kind : kBlockingKinds) {
        // Well inside and well past the wait, so that a loaded machine's
        // slower threads and shell starts do not move a case across it.
        for (int stallMs : {kLogWaitBeforeScriptMs / 10, kLogWaitBeforeScriptMs * 5}) {
            SCOPED_TRACE(std::string(Output::name(kind)) + ", reader back after " + std::to_string(stallMs) + " ms");
            TempDir dir;
            KeyboardConfig config = appendingConfig(dir);
            const std::string resumed = dir.path + "/resumed";
            config.rows[0].keys[0].script = "[ -e " + resumed + " ] && echo after > " + dir.path +
                                            "/start || echo before > " + dir.path + "/start";
            // Enough lines to fill the output before the release.
            std::vector<std::string> records(150, LoopRun::record(EV_KEY, KEY_W, 0));
            records.push_back(LoopRun::record(EV_KEY, KEY_A, 0));
            int fd = recordFile(dir, records);
            ASSERT_GE(fd, 0);
            Output output(kind, dir);
            ASSERT_TRUE(output.ready());
            useLogger(spdlog::level::info);
            output.block();
            auto start = std::chrono::steady_clock::now();
            output.readWhen([&] {
                if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(stallMs))
                    return false;
                close(open(resumed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                return true;
            });
            runWithOutput(output, config, fd);
            std::vector<std::string> lines = logLines(output.finish());
            EXPECT_EQ(readFile(dir.path + "/start"), stallMs < kLogWaitBeforeScriptMs ? "after\n" : "before\n");
            EXPECT_EQ(lines.size(), records.size() + 1);
        }
    }
}

double threadCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A second with nothing from the device: the loop sleeps in the kernel,
// whether or not log lines wait for a blocked reader meanwhile, and with
// every descriptor that the daemon polls besides.
TEST(ControlRequests, OnlyAPageByNameOrTheStatusIsTaken)
{
    const std::string longest(kControlRequestMax - 1, 'a');
    struct Case {
        std::string bytes;
        ControlRequestKind kind;
        std::string page;
    } cases[] = {
        {"page fn\n", ControlRequestKind::page, "fn"},
        {"page main\n", ControlRequestKind::page, "main"},
        {"page Media_2-x\n", ControlRequestKind::page, "Media_2-x"},
        {"status\n", ControlRequestKind::status, ""},
        {"", ControlRequestKind::incomplete, ""},
        {"page fn", ControlRequestKind::incomplete, ""},
        {longest, ControlRequestKind::incomplete, ""},
        {longest + "a", ControlRequestKind::tooLong, ""},
        {"page " + std::string(300, 'a') + "\n", ControlRequestKind::tooLong, ""},
        {"page \n", ControlRequestKind::unknown, ""},
        {"page fn\r\n", ControlRequestKind::unknown, ""},
        {"page ; touch pwned\n", ControlRequestKind::unknown, ""},
        {"page $(touch pwned)\n", ControlRequestKind::unknown, ""},
        {"page fn media\n", ControlRequestKind::unknown, ""},
        {"page fn\nstatus\n", ControlRequestKind::unknown, ""},
        {"STATUS\n", ControlRequestKind::unknown, ""},
        {"status \n", ControlRequestKind::unknown, ""},
        {std::string("page fn\0x\n", 10), ControlRequestKind::unknown, ""},
        {"\n", ControlRequestKind::unknown, ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(escapedText(test.bytes));
        const ControlRequest request = parseControlRequest(test.bytes);
        EXPECT_EQ(request.kind, test.kind);
        EXPECT_EQ(request.page, test.page);
    }
}

TEST(ControlRequests, ANewClientTakesAFreeSlotOrTheLongestWaiting)
{
    const auto now = std::chrono::steady_clock::now();
    ControlClient clients[kControlClients];
    EXPECT_EQ(controlSlotFor(clients), 0u);
    for (size_t slot = 0; slot < kControlClients; ++slot) {
        clients[slot].fd = 100 + static_cast<int>(slot);
        clients[slot].deadline = now + std::chrono::milliseconds(500 + 10 * ((slot + 3) % kControlClients));
    }
    clients[5].fd = -1;
    EXPECT_EQ(controlSlotFor(clients), 5u);
    clients[5].fd = 105;
    // Slot 5 has the smallest deadline: (5 + 3) % 8 is 0.
    EXPECT_EQ(controlSlotFor(clients), 5u);
    clients[5].deadline = now + std::chrono::seconds(5);
    EXPECT_EQ(controlSlotFor(clients), 6u);
}

TEST(ControlRequests, AQueuedKeyIsShownByItsCellsLetterWhateverThePadSends)
{
    KeyboardConfig letters;
    EXPECT_EQ(queuedKeyText(letters, KEY_A), "A");
    EXPECT_EQ(queuedKeyText(letters, KEY_T), "T");
    EXPECT_EQ(queuedKeyText(letters, KEY_W), "key 17");
    KeyboardConfig ownKeys;
    for (int index = 0; index < kGridRows * kGridColumns; ++index)
        ownKeys.padKeys.push_back(KEY_F1 + index);
    EXPECT_EQ(queuedKeyText(ownKeys, KEY_F1), "A");
    EXPECT_EQ(queuedKeyText(ownKeys, KEY_F1 + 6), "G");
    EXPECT_EQ(queuedKeyText(ownKeys, KEY_A), "key 30");
}

TEST(ControlRequests, TheSocketIsNamedAfterTheConfigurationsPath)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (dir.path + "/link").c_str()), 0);
    std::ofstream(dir.path + "/real/quillDeck.yaml") << "";
    ASSERT_EQ(symlink("quillDeck.yaml", (dir.path + "/real/other.yaml").c_str()), 0);
    const std::string path = dir.path + "/real/quillDeck.yaml";
    // A folder's link and a relative path lead to the same name; the file's
    // own link is a name of its own.
    EXPECT_EQ(controlConfigPath(dir.path + "/link/quillDeck.yaml"), path);
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_EQ(controlConfigPath("link/quillDeck.yaml"), path);
    EXPECT_EQ(controlConfigPath("./real/quillDeck.yaml"), path);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(controlConfigPath(dir.path + "/real/other.yaml"), dir.path + "/real/other.yaml");
    const std::string name = controlSocketName(path);
    EXPECT_EQ(name.rfind("quillDeck.yaml-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("quillDeck.yaml-").size() + 16);
    // Two pads' files of the same name, in other folders, and names that a
    // socket's path would not hold.
    EXPECT_NE(controlSocketName("/home/a/pad/quillDeck.yaml"), controlSocketName("/home/a/pad2/quillDeck.yaml"));
    EXPECT_EQ(controlSocketName("/h/" + std::string(200, 'x') + ".yaml").size(), 40u + 17u);
    EXPECT_EQ(controlSocketName("/h/a b;c\n.yaml").substr(0, 11), "a_b_c_.yaml");
}

TEST(ControlRequests, TheFolderMustBeTheUsersOwnAndClosedToOthers)
{
    TempDir dir;
    const std::string folder = dir.path + "/quilldeck";
    struct stat status;
    // Made when absent, with mode 0700 whatever the umask lets through.
    const mode_t mask = umask(0);
    EXPECT_EQ(prepareControlFolder(folder, true), "");
    umask(mask);
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(prepareControlFolder(folder, true), "");
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(prepareControlFolder(folder, true),
              folder + " is open to others (mode 0755): close it with chmod 700 " + folder);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(controlFolderFault(folder, status, geteuid() + 1),
              fmt::format("{} belongs to uid {}, not to uid {}: remove it as its owner or root (rm -r {})", folder,
                          geteuid(), geteuid() + 1, folder));
    // A link to a folder of the user's own is not taken either.
    const std::string link = dir.path + "/linked";
    ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
    EXPECT_EQ(prepareControlFolder(link, true),
              link + " is not a folder: remove it (rm " + link + "), and quilldeck makes the folder at its next start");
}

// A request's answer as a client reads it: all of it, up to the socket's
// end, or what came before the time ran out.
std::string askControl(const std::string &path, const std::string &bytes, int timeoutMs = 3000)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        close(fd);
        return std::string("connect: ") + strerror(errno);
    }
    timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t got;
    // The scripts' SIGCHLD may come to this thread.
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            answer.append(buffer, static_cast<size_t>(got));
    // A refused or garbled request is closed unread: the reset comes after
    // the answer.
    if (got < 0 && !(errno == ECONNRESET && !answer.empty()))
        answer += std::string("recv: ") + strerror(errno);
    close(fd);
    return answer;
}

// The loop on a pipe for the pad, with its control socket in a runtime
// folder of the test's own; the test's body talks to both from a thread.
struct ControlRun {
    TempDir dir;
    KeyboardConfig config;
    ProcessState process;
    ControlSocket &control = process.control;
    int ends[2] = {-1, -1};
    std::string output;

    ControlRun()
    {
        config = appendingConfig(dir);
        config.pages.push_back(ConfigPage{"fn", config.rows, false});
        for (ConfigRow &row : config.pages[0].rows)
            for (ConfigKey &key : row.keys)
                key.script = "echo fn-" + key.script.substr(5);
        setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    }
    ~ControlRun() { unsetenv("XDG_RUNTIME_DIR"); }
    void key(uint16_t code, int32_t value)
    {
        const std::string record = LoopRun::record(EV_KEY, code, value);
        ASSERT_EQ(write(ends[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }
    void tap(uint16_t code)
    {
        key(code, 1);
        key(code, 0);
    }
    void run(const std::function<void()> &body)
    {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        useLogger(spdlog::level::info);
        testing::internal::CaptureStdout();
        openControlSocket(control, dir.path + "/quillDeck.yaml", "/dev/input/test");
        std::thread outside([&] {
            body();
            close(ends[1]);
        });
        ConfigWatch unwatched;
        runEventLoop(ends[0], buildKeyMap(), config, unwatched, nullptr, &process);
        outside.join();
        closeControlSocket(control);
        output = testing::internal::GetCapturedStdout();
        close(ends[0]);
        // Failures while standard output was captured are told with the log.
        if (testing::Test::HasFailure())
            std::cout << output;
    }
    std::string ran() const { return readFile(dir.path + "/ran"); }
};

std::string socketPath(const ControlRun &run)
{
    return run.dir.path + "/quilldeck/" + controlSocketName(run.dir.path + "/quillDeck.yaml");
}

// A pad let go (its access withdrawn while a command ran, say) starts again
// on main: a switch asked for meanwhile is refused, not answered as made and
// then lost, and the queue keeps no name that a later switch would take.
TEST(ControlSocket, ASwitchIsRefusedOnceThePadIsLetGo)
{
    ControlRun run;
    LoopState loop;
    loop.config = &run.config;
    loop.control = &run.control;
    const ControlRequest request{ControlRequestKind::page, "fn"};
    loop.endError = kAccessWithdrawn;
    EXPECT_EQ(answerControlRequest(request, loop), "no\nquilldeck has let the pad go: ask again once it holds it\n");
    EXPECT_TRUE(loop.records.empty());
    EXPECT_TRUE(loop.pageRequests.empty());
    loop.endError = -1;
    EXPECT_EQ(answerControlRequest(request, loop), "ok\nfn\n");
    EXPECT_EQ(loop.pageRequests.size(), 1u);
}

TEST(ControlSocket, ASwitchIsAnsweredAtOnceAndTakesEffectAfterTheKeysReadBeforeIt)
{
    ControlRun run;
    // It also lists its descriptors: a program that a script leaves behind
    // must not keep the socket's lock, nor the socket, from the next quilldeck.
    run.config.rows[0].keys[0].script = "ls -l /proc/self/fd/ > " + run.dir.path + "/fds; touch " + run.dir.path +
                                        "/started; sleep 1; echo A >> " + run.dir.path + "/ran";
    std::string statusAnswer, pageAnswer, unknownAnswer;
    double pageSeconds = 1e9;
    run.run([&] {
        const std::string path = socketPath(run);
        run.tap(KEY_A);
        ASSERT_TRUE(waitUntil([&] { return access((run.dir.path + "/started").c_str(), F_OK) == 0; }));
        // B down on main, up after the switch: main's cell. C released
        // before it: main's. D pressed and released after it: fn's.
        run.key(KEY_B, 1);
        run.tap(KEY_C);
        const auto before = std::chrono::steady_clock::now();
        pageAnswer = askControl(path, "page fn\n");
        pageSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        unknownAnswer = askControl(path, "page nowhere\n");
        run.key(KEY_B, 0);
        run.tap(KEY_D);
        statusAnswer = askControl(path, "status\n");
        ASSERT_TRUE(waitUntil([&] { return run.ran().size() >= 17; }));
        EXPECT_EQ(askControl(path, "page main\n"), "ok\nmain\n");
        run.tap(KEY_E);
        ASSERT_TRUE(waitUntil([&] { return run.ran().size() >= 21; }));
    });
    EXPECT_EQ(pageAnswer, "ok\nfn\n");
    EXPECT_LT(pageSeconds, 0.3);
    EXPECT_EQ(unknownAnswer, "no\nThere is no page nowhere in " + run.dir.path + "/quillDeck.yaml; its pages: main, fn\n");
    EXPECT_EQ(run.ran(), "A\n0x2\n0x1\nfn-0x3\n1x0\n");
    const std::string fds = readFile(run.dir.path + "/fds");
    EXPECT_NE(fds.find("/proc/"), std::string::npos) << fds;
    // The socket's own lock: a test run may itself hold other locks.
    EXPECT_EQ(fds.find(run.dir.path + "/quilldeck/"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    const std::regex status("ok\nConfiguration: " + run.dir.path + "/quillDeck\\.yaml\n"
                            "Device:        /dev/input/test\n"
                            "Page:          main\n"
                            "Running:       key A \\(0x0\\) on page main, for 0\\.\\d s: ls .*\n"
                            "Waiting:       C, page fn, B, D\n");
    EXPECT_TRUE(std::regex_match(statusAnswer, status)) << statusAnswer;
    std::vector<std::string> pages;
    for (const std::string &line : logLines(run.output))
        if (line.rfind("[I] Page", 0) == 0)
            pages.push_back(line);
    EXPECT_EQ(pages, (std::vector<std::string>{"[I] Page fn", "[I] Page main"}));
}

TEST(ControlSocket, SilentGarbledAndOversizedClientsHoldUpNeitherKeysNorOtherRequests)
{
    ControlRun run;
    std::string pageAnswer;
    double keySeconds = 1e9, pageSeconds = 1e9;
    std::vector<std::string> garbled;
    std::string flooded;
    run.run([&] {
        const std::string path = socketPath(run);
        std::vector<int> silent;
        for (int client = 0; client < 40; ++client) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            (void)connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            silent.push_back(fd);
        }
        std::thread flood([&] { flooded = askControl(path, std::string(1 << 20, 'x')); });
        for (const std::string &bytes : {std::string("rm -rf /\n"), std::string("page fn;id\n"), std::string("page")})
            garbled.push_back(askControl(path, bytes));
        auto before = std::chrono::steady_clock::now();
        run.tap(KEY_A);
        EXPECT_TRUE(waitUntil([&] { return run.ran() == "0x0\n"; }));
        keySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        before = std::chrono::steady_clock::now();
        pageAnswer = askControl(path, "page fn\n");
        pageSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        run.tap(KEY_A);
        EXPECT_TRUE(waitUntil([&] { return run.ran() == "0x0\nfn-0x0\n"; }));
        flood.join();
        for (int fd : silent)
            close(fd);
    });
    EXPECT_LT(keySeconds, 0.5);
    EXPECT_LT(pageSeconds, 0.5);
    EXPECT_EQ(pageAnswer, "ok\nfn\n") << run.output;
    // The unfinished one is dropped at its deadline without an answer.
    EXPECT_EQ(garbled, (std::vector<std::string>{"no\nquilldeck takes only page NAME and status\n",
                                                 "no\nquilldeck takes only page NAME and status\n", ""}));
    EXPECT_EQ(flooded, "no\nThe request is too long for quilldeck\n");
}

TEST(ControlSocket, AnotherUsersRequestIsRefusedEvenThroughAnOpenFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to ask as another user";
    ControlRun run;
    std::string answers;
    run.run([&] {
        const std::string path = socketPath(run);
        ASSERT_EQ(chmod(run.dir.path.c_str(), 0755), 0);
        ASSERT_EQ(chmod((run.dir.path + "/quilldeck").c_str(), 0777), 0);
        ASSERT_EQ(chmod(path.c_str(), 0777), 0);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const pid_t child = fork();
            if (child == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(1);
                const std::string answer = askControl(path, "page fn\n");
                _exit(write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1);
            }
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_EQ(status, 0);
        }
        close(out[1]);
        char buffer[512];
        ssize_t got;
        while ((got = read(out[0], buffer, sizeof buffer)) > 0)
            answers.append(buffer, static_cast<size_t>(got));
        close(out[0]);
        run.tap(KEY_A);
        ASSERT_TRUE(waitUntil([&] { return run.ran() == "0x0\n"; }));
    });
    const std::string refusal = "no\nThis quilldeck takes requests only from its own user\n";
    EXPECT_EQ(answers, refusal + refusal);
    const std::vector<std::string> lines = logLines(run.output);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[W] Control request from uid 65534 refused: quilldeck takes requests only from its own user "
                         "(uid 0)"),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &line) { return line.find("Page") != std::string::npos; }), 0);
}

TEST(ControlSocket, ASecondQuilldeckLeavesALiveSocketAloneAndAStaleOneIsTakenOver)
{
    TempDir dir;
    setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    useLogger(spdlog::level::debug);
    testing::internal::CaptureStdout();
    ControlSocket first, second, third;
    openControlSocket(first, dir.path + "/q.yaml", "/dev/null");
    openControlSocket(second, dir.path + "/q.yaml", "/dev/null");
    const std::string path = dir.path + "/quilldeck/" + controlSocketName(dir.path + "/q.yaml");
    EXPECT_EQ(first.path, path);
    EXPECT_EQ(second.listener, -1);
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // A quilldeck killed leaves its socket; its lock goes with it.
    close(first.listener);
    close(first.lock);
    EXPECT_EQ(askControl(path, "status\n"), "connect: Connection refused");
    openControlSocket(third, dir.path + "/q.yaml", "/dev/null");
    EXPECT_GE(third.listener, 0);
    closeControlSocket(third);
    EXPECT_NE(lstat(path.c_str(), &status), 0);
    unsetenv("XDG_RUNTIME_DIR");
    ControlSocket none;
    openControlSocket(none, dir.path + "/q.yaml", "/dev/null");
    EXPECT_EQ(none.listener, -1);
    const std::vector<std::string> lines = logLines(testing::internal::GetCapturedStdout());
    const std::vector<std::string> expected = {
        "[D] Control socket " + path,
        "[W] No control socket: another quilldeck runs with " + dir.path + "/q.yaml and answers on " + path,
        "[D] Control socket " + path,
        "[I] No control socket: XDG_RUNTIME_DIR is not set, so quilldeck --page and --status cannot reach this "
        "quilldeck",
    };
    EXPECT_EQ(lines, expected);
}

TEST(LoopWaits, IdleTakesNoCpu)
{
    for (const auto &[blockedRow, watched] : std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}}) {
        const bool blocked = blockedRow;  // as a variable, for the lambdas
        SCOPED_TRACE(std::string(blocked ? "log blocked" : "log flowing") + (watched ? ", with the daemon's watches" : ""));
        TempDir dir;
        KeyboardConfig config = appendingConfig(dir);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        // The lines of these unmapped keys fill the blocked output first.
        std::thread writer([&] {
            for (int unmapped = 0; unmapped < (blocked ? 200 : 1); ++unmapped) {
                std::string record = LoopRun::record(EV_KEY, KEY_W, 0);
                if (write(ends[1], record.data(), record.size()) != static_cast<ssize_t>(record.size()))
                    break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            close(ends[1]);
        });
        Output output(Output::pipe, dir);
        ASSERT_TRUE(output.ready());
        useLogger(spdlog::level::info);
        std::unique_ptr<DaemonWatches> daemon;
        if (watched) {
            daemon = std::make_unique<DaemonWatches>(dir);
            ASSERT_TRUE(daemon->ready());
        }
        std::atomic<bool> loopEnded{false};
        output.readWhen([&] { return !blocked || loopEnded.load(); });
        double cpuBefore = threadCpuSeconds(), cpuAfter = 0;
        runWithOutput(
            output, config, ends[0],
            [&] {
                cpuAfter = threadCpuSeconds();
                loopEnded = true;
            },
            daemon.get());
        writer.join();
        std::vector<std::string> lines = logLines(output.finish());
        EXPECT_LT(cpuAfter - cpuBefore, 0.2) << "seconds of CPU over a second of idling";
        EXPECT_EQ(lines.size(), blocked ? 201u : 2u);
    }
}

// A script of a second with the device at its end: the wait must sleep, not
// spin, whether or not log lines wait for a blocked reader meanwhile.
TEST(LoopWaits, AScriptAtTheDevicesEndTakesNoCpu)
{
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "log blocked" : "log flowing");
        TempDir dir;
        KeyboardConfig config = appendingConfig(dir);
        config.rows[0].keys[0].script = "sleep 1";
        std::vector<std::string> records;
        if (blocked)
            for (int unmapped = 0; unmapped < 200; ++unmapped)
                records.push_back(LoopRun::record(EV_KEY, KEY_W, 0));
        records.push_back(LoopRun::record(EV_KEY, KEY_A, 0));
        int fd = recordFile(dir, records);
        ASSERT_GE(fd, 0);
        Output output(Output::pipe, dir);
        ASSERT_TRUE(output.ready());
        useLogger(spdlog::level::info);
        std::atomic<bool> loopEnded{false};
        output.readWhen([&] { return !blocked || loopEnded.load(); });
        timespec cpuBefore, cpuAfter;
        auto wallBefore = std::chrono::steady_clock::now();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
        runWithOutput(output, config, fd, [&] {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
            loopEnded = true;
        });
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        double cpu = static_cast<double>(cpuAfter.tv_sec - cpuBefore.tv_sec) +
                     static_cast<double>(cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e9;
        std::vector<std::string> lines = logLines(output.finish());
        EXPECT_GE(wall, 1.0);
        // A wait that spins takes about the whole second; a sanitized build
        // on a loaded machine has been seen at 0.24 s without one.
        EXPECT_LT(cpu, 0.5) << "seconds of CPU over a script of one second";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[E] Device disconnected. Exiting");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] Running script: sleep 1"), 1);
    }
}

// A script that stops itself until a child of its own continues it: the
// SIGCHLD of the stop and of the continue tell of no end, and the wait
// sleeps on until the end comes.
TEST(LoopWaits, AScriptStoppedForAWhileTakesNoCpu)
{
    LoopRun loop;
    loop.config.rows[0].keys[0].script =
        "(sleep 0.5; kill -CONT $$) & kill -STOP $$; wait; echo 0x0 >> " + loop.dir.path + "/ran";
    loop.tap(KEY_A);
    loop.tap(KEY_B);
    auto wallBefore = std::chrono::steady_clock::now();
    double cpuBefore = threadCpuSeconds();
    loop.run(spdlog::level::info);
    double cpu = threadCpuSeconds() - cpuBefore;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_EQ(loop.ran(), "0x0\n0x1\n");
    EXPECT_GE(wall, 0.5);
    EXPECT_LT(cpu, 0.2) << "seconds of CPU over a script stopped for half a second";
}

// A record cut anywhere, in its time, type, code or value, is handled once,
// whole, when its last byte comes; a press cut before its value must not
// pass for a release.
// Rows with a stride cut the stream into reads of that many bytes from the
// cut on, so that each read holds the end of one record with the start of
// the next (or more than one record and a part).
TEST(RecordStream, ARecordCutAnywhereIsHandledOnceWhole)
{
    const std::vector<std::pair<size_t, size_t>> cuts = {
        {1, 0}, {8, 0}, {16, 0}, {17, 0}, {18, 0}, {19, 0}, {20, 0}, {21, 0}, {23, 0},
        {5, kRecordSize}, {20, kRecordSize}, {10, kRecordSize + 7}, {3, 2 * kRecordSize + 5},
    };
    for (const auto &[cut, stride] : cuts) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut) + ", then reads of " + std::to_string(stride));
        LoopRun loop;
        loop.tap(KEY_B);
        std::string stream;
        for (const std::string &record : {LoopRun::record(EV_KEY, KEY_C, 0), LoopRun::record(EV_KEY, KEY_D, 1),
                                          LoopRun::record(EV_KEY, KEY_W, 0), LoopRun::record(EV_KEY, KEY_D, 0)}) {
            if (stride == 0) {
                loop.packets.push_back(record.substr(0, cut));
                loop.packets.push_back(record.substr(cut));
            }
            stream += record;
        }
        if (stride != 0) {
            loop.packets.push_back(stream.substr(0, cut));
            for (size_t offset = cut; offset < stream.size(); offset += stride)
                loop.packets.push_back(stream.substr(offset, stride));
        }
        loop.run(spdlog::level::debug);
        EXPECT_EQ(loop.ran(), "0x1\n0x2\n0x3\n");
        std::vector<std::string> expected = {
            "[D] Pressed key: 0x1", "[I] Running script: " + loop.config.rows[0].keys[1].script,
            "[D] Pressed key: 0x2", "[I] Running script: " + loop.config.rows[0].keys[2].script,
            "[E] Key 17 not found in key map",
            "[D] Pressed key: 0x3", "[I] Running script: " + loop.config.rows[0].keys[3].script,
            "[E] Device disconnected. Exiting",
        };
        EXPECT_EQ(logLines(loop.output), expected);
    }
}

// A record with the kernel's time stamp set, in milliseconds from zero.
std::string timedRecord(uint16_t type, uint16_t code, int32_t value, int64_t ms)
{
    input_event event{};
    event.input_event_sec = ms / 1000;
    event.input_event_usec = ms % 1000 * 1000;
    event.type = type;
    event.code = code;
    event.value = value;
    return std::string(reinterpret_cast<const char *>(&event), sizeof event);
}

// Key records as the pad sends them, each followed by its SYN_REPORT.
struct Stroke {
    uint16_t code;
    int32_t value;
    int64_t ms;
};

void sendStrokes(LoopRun &loop, const std::vector<Stroke> &strokes)
{
    for (const Stroke &stroke : strokes) {
        loop.packets.push_back(timedRecord(EV_KEY, stroke.code, stroke.value, stroke.ms));
        loop.packets.push_back(timedRecord(EV_SYN, SYN_REPORT, 0, stroke.ms));
    }
}

// A press at `at` held for `held` ms.
std::vector<Stroke> pressFor(uint16_t code, int64_t at, int64_t held)
{
    return {{code, 1, at}, {code, 0, at + held}};
}

struct HoldCase {
    const char *what;
    std::vector<Stroke> strokes;
    std::string ran;
    std::vector<std::string> log;  // info and warning lines; empty: not looked at
};

std::vector<HoldCase> holdCases(const std::string &ran)
{
    auto presses = [](uint16_t code, std::vector<int64_t> helds) {
        std::vector<Stroke> strokes;
        int64_t at = 1000;
        for (int64_t held : helds) {
            for (const Stroke &stroke : pressFor(code, at, held))
                strokes.push_back(stroke);
            at += held + 5000;
        }
        return strokes;
    };
    return {
        {"a cell with hold", presses(KEY_G, {50, 250, 350, 2000}), "g\ng\ng-hold\ng-hold\n",
         {"[I] Running script: echo g" + ran, "[I] Running script: echo g" + ran,
          "[I] Running hold script: echo g-hold" + ran, "[I] Running hold script: echo g-hold" + ran}},
        {"held exactly holdTime, and a millisecond less", presses(KEY_G, {300, 299}), "g-hold\ng\n", {}},
        {"a cell without hold", presses(KEY_H, {50, 250, 350, 2000}), "h\nh\nh\nh\n", {}},
        {"a release whose press was not seen", {{KEY_G, 0, 5000}}, "g\n", {"[I] Running script: echo g" + ran}},
        {"repeats are ignored",
         {{KEY_G, 1, 0}, {KEY_G, 2, 250}, {KEY_G, 2, 280}, {KEY_G, 2, 600}, {KEY_G, 0, 320}}, "g-hold\n", {}},
        {"each key by its own press", {{KEY_G, 1, 0}, {KEY_H, 1, 10}, {KEY_H, 0, 20}, {KEY_G, 0, 400}},
         "h\ng-hold\n", {}},
        // The press time goes with its release: a later release whose
        // press was not seen is not judged from it.
        {"a second release after a hold, its press not seen", {{KEY_G, 1, 0}, {KEY_G, 0, 400}, {KEY_G, 0, 5000}},
         "g-hold\ng\n", {}},
        {"a hold-only cell", presses(KEY_I, {50, 400}), "i-hold\n",
         {"[W] No script found for key: 2x0", "[I] Running hold script: echo i-hold" + ran}},
    };
}

// A command's control characters reach the log escaped, as --check shows
// them: an ESC there would drive the terminal of whoever follows the log.
TEST(HoldAtRelease, CommandsAreLoggedWithTheirControlCharactersEscaped)
{
    LoopRun loop;
    const std::string ran = " >> " + loop.dir.path + "/ran";
    loop.config.holdTimeMs = 300;
    loop.config.rows[0].keys[0].script = "echo '\x1b]0;title\x07' tap" + ran;
    loop.config.rows[0].keys[0].hold = "echo '\x1b[2J\thold'" + ran;
    loop.config.rows[0].keys[1].script = "echo plain-B \"$((1 + 1))\" caf\xc3\xa9" + ran;
    // A list's items are shown as a YAML list; theirs are escaped too.
    loop.config.rows[0].keys[2].scriptArgv = {"sh", "-c", "echo \"list $0\"" + ran, "\x1b[2J\tz"};
    std::vector<Stroke> strokes = pressFor(KEY_A, 0, 20);
    for (const std::vector<Stroke> &more :
         {pressFor(KEY_A, 1000, 400), pressFor(KEY_B, 2000, 20), pressFor(KEY_C, 3000, 20)})
        strokes.insert(strokes.end(), more.begin(), more.end());
    sendStrokes(loop, strokes);
    loop.run(spdlog::level::info);
    EXPECT_EQ(loop.ran(), "\x1b]0;title\x07 tap\n\x1b[2J\thold\nplain-B 2 caf\xc3\xa9\nlist \x1b[2J\tz\n");
    const std::vector<std::string> expected = {
        "[I] Running script: echo '\\x1b]0;title\\x07' tap" + ran,
        "[I] Running hold script: echo '\\x1b[2J\\thold'" + ran,
        "[I] Running script: echo plain-B \"$((1 + 1))\" caf\xc3\xa9" + ran,
        "[I] Running script: [sh, -c, 'echo \"list $0\"" + ran + "', '\\x1b[2J\\tz']",
        "[E] Device disconnected. Exiting",
    };
    EXPECT_EQ(logLines(loop.output), expected);
}

// Stamps are bytes from a descriptor: the most extreme ones neither
// overflow, alone or as the difference of two (the sanitizer build would
// stop there), nor change the order of valid ones.
TEST(HoldAtRelease, StampsFarOutOfRangeKeepTheirOrderWithoutOverflow)
{
    const long extremes[] = {LONG_MIN, -(1L << 49), -1, 0, 1, 1L << 49, LONG_MAX};
    auto stamp = [](long seconds, long micro) {
        input_event event = {};
        event.input_event_sec = seconds;
        event.input_event_usec = micro;
        return recordMicroseconds(event);
    };
    EXPECT_LT(stamp(0, 0), stamp(0, 999999));
    int64_t before = INT64_MIN;
    for (long seconds : extremes) {
        // Those beyond the bounds are held there, so two of them may tie.
        EXPECT_GE(stamp(seconds, 0), before) << seconds << " s";
        before = stamp(seconds, 0);
        for (long press : extremes)
            for (long micro : {LONG_MIN, LONG_MAX})
                EXPECT_LE(std::abs(stamp(seconds, micro) - stamp(press, micro == LONG_MIN ? LONG_MAX : LONG_MIN)),
                          INT64_MAX);
    }
}

TEST(HoldAtRelease, TheRecordsTimeStampsChooseBetweenScriptAndHold)
{
    for (size_t index = 0; index < holdCases("").size(); ++index) {
        LoopRun loop;
        const std::string ran = " >> " + loop.dir.path + "/ran";
        const HoldCase hold = holdCases(ran)[index];
        SCOPED_TRACE(hold.what);
        loop.config.holdTimeMs = 300;
        const auto cell = [](const std::string &script, const std::string &hold) {
            ConfigKey key;
            key.script = script;
            key.hold = hold;
            return key;
        };
        loop.config.rows[1].keys[2] = cell("echo g" + ran, "echo g-hold" + ran);
        loop.config.rows[1].keys[3] = cell("echo h" + ran, "");
        loop.config.rows[2].keys[0] = cell("", "echo i-hold" + ran);
        sendStrokes(loop, hold.strokes);
        loop.run(spdlog::level::info);
        EXPECT_EQ(loop.ran(), hold.ran);
        if (hold.log.empty())
            continue;
        std::vector<std::string> expected = hold.log;
        expected.push_back("[E] Device disconnected. Exiting");
        EXPECT_EQ(logLines(loop.output), expected);
    }
}

// The pages' file: B goes to fn, C runs a command and goes to the one-shot
// page media, D prints the page's variables; on fn, B goes back to main
// and G prints them, for a short press and a held one.
std::string pagesFile(const std::string &ran)
{
    const std::string variables = "${QUILLDECK_PAGE-none} ${QUILLDECK_HOLD-none}";
    return "devicePath: /dev/null\nlogLevel: info\nholdTime: 300\n"
           "keyboard_layout:\n  row0:\n    keys:\n"
           "      key0: {script: echo main-A" + ran + "}\n"
           "      key1: {page: fn}\n"
           "      key2: {script: echo to-media" + ran + ", page: media}\n"
           "      key3: {script: 'echo main " + variables + ran + "'}\n"
           "pages:\n  fn:\n    row0:\n      keys:\n"
           "        key0: {script: echo fn-A" + ran + "}\n"
           "        key1: {page: main}\n"
           "    row1:\n      keys:\n"
           "        key2: {script: 'echo " + variables + ran + "', hold: 'echo held " + variables + ran + "'}\n"
           "  media:\n    oneShot: true\n    row0: {keys: {key0: {script: echo media-A" + ran + "}}}\n";
}

struct PageCase {
    const char *what;
    std::vector<Stroke> strokes;
    std::string ran;
    std::vector<std::string> log;  // empty: not looked at
};

std::vector<Stroke> taps(const std::vector<uint16_t> &codes)
{
    std::vector<Stroke> strokes;
    int64_t at = 0;
    for (uint16_t code : codes) {
        for (const Stroke &stroke : pressFor(code, at, 20))
            strokes.push_back(stroke);
        at += 100;
    }
    return strokes;
}

TEST(Pages, SwitchesFollowTheCellsAndEachPageHasItsOwnGrid)
{
    TempDir dir;
    const std::string ran = " >> " + dir.path + "/ran";
    const std::string file = dir.write("pages.yaml", pagesFile(ran));
    std::vector<Stroke> heldOnFn = taps({KEY_B, KEY_G});
    for (const Stroke &stroke : pressFor(KEY_G, 1000, 400))
        heldOnFn.push_back(stroke);
    const std::vector<PageCase> table = {
        {"a cell with only page: switches at once", taps({KEY_B, KEY_A}), "fn-A\n",
         {"[I] Page fn", "[I] Running script: echo fn-A" + ran}},
        {"page: main goes back", taps({KEY_B, KEY_B, KEY_A}), "main-A\n",
         {"[I] Page fn", "[I] Page main", "[I] Running script: echo main-A" + ran}},
        {"a cell that a page leaves out is empty there", taps({KEY_B, KEY_D, KEY_A}), "fn-A\n",
         {"[I] Page fn", "[W] No script found for key: 0x3", "[I] Running script: echo fn-A" + ran}},
        {"the switch comes after the cell's command", taps({KEY_C, KEY_A, KEY_A}), "to-media\nmedia-A\nmain-A\n",
         {"[I] Running script: echo to-media" + ran, "[I] Page media", "[I] Running script: echo media-A" + ran,
          "[I] Page main", "[I] Running script: echo main-A" + ran}},
        {"an empty cell does not end a one-shot page", taps({KEY_C, KEY_D, KEY_A}), "to-media\nmedia-A\n", {}},
        {"the variables of a script and of a hold command on a page", heldOnFn, "fn none\nheld fn 1\n", {}},
        {"the variables on main", taps({KEY_D}), "main main none\n", {}},
        // A down on main, B switches to fn, then A comes up: main's A.
        {"a key runs the cell of the page it was pressed on",
         {{KEY_A, 1, 0}, {KEY_B, 1, 10}, {KEY_B, 0, 20}, {KEY_A, 0, 30}, {KEY_A, 1, 100}, {KEY_A, 0, 120}},
         "main-A\nfn-A\n",
         {"[I] Page fn", "[I] Running script: echo main-A" + ran, "[I] Running script: echo fn-A" + ran}},
        // A is down on fn while B goes back to main: fn's A has no switch,
        // so the pad stays on main.
        {"a key of a page the pad has left does not bring the pad back",
         {{KEY_B, 1, 0}, {KEY_B, 0, 10}, {KEY_A, 1, 20}, {KEY_B, 1, 30}, {KEY_B, 0, 40}, {KEY_A, 0, 50},
          {KEY_A, 1, 100}, {KEY_A, 0, 120}},
         "fn-A\nmain-A\n",
         {"[I] Page fn", "[I] Page main", "[I] Running script: echo fn-A" + ran, "[I] Running script: echo main-A" + ran}},
    };
    // A variable quilldeck was started with must not reach a plain script.
    setenv("QUILLDECK_HOLD", "stale", 1);
    for (const PageCase &page : table) {
        SCOPED_TRACE(page.what);
        (void)system(("rm -f " + dir.path + "/ran").c_str());
        LoopRun loop;
        loop.config = parseConfigYAML(file);
        sendStrokes(loop, page.strokes);
        loop.run(spdlog::level::info);
        EXPECT_EQ(readFile(dir.path + "/ran"), page.ran);
        if (page.log.empty())
            continue;
        std::vector<std::string> log = page.log;
        log.push_back("[E] Device disconnected. Exiting");
        EXPECT_EQ(logLines(loop.output), log);
    }
    unsetenv("QUILLDECK_HOLD");
}

TEST(Pages, AReloadKeepsThePageWhileItIsThereAndOtherwiseGoesToMain)
{
    TempDir dir;
    const std::string ran = " >> " + dir.path + "/ran";
    const std::string path = dir.path + "/quillDeck.yaml";
    const std::string next = dir.path + "/next.yaml";
    auto file = [&](const std::string &pages, const std::string &b = "fn") {
        return "devicePath: /dev/null\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n"
               "      key0: {script: echo main-A" + ran + "}\n      key1: {page: " + b + "}\n" + pages;
    };
    const std::string swap = "        key0: {script: cp " + next + " " + path + "}\n";
    const std::vector<std::tuple<const char *, std::string, std::string, std::vector<std::string>>> table = {
        {"the page is still there", file("pages:\n  fn:\n    row0:\n      keys:\n        key0: {script: echo fn-A" + ran + "}\n"),
         "fn-A\n",
         {"[I] Page fn", "[I] Running script: cp " + next + " " + path, "[I] Configuration reloaded from " + path,
          "[I] Running script: echo fn-A" + ran}},
        {"the page has gone", file("pages:\n  other: {}\n", "other"), "main-A\n",
         {"[I] Page fn", "[I] Running script: cp " + next + " " + path, "[I] Configuration reloaded from " + path,
          "[W] Page fn is no longer in the configuration: the pad goes back to page main", "[I] Page main",
          "[I] Running script: echo main-A" + ran}},
    };
    for (const auto &[what, nextText, expectedRan, expectedLog] : table) {
        SCOPED_TRACE(what);
        (void)system(("rm -f " + dir.path + "/ran").c_str());
        std::ofstream(path) << file("pages:\n  other: {}\n  fn:\n    row0:\n      keys:\n" + swap);
        std::ofstream(next) << nextText;
        ConfigWatch watch;
        watch.path = path;
        KeyboardConfig config = parseConfigYAML(path);
        useLogger(spdlog::level::info);
        watchConfig(watch);
        std::vector<std::string> lines = runWatched(watch, config, {KEY_B, KEY_A, KEY_A});
        close(watch.way.fd);
        EXPECT_EQ(readFile(dir.path + "/ran"), expectedRan);
        EXPECT_EQ(lines, expectedLog);
    }
}

// --monitor moves the page as the daemon does, so that each key is told
// from the page the daemon would be on; on a one-shot page only a key that
// runs a command goes back to main.
TEST(Pages, TheMonitorFollowsThePagesAsTheDaemonWould)
{
    TempDir dir;
    const KeyboardConfig config = parseConfigYAML(dir.write("pages.yaml", pagesFile("")));
    MonitorState monitor;
    const KeyMap keyMap = buildKeyMap();
    testing::internal::CaptureStdout();
    int64_t at = 0;
    std::vector<std::pair<uint16_t, int32_t>> records;
    for (uint16_t code : {KEY_B, KEY_A, KEY_B, KEY_C, KEY_D, KEY_A, KEY_A})
        for (int32_t value : {1, 0})
            records.emplace_back(code, value);
    // A pressed on main, released after B's page: fn: main's A, as the
    // daemon runs it.
    for (const auto &record : std::vector<std::pair<uint16_t, int32_t>>{{KEY_A, 1}, {KEY_B, 1}, {KEY_B, 0}, {KEY_A, 0}})
        records.push_back(record);
    for (const auto &[code, value] : records) {
        input_event event = {};
        event.input_event_sec = at / 1000;
        event.input_event_usec = at % 1000 * 1000;
        event.type = EV_KEY;
        event.code = code;
        event.value = value;
        monitorRecord(event, keyMap, config, monitor);
        at += 20;
    }
    std::vector<std::string> said;
    std::istringstream in(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ", line.find(" release "));
        if (line.find(" release ") != std::string::npos && colon != std::string::npos)
            said.push_back(line.substr(colon + 2));
        else if (line.find(" Page ") != std::string::npos)
            said.push_back(line.substr(line.find(" Page ") + 1));
    }
    const std::vector<std::string> expected = {
        "page fn", "Page fn", "script: echo fn-A", "page main", "Page main", "script: echo to-media, then page media",
        "Page media", "nothing (No script found for key: 0x3)", "script: echo media-A, then page main", "Page main",
        "script: echo main-A", "page fn", "Page fn", "script: echo main-A",
    };
    EXPECT_EQ(said, expected);
}

// The monitor opens the node as the daemon does: a SYN_DROPPED that comes
// first is the clock change's, a later one a loss of keys.
TEST(Pages, TheMonitorTellsOfLostKeysOnlyAfterTheFirstRecord)
{
    TempDir dir;
    const KeyboardConfig config = parseConfigYAML(dir.write("pages.yaml", pagesFile("")));
    const KeyMap keyMap = buildKeyMap();
    input_event dropped = {};
    dropped.type = EV_SYN;
    dropped.code = SYN_DROPPED;
    input_event press = {};
    press.type = EV_KEY;
    press.code = KEY_A;
    press.value = 1;
    const std::vector<std::pair<std::vector<input_event>, int>> table = {
        {{dropped}, 0},
        {{dropped, press, dropped}, 1},
        {{press, dropped}, 1},
    };
    for (const auto &[records, lost] : table) {
        MonitorState monitor;
        testing::internal::CaptureStdout();
        for (const input_event &record : records)
            monitorRecord(record, keyMap, config, monitor);
        const std::string said = testing::internal::GetCapturedStdout();
        size_t count = 0;
        for (size_t at = said.find("key events were lost"); at != std::string::npos;
             at = said.find("key events were lost", at + 1))
            ++count;
        EXPECT_EQ(count, static_cast<size_t>(lost)) << records.size() << " records: " << said;
    }
}

TEST(Pages, FileWithPagesAndHoldsLoadsItsCells)
{
    TempDir dir;
    KeyboardConfig config = parseConfigYAML(dir.write("pages.yaml", pagesFile("")));
    EXPECT_EQ(config.holdTimeMs, 300);
    ASSERT_EQ(config.pages.size(), 2u);
    EXPECT_EQ(config.pages[0].name, "fn");
    EXPECT_FALSE(config.pages[0].oneShot);
    EXPECT_EQ(config.pages[1].name, "media");
    EXPECT_TRUE(config.pages[1].oneShot);
    EXPECT_EQ(config.rows[0].keys[1].script, "");
    EXPECT_EQ(config.rows[0].keys[1].page, 1);
    EXPECT_EQ(config.rows[0].keys[2].page, 2);
    EXPECT_EQ(config.rows[0].keys[0].page, -1);
    EXPECT_EQ(config.pages[0].rows[0].keys[1].page, 0);
    EXPECT_EQ(config.pages[0].rows[1].keys[2].hold, "echo held ${QUILLDECK_PAGE-none} ${QUILLDECK_HOLD-none}");
    EXPECT_EQ(config.pages[1].rows[0].keys[0].script, "echo media-A");
    EXPECT_EQ(config.pages[1].rows[4].keys[3].script, "");
    EXPECT_EQ(parseConfigYAML(dir.write("plain.yaml", kHead)).holdTimeMs, 500);
    std::vector<std::string> warnings;
    parseConfigYAML(dir.write("pages.yaml", pagesFile("")), &warnings);
    EXPECT_EQ(warnings, std::vector<std::string>());
}

TEST(Pages, ShippedExampleUsesHoldsAndPagesWithoutWarnings)
{
    std::vector<std::string> warnings;
    KeyboardConfig config = parseConfigYAML(PAGES_EXAMPLE, &warnings);
    EXPECT_EQ(warnings, std::vector<std::string>());
    EXPECT_EQ(config.holdTimeMs, 600);
    ASSERT_EQ(config.pages.size(), 2u);
    EXPECT_TRUE(config.pages[1].oneShot);
    EXPECT_EQ(config.rows[0].keys[0].hold, "echo \"A held\"");
    EXPECT_EQ(config.rows[0].keys[3].script, "");
    EXPECT_EQ(config.rows[4].keys[2].page, 2);
    EXPECT_EQ(config.rows[4].keys[3].page, 1);
    EXPECT_EQ(config.pages[0].rows[4].keys[3].page, 0);
}

// --check lists each page at fault once and still reads the other pages,
// so that the cells that name them are no faults of their own.
TEST(Pages, CheckListsEachPageAtFaultAndTheCellsFindTheRest)
{
    const std::string cell = "keyboard_layout:\n  row0:\n    keys:\n      key0: {page: fn}\n";
    const std::string twice = "@:9:3: error: pages: the page fn is there twice (the pages there are main, fn)";
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {kHead + cell + "pages:\n  fn: {}\n  fn: {}\n", {twice}},
        {kHead + cell + "pages:\n  main: {}\n  fn: {}\n  fn: {}\n",
         {"@:8:3: error: pages: main is the page of keyboard_layout: give this page another name (the pages there "
          "are main)",
          "@:10:3: error: pages: the page fn is there twice (the pages there are main, fn)"}},
        {kHead + cell + "pages:\n  'a b': {}\n  fn: {}\n",
         {"@:8:3: error: pages: \"a b\" is not a page name: a page name is made of the letters A to Z and a to z, "
          "the digits, - and _ (the pages there are main)"}},
    };
    TempDir dir;
    for (const auto &[yaml, messages] : table) {
        SCOPED_TRACE(yaml);
        const std::string file = dir.write("pages.yaml", yaml);
        std::vector<std::string> warnings, faults, expected;
        for (const std::string &message : messages)
            expected.push_back(placedMessage(file, yaml, message));
        const KeyboardConfig config = loadConfigYAML(file, &warnings, &faults);
        EXPECT_EQ(faults, expected);
        EXPECT_EQ(config.rows[0].keys[0].page, 1);
    }
}

// Each fault with the whole text after "cannot load configuration FILE: ".
TEST(Pages, FaultsNameTheLineTheCellAndThePagesThereAre)
{
    const std::string cellB = kHead + "keyboard_layout:\n  row0:\n    keys:\n      key1:\n";
    const std::string holdMend = "holdTime is the milliseconds a key must be held for its hold command, a whole "
                                 "number from 100 to 10000, as in holdTime: 500";
    const std::vector<std::pair<std::string, std::string>> table = {
        {cellB + "        page: fm\npages:\n  fn: {}\n  media: {}\n",
         "@:7:15: error: cell row0 key1 (the pad's key B): page: fm names no page: the pages there are main, fn, "
         "media"},
        {kHead + "pages:\n  fn:\n    row2:\n      keys:\n        key3: {page: nowhere}\n",
         "@:7:22: error: page fn, cell row2 key3 (the pad's key L): page: nowhere names no page: the pages there "
         "are main, fn"},
        {kHead + "pages:\n  fn: {}\n  'my page': {}\n",
         "@:5:3: error: pages: \"my page\" is not a page name: a page name is made of the letters A to Z and a to "
         "z, the digits, - and _ (the pages there are main, fn)"},
        {kHead + "pages:\n  main: {}\n",
         "@:4:3: error: pages: main is the page of keyboard_layout: give this page another name (the pages there "
         "are main)"},
        {kHead + "pages:\n  fn: {}\n  fn: {}\n",
         "@:5:3: error: pages: the page fn is there twice (the pages there are main, fn)"},
        {kHead + "pages:\n  - fn\n",
         "@:4:3: error: pages holds a list, not a map of pages: write each page as NAME: on a line of its own "
         "under pages:, with its rows row0: to row4: under it"},
        {kHead + "pages: fn\n",
         "@:3:8: error: pages holds a single value, not a map of pages: write each page as NAME: on a line of its "
         "own under pages:, with its rows row0: to row4: under it"},
        {kHead + "pages:\n  fn: echo\n",
         "@:4:7: error: page fn: fn holds a single value; a page holds rows row0: to row4:, as keyboard_layout "
         "does, and may hold oneShot: true"},
        {kHead + "pages:\n  fn:\n    oneShot: maybe\n",
         "@:5:14: error: page fn: oneShot is true or false (yaml-cpp: bad conversion)"},
        {kHead + "pages:\n  fn:\n    oneshot: true\n",
         "@:5:5: error: page fn: oneshot does not name a row of the grid: did you mean oneShot? Keys are matched "
         "exactly, case included (row entry name \"oneshot\" has no number after its first three characters)"},
        {kHead + "pages:\n  fn:\n    row5: {}\n",
         "@:5:5: error: page fn: row5 does not name a row of the grid: name the rows row0 to row4 (row entry "
         "\"row5\" is number 5, which is not in 0 to 4)"},
        {cellB + "        hold: []\n",
         "@:7:15: error: cell row0 key1 (the pad's key B): hold is an empty list, so it names no program: give the "
         "program and then its arguments, one item each, as in hold: [playerctl, play-pause], or write hold: '' "
         "for none"},
        {cellB + "        hold: [a, {b: c}]\n",
         "@:7:19: error: cell row0 key1 (the pad's key B): item 2 of hold is a map, since YAML reads a \": \" or "
         "braces in it as one; each item is one word of the command: put it in quotes, as in 'b: c'"},
        {cellB + "        page: [fn]\n",
         "@:7:15: error: cell row0 key1 (the pad's key B): page holds a list, not the name of a page: write page: "
         "NAME; the pages there are main"},
        {kHead + "holdTime: 50\n", "@:3:11: error: holdTime is 50; " + holdMend},
        {kHead + "holdTime: 10001\n", "@:3:11: error: holdTime is 10001; " + holdMend},
        {kHead + "holdTime: 0.5\n", "@:3:11: error: holdTime is 0.5; " + holdMend},
        {kHead + "holdTime: -300\n", "@:3:11: error: holdTime is -300; " + holdMend},
        {kHead + "holdTime: [500]\n", "@:3:11: error: holdTime holds a list; " + holdMend},
    };
    TempDir dir;
    for (const auto &[yaml, message] : table) {
        SCOPED_TRACE(yaml);
        const std::string file = dir.write("bad.yaml", yaml);
        try {
            loadConfigYAML(file);
            ADD_FAILURE() << "it loads";
        } catch (const std::exception &error) {
            EXPECT_EQ(error.what(), placedMessage(file, yaml, message));
        }
    }
    // The bounds themselves load.
    for (const char *bound : {"100", "10000"})
        EXPECT_EQ(parseConfigYAML(dir.write("bound.yaml", kHead + "holdTime: " + bound + "\n")).holdTimeMs,
                  std::stoi(bound));
}

// The end of each script, as the log tells it: a failure names its key,
// its status or signal and how long it ran; success only at trace level.
TEST(ScriptEnd, FailuresAreLoggedWithTheKeyTheStatusOrSignalAndTheTime)
{
    const std::string time = R"( after \d+\.\d{3} s)";
    const std::vector<std::tuple<uint16_t, std::string, std::string>> table = {
        {KEY_G, "exit 3", R"(\[W\] Script of key G \(1x2\) ended with status 3)" + time},
        {KEY_A, "kill -KILL $$", R"(\[W\] Script of key A \(0x0\) ended by signal 9 \(SIGKILL\))" + time},
        {KEY_T, "kill -TERM $$", R"(\[W\] Script of key T \(4x3\) ended by signal 15 \(SIGTERM\))" + time},
        {KEY_B, "true", R"(\[T\] Script of key B \(0x1\) ended with status 0)" + time},
        {KEY_C, "no-such-command-here 2>/dev/null", R"(\[W\] Script of key C \(0x2\) ended with status 127)" + time},
    };
    for (auto level : {spdlog::level::trace, spdlog::level::info}) {
        LoopRun loop;
        std::vector<std::string> expected;
        const KeyMap keyMap = buildKeyMap();
        for (const auto &[key, script, line] : table) {
            KeyPosition position = mapKeyEventToRowColumn(key, keyMap);
            loop.config.rows[position.row].keys[position.column].script = script;
            loop.tap(key);
            expected.push_back(R"(\[I\] Running script: )" + regexLiteral(script));
            if (level == spdlog::level::trace || line.rfind(R"(\[T\])", 0) != 0)
                expected.push_back(line);
        }
        loop.run(level);
        std::vector<std::string> lines = logLines(loop.output);
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string &line) { return line.rfind("[D] Pressed key", 0) == 0; }),
                    lines.end());
        ASSERT_EQ(lines.size(), expected.size() + 1) << loop.output;
        for (size_t index = 0; index < expected.size(); ++index)
            EXPECT_TRUE(std::regex_match(lines[index], std::regex(expected[index]))) << lines[index];
        EXPECT_EQ(lines.back(), "[E] Device disconnected. Exiting");
    }
}

// The end and limit lines name the page (other than main) and a hold
// command as such, so that two commands of one key are told apart.
TEST(ScriptEnd, TheLinesNameThePageAndTheHoldCommand)
{
    LoopRun loop;
    loop.config.holdTimeMs = 300;
    loop.config.rows[1].keys[3].hold = "exit 5";
    loop.config.rows[0].keys[1].script = "";
    loop.config.rows[0].keys[1].page = 1;
    ConfigPage fn{"fn", loop.config.rows, false};
    fn.rows[1].keys[2].hold = "exit 4";
    fn.rows[0].keys[0].script = "sleep 5";
    fn.rows[0].keys[0].timeout = 0.2;
    fn.rows[1].keys[0].holdArgv = {"no-such-program-here"};
    loop.config.pages.push_back(fn);
    std::vector<Stroke> strokes = pressFor(KEY_H, 0, 400);
    for (const std::vector<Stroke> &more : {pressFor(KEY_B, 1000, 20), pressFor(KEY_G, 2000, 400),
                                            pressFor(KEY_E, 2500, 400), pressFor(KEY_A, 3000, 20)})
        strokes.insert(strokes.end(), more.begin(), more.end());
    sendStrokes(loop, strokes);
    loop.run(spdlog::level::info);
    std::vector<std::string> lines = logLines(loop.output);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string &line) { return line.rfind("[I] ", 0) == 0; }),
                lines.end());
    const std::string time = R"( after \d+\.\d{3} s)";
    const std::vector<std::string> expected = {
        R"(\[W\] Hold script of key H \(1x3\) ended with status 5)" + time,
        R"(\[W\] Hold script of key G \(1x2\) on page fn ended with status 4)" + time,
        R"(\[W\] Hold script of key E \(1x0\) on page fn cannot start: no-such-program-here is not found on PATH .*)",
        R"(\[W\] Script of key A \(0x0\) on page fn stopped at its limit of 0\.2 s: SIGTERM sent to its process group)",
        R"(\[E\] Device disconnected\. Exiting)",
    };
    ASSERT_EQ(lines.size(), expected.size()) << loop.output;
    for (size_t index = 0; index < expected.size(); ++index)
        EXPECT_TRUE(std::regex_match(lines[index], std::regex(expected[index]))) << lines[index];
}

// Real-time signals have no abbreviation of their own: they are named from
// SIGRTMIN, as kill -l names them.
TEST(ScriptEnd, SignalsAreNamedAndRealTimeOnesFromSigrtmin)
{
    const std::vector<std::pair<int, std::string>> table = {
        {3 << 8, "with status 3"},
        {SIGKILL, "by signal 9 (SIGKILL)"},
        {SIGRTMIN, fmt::format("by signal {} (SIGRTMIN+0)", SIGRTMIN)},
        {SIGRTMIN + 3, fmt::format("by signal {} (SIGRTMIN+3)", SIGRTMIN + 3)},
        {SIGRTMAX, fmt::format("by signal {} (SIGRTMIN+{})", SIGRTMAX, SIGRTMAX - SIGRTMIN)},
    };
    for (const auto &[status, text] : table)
        EXPECT_EQ(endText(status), text) << status;
}

TEST(ScriptEnd, TheTimeIsHowLongTheScriptRan)
{
    LoopRun loop;
    loop.config.rows[0].keys[0].script = "sleep 0.3; exit 1";
    loop.tap(KEY_A);
    loop.run(spdlog::level::info);
    std::vector<std::string> lines = logLines(loop.output);
    ASSERT_EQ(lines.size(), 3u) << loop.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[1], match, std::regex(R"(.* after (\d+\.\d{3}) s)"))) << lines[1];
    EXPECT_GE(std::stod(match[1]), 0.3);
    EXPECT_LT(std::stod(match[1]), 2.0);
}

// The process group a script runs in, and the pid of its shell: "PID PGRP".
std::string groupScript(const std::string &file)
{
    return "read -r pid name state ppid group rest < /proc/$$/stat; echo \"$$ $group\" > " + file;
}

pid_t groupIn(const std::string &file)
{
    std::istringstream in(readFile(file));
    pid_t pid = -1, group = -1;
    in >> pid >> group;
    return group;
}

// A script past its limit: SIGTERM to its group, SIGKILL to what is left
// 2 s later, a warning with the key and the limit, and then the releases
// that waited, in order. A cell's own timeout beats the root's, 0 is none.
TEST(ScriptLimit, AScriptPastItsLimitIsStoppedWithItsGroupAndTheQueuedReleasesRunInOrder)
{
    LoopRun loop;
    const std::string dir = loop.dir.path;
    loop.config.scriptTimeout = 0.4;
    // It and its background child shrug SIGTERM off; only SIGKILL ends them.
    loop.config.rows[0].keys[0].script = "trap '' TERM; " + groupScript(dir + "/group") + "; sleep 30 & wait";
    // Its own limit of none: runs its 0.8 s in full.
    loop.config.rows[0].keys[1].script = "sleep 0.8; echo 0x1 >> " + dir + "/ran";
    loop.config.rows[0].keys[1].timeout = 0;
    // Its own limit, shorter than the root's: SIGTERM ends it.
    loop.config.rows[0].keys[2].script = "sleep 30; echo 0x2 >> " + dir + "/ran";
    loop.config.rows[0].keys[2].timeout = 0.2;
    for (uint16_t key : {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E})
        loop.tap(key);
    auto before = std::chrono::steady_clock::now();
    loop.run(spdlog::level::info);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_EQ(loop.ran(), "0x1\n0x3\n1x0\n");
    // 0.4 + 2 for A, 0.8 for B, 0.2 for C; a script not stopped would hold
    // the pad 30 s, so the bound above has room for a loaded machine.
    EXPECT_GE(seconds, 3.4);
    EXPECT_LT(seconds, 10.0);
    const pid_t group = groupIn(dir + "/group");
    ASSERT_GT(group, 0);
    EXPECT_NE(group, getpgrp()) << "the script with a limit ran in quilldeck's process group";
    EXPECT_EQ(livingMembers(group), std::vector<pid_t>()) << "something of the stopped script's group is left";
    const KeyboardConfig &config = loop.config;
    std::vector<std::string> expected = {
        "[I] Running script: " + config.rows[0].keys[0].script,
        "[W] Script of key A (0x0) stopped at its limit of 0.4 s: SIGTERM sent to its process group",
        "[W] Script of key A (0x0) still ran 2 s after SIGTERM: SIGKILL sent to what is left of its process group",
        "[I] Running script: " + config.rows[0].keys[1].script,
        "[I] Running script: " + config.rows[0].keys[2].script,
        "[W] Script of key C (0x2) stopped at its limit of 0.2 s: SIGTERM sent to its process group",
        "[I] Running script: " + config.rows[0].keys[3].script,
        "[I] Running script: " + config.rows[1].keys[0].script,
        "[E] Device disconnected. Exiting",
    };
    EXPECT_EQ(logLines(loop.output), expected);
}

// The wait for a stopped script ends when nothing living is left of its
// group, and no later: its shell may end at SIGTERM while a member lives on
// (until SIGKILL) or ends a moment later (looked for every 20 ms, since its
// end sends quilldeck no SIGCHLD), and ended members that nobody reaps are
// zombies, not members that run. Each case's next key (B) runs after that.
TEST(ScriptLimit, TheWaitEndsWithTheLastLivingMemberOfTheStoppedGroup)
{
    struct Case {
        const char *what;
        std::string script;  // A's, stopped at 0.2 s; @ stands for the file ran
        bool subreaper;      // the loop's process takes the orphans in and does not reap them
        bool killed;
        std::string ran;
        double atLeast, below;  // seconds of the whole run
    };
    const std::vector<Case> table = {
        // Its shell ends at SIGTERM; the member shrugs it off and lives until
        // SIGKILL, 2 s later.
        {"a member that ignores SIGTERM", "sh -c 'trap \"\" TERM; exec sleep 30' & wait", false, true, "next\n", 2.2,
         10.0},
        // It ends 0.3 s after the shell: the pad waits for it, and not for
        // the 2 s of SIGKILL's deadline.
        {"a member that ends a moment after the shell",
         "sh -c 'trap \"sleep 0.3; echo member-end >> @; exit 0\" TERM; while :; do sleep 0.05; done' 2>/dev/null & wait", false,
         false, "member-end\nnext\n", 0.5, 2.1},
        // Both end at SIGTERM; the member's zombie waits for the process that
        // took it in.
        {"a member left a zombie", "sleep 30 & wait", true, false, "next\n", 0.2, 2.1},
    };
    for (const Case &run : table) {
        SCOPED_TRACE(run.what);
        LoopRun loop;
        const std::string ran = loop.dir.path + "/ran";
        const std::string script = std::regex_replace(run.script, std::regex("@"), ran);
        loop.config.rows[0].keys[0].script = script;
        loop.config.rows[0].keys[0].timeout = 0.2;
        loop.config.rows[0].keys[1].script = "echo next >> " + ran;
        loop.config.notify = NotifyChoice::off;
        loop.tap(KEY_A);
        loop.tap(KEY_B);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, run.subreaper ? 1 : 0), 0);
        const auto before = std::chrono::steady_clock::now();
        loop.run(spdlog::level::info);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        // The zombies taken in; none of another test's is ours to reap.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        EXPECT_EQ(loop.ran(), run.ran);
        EXPECT_GE(seconds, run.atLeast);
        EXPECT_LT(seconds, run.below);
        std::vector<std::string> expected = {
            "[I] Running script: " + script,
            "[W] Script of key A (0x0) stopped at its limit of 0.2 s: SIGTERM sent to its process group",
        };
        if (run.killed)
            expected.push_back("[W] Script of key A (0x0) still ran 2 s after SIGTERM: SIGKILL sent to what is left of "
                               "its process group");
        expected.push_back("[I] Running script: echo next >> " + ran);
        expected.push_back("[E] Device disconnected. Exiting");
        EXPECT_EQ(logLines(loop.output), expected);
    }
}

// How the stopped script ended is a debug line; without a limit a script
// stays in quilldeck's own group, as with system().
TEST(ScriptLimit, TheStoppedScriptsEndIsADebugLineAndWithoutALimitTheGroupIsQuilldecks)
{
    LoopRun loop;
    const std::string dir = loop.dir.path;
    loop.config.rows[0].keys[0].script = "sleep 30";
    loop.config.rows[0].keys[0].timeout = 0.2;
    loop.config.rows[0].keys[1].script = groupScript(dir + "/group");
    // No desktop: its debug line about the bus is not what is counted here.
    loop.config.notify = NotifyChoice::off;
    loop.tap(KEY_A);
    loop.tap(KEY_B);
    loop.run(spdlog::level::debug);
    EXPECT_EQ(groupIn(dir + "/group"), getpgrp());
    std::vector<std::string> lines = logLines(loop.output);
    ASSERT_EQ(lines.size(), 7u) << loop.output;
    EXPECT_EQ(lines[2], "[W] Script of key A (0x0) stopped at its limit of 0.2 s: SIGTERM sent to its process group");
    // Stopped at 0.2 s, ended a moment later: on a loaded machine that
    // moment may be longer than a tenth of a second.
    std::smatch ended;
    ASSERT_TRUE(std::regex_match(lines[3], ended, std::regex(R"(\[D\] Script of key A \(0x0\), stopped at its limit, ended )"
                                                             R"(by signal 15 \(SIGTERM\) after (\d+\.\d{3}) s)")))
        << lines[3];
    EXPECT_GE(std::stod(ended[1]), 0.2);
    EXPECT_LT(std::stod(ended[1]), 2.0);
    EXPECT_EQ(lines[4], "[D] Pressed key: 0x1");
}

// Every script is told its key, row, column and the configuration's path
// (made absolute); the rest of the environment is quilldeck's, and a
// variable of the same name that quilldeck was given is replaced.
TEST(ScriptEnvironment, ScriptsAreToldTheirKeyAndTheConfigurationAndNothingElseChanges)
{
    LoopRun loop;
    const std::string dir = loop.dir.path;
    setenv("QUILLDECK_ROW", "stale", 1);
    setenv("QUILLDECK_TEST_VALUE", "kept", 1);
    // The shell's own additions (PWD, say) are the same for system()'s shell.
    ASSERT_EQ(system(("env > " + dir + "/own").c_str()), 0);
    const std::vector<std::tuple<uint16_t, std::string, std::string, std::string>> table = {
        {KEY_A, "A", "0", "0"}, {KEY_G, "G", "1", "2"}, {KEY_T, "T", "4", "3"}};
    const KeyMap keyMap = buildKeyMap();
    for (const auto &[key, letter, row, column] : table) {
        loop.config.rows[std::stoi(row)].keys[std::stoi(column)].script = "env > " + dir + "/env" + letter;
        loop.tap(key);
    }
    int fd = loop.connect();
    ASSERT_GE(fd, 0);
    useLogger(spdlog::level::info);
    ConfigWatch named;
    named.path = "configs/quillDeck.yaml";
    testing::internal::CaptureStdout();
    runEventLoop(fd, keyMap, loop.config, named, nullptr, &testProcess);
    testing::internal::GetCapturedStdout();
    close(fd);
    unsetenv("QUILLDECK_ROW");
    unsetenv("QUILLDECK_TEST_VALUE");
    char *cwd = getcwd(nullptr, 0);
    const std::string config = std::string(cwd) + "/configs/quillDeck.yaml";
    free(cwd);
    const auto lines = [](const std::string &text) {
        std::vector<std::string> sorted;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            sorted.push_back(line);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    };
    for (const auto &[key, letter, row, column] : table) {
        SCOPED_TRACE(letter);
        std::vector<std::string> expected = lines(readFile(dir + "/own"));
        expected.erase(std::find(expected.begin(), expected.end(), "QUILLDECK_ROW=stale"));
        for (const std::string &variable : {"QUILLDECK_KEY=" + letter, "QUILLDECK_ROW=" + row,
                                            "QUILLDECK_COLUMN=" + column, "QUILLDECK_CONFIG=" + config,
                                            std::string("QUILLDECK_PAGE=main")})
            expected.push_back(variable);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines(readFile(dir + "/env" + letter)), expected);
    }
}

// Limits in seconds, at the root and per cell, and the values refused with
// their place and what to write instead.
TEST(ConfigLoad, TimeLimitsAreSecondsAndBadOnesNameThePlaceAndTheMend)
{
    TempDir dir;
    const std::string cell = "keyboard_layout:\n  row1:\n    keys:\n      key2:\n        script: x\n";
    const std::vector<std::tuple<std::string, double, double>> loads = {
        {kHead + cell, 0, kNoCellLimit},
        {kHead + "scriptTimeout: 30\n" + cell, 30, kNoCellLimit},
        {kHead + "scriptTimeout: 2.5\n" + cell + "        timeout: 0\n", 2.5, 0},
        {kHead + "scriptTimeout: 0\n" + cell + "        timeout: .25\n", 0, 0.25},
        {kHead + cell + "        timeout: '10'\n", 0, 10},
    };
    for (const auto &[yaml, root, own] : loads) {
        SCOPED_TRACE(yaml);
        std::vector<std::string> warnings;
        KeyboardConfig config = loadConfigYAML(dir.write("limits.yaml", yaml), &warnings);
        EXPECT_EQ(config.scriptTimeout, root);
        EXPECT_EQ(config.rows[1].keys[2].timeout, own);
        EXPECT_EQ(config.rows[1].keys[3].timeout, kNoCellLimit);
        EXPECT_EQ(warnings, std::vector<std::string>());
    }
    const std::string rootMend =
        "write it as \"scriptTimeout: 30\" (seconds; fractions such as 2.5 are allowed); 0, or no scriptTimeout, "
        "sets no limit";
    const std::string cellMend =
        "write it as \"timeout: 10\" (seconds; fractions such as 2.5 are allowed); timeout: 0 sets no limit";
    const std::string where = "cell row1 key2 (the pad's key G): ";
    const std::vector<std::pair<std::string, std::string>> bad = {
        {kHead + "scriptTimeout: ten\n", "@:3:16: error: scriptTimeout is \"ten\", not a number of seconds: " + rootMend},
        {kHead + "scriptTimeout: -1\n", "@:3:16: error: scriptTimeout is -1, which is negative: " + rootMend},
        {kHead + "scriptTimeout:\n", "@:3:1: error: scriptTimeout is nothing, not a number of seconds: " + rootMend},
        {kHead + "scriptTimeout: [1]\n", "@:3:16: error: scriptTimeout is a list, not a number of seconds: " + rootMend},
        {kHead + "scriptTimeout: 1e3\n", "@:3:16: error: scriptTimeout is \"1e3\", not a number of seconds: " + rootMend},
        {kHead + "scriptTimeout: 40000000\n", "@:3:16: error: scriptTimeout is 40000000, more than a year: " + rootMend},
        {kHead + cell + "        timeout: -0.5\n", "@:8:18: error: " + where + "timeout is -0.5, which is negative: " + cellMend},
        {kHead + cell + "        timeout: 5s\n",
         "@:8:18: error: " + where + "timeout is \"5s\", not a number of seconds: write it as \"timeout: 5\" "
         "(seconds; fractions such as 2.5 are allowed); timeout: 0 sets no limit"},
        {kHead + cell + "        timeout: {s: 5}\n", "@:8:18: error: " + where + "timeout is a map, not a number of seconds: " + cellMend},
        {kHead + cell + "        timeout: .\n", "@:8:18: error: " + where + "timeout is \".\", not a number of seconds: " + cellMend},
        // A time with its unit: the mend is the same time in seconds.
        {kHead + cell + "        timeout: 5 minutes\n",
         "@:8:18: error: " + where + "timeout is \"5 minutes\", not a number of seconds: write it as \"timeout: 300\" "
         "(seconds; fractions such as 2.5 are allowed); timeout: 0 sets no limit"},
        {kHead + "scriptTimeout: 1.5h\n",
         "@:3:16: error: scriptTimeout is \"1.5h\", not a number of seconds: write it as \"scriptTimeout: 5400\" "
         "(seconds; fractions such as 2.5 are allowed); 0, or no scriptTimeout, sets no limit"},
        {kHead + cell + "        timeout: 90 Sec\n",
         "@:8:18: error: " + where + "timeout is \"90 Sec\", not a number of seconds: write it as \"timeout: 90\" "
         "(seconds; fractions such as 2.5 are allowed); timeout: 0 sets no limit"},
    };
    for (const auto &[yaml, message] : bad) {
        SCOPED_TRACE(yaml);
        const std::string file = dir.write("bad.yaml", yaml);
        try {
            loadConfigYAML(file);
            ADD_FAILURE() << "it loads";
        } catch (const std::exception &error) {
            EXPECT_EQ(error.what(), placedMessage(file, yaml, message));
        }
    }
    std::vector<std::string> warnings;
    const std::string slips = kHead + "scriptTimeot: 3\n" + cell + "        timeuot: 3\n";
    const std::string file = dir.write("slip.yaml", slips);
    loadConfigYAML(file, &warnings);
    const std::vector<std::string> expected = {
        placedMessage(file, slips, "@:3:1: warning: scriptTimeot" + kNearMiss + "scriptTimeout" + kExactly),
        placedMessage(file, slips, "@:9:9: warning: " + where + "timeuot" + kNearMiss + "timeout" + kExactly)};
    EXPECT_EQ(warnings, expected);
}

}  // namespace

namespace {

// No test reaches the bus of a desktop that the tests run in: those about
// notifications start a bus of their own.
const bool noSessionBus = setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quilldeck-test-bus", 1) == 0;

void resetDesktop()
{
    if (desktop.bus != nullptr)
        libsystemd.sd_bus_close_unref(desktop.bus);
    desktop = DesktopNotifier{};
}

// Starts a program with its standard output in a file.
pid_t spawnWithOutput(const std::vector<std::string> &arguments, const std::string &output)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

struct NotifyCall {
    double time;
    std::string appName, summary, body;
    int urgency, timeout;
};

std::string unescapedField(const std::string &text)
{
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            out += text[at];
            continue;
        }
        const char next = text[++at];
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

// A session bus of the tests' own (dbus-daemon with the session bus's
// policy, but no folders of services to start, so that no notification
// daemon installed here is started in place of the tests' server), with
// dbus-monitor watching the notifications' interface and, when asked for,
// tests/notify_server.py as the notification server.
struct SessionBus {
    TempDir dir;
    std::string address;
    pid_t daemon = -1;
    pid_t monitor = -1;
    pid_t server = -1;

    explicit SessionBus(const char *serverMode)
    {
        resetDesktop();
        dir.write("bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + dir.path +
                                  "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                                  "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                                  "own=\"*\"/></policy></busconfig>\n");
        FILE *started = popen(("dbus-daemon --config-file=" + dir.path + "/bus.conf --fork --print-address=1 --print-pid=1")
                                  .c_str(), "r");
        char line[1024];
        if (started != nullptr && fgets(line, sizeof line, started) != nullptr)
            address = std::string(line, strcspn(line, "\n"));
        if (started != nullptr && fgets(line, sizeof line, started) != nullptr)
            daemon = atoi(line);
        if (started != nullptr)
            pclose(started);
        EXPECT_GT(daemon, 0) << "dbus-daemon did not start (package dbus)";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        monitor = spawnWithOutput({"dbus-monitor", "--address", address,
                                   "type='method_call',interface='org.freedesktop.Notifications'"},
                                  dir.path + "/monitor");
        // Once a monitor, dbus-monitor reports that it lost its own name.
        EXPECT_TRUE(waitUntil([&] { return readFile(dir.path + "/monitor").find("member=NameLost") != std::string::npos; }))
            << "dbus-monitor did not start";
        if (serverMode != nullptr) {
            server = spawnWithOutput({"/usr/bin/python3", NOTIFY_SERVER, address, dir.path + "/calls",
                                      dir.path + "/ready", serverMode},
                                     dir.path + "/server");
            EXPECT_TRUE(waitUntil([&] { return access((dir.path + "/ready").c_str(), F_OK) == 0; }))
                << "the notification server did not start (packages python3-dbus, python3-gi)";
        }
    }
    ~SessionBus()
    {
        resetDesktop();
        for (pid_t child : {server, monitor})
            if (child > 0) {
                kill(child, SIGTERM);
                waitpid(child, nullptr, 0);
            }
        if (daemon > 0)
            kill(daemon, SIGTERM);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quilldeck-test-bus", 1);
        const char *keep = getenv("QUILLDECK_KEEP_MONITOR");
        if (keep != nullptr)
            std::ofstream(keep, std::ios::app) << readFile(dir.path + "/monitor");
    }
    std::vector<NotifyCall> calls() const
    {
        std::vector<NotifyCall> found;
        std::istringstream in(readFile(dir.path + "/calls"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; std::getline(split, field, '\t');)
                fields.push_back(unescapedField(field));
            if (fields.size() == 6)
                found.push_back({std::stod(fields[0]), fields[1], fields[2], fields[3], std::stoi(fields[4]),
                                 std::stoi(fields[5])});
        }
        return found;
    }
    std::string monitored() const { return readFile(dir.path + "/monitor"); }
};

size_t countOf(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A configuration whose key A runs DIR/edit (which breaks the file, so
// that the next release's reload is refused), key B appends b to DIR/ran
// (unless told otherwise), key C's command is too long for any exec
// (E2BIG), so that it cannot start, and key D's runs past its limit.
std::string notifyConfig(const TempDir &dir, const std::string &notifyLine, const std::string &bScript = "")
{
    return "devicePath: /dev/input/event7\nlogLevel: info\n" + notifyLine +
           "keyboard_layout:\n  row0:\n    keys:\n      key0: {script: sh " + dir.path + "/edit}\n      key1: {script: " +
           (bScript.empty() ? "echo b >> " + dir.path + "/ran" : bScript) + "}\n      key2: {script: " +
           std::string(200000, 'x') + "}\n      key3: {script: sleep 5, timeout: 0.2}\n";
}

// Runs the loop over the keys with the watched file, as main does, the
// notifier's end included; returns the log lines.
std::vector<std::string> runNotifying(const std::string &path, const std::vector<uint16_t> &keys,
                                      spdlog::level::level_enum level = spdlog::level::info)
{
    ConfigWatch watch;
    watch.path = path;
    KeyboardConfig config = parseConfigYAML(path);
    useLogger(level);
    watchConfig(watch);
    LoopRun loop;
    for (uint16_t key : keys)
        loop.tap(key);
    int fd = loop.connect();
    EXPECT_GE(fd, 0);
    testing::internal::CaptureStdout();
    runEventLoop(fd, buildKeyMap(), config, watch, nullptr, &testProcess);
    finishDesktop(desktop, std::chrono::steady_clock::now() + std::chrono::milliseconds(2500));
    close(fd);
    close(watch.way.fd);
    // Without logLines' regular expression, whose matcher recurses once per
    // character and overflows the stack on the line of a 200 kB command.
    std::vector<std::string> lines;
    std::istringstream in(testing::internal::GetCapturedStdout());
    const size_t stamp = strlen("[2026-01-01 00:00:00.000] ");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.size() > stamp && line[0] == '[' ? line.substr(stamp) : "unformatted: " + line);
    return lines;
}

std::string lineAfter(const std::vector<std::string> &lines, const std::string &start)
{
    for (const std::string &line : lines)
        if (line.rfind(start, 0) == 0)
            return line.substr(start.size());
    return "(no line " + start + ")";
}

// The stopped script is not also a failure, and the others end with 0.
TEST(DesktopNotifications, ARefusedReloadACommandThatCannotStartAndOneStoppedAtItsLimitReachTheServer)
{
    const std::vector<std::pair<std::string, size_t>> table = {
        {"", 3}, {"notify: errors\n", 3}, {"notify: failures\n", 3}, {"notify: off\n", 0}};
    for (const auto &[notifyLine, expected] : table) {
        SCOPED_TRACE(notifyLine.empty() ? "no notify key" : notifyLine);
        SessionBus bus("answer");
        // B's script waits up to 3 seconds for the refusal to reach the
        // server: the loop sends it while the script runs, once its second
        // has come.
        const std::string path = bus.dir.write(
            "quillDeck.yaml", notifyConfig(bus.dir, notifyLine,
                                           "for i in $(seq 300); do grep -q Configuration.not.reloaded " + bus.dir.path +
                                               "/calls 2>/dev/null && break; sleep 0.01; done; grep -q Configuration "
                                               + bus.dir.path + "/calls 2>/dev/null && echo b >> " + bus.dir.path +
                                               "/ran || echo late >> " + bus.dir.path + "/ran"));
        bus.dir.write("edit", "printf 'devicePath: [\\n' > " + path + "\n");
        const std::vector<std::string> lines = runNotifying(path, {KEY_C, KEY_A, KEY_B, KEY_D});
        EXPECT_EQ(readFile(bus.dir.path + "/ran"), expected == 0 ? "late\n" : "b\n");
        if (expected == 0) {
            EXPECT_EQ(desktop.bus, nullptr) << "a bus was taken with notify: off";
            // Time enough for a notification to arrive, were one sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else {
            const size_t wanted = expected;  // a lambda cannot take a structured binding in C++17
            EXPECT_TRUE(waitUntil([&] { return bus.calls().size() >= wanted; }, 5000));
        }
        const std::vector<NotifyCall> calls = bus.calls();
        ASSERT_EQ(calls.size(), expected);
        EXPECT_EQ(countOf(bus.monitored(), "member=Notify\n"), expected);
        if (expected == 0)
            continue;
        // The log's message runs over several lines: the place and the mend
        // come first, on the line after the path.
        const auto refused = std::find(lines.begin(), lines.end(), "[E] Cannot reload configuration " + path + ":");
        ASSERT_LT(refused + 1, lines.end());
        const std::string refusal = refused[1].substr(strlen("unformatted: "));
        EXPECT_EQ(refusal.rfind(path + ":2:1: error: ", 0), 0u) << refusal;
        const std::string prefix = "Cannot run script: Argument list too long\n";
        const std::vector<std::pair<std::string, std::string>> texts = {
            {"A command cannot start", prefix + "Script of key C (0x2): " +
                                           std::string(kMaxNotificationBody - prefix.size() - 23, 'x') + "\xE2\x80\xA6"},
            {"Configuration not reloaded", refusal + "\nThe cells loaded before stay in force until the file loads."},
            {"A command was stopped at its limit",
             "Script of key D (0x3) stopped at its limit of 0.2 s: SIGTERM sent to its process group"},
        };
        for (size_t index = 0; index < texts.size(); ++index) {
            EXPECT_EQ(calls[index].appName, "quillDeck");
            EXPECT_EQ(calls[index].summary, texts[index].first);
            EXPECT_EQ(calls[index].body, texts[index].second);
            EXPECT_EQ(calls[index].urgency, 1);
            EXPECT_EQ(calls[index].timeout, -1);
            EXPECT_NE(bus.monitored().find("   string \"quillDeck\"\n   uint32 0\n   string \"\"\n   string \"" +
                                           texts[index].first + "\"\n"),
                      std::string::npos)
                << bus.monitored();
        }
        // They came within a second: each waited for its turn.
        EXPECT_GE(calls[1].time - calls[0].time, 0.9);
        EXPECT_GE(calls[2].time - calls[1].time, 0.9);
    }
}

// The sum of the notifications each call stands for, and the gaps between
// the calls' arrivals.
size_t notifiedCount(const std::vector<NotifyCall> &calls)
{
    static const std::regex more(R"(\n\((\d+) more in the last second: the log has each one\)$)");
    size_t count = 0;
    for (const NotifyCall &call : calls) {
        std::smatch match;
        count += 1 + (std::regex_search(call.body, match, more) ? std::stoul(match[1]) : 0);
    }
    return count;
}

void expectAtMostOneASecond(const std::vector<NotifyCall> &calls, size_t notifications)
{
    EXPECT_GE(calls.size(), 3u);
    EXPECT_LT(calls.size(), notifications);
    // The server's clock: each call's way through dbus-daemon and the
    // server may be late by a loaded machine's tenths of a second, so the
    // gap between two is judged with that margin (without the limit, they
    // come a script's run apart, some 0.06 s).
    for (size_t index = 1; index < calls.size(); ++index)
        EXPECT_GE(calls[index].time - calls[index - 1].time, 0.7) << "call " << index;
    EXPECT_EQ(notifiedCount(calls), notifications);
}

// 50 refused reloads in about three seconds, and 50 scripts that fail,
// through the loop: at most one notification a second reaches the server,
// and every one is counted in.
TEST(DesktopNotifications, ABurstIsSentAtMostOnceASecondWithTheRestCounted)
{
    {
        SCOPED_TRACE("50 refused reloads");
        SessionBus bus("answer");
        const std::string path = bus.dir.write("quillDeck.yaml", notifyConfig(bus.dir, ""));
        bus.dir.write("edit", "sleep 0.05; printf 'devicePath: [\\n' > " + path + "\n");
        const std::vector<std::string> lines = runNotifying(path, std::vector<uint16_t>(51, KEY_A));
        EXPECT_EQ(countLines(lines, "[E] Cannot reload configuration "), 50u);
        EXPECT_TRUE(waitUntil([&] { return notifiedCount(bus.calls()) >= 50; }, 20000));
        const std::vector<NotifyCall> calls = bus.calls();
        expectAtMostOneASecond(calls, 50);
        // The last one sent is the last refusal.
        EXPECT_EQ(calls.back().summary, "Configuration not reloaded");
    }
    {
        SCOPED_TRACE("50 keys whose scripts fail, with notify: failures");
        SessionBus bus("answer");
        const std::string path = bus.dir.write("quillDeck.yaml", notifyConfig(bus.dir, "notify: failures\n"));
        bus.dir.write("edit", "sleep 0.05; exit 1\n");
        const std::vector<std::string> lines = runNotifying(path, std::vector<uint16_t>(50, KEY_A));
        EXPECT_EQ(countLines(lines, "[W] Script of key A (0x0) ended with status 1 after "), 50u);
        EXPECT_TRUE(waitUntil([&] { return notifiedCount(bus.calls()) >= 50; }, 20000));
        const std::vector<NotifyCall> calls = bus.calls();
        expectAtMostOneASecond(calls, 50);
        EXPECT_EQ(calls.back().summary, "A command failed");
        EXPECT_EQ(calls.back().body.rfind("Script of key A (0x0) ended with status 1 after ", 0), 0u) << calls.back().body;
    }
}

// Which kind reaches the desktop under each choice, through the entry point.
TEST(DesktopNotifications, TheChoiceDecidesWhichKindsAreSent)
{
    const std::vector<std::tuple<NotifyChoice, NotifyKind, bool>> table = {
        {NotifyChoice::errors, NotifyKind::error, true},    {NotifyChoice::errors, NotifyKind::failure, false},
        {NotifyChoice::failures, NotifyKind::error, true},  {NotifyChoice::failures, NotifyKind::failure, true},
        {NotifyChoice::off, NotifyKind::error, false},      {NotifyChoice::off, NotifyKind::failure, false},
    };
    SessionBus bus("answer");
    useLogger(spdlog::level::info);
    size_t sent = 0;
    for (const auto &[choice, kind, expected] : table) {
        const std::string body = "choice " + std::to_string(static_cast<int>(choice)) + ", kind " +
                                 std::to_string(static_cast<int>(kind));
        SCOPED_TRACE(body);
        resetDesktop();
        KeyboardConfig chosen;
        chosen.notify = choice;
        notifyDesktop(desktop, chosen, kind, "A test", body);
        EXPECT_EQ(desktop.bus != nullptr, expected);
        finishDesktop(desktop, std::chrono::steady_clock::now() + std::chrono::milliseconds(2500));
        sent += expected;
        EXPECT_TRUE(waitUntil([&] { return bus.calls().size() >= sent; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(expected ? 0 : 200));
        const std::vector<NotifyCall> calls = bus.calls();
        ASSERT_EQ(calls.size(), sent);
        if (expected) {
            EXPECT_EQ(calls.back().body, body);
        }
    }
}

// A send that cannot go out is a failed command for the desktop: notified
// with notify: failures, once a minute as it is logged, and not otherwise.
TEST(KeySends, ASendThatCannotGoOutIsNotifiedAsAFailedCommand)
{
    for (const auto &[notifyLine, sent] : std::vector<std::pair<std::string, size_t>>{{"notify: failures\n", 1}, {"", 0}}) {
        SCOPED_TRACE(notifyLine);
        const size_t expected = sent;
        SessionBus bus("answer");
        const std::string missing = bus.dir.path + "/uinput";
        const char *before = uinputPath;
        uinputPath = missing.c_str();
        const std::string path = bus.dir.write(
            "quillDeck.yaml", "devicePath: /dev/input/event7\nlogLevel: info\n" + notifyLine +
                                  "keyboard_layout:\n  row0:\n    keys:\n      key0: {send: ctrl+c}\n");
        runNotifying(path, {KEY_A, KEY_A});
        uinputPath = before;
        std::this_thread::sleep_for(std::chrono::milliseconds(expected ? 0 : 300));
        EXPECT_TRUE(waitUntil([&] { return bus.calls().size() >= expected; }, 5000));
        const std::vector<NotifyCall> calls = bus.calls();
        ASSERT_EQ(calls.size(), expected);
        if (expected > 0) {
            EXPECT_EQ(calls[0].summary, "Keys cannot be sent");
            EXPECT_EQ(calls[0].body, "Cannot send keys ctrl+c of key A (0x0): cannot use " + missing +
                                         ": No such file or directory (the uinput module is not loaded); sudo "
                                         "quilldeck-setup --send-keys gives it to the user at the seat");
        }
    }
}

// With the bus taken, the idle loop serves it: what waits goes out while
// the loop waits for the pad, at its time, and idling takes no CPU.
TEST(DesktopNotifications, AnIdleLoopSendsWhatWaitsAndTakesNoCpu)
{
    SessionBus bus("answer");
    useLogger(spdlog::level::info);
    KeyboardConfig config;
    config.rows.resize(kGridRows);
    for (ConfigRow &row : config.rows)
        row.keys.resize(kGridColumns);
    notifyDesktop(desktop, config, NotifyKind::error, "First", "on its way while the bus connects");
    notifyDesktop(desktop, config, NotifyKind::error, "Second", "held for its second");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        close(ends[1]);
    });
    const double cpuBefore = threadCpuSeconds();
    ConfigWatch unwatched;
    runEventLoop(ends[0], buildKeyMap(), config, unwatched, nullptr, &testProcess);
    const double cpu = threadCpuSeconds() - cpuBefore;
    writer.join();
    close(ends[0]);
    EXPECT_LT(cpu, 0.2) << "seconds of CPU over 1.5 seconds of idling";
    EXPECT_TRUE(waitUntil([&] { return bus.calls().size() >= 2; }, 2000));
    const std::vector<NotifyCall> calls = bus.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].summary, "First");
    EXPECT_EQ(calls[1].summary, "Second");
    EXPECT_GE(calls[1].time - calls[0].time, 0.9);
}

// A bus that is not there, one that never answers (a socket that listens
// and never accepts), and a server that never replies: the releases are
// still served at once, in order, and the end waits only briefly.
TEST(DesktopNotifications, TheLoopIsNotHeldUpByAMissingOrSilentBusOrServer)
{
    enum class Bus { missing, silent, muteServer };
    const std::vector<std::tuple<const char *, Bus, size_t>> table = {
        {"no bus at the address", Bus::missing, 1},
        {"a bus that never answers", Bus::silent, 0},
        {"a notification server that never replies", Bus::muteServer, 0},
    };
    for (const auto &[what, kind, debugLines] : table) {
        SCOPED_TRACE(what);
        std::unique_ptr<SessionBus> bus;
        TempDir dir;
        int listening = -1;
        if (kind == Bus::muteServer) {
            bus = std::make_unique<SessionBus>("mute");
        } else if (kind == Bus::missing) {
            resetDesktop();
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path + "/none").c_str(), 1);
        } else {
            resetDesktop();
            listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s/silent", dir.path.c_str());
            ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ASSERT_EQ(listen(listening, 16), 0);
            setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path + "/silent").c_str(), 1);
        }
        const std::string path = dir.write("quillDeck.yaml", notifyConfig(dir, ""));
        dir.write("edit", "printf 'devicePath: [\\n' > " + path + "\n");
        std::vector<uint16_t> keys;
        for (int round = 0; round < 30; ++round)
            keys.insert(keys.end(), {KEY_A, KEY_B});
        const auto start = std::chrono::steady_clock::now();
        const std::vector<std::string> lines = runNotifying(path, keys, spdlog::level::debug);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 60 scripts and 30 refused reloads take well under a second on an
        // idle machine, and up to 9 s beside three other test runs; one wait
        // for an answer would take sd-bus's 25 seconds.
        EXPECT_LT(seconds, 15.0);
        EXPECT_EQ(readFile(dir.path + "/ran"), [] {
            std::string text;
            for (int round = 0; round < 30; ++round)
                text += "b\n";
            return text;
        }());
        EXPECT_EQ(countLines(lines, "[E] Cannot reload configuration "), 30u);
        EXPECT_EQ(countLines(lines, "[D] Desktop notifications cannot be sent: "), debugLines);
        if (kind == Bus::missing) {
            EXPECT_EQ(lineAfter(lines, "[D] Desktop notifications cannot be sent: "),
                      "no session bus: No such file or directory");
        }
        if (kind == Bus::muteServer) {
            EXPECT_TRUE(waitUntil([&] { return bus->calls().size() >= 2; }, 5000)) << "the server never got a call";
        }
        if (listening >= 0)
            close(listening);
        resetDesktop();
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quilldeck-test-bus", 1);
    }
}

// Arrivals in milliseconds, and what is sent when: the loop asks for the
// held one when its time has come, as its poll's timeout makes it do.
// A session bus that is a program (a unixexec: address) ignoring SIGTERM:
// once it has left 8 notifications untaken, quilldeck closes the bus,
// without waiting for the program, and leaves nothing of it behind.
TEST(DesktopNotifications, ClosingABusThatIsAProgramIgnoringTermDoesNotWaitForIt)
{
    resetDesktop();
    useLogger(spdlog::level::info);
    setenv("DBUS_SESSION_BUS_ADDRESS",
           "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=trap%20%22%22%20TERM%3b%20exec%20sleep%2030", 1);
    const std::vector<pid_t> before = childProcesses();
    ASSERT_TRUE(connectDesktopBus(desktop));
    // The program's trap is set before the bus is given up.
    usleep(300 * 1000);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent <= kMaxQueuedNotifications && desktop.bus != nullptr; ++sent)
        sendNotification(desktop, Notification{"summary", "body", 1});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(desktop.bus, nullptr);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(childProcesses(), before);
    resetDesktop();
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quilldeck-test-bus", 1);
}

TEST(DesktopNotifications, TheLimiterSendsOneASecondAndCountsTheRestIntoTheNext)
{
    struct Case {
        std::vector<int> arrivals;
        std::vector<std::tuple<int, std::string, int>> sent;  // time, summary, count
    };
    const std::vector<Case> table = {
        {{0}, {{0, "at 0", 1}}},
        {{0, 1000, 2500}, {{0, "at 0", 1}, {1000, "at 1000", 1}, {2500, "at 2500", 1}}},
        {{0, 100, 200, 1500, 1600, 3000},
         {{0, "at 0", 1}, {1000, "at 200", 2}, {2000, "at 1600", 2}, {3000, "at 3000", 1}}},
        {{0, 999, 1000}, {{0, "at 0", 1}, {1000, "at 999", 1}, {2000, "at 1000", 1}}},
        {{500, 600}, {{500, "at 500", 1}, {1500, "at 600", 1}}},
    };
    const auto origin = std::chrono::steady_clock::now();
    for (const Case &test : table) {
        SCOPED_TRACE("first arrival at " + std::to_string(test.arrivals.front()));
        NotifyLimiter limiter;
        std::vector<std::tuple<int, std::string, int>> sent;
        auto record = [&](int at, const Notification &notification) {
            if (notification.count > 0)
                sent.push_back({at, notification.summary, notification.count});
        };
        size_t next = 0;
        int now = 0;
        while (next < test.arrivals.size() || limiter.held.count > 0) {
            const int due = notificationDueInMs(limiter, origin + std::chrono::milliseconds(now));
            const int arrival = next < test.arrivals.size() ? test.arrivals[next] : INT_MAX;
            now = due >= 0 ? std::min(arrival, now + due) : arrival;
            const auto at = origin + std::chrono::milliseconds(now);
            record(now, dueNotification(limiter, at));
            if (now == arrival) {
                record(now, limitNotification(limiter, "at " + std::to_string(now), "", at));
                ++next;
            }
        }
        EXPECT_EQ(sent, test.sent);
    }
}

TEST(DesktopNotifications, TextsAreUtf8AndTheBodyIsEscapedAndCut)
{
    const std::vector<std::tuple<std::string, bool, std::string>> table = {
        {"plain text", true, "plain text"},
        {"echo a > b && c < d", true, "echo a &gt; b &amp;&amp; c &lt; d"},
        {"echo a > b", false, "echo a > b"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
        {"latin-1 caf\xE9!", true, "latin-1 caf\xEF\xBF\xBD!"},
        {"cut \xE2\x82", true, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF, surrogate \xED\xA0\x80", true,
         "overlong \xEF\xBF\xBD\xEF\xBF\xBD, surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("a\0b", 3), true, "a b"},
        {std::string(kMaxNotificationBody + 5, 'y'), true, std::string(kMaxNotificationBody, 'y') + "\xE2\x80\xA6"},
    };
    for (const auto &[text, markup, expected] : table)
        EXPECT_EQ(notificationText(text, markup), expected) << text;
    // The note of those counted into a notification comes after the cut.
    const std::string note = "\n(2 more in the last second: the log has each one)";
    const std::vector<std::tuple<std::string, int, std::string>> bodies = {
        {"a < b", 1, "a &lt; b"},
        {"a < b", 3, "a &lt; b" + note},
        {std::string(kMaxNotificationBody + 5, 'y'), 3, std::string(kMaxNotificationBody, 'y') + "\xE2\x80\xA6" + note},
        {std::string(kMaxNotificationBody, 'y'), 3, std::string(kMaxNotificationBody, 'y') + note},
    };
    for (const auto &[text, count, expected] : bodies)
        EXPECT_EQ(notificationBody(Notification{"summary", text, count}), expected) << text.size() << " bytes";
}

// Commands given as lists: the program found on PATH as execvp finds it,
// each item one argument exactly as written (no shell reads them), the
// variables of a shell command, its limit, and a program that is missing
// reported as a failed command while the next key runs.
TEST(ListCommands, ItemsReachTheProgramAsWrittenWithoutAShell)
{
    LoopRun loop;
    const std::string bin = loop.dir.path + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string out = loop.dir.path + "/ran";
    loop.dir.write("bin/show-args", "#!/bin/sh\nfor word in \"$@\"; do printf '[%s]' \"$word\"; done >> " + out +
                                        "; echo \" $QUILLDECK_KEY $QUILLDECK_ROW $QUILLDECK_COLUMN ${QUILLDECK_HOLD-tap}\" >> " +
                                        out + "\n");
    chmod((bin + "/show-args").c_str(), 0755);
    // No #!: the kernel refuses it, and it runs through /bin/sh as execvp runs it.
    loop.dir.write("bin/no-interpreter", "echo no-interpreter \"$1\" >> " + out + "\n");
    chmod((bin + "/no-interpreter").c_str(), 0755);
    loop.dir.write("bin/not-runnable", "#!/bin/sh\necho ran >> " + out + "\n");
    chmod((bin + "/not-runnable").c_str(), 0644);
    struct Case {
        uint16_t key;
        std::vector<std::string> argv;
        std::string ran;  // what the file has after it
        std::string logged;  // the line after "Running script: ..."
    };
    const std::vector<Case> table = {
        {KEY_A, {"show-args", "a b", "$HOME", "*", "; echo no", ""}, "[a b][$HOME][*][; echo no][] A 0 0 tap\n", ""},
        {KEY_B, {bin + "/show-args", "`id`", "$(id)"}, "[`id`][$(id)] B 0 1 tap\n", ""},
        {KEY_C, {"no-interpreter", "x y"}, "no-interpreter x y\n", ""},
        {KEY_D, {"no-such-program-here", "x"}, "",
         "[W] Script of key D (0x3) cannot start: no-such-program-here is not found on PATH (" + bin + ":"},
        {KEY_E, {"not-runnable"}, "",
         "[W] Script of key E (1x0) cannot start: not-runnable is found on PATH (" + bin + ":"},
        {KEY_F, {bin + "/gone", "x"}, "",
         "[W] Script of key F (1x1) cannot start: " + bin + "/gone: No such file or directory"},
    };
    for (const Case &row : table) {
        const KeyPosition position = mapKeyEventToRowColumn(row.key, buildKeyMap());
        ConfigKey &cell = loop.config.rows[position.row].keys[position.column];
        cell.script.clear();
        cell.scriptArgv = row.argv;
        loop.tap(row.key);
    }
    loop.tap(KEY_G);
    const char *path = getenv("PATH");
    const std::string before = path != nullptr ? path : "";
    setenv("PATH", (bin + ":" + before).c_str(), 1);
    loop.run(spdlog::level::info);
    setenv("PATH", before.c_str(), 1);
    std::string expected;
    for (const Case &row : table)
        expected += row.ran;
    EXPECT_EQ(loop.ran(), expected + "1x2\n");
    const std::vector<std::string> lines = logLines(loop.output);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[I] Running script: [show-args, 'a b', $HOME, '*', '; echo no', '']"),
              lines.end());
    for (const Case &row : table) {
        if (row.logged.empty())
            continue;
        const auto found = std::find_if(lines.begin(), lines.end(),
                                        [&row](const std::string &line) { return line.rfind(row.logged, 0) == 0; });
        EXPECT_NE(found, lines.end()) << row.logged << "\n" << loop.output;
    }
    EXPECT_EQ(lines[lines.size() - 2], "[I] Running script: " + loop.config.rows[1].keys[2].script);
}

TEST(ListCommands, AHoldListAndALimitAreAsForAShellCommand)
{
    LoopRun loop;
    const std::string out = loop.dir.path + "/ran";
    ConfigKey &cell = loop.config.rows[0].keys[0];
    cell.scriptArgv = {"sleep", "30"};
    cell.script.clear();
    cell.timeout = 0.3;
    cell.holdArgv = {"sh", "-c", "echo \"hold $QUILLDECK_HOLD $1\" >> " + out, "sh", "$1 unexpanded"};
    loop.config.holdTimeMs = 200;
    loop.tap(KEY_A);
    // A press and a release 300 ms apart by their own stamps.
    std::string press = LoopRun::record(EV_KEY, KEY_A, 1), release = LoopRun::record(EV_KEY, KEY_A, 0);
    input_event stamped;
    memcpy(&stamped, release.data(), sizeof stamped);
    stamped.input_event_usec = 300000;
    release.assign(reinterpret_cast<const char *>(&stamped), sizeof stamped);
    loop.packets.push_back(press);
    loop.packets.push_back(release);
    loop.tap(KEY_B);
    const auto started = std::chrono::steady_clock::now();
    loop.run(spdlog::level::info);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(loop.ran(), "hold 1 $1 unexpanded\n0x1\n");
    const std::vector<std::string> lines = logLines(loop.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[I] Running script: [sleep, 30]");
    EXPECT_EQ(lines[1], "[W] Script of key A (0x0) stopped at its limit of 0.3 s: SIGTERM sent to its process group");
    EXPECT_EQ(lines[2].rfind("[I] Running hold script: [sh, -c, 'echo \"hold $QUILLDECK_HOLD $1\" >> ", 0), 0u)
        << lines[2];
}

// A list loads as its items, each exactly as written; its first item with a
// blank in it is likely a list of shell commands, and is warned about.
TEST(ListCommands, AListLoadsAsItsItems)
{
    TempDir dir;
    const std::string path =
        dir.write("q.yaml", kHead + "keyboard_layout:\n  row0:\n    keys:\n      key0: {script: [playerctl, play-pause]}\n"
                                    "      key1:\n        script: ['a b', \"$HOME\", '*', '; echo no']\n"
                                    "        hold:\n          - echo a\n          - echo b\n");
    std::vector<std::string> warnings;
    const KeyboardConfig config = loadConfigYAML(path, &warnings);
    EXPECT_EQ(config.rows[0].keys[0].scriptArgv, (std::vector<std::string>{"playerctl", "play-pause"}));
    EXPECT_EQ(config.rows[0].keys[0].script, "");
    EXPECT_EQ(config.rows[0].keys[1].scriptArgv, (std::vector<std::string>{"a b", "$HOME", "*", "; echo no"}));
    EXPECT_EQ(config.rows[0].keys[1].holdArgv, (std::vector<std::string>{"echo a", "echo b"}));
    const std::vector<std::string> expected = {
        path + ":8:18: warning: cell row0 key1 (the pad's key B): the program's name, the list's first item, holds a "
               "blank, and no such program is likely: a list runs its first item as the program and each other as "
               "one of its words, with no shell; write script: [a, ...], or the whole command as text\n"
               "            script: ['a b', \"$HOME\", '*', '; echo no']\n                     ^",
        path + ":10:13: warning: cell row0 key1 (the pad's key B): the program's name, the list's first item, holds a "
               "blank, and no such program is likely: a list runs its first item as the program and each other as "
               "one of its words, with no shell; write hold: [echo, ...], or the whole command as text\n"
               "              - echo a\n                ^",
    };
    EXPECT_EQ(warnings, expected);
}

// A pad that sends other keys than A to T names them in padKeys: 1 to 9, 0,
// F13 to F22 is what such pads often send out of the box.
const std::string kPadKeysLine = "padKeys: [1, 2, 3, 4, 5, 6, 7, 8, 9, 0, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22]\n";
const std::vector<uint16_t> kPadCodes = {KEY_1,   KEY_2,   KEY_3,   KEY_4,   KEY_5,   KEY_6,   KEY_7,
                                         KEY_8,   KEY_9,   KEY_0,   KEY_F13, KEY_F14, KEY_F15, KEY_F16,
                                         KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22};

// Every cell's script appends its place, row by row, to ran.
std::string padKeysFile(const std::string &padKeys, const std::string &ran)
{
    std::string text = kHead + padKeys + "keyboard_layout:\n";
    for (int row = 0; row < kGridRows; ++row) {
        text += "  row" + std::to_string(row) + ":\n    keys:\n";
        for (int column = 0; column < kGridColumns; ++column)
            text += "      key" + std::to_string(column) + ": {script: echo " + std::to_string(row) + "x" +
                    std::to_string(column) + " >> " + ran + "}\n";
    }
    return text;
}

TEST(PadKeys, TheListNamesTheCellsRowByRowInAnyCase)
{
    TempDir dir;
    const std::vector<std::pair<std::string, std::vector<uint16_t>>> table = {
        {kPadKeysLine, kPadCodes},
        {"padKeys: [A, b, C, d, e, F, g, h, i, j, k, l, m, n, o, p, q, r, s, t]\n",
         {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O,
          KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T}},
        {"padKeys:\n  - KP7\n  - kp8\n  - Kp9\n  - VolumeUp\n  - kp4\n  - kp5\n  - kp6\n  - volumedown\n  - kp1\n"
         "  - kp2\n  - kp3\n  - mute\n  - kp0\n  - kpdot\n  - kpenter\n  - playpause\n  - f24\n  - '1'\n  - 102nd\n"
         "  - micmute\n",
         {KEY_KP7, KEY_KP8, KEY_KP9, KEY_VOLUMEUP, KEY_KP4, KEY_KP5, KEY_KP6, KEY_VOLUMEDOWN, KEY_KP1, KEY_KP2,
          KEY_KP3, KEY_MUTE, KEY_KP0, KEY_KPDOT, KEY_KPENTER, KEY_PLAYPAUSE, KEY_F24, KEY_1, KEY_102ND, KEY_MICMUTE}},
    };
    for (const auto &[line, codes] : table) {
        SCOPED_TRACE(line);
        const KeyboardConfig config = parseConfigYAML(dir.write("pad.yaml", kHead + line));
        ASSERT_EQ(config.padKeys, std::vector<int32_t>(codes.begin(), codes.end()));
        const KeyMap fixed = buildKeyMap();
        const KeyMap &keyMap = keyMapInForce(fixed, config);
        EXPECT_EQ(keyMap.size(), codes.size());
        for (size_t index = 0; index < codes.size(); ++index) {
            const KeyPosition position = mapKeyEventToRowColumn(codes[index], keyMap);
            EXPECT_EQ(position.row, static_cast<int>(index) / kGridColumns) << "code " << codes[index];
            EXPECT_EQ(position.column, static_cast<int>(index) % kGridColumns) << "code " << codes[index];
        }
        // A letter that the list does not name is on no cell.
        if (std::find(codes.begin(), codes.end(), KEY_T) == codes.end()) {
            EXPECT_EQ(mapKeyEventToRowColumn(KEY_T, keyMap).row, -1);
        }
    }
    // Without padKeys: A to T, the fixed table itself.
    const KeyboardConfig letters = parseConfigYAML(dir.write("letters.yaml", kHead));
    EXPECT_TRUE(letters.padKeys.empty());
    const KeyMap fixed = buildKeyMap();
    EXPECT_EQ(&keyMapInForce(fixed, letters), &fixed);
}

const std::string kPadKeysMend =
    "padKeys lists the 20 keys the pad sends, in grid order (row by row), each once, as in padKeys: [1, 2, 3, 4, 5, "
    "6, 7, 8, 9, 0, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22]; quilldeck --monitor shows them in the order "
    "pressed; without padKeys the pad sends A to T";
const std::string kKeyNamesAre = " names are the kernel's, without KEY_ (a, 1, f13, kp7, volumeup), in any case, and "
                                 "quilldeck --monitor shows the ones the pad sends";

TEST(PadKeys, ListsThatAreNotTwentyDistinctKeyNamesAreRefusedWithThePlace)
{
    const std::string nineteen = "[1, 2, 3, 4, 5, 6, 7, 8, 9, 0, f13, f14, f15, f16, f17, f18, f19, f20, f21";
    const std::vector<std::pair<std::string, std::string>> table = {
        {"padKeys: " + nineteen + "]\n", "@:3:10: error: padKeys names 19 keys, not 20; " + kPadKeysMend},
        {"padKeys: " + nineteen + ", f22, f23]\n", "@:3:10: error: padKeys names 21 keys, not 20; " + kPadKeysMend},
        {"padKeys: [volumeup]\n", "@:3:10: error: padKeys names 1 key, not 20; " + kPadKeysMend},
        {"padKeys: []\n", "@:3:10: error: padKeys names 0 keys, not 20; " + kPadKeysMend},
        {"padKeys: " + nineteen + ", F33]\n",
         "@:3:86: error: item 20 of padKeys, F33, is not a key name: did you mean f3? The" + kKeyNamesAre},
        {"padKeys: [1, volumup]\n",
         "@:3:14: error: item 2 of padKeys, volumup, is not a key name: did you mean volumeup? The" + kKeyNamesAre},
        {"padKeys: [KEY_F13, 2]\n",
         "@:3:11: error: item 1 of padKeys, KEY_F13, is not a key name: did you mean f13? The" + kKeyNamesAre},
        {"padKeys: [1, xyzzyq]\n", "@:3:14: error: item 2 of padKeys, xyzzyq, is not a key name: the" + kKeyNamesAre},
        {"padKeys: [1, reserved]\n",
         "@:3:14: error: item 2 of padKeys, reserved, is not a key name: the" + kKeyNamesAre},
        {"padKeys: [1, '']\n", "@:3:14: error: item 2 of padKeys, '', is not a key name: the" + kKeyNamesAre},
        {"padKeys: " + nineteen + ", KP7, 1]\n",
         "@:3:91: error: item 21 of padKeys, 1, is item 1 again: each cell needs a key of its own; " + kPadKeysMend},
        {"padKeys: [f13, F13]\n",
         "@:3:16: error: item 2 of padKeys, F13, is item 1 again: each cell needs a key of its own; " + kPadKeysMend},
        {"padKeys: [1, [2, 3]]\n", "@:3:14: error: item 2 of padKeys is a list, not a key name; " + kPadKeysMend},
        {"padKeys: [1, ~]\n", "@:3:14: error: item 2 of padKeys is nothing, not a key name; " + kPadKeysMend},
        {"padKeys: f13\n", "@:3:10: error: padKeys holds a single value, not a list; " + kPadKeysMend},
        {"padKeys: {a: 1}\n", "@:3:10: error: padKeys holds a map, not a list; " + kPadKeysMend},
        {"padKeys:\n", "@:3:1: error: padKeys holds nothing, not a list; " + kPadKeysMend},
    };
    TempDir dir;
    for (const auto &[line, message] : table) {
        SCOPED_TRACE(line);
        const std::string yaml = kHead + line;
        const std::string file = dir.write("bad.yaml", yaml);
        try {
            loadConfigYAML(file);
            ADD_FAILURE() << "it loads";
        } catch (const std::exception &error) {
            EXPECT_EQ(error.what(), placedMessage(file, yaml, message));
        }
        // The daemon ends before it opens the pad, as for any file at fault.
        EXPECT_EXIT(parseConfigYAML(file), testing::ExitedWithCode(78),
                    "^quilldeck: cannot load configuration " + file + ":\n" + file + ":3:");
    }
}

// The loop runs each key's cell by the list, and a reload that changes the
// list (or takes it away, or adds it) applies from the next release on.
TEST(PadKeys, TheLoopRunsTheCellsByTheListAndAReloadThatChangesItApplies)
{
    TempDir dir;
    const std::string ran = dir.path + "/ran";
    const std::string path = dir.path + "/quillDeck.yaml", next = dir.path + "/next.yaml";
    const std::string reversed = "padKeys: [f22, f21, f20, f19, f18, f17, f16, f15, f14, f13, 0, 9, 8, 7, 6, 5, 4, 3, "
                                 "2, 1]\n";
    struct Case {
        const char *what;
        std::string first, second;  // the file, and the one that the cell at 4x3 puts in its place
        std::vector<uint16_t> keys;
        std::string ran;
        std::vector<std::string> notFound;
    };
    // Cell 4x3 (the last key) copies next.yaml over the file.
    std::vector<uint16_t> inOrder = kPadCodes;
    const std::vector<Case> table = {
        {"every key of the list in turn, then the letters", kPadKeysLine, kPadKeysLine, inOrder, "", {}},
        {"a reload that takes padKeys away", kPadKeysLine, "", {KEY_2, KEY_F22, KEY_2, KEY_B, KEY_T},
         "0x1\n4x3\n0x1\n4x3\n",
         {"[E] Key 3 not found in key map"}},
        {"a reload that adds padKeys", "", kPadKeysLine, {KEY_B, KEY_T, KEY_B, KEY_2, KEY_F22},
         "0x1\n4x3\n0x1\n4x3\n",
         {"[E] Key 48 not found in key map"}},
        {"a reload that changes their order", kPadKeysLine, reversed, {KEY_F22, KEY_F22, KEY_2}, "4x3\n0x0\n4x2\n",
         {}},
    };
    std::string everyCell;
    for (int row = 0; row < kGridRows; ++row)
        for (int column = 0; column < kGridColumns; ++column)
            everyCell += std::to_string(row) + "x" + std::to_string(column) + "\n";
    for (const Case &run : table) {
        SCOPED_TRACE(run.what);
        unlink(ran.c_str());
        const auto withCopy = [&](const std::string &padKeys) {
            std::string text = padKeysFile(padKeys, ran);
            // The last cell also puts the next file in place, first.
            const std::string last = "key3: {script: echo 4x3 >> " + ran + "}";
            text.replace(text.rfind(last), last.size(),
                         "key3: {script: 'cp " + next + " " + path + " && echo 4x3 >> " + ran + "'}");
            return text;
        };
        std::ofstream(path) << withCopy(run.first);
        std::ofstream(next) << padKeysFile(run.second, ran);
        ConfigWatch watch;
        watch.path = path;
        KeyboardConfig config = parseConfigYAML(path);
        watchConfig(watch);
        LoopRun loop;
        for (uint16_t key : run.keys)
            loop.tap(key);
        loop.tap(KEY_A);
        const int fd = loop.connect();
        ASSERT_GE(fd, 0);
        useLogger(spdlog::level::info);
        testing::internal::CaptureStdout();
        runEventLoop(fd, buildKeyMap(), config, watch);
        const std::vector<std::string> lines = logLines(testing::internal::GetCapturedStdout());
        close(fd);
        close(watch.way.fd);
        std::vector<std::string> notFound;
        for (const std::string &line : lines)
            if (line.find("not found in key map") != std::string::npos)
                notFound.push_back(line);
        // A, the last key of each run, sends a cell only when the file in
        // force at its release names no pad keys.
        std::vector<std::string> expectedNotFound = run.notFound;
        std::string expectedRan = run.ran.empty() ? everyCell : run.ran;
        if (run.second.empty())
            expectedRan += "0x0\n";
        else
            expectedNotFound.push_back("[E] Key 30 not found in key map");
        EXPECT_EQ(readFile(ran), expectedRan);
        EXPECT_EQ(notFound, expectedNotFound);
        EXPECT_EQ(countLines(lines, "[I] Configuration reloaded"), 1u);
    }
}

// --monitor's padKeys line grows with each key pressed for the first time;
// the twentieth is a line that loads as it stands, comment and all.
TEST(PadKeys, TheMonitorGivesTheLineToCopyInTheOrderPressed)
{
    TempDir dir;
    const KeyboardConfig config = parseConfigYAML(dir.write("q.yaml", kHead + kPadKeysLine));
    MonitorState monitor;
    testing::internal::CaptureStdout();
    std::vector<uint16_t> presses;
    for (size_t index = 0; index < kPadCodes.size(); ++index) {
        presses.push_back(kPadCodes[index]);
        // Keys pressed again, and a mouse button (a code with no name), add nothing.
        if (index == 3)
            presses.insert(presses.end(), {KEY_1, KEY_3, BTN_LEFT});
    }
    presses.push_back(KEY_A);  // a 21st key: the list is full
    for (uint16_t code : presses)
        for (int32_t value : {1, 0}) {
            input_event event = {};
            event.type = EV_KEY;
            event.code = code;
            event.value = value;
            monitorRecord(event, buildKeyMap(), config, monitor);
        }
    std::vector<std::string> lists;
    std::string line2;
    std::istringstream in(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("padKeys: ", 0) == 0)
            lists.push_back(line);
        if (line.find("press   3 KEY_2") != std::string::npos)
            line2 = line;
    }
    ASSERT_EQ(lists.size(), kPadCodes.size());
    EXPECT_EQ(lists[0], "padKeys: [1]  # 1 of 20 keys, in the order first pressed");
    EXPECT_EQ(lists[4], "padKeys: [1, 2, 3, 4, 5]  # 5 of 20 keys, in the order first pressed");
    EXPECT_EQ(lists.back(), kPadKeysLine.substr(0, kPadKeysLine.size() - 1) +
                                "  # all 20 keys, in the order first pressed: pressed row by row, this line can go "
                                "into the configuration");
    // The key sent is named as the kernel does, and then its cell by the list.
    EXPECT_TRUE(line2.find("press   3 KEY_2 B 0x1") != std::string::npos) << line2;
    const KeyboardConfig copied = parseConfigYAML(dir.write("copied.yaml", kHead + lists.back() + "\n"));
    EXPECT_EQ(copied.padKeys, config.padKeys);
}

TEST(PadKeys, CheckShowsTheListAndEachCellsKey)
{
    TempDir dir;
    const std::string line = "padKeys: [1, 2, 3, 4, 5, 6, 7, 8, 9, 0, f13, f14, f15, f16, f17, f18, f19, f20, f21, "
                             "VolumeUp]\n";
    for (const std::string &padKeys : {line, std::string()}) {
        SCOPED_TRACE(padKeys);
        const std::string path = dir.write("q.yaml", padKeysFile(padKeys, "/dev/null"));
        const KeyboardConfig config = parseConfigYAML(path);
        testing::internal::CaptureStdout();
        printConfigCheck(path, config, {});
        const std::string shown = testing::internal::GetCapturedStdout();
        if (padKeys.empty()) {
            EXPECT_EQ(shown.find("Pad keys"), std::string::npos) << shown;
            EXPECT_NE(shown.find("\nRow  Key  Pad  Command\n0    0    A    echo 0x0 >> /dev/null\n"), std::string::npos)
                << shown;
            EXPECT_NE(shown.find("\n4    3    T    echo 4x3 >> /dev/null\n"), std::string::npos) << shown;
        } else {
            EXPECT_NE(shown.find("\nPad keys:  1, 2, 3, 4, 5, 6, 7, 8, 9, 0, f13, f14, f15, f16, f17, f18, f19, f20, "
                                 "f21, volumeup (padKeys, row by row)\n"),
                      std::string::npos)
                << shown;
            EXPECT_NE(shown.find("\nRow  Key  Pad       Command\n0    0    1         echo 0x0 >> /dev/null\n"),
                      std::string::npos)
                << shown;
            EXPECT_NE(shown.find("\n4    3    volumeup  echo 4x3 >> /dev/null\n"), std::string::npos) << shown;
        }
    }
}

// Cells that send keys: a file with key0 of row0 sending value, as send:
// or holdSend:.
std::string sendingFile(const std::string &value, const std::string &key = "send", const std::string &more = "")
{
    return kHead + "keyboard_layout:\n  row0:\n    keys:\n      key0:\n        " + key + ": " + value + "\n" + more;
}

const std::string kSendNamesAre = "; the names are the kernel's key names without KEY_, in any case (leftctrl, "
                                 "volumeup, playpause, f13), and ctrl, shift, alt, super and altgr";

TEST(KeySends, FaultsNameThePlaceTheLineAndTheNearName)
{
    const std::string example = "as in send: ctrl+c, or a list of chords sent in turn, as in send: [ctrl+a, ctrl+c]";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"send", "ctlr+c", "@:7:15: error: " + kCellA + "ctlr in send is no key name (did you mean ctrl?)" + kSendNamesAre},
        {"send", "'ctrl+shfit+t'",
         "@:7:21: error: " + kCellA + "shfit in send is no key name (did you mean shift?)" + kSendNamesAre},
        {"holdSend", "Ctrl+Volumup",
         "@:7:24: error: " + kCellA + "volumup in holdSend is no key name (did you mean volumeup?)" + kSendNamesAre},
        {"send", "[ctrl+a, ctrl+xyzzy]", "@:7:29: error: " + kCellA + "xyzzy in item 2 of send is no key name" + kSendNamesAre},
        {"send", "ctrl+", "@:7:20: error: " + kCellA + "send ctrl+ has no key after its last +: give every key of the chord, as in ctrl+c"},
        {"send", "+c", "@:7:15: error: " + kCellA + "send +c has no key before its first +: give every key of the chord, as in ctrl+c"},
        {"send", "ctrl++c", "@:7:20: error: " + kCellA + "send ctrl++c has no key between two +: give every key of the chord, as in ctrl+c"},
        {"send", "''", "@:7:15: error: " + kCellA + "send is an empty chord: give its keys joined by +, as in ctrl+c, or leave send out"},
        {"send", "ctrl+shift",
         "@:7:15: error: " + kCellA + "send ctrl+shift holds only modifiers, so no key goes with them: add the key, as in "
                                     "ctrl+shift+t (a modifier alone, as in super, is sent as a key of its own)"},
        {"send", "[]", "@:7:15: error: " + kCellA + "send is an empty list, so it sends nothing: give a chord, " + example},
        {"send", "~", "@:7:15: error: " + kCellA + "send holds nothing (an empty value, ~ or null): give a chord, " + example + ", or leave send out"},
        {"send", "{ctrl: c}", "@:7:15: error: " + kCellA + "send holds a map, not keys: give a chord, " + example},
        {"send", "[ctrl+a, ~]", "@:7:24: error: " + kCellA + "item 2 of send holds nothing; each item is one chord, as in ctrl+c"},
        {"send", "[[ctrl, c]]", "@:7:16: error: " + kCellA + "item 1 of send is a list; each item is one chord, as in ctrl+c"},
    };
    TempDir dir;
    for (const auto &[key, value, message] : cases) {
        SCOPED_TRACE(key + ": " + value);
        const std::string yaml = sendingFile(value, key);
        const std::string file = dir.write("bad.yaml", yaml);
        try {
            loadConfigYAML(file);
            ADD_FAILURE() << "it loads";
        } catch (const std::exception &error) {
            EXPECT_EQ(error.what(), placedMessage(file, yaml, message));
        }
    }
}

TEST(KeySends, ChordsLoadAsTheirCodesInTheOrderWritten)
{
    const std::vector<std::tuple<std::string, std::vector<std::vector<uint16_t>>, std::string>> cases = {
        {"ctrl+c", {{KEY_LEFTCTRL, KEY_C}}, "ctrl+c"},
        {"Ctrl + Shift + T", {{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_T}}, "ctrl+shift+t"},
        {"volumeup", {{KEY_VOLUMEUP}}, "volumeup"},
        {"F13", {{KEY_F13}}, "f13"},
        {"super+1", {{KEY_LEFTMETA, KEY_1}}, "super+1"},
        {"altgr+e", {{KEY_RIGHTALT, KEY_E}}, "altgr+e"},
        {"super", {{KEY_LEFTMETA}}, "super"},
        {"rightctrl+playpause", {{KEY_RIGHTCTRL, KEY_PLAYPAUSE}}, "rightctrl+playpause"},
        {"[ctrl+a, ctrl+c]", {{KEY_LEFTCTRL, KEY_A}, {KEY_LEFTCTRL, KEY_C}}, "ctrl+a, ctrl+c"},
    };
    TempDir dir;
    for (const auto &[value, chords, text] : cases) {
        SCOPED_TRACE(value);
        const KeyboardConfig config = loadConfigYAML(dir.write("q.yaml", sendingFile(value, "holdSend", "        script: echo a\n")));
        EXPECT_EQ(config.rows[0].keys[0].holdSend.chords, chords);
        EXPECT_EQ(config.rows[0].keys[0].holdSend.text, text);
        EXPECT_TRUE(config.rows[0].keys[0].send.empty());
    }
}

TEST(KeySends, AChordGoesDownInOrderAndUpInReverseEachKeyWithItsReport)
{
    KeySend keys;
    keys.chords = {{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_T}, {KEY_VOLUMEUP}};
    std::vector<std::tuple<int, int, int>> events;
    for (const input_event &event : keySendEvents(keys))
        events.emplace_back(event.type, event.code, event.value);
    const std::vector<std::tuple<int, int, int>> expected = {
        {EV_KEY, KEY_LEFTCTRL, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_LEFTSHIFT, 1}, {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_T, 1},        {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_T, 0},         {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_LEFTSHIFT, 0}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_LEFTCTRL, 0}, {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_VOLUMEUP, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_VOLUMEUP, 0},  {EV_SYN, SYN_REPORT, 0},
    };
    EXPECT_EQ(events, expected);
}

// What a cell sends, for a tap and a hold, as --monitor and --check tell it.
TEST(KeySends, TheMonitorAndTheCheckShowWhatACellSendsBeforeItsCommand)
{
    TempDir dir;
    const KeyboardConfig config = loadConfigYAML(dir.write(
        "q.yaml", kHead + "keyboard_layout:\n  row0:\n    keys:\n      key0: {send: ctrl+c, holdSend: ctrl+v}\n"
                          "      key1: {send: [ctrl+a, ctrl+c], script: echo b}\n      key2: {holdSend: playpause}\n"));
    const std::vector<std::tuple<int, bool, std::string>> cases = {
        {0, false, "send: ctrl+c"},
        {0, true, "hold send: ctrl+v"},
        {1, false, "send: ctrl+a, ctrl+c, then script: echo b"},
        {1, true, "send: ctrl+a, ctrl+c, then script: echo b"},
        {2, false, "nothing (No script found for key: 0x2)"},
        {2, true, "hold send: playpause"},
    };
    for (const auto &[column, held, text] : cases) {
        const KeyPosition position{0, column};
        EXPECT_EQ(actionText(config, 0, position, cellAction(config, 0, position, held)), text);
    }
    testing::internal::CaptureStdout();
    printPageTable(config, 0, 80);
    const std::string table = testing::internal::GetCapturedStdout();
    for (const char *line :
         {"0    0    A    send: ctrl+c\n               hold: send: ctrl+v\n",
          "0    1    B    send: ctrl+a, ctrl+c, then echo b\n",
          "0    2    C    (none: a short press only logs a warning)\n               hold: send: playpause\n"})
        EXPECT_NE(table.find(line), std::string::npos) << line << "not in:\n" << table;
}

// Without /dev/uinput the file loads and the pad works: each key that sends
// logs the mend, at most once a minute, and its command and the next key
// still run.
TEST(KeySends, WithoutUinputTheKeysLogTheMendOnceAMinuteAndTheCommandsRun)
{
    LoopRun loop;
    const std::string missing = loop.dir.path + "/uinput";
    const char *before = uinputPath;
    uinputPath = missing.c_str();
    loop.config.rows[0].keys[0].send.chords = {{KEY_LEFTCTRL, KEY_C}};
    loop.config.rows[0].keys[0].send.text = "ctrl+c";
    loop.tap(KEY_A);
    loop.tap(KEY_A);
    loop.tap(KEY_B);
    loop.run(spdlog::level::debug);
    uinputPath = before;
    EXPECT_EQ(loop.ran(), "0x0\n0x0\n0x1\n");
    const std::string why = "cannot use " + missing + ": No such file or directory (the uinput module is not loaded); "
                            "sudo quilldeck-setup --send-keys gives it to the user at the seat";
    const std::string notSent = "Cannot send keys ctrl+c of key A (0x0): " + why;
    const std::vector<std::string> expected = {
        "[W] Cells send keys, but they cannot now: " + why,
        "[D] Pressed key: 0x0",
        "[I] Sending keys: ctrl+c",
        "[E] " + notSent,
        "[I] Running script: " + loop.config.rows[0].keys[0].script,
        "[D] Pressed key: 0x0",
        "[I] Sending keys: ctrl+c",
        "[D] " + notSent,
        "[I] Running script: " + loop.config.rows[0].keys[0].script,
        "[D] Pressed key: 0x1",
        "[I] Running script: " + loop.config.rows[0].keys[1].script,
        "[E] Device disconnected. Exiting",
    };
    EXPECT_EQ(logLines(loop.output), expected);
}

}  // namespace
