// End-to-end tests: the real quilldeck binary on a virtual pad, against the
// kernel's evdev and uinput. They run inside the virtual machine that
// run-in-vm.sh boots, as root.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <map>
#include <regex>

#include "../process_group.h"
#include "virtual_pad.h"

namespace {

const std::string kQuilldeck = QUILLDECK_BINARY;
const std::string kUdevRule = QUILLDECK_UDEV_RULE;
const std::string kNoControlSocketLine = "[I] No control socket: XDG_RUNTIME_DIR is not set, so quilldeck --page and "
                                         "--status cannot reach this quilldeck";
const int kColumns = 4;

std::string cellName(int index)
{
    return std::to_string(index / kColumns) + "x" + std::to_string(index % kColumns);
}

// Every test gets its own pad, folder and configuration. Cells are given by
// their index 0 to 19 (row * kColumns + column); by default each appends its cell
// name to the file "ran".
struct PadTest : testing::Test {
    VirtualPad pad;
    std::string dir;
    Daemon daemon;
    std::map<int, std::string> scripts;
    // Lines at the root after logLevel, and per cell after its script.
    std::string rootLines;
    std::map<int, std::string> cellLines;

    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/e2e.XXXXXX";
        dir = mkdtemp(pattern.data());
        chmod(dir.c_str(), 0755);
        pad = createPad("quillDeck test pad " + std::to_string(getpid()) + " " +
                        testing::UnitTest::GetInstance()->current_test_info()->name());
        for (int cell = 0; cell < static_cast<int>(kPadKeys.size()); ++cell)
            scripts[cell] = "echo " + cellName(cell) + " >> " + dir + "/ran";
    }
    void TearDown() override
    {
        stopDaemon(daemon, SIGKILL);
        destroyPad(pad);
        (void)system(("rm -rf '" + dir + "'").c_str());
    }

    std::string writeConfig(const std::string &level)
    {
        std::string yaml = "devicePath: " + pad.eventNode + "\nlogLevel: " + level + "\n" + rootLines + "keyboard_layout:\n";
        // Each row once, with its cells: a row given twice is warned of.
        int lastRow = -1;
        for (const auto &[cell, script] : scripts) {
            if (cell / kColumns != lastRow)
                yaml += "  row" + std::to_string(cell / kColumns) + ":\n    keys:\n";
            lastRow = cell / kColumns;
            yaml += "      key" + std::to_string(cell % kColumns) + ":\n        script: '" +
                    std::regex_replace(script, std::regex("'"), "''") + "'\n" +
                    (cellLines.count(cell) ? "        " + cellLines[cell] + "\n" : "");
        }
        std::string path = dir + "/quillDeck.yaml";
        std::ofstream(path) << yaml;
        return path;
    }
    // Starts quilldeck and returns once it holds the pad.
    void start(const std::string &level)
    {
        daemon = startDaemon(kQuilldeck, writeConfig(level), dir);
        ASSERT_TRUE(waitForGrab(pad)) << "quilldeck did not grab the pad; stderr: " << readText(daemon.stderrPath);
    }
    // Starts quilldeck with a configuration of the test's own.
    void startWith(const std::string &yaml)
    {
        std::ofstream(dir + "/quillDeck.yaml") << "devicePath: " + pad.eventNode + "\n" + yaml;
        daemon = startDaemon(kQuilldeck, dir + "/quillDeck.yaml", dir);
        ASSERT_TRUE(waitForGrab(pad)) << "quilldeck did not grab the pad; stderr: " << readText(daemon.stderrPath);
    }
    std::string ran() const { return readText(dir + "/ran"); }
    // Scripts run one at a time in order, so once the last expected line is
    // there every earlier release has been handled.
    void expectRan(const std::string &expected)
    {
        waitUntil([&] { return ran().size() >= expected.size(); });
        EXPECT_EQ(ran(), expected);
    }
    // The log without its time stamps, as "[L] message" lines; ends quilldeck.
    std::vector<std::string> stopAndReadLog()
    {
        stopDaemon(daemon);
        static const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (\[[TDIWEC]\] .*))");
        std::vector<std::string> lines;
        std::istringstream in(readText(daemon.stdoutPath));
        std::string text;
        std::smatch match;
        while (std::getline(in, text))
            lines.push_back(std::regex_match(text, match, line) ? std::string(match[1]) : "unformatted: " + text);
        // The line of a quilldeck started without XDG_RUNTIME_DIR, which
        // the control socket's tests check.
        const auto noSocket = std::find(lines.begin(), lines.end(), kNoControlSocketLine);
        if (noSocket != lines.end())
            lines.erase(noSocket);
        return lines;
    }
};

TEST_F(PadTest, ReleaseRunsItsCellOnceEvenWhenTheKeyIsHeld)
{
    start("debug");
    tap(pad, KEY_G);
    press(pad, KEY_G, 1);
    for (int repeat = 0; repeat < 5; ++repeat)
        press(pad, KEY_G, 2);
    press(pad, KEY_G, 0);
    tap(pad, KEY_T);
    expectRan("1x2\n1x2\n4x3\n");
    std::vector<std::string> expected = {
        "[D] Pressed key: 1x2", "[I] Running script: " + scripts[6],
        "[D] Pressed key: 1x2", "[I] Running script: " + scripts[6],
        "[D] Pressed key: 4x3", "[I] Running script: " + scripts[19],
    };
    EXPECT_EQ(stopAndReadLog(), expected);
}

TEST_F(PadTest, EveryKeyRunsItsOwnCell)
{
    start("info");
    // One key at a time, each after the last one's script: this checks the
    // map, not the queueing.
    std::string expected;
    for (size_t index = kPadKeys.size(); index-- > 0;) {
        tap(pad, kPadKeys[index]);
        expected += cellName(static_cast<int>(index)) + "\n";
        ASSERT_TRUE(waitUntil([&] { return ran().size() >= expected.size(); })) << "no run for " << cellName(index);
    }
    EXPECT_EQ(ran(), expected);
}

TEST_F(PadTest, UnmappedKeyAndEmptyCellRunNothing)
{
    scripts.erase(9);
    start("debug");
    tap(pad, KEY_W);
    tap(pad, KEY_J);
    tap(pad, KEY_A);
    expectRan("0x0\n");
    std::vector<std::string> expected = {
        "[E] Key 17 not found in key map",  "[D] Pressed key: 2x1", "[W] No script found for key: 2x1",
        "[D] Pressed key: 0x0", "[I] Running script: " + scripts[0],
    };
    EXPECT_EQ(stopAndReadLog(), expected);
}

int keyEventsIn(const std::vector<input_event> &events)
{
    int keys = 0;
    for (const input_event &event : events)
        keys += event.type == EV_KEY;
    return keys;
}

TEST_F(PadTest, GrabHidesThePadFromOtherReadersUntilQuilldeckEnds)
{
    int reader = open(pad.eventNode.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    start("info");
    pendingEvents(reader);
    tap(pad, KEY_G);
    tap(pad, KEY_H);
    expectRan("1x2\n1x3\n");
    EXPECT_EQ(keyEventsIn(pendingEvents(reader)), 0) << "another reader saw the grabbed pad's keys";
    int status = stopDaemon(daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    tap(pad, KEY_G);
    EXPECT_EQ(keyEventsIn(pendingEvents(reader)), 2) << "the pad's keys did not come back after quilldeck ended";
    close(reader);
}

TEST_F(PadTest, ScriptLeftInTheBackgroundDoesNotKeepThePad)
{
    scripts[0] = "sleep 60 & echo $! > " + dir + "/sleeper";
    start("info");
    tap(pad, KEY_A);
    ASSERT_TRUE(waitUntil([&] { return readText(dir + "/sleeper").find('\n') != std::string::npos; }));
    stopDaemon(daemon);
    int next = open(pad.eventNode.c_str(), O_RDONLY);
    ASSERT_GE(next, 0);
    EXPECT_EQ(ioctl(next, EVIOCGRAB, 1), 0) << "the pad is still held: " << strerror(errno);
    close(next);
    kill(std::stoi(readText(dir + "/sleeper")), SIGKILL);
}

TEST_F(PadTest, EditedCellRunsAtTheNextReleaseWhileThePadStaysGrabbed)
{
    start("info");
    tap(pad, KEY_A);
    expectRan("0x0\n");
    scripts[0] = "echo edited >> " + dir + "/ran";
    writeConfig("info");
    tap(pad, KEY_A);
    expectRan("0x0\nedited\n");
    EXPECT_TRUE(waitForGrab(pad, 1000)) << "the pad was let go";
    std::vector<std::string> log = stopAndReadLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "[I] Configuration reloaded from " + dir + "/quillDeck.yaml");
}

// Started by a careless supervisor with standard input and output closed:
// the device must not land on them.
TEST_F(PadTest, ClosedStandardDescriptorsAreNotTakenByTheDevice)
{
    scripts[0] = "readlink /proc/$PPID/fd/0 /proc/$PPID/fd/1 > " + dir + "/descriptors";
    daemon = startDaemon(kQuilldeck, writeConfig("info"), dir, 0, true);
    ASSERT_TRUE(waitForGrab(pad)) << "quilldeck did not grab the pad; stderr: " << readText(daemon.stderrPath);
    tap(pad, KEY_A);
    ASSERT_TRUE(waitUntil([&] { return readText(dir + "/descriptors").size() >= 20; }));
    EXPECT_EQ(readText(dir + "/descriptors"), "/dev/null\n/dev/null\n");
}

TEST_F(PadTest, PadHeldByAnotherProgramIsNotTaken)
{
    int holder = open(pad.eventNode.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ioctl(holder, EVIOCGRAB, 1), 0);
    daemon = startDaemon(kQuilldeck, writeConfig("info"), dir);
    int status = waitDaemon(daemon);
    ASSERT_TRUE(WIFEXITED(status)) << "quilldeck did not exit";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> expected = {
        "[E] Cannot grab input device: Device or resource busy",
        "[E] Another program holds " + pad.eventNode + " (another quilldeck, perhaps: systemctl --user status "
        "quilldeck); find it with sudo fuser -v " + pad.eventNode + " (package psmisc)"};
    EXPECT_EQ(stopAndReadLog(), expected);
    tap(pad, KEY_A);
    close(holder);
    EXPECT_EQ(ran(), "");
}

TEST_F(PadTest, UnpluggingThePadEndsQuilldeckPromptly)
{
    start("info");
    auto unplugged = std::chrono::steady_clock::now();
    destroyPad(pad);
    int status = waitDaemon(daemon, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << "quilldeck did not exit after the pad was removed";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, std::chrono::seconds(5));
    std::vector<std::string> expected = {"[E] Device disconnected. Exiting"};
    EXPECT_EQ(stopAndReadLog(), expected);
}

TEST_F(PadTest, ReleasesDuringALongScriptRunAfterItInOrder)
{
    scripts[0] = "touch " + dir + "/started; sleep 1; echo 0x0 >> " + dir + "/ran";
    start("info");
    tap(pad, KEY_A);
    ASSERT_TRUE(waitUntil([&] { return access((dir + "/started").c_str(), F_OK) == 0; }));
    tap(pad, KEY_C);
    tap(pad, KEY_B);
    EXPECT_EQ(ran(), "") << "a release was handled while a script ran";
    expectRan("0x0\n0x2\n0x1\n");
}

// Far more releases than the kernel's queue of 64 events holds, all sent
// while one script runs: none may be lost, none run twice, and the log is
// the one that the same releases give without the long script.
TEST_F(PadTest, ThousandReleasesDuringALongScriptAllRunInOrder)
{
    scripts[0] = "while [ ! -e " + dir + "/sent ]; do sleep 0.05; done; echo start >> " + dir + "/ran";
    for (int cell = 1; cell < static_cast<int>(kPadKeys.size()); ++cell)
        scripts[cell] = "echo " + cellName(cell) + " >> " + dir + "/ran";
    start("info");
    tap(pad, KEY_A);
    std::string expectedRan = "start\n";
    std::vector<std::string> expectedLog = {"[I] Running script: " + scripts[0]};
    for (int release = 0; release < 1000; ++release) {
        int cell = 1 + release * 7 % (static_cast<int>(kPadKeys.size()) - 1);
        tap(pad, kPadKeys[cell]);
        // 250 taps a second: over ten times the fastest typist, and the
        // kernel's queue of 64 events would overflow within 64 ms if
        // quilldeck stopped reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        expectedRan += cellName(cell) + "\n";
        expectedLog.push_back("[I] Running script: " + scripts[cell]);
    }
    close(open((dir + "/sent").c_str(), O_WRONLY | O_CREAT, 0644));
    // What counts is that none is lost; a shell start under emulation takes
    // some 60 ms, and several times that on a busy host.
    bool allRan = waitUntil([&] { return ran().size() >= expectedRan.size(); }, 240000);
    EXPECT_EQ(ran(), expectedRan);
    ASSERT_TRUE(allRan);
    EXPECT_EQ(stopAndReadLog(), expectedLog);
}

TEST_F(PadTest, FilesTheUserMayNotReadAreReported)
{
    // The node is root's, mode 0600. quilldeck is copied where nobody can
    // reach it, since the build folder may sit in a private home.
    std::string binary = dir + "/quilldeck";
    ASSERT_EQ(system(("cp '" + kQuilldeck + "' '" + binary + "'").c_str()), 0);
    std::string config = writeConfig("info");
    chmod(config.c_str(), 0644);
    const uid_t nobody = 65534;
    daemon = startDaemon(binary, config, dir, nobody);
    int status = waitDaemon(daemon);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> expected = {
        "[E] Cannot open " + pad.eventNode + ": Permission denied.", "unformatted: ",
        "[E] udev gives an input node to the user logged in at the seat (the console or the desktop) when a rule tags "
        "it uaccess, as the rule that sudo quilldeck-setup writes does; see who may read it with getfacl " +
            pad.eventNode + " (package acl)"};
    EXPECT_EQ(stopAndReadLog(), expected);

    // A configuration the user may not read stops quilldeck before the log.
    chmod(config.c_str(), 0600);
    daemon = startDaemon(binary, config, dir, nobody);
    status = waitDaemon(daemon);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 78);
    EXPECT_EQ(readText(daemon.stderrPath), "quilldeck: cannot load configuration " + config +
                                               ": you (nobody) may not read it: it belongs to root (uid 0) and has mode "
                                               "0600; make it yours with sudo chown nobody " + config +
                                               " (Permission denied)\n");
    EXPECT_EQ(readText(daemon.stdoutPath), "");
}

TEST_F(PadTest, HighLevelsHideLinesButScriptsStillRun)
{
    scripts.erase(1);
    for (const std::string level : {"warn", "critical"}) {
        SCOPED_TRACE(level);
        (void)system(("rm -f '" + dir + "/ran'").c_str());
        start(level);
        tap(pad, KEY_B);
        tap(pad, KEY_W);
        tap(pad, KEY_A);
        expectRan("0x0\n");
        std::vector<std::string> expected;
        if (level == "warn")
            expected = {"[W] No script found for key: 0x1", "[E] Key 17 not found in key map"};
        EXPECT_EQ(stopAndReadLog(), expected);
    }
}

std::string commandOutput(const std::string &command)
{
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        while (size_t got = fread(chunk, 1, sizeof chunk, pipe))
            output.append(chunk, got);
        pclose(pipe);
    }
    return output;
}

// The shipped udev rule, under the real udevd: a pad with the rule's ids gets
// the stable name, the uaccess tag and the user service to start.
TEST_F(PadTest, UdevRuleNamesThePadAndStartsTheService)
{
    const std::string udevd = "/lib/systemd/systemd-udevd";
    if (access(udevd.c_str(), X_OK) != 0)
        GTEST_SKIP() << udevd << " is missing (package udev)";
    ASSERT_EQ(system(("mkdir -p /run/udev/rules.d && cp '" + kUdevRule + "' /run/udev/rules.d/ && " + udevd +
                      " --daemon >/dev/null 2>&1").c_str()),
              0);
    VirtualPad matching = createPad("quillDeck udev test pad");
    bool named = waitUntil([&] {
        char target[256] = {};
        return readlink("/dev/input/quilldeck", target, sizeof target - 1) > 0 &&
               "/dev/input/" + std::string(target) == matching.eventNode;
    });
    std::string properties = commandOutput("udevadm info --query=property --name=" + matching.eventNode);
    destroyPad(matching);
    (void)system("udevadm control --exit; rm -rf /run/udev");
    EXPECT_TRUE(named) << "no /dev/input/quilldeck for " << matching.eventNode;
    EXPECT_NE(properties.find("SYSTEMD_USER_WANTS=quilldeck.service\n"), std::string::npos) << properties;
    EXPECT_TRUE(std::regex_search(properties, std::regex("\nTAGS=[^\n]*:uaccess:"))) << properties;
    EXPECT_TRUE(std::regex_search(properties, std::regex("\nTAGS=[^\n]*:systemd:"))) << properties;
}

// A press of `held` ms: the kernel stamps each record as it is written, so
// the gap between the writes is the gap between the stamps.
void pressFor(const VirtualPad &pad, int code, int held)
{
    press(pad, code, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(held));
    press(pad, code, 0);
}

TEST_F(PadTest, HeldKeysAreJudgedByTheTimeStampsOfTheirRecords)
{
    const std::string append = " >> " + dir + "/ran";
    // Down before quilldeck takes the pad: its press is never seen.
    press(pad, KEY_G, 1);
    startWith("logLevel: info\nholdTime: 300\nkeyboard_layout:\n"
              "  row0: {keys: {key0: {script: 'touch " + dir + "/started; sleep 3; echo a" + append + "'}}}\n"
              "  row1: {keys: {key2: {script: echo g" + append + ", hold: echo g-hold" + append + "},"
              " key3: {script: echo h" + append + "}}}\n"
              "  row2: {keys: {key0: {hold: echo i-hold" + append + "}}}\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    press(pad, KEY_G, 0);
    std::string expected = "g\n";
    expectRan(expected);
    const std::vector<std::tuple<int, int, std::string>> table = {
        {KEY_G, 50, "g"},  {KEY_G, 250, "g"}, {KEY_G, 350, "g-hold"}, {KEY_G, 2000, "g-hold"},
        {KEY_H, 50, "h"},  {KEY_H, 250, "h"}, {KEY_H, 350, "h"},      {KEY_H, 2000, "h"},
        {KEY_I, 50, ""},   {KEY_I, 400, "i-hold"},
    };
    for (const auto &[code, held, result] : table) {
        SCOPED_TRACE(std::to_string(code) + " held " + std::to_string(held) + " ms");
        // One at a time, each after the last one's script, so that the
        // guest is idle while the test sleeps.
        pressFor(pad, code, held);
        if (result.empty())
            continue;
        expected += result + "\n";
        ASSERT_TRUE(waitUntil([&] { return ran().size() >= expected.size(); }));
        EXPECT_EQ(ran(), expected);
    }
    // Pressed and released while a script of 3 seconds runs: they wait,
    // and are judged as they happened.
    tap(pad, KEY_A);
    ASSERT_TRUE(waitUntil([&] { return access((dir + "/started").c_str(), F_OK) == 0; }));
    pressFor(pad, KEY_G, 50);
    pressFor(pad, KEY_G, 400);
    pressFor(pad, KEY_G, 50);
    EXPECT_EQ(ran(), expected) << "a release was handled while a script ran";
    expectRan(expected + "a\ng\ng-hold\ng\n");
    std::vector<std::string> log = stopAndReadLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "[W] No script found for key: 2x0"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "[I] Running hold script: echo g-hold" + append), 3);
}

// Holds are judged on the monotonic clock: a step of the time of day while
// a key is down turns neither a tap into a hold nor a hold into a tap.
TEST_F(PadTest, AClockStepWhileAKeyIsDownTurnsNoTapIntoAHoldNorBack)
{
    const std::string append = " >> " + dir + "/ran";
    startWith("logLevel: info\nholdTime: 500\nkeyboard_layout:\n"
              "  row1: {keys: {key2: {script: echo g" + append + ", hold: echo g-hold" + append + "}}}\n");
    const auto step = [](time_t seconds) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        now.tv_sec += seconds;
        return clock_settime(CLOCK_REALTIME, &now) == 0;
    };
    std::string expected;
    // A tap of 100 ms across a step of an hour forward, a hold of 1.5 s
    // across a step of 10 s back.
    for (const auto &[held, seconds, result] : std::vector<std::tuple<int, time_t, std::string>>{
             {100, 3600, "g"}, {1500, -10, "g-hold"}}) {
        SCOPED_TRACE(std::to_string(held) + " ms across a step of " + std::to_string(seconds) + " s");
        press(pad, KEY_G, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(held / 2));
        ASSERT_TRUE(step(seconds)) << strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(held / 2));
        press(pad, KEY_G, 0);
        step(-seconds);
        expected += result + "\n";
        expectRan(expected);
    }
}

TEST_F(PadTest, PagesSwitchAndFollowAReload)
{
    const std::string append = " >> " + dir + "/ran";
    const std::string variables = "${QUILLDECK_PAGE-none} ${QUILLDECK_HOLD-none}";
    auto layout = [&](const std::string &fnPage, const std::string &b) {
        return "logLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n"
               "      key0: {script: 'echo main " + variables + append + "'}\n"
               "      key1: {page: " + b + "}\n"
               "      key2: {script: echo to-media" + append + ", page: media}\n"
               "pages:\n" + fnPage +
               "  media:\n    oneShot: true\n    row0: {keys: {key0: {script: echo media" + append + "}}}\n";
    };
    startWith(layout("  fn:\n    row0:\n      keys:\n"
                     "        key0: {script: 'echo fn " + variables + append + "', hold: 'echo fn-hold " + variables +
                     append + "'}\n"
                     "        key1: {page: main}\n",
                     "fn"));
    tap(pad, KEY_B);
    tap(pad, KEY_A);
    pressFor(pad, KEY_A, 700);
    tap(pad, KEY_D);
    tap(pad, KEY_B);
    tap(pad, KEY_A);
    tap(pad, KEY_C);
    tap(pad, KEY_A);
    tap(pad, KEY_A);
    tap(pad, KEY_B);
    // Its line shows that the switch before it is done.
    tap(pad, KEY_A);
    const std::string expected =
        "fn fn none\nfn-hold fn 1\nmain main none\nto-media\nmedia\nmain main none\nfn fn none\n";
    expectRan(expected);
    // The page the pad is on goes from the file; the edit is seen at the
    // next release.
    std::ofstream(dir + "/quillDeck.yaml") << "devicePath: " + pad.eventNode + "\n" + layout("", "media");
    tap(pad, KEY_A);
    expectRan(expected + "main main none\n");
    const std::vector<std::string> log = stopAndReadLog();
    const std::vector<std::string> pageLines = {"[I] Page fn", "[W] No script found for key: 0x3", "[I] Page main",
                                                "[I] Page media", "[I] Page main", "[I] Page fn",
                                                "[W] Page fn is no longer in the configuration: the pad goes back to "
                                                "page main",
                                                "[I] Page main"};
    std::vector<std::string> seen;
    for (const std::string &line : log)
        if (line.rfind("[I] Page", 0) == 0 || line.rfind("[W]", 0) == 0)
            seen.push_back(line);
    EXPECT_EQ(seen, pageLines);
}

// --monitor: every press and release on a line of its own, what quilldeck
// would do on the page it would be on, and nothing run.
TEST_F(PadTest, MonitorShowsEachKeyAndRunsNothing)
{
    const std::string marker = dir + "/marker";
    std::ofstream(dir + "/quillDeck.yaml")
        << "devicePath: " + pad.eventNode + "\nlogLevel: info\nkeyboard_layout:\n"
           "  row0: {keys: {key0: {script: touch " + marker + "}}}\n"
           "  row1: {keys: {key2: {script: touch " + marker + ", hold: touch " + marker + "-held}}}\n"
           "  row4: {keys: {key0: {page: fn}}}\n"
           "pages:\n  fn: {row0: {keys: {key0: {script: echo fn}}}}\n";
    daemon = startDaemon(kQuilldeck, dir + "/quillDeck.yaml", dir, 0, false, {"--monitor"});
    ASSERT_TRUE(waitForGrab(pad)) << "quilldeck --monitor did not grab the pad; stderr: " << readText(daemon.stderrPath);
    tap(pad, KEY_A);
    pressFor(pad, KEY_G, 600);
    tap(pad, KEY_W);
    tap(pad, KEY_Q);
    tap(pad, KEY_A);
    const std::string time = R"(\d\d:\d\d:\d\d\.\d{3} )";
    const std::vector<std::string> expected = {
        "Monitoring " + pad.eventNode + "; nothing is run\\. Hold time 500 ms; page main\\. Ctrl-C ends\\.",
        time + "press   30 KEY_A A 0x0",
        "padKeys: \\[a\\]  # 1 of 20 keys, in the order first pressed",
        time + "release 30 KEY_A A 0x0 held \\d+ ms: script: touch " + marker,
        time + "press   34 KEY_G G 1x2",
        "padKeys: \\[a, g\\]  # 2 of 20 keys, in the order first pressed",
        time + "release 34 KEY_G G 1x2 held (6\\d\\d|7\\d\\d) ms: hold script: touch " + marker + "-held",
        time + "press   17 KEY_W",
        "padKeys: \\[a, g, w\\]  # 3 of 20 keys, in the order first pressed",
        time + "release 17 KEY_W held \\d+ ms: not on the grid \\(quilldeck logs Key 17 not found in key map\\)",
        time + "press   16 KEY_Q Q 4x0",
        "padKeys: \\[a, g, w, q\\]  # 4 of 20 keys, in the order first pressed",
        time + "release 16 KEY_Q Q 4x0 held \\d+ ms: page fn",
        time + "Page fn",
        time + "press   30 KEY_A A 0x0",
        time + "release 30 KEY_A A 0x0 held \\d+ ms: script: echo fn",
    };
    auto lines = [&] {
        std::vector<std::string> found;
        std::istringstream in(readText(daemon.stdoutPath));
        for (std::string line; std::getline(in, line);)
            found.push_back(line);
        return found;
    };
    waitUntil([&] { return lines().size() >= expected.size(); });
    kill(daemon.pid, SIGINT);
    int status = waitDaemon(daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    const std::vector<std::string> shown = lines();
    ASSERT_EQ(shown.size(), expected.size()) << readText(daemon.stdoutPath);
    for (size_t index = 0; index < expected.size(); ++index)
        EXPECT_TRUE(std::regex_match(shown[index], std::regex(expected[index])))
            << shown[index] << "\n  does not match " << expected[index];
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a command ran";
    EXPECT_NE(access((marker + "-held").c_str(), F_OK), 0) << "a hold command ran";
    EXPECT_EQ(readText(daemon.stderrPath), "");

    // A reader that goes away ends it, quietly and with status 0: head
    // leaves after the first line, and the next line meets no reader.
    const std::string exitFile = dir + "/monitor-status", errors = dir + "/monitor-stderr";
    const std::string pipeline = "(" + kQuilldeck + " -c " + dir + "/quillDeck.yaml --monitor 2>" + errors +
                                 "; echo $? >" + exitFile + ") | head -n 1 >/dev/null";
    const pid_t shell = fork();
    if (shell == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", pipeline.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_TRUE(waitForGrab(pad));
    const bool ended = waitUntil([&] {
        tap(pad, KEY_A);
        return readText(exitFile).find('\n') != std::string::npos;
    }, 10000);
    if (!ended)
        kill(-shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    EXPECT_TRUE(ended) << "quilldeck --monitor went on after its reader had gone";
    EXPECT_EQ(readText(exitFile), "0\n");
    EXPECT_EQ(readText(errors), "");

    // An unplug ends it as it ends the daemon.
    daemon = startDaemon(kQuilldeck, dir + "/quillDeck.yaml", dir, 0, false, {"--monitor"});
    ASSERT_TRUE(waitForGrab(pad));
    destroyPad(pad);
    status = waitDaemon(daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_TRUE(std::regex_search(readText(daemon.stdoutPath), std::regex(R"(\[E\] Device disconnected. Exiting\n$)")))
        << readText(daemon.stdoutPath);
}

// A pad that sends 1 to 9, 0 and F13 to F22, as many do before their
// maker's tool has programmed them, is used through padKeys: each key runs
// its cell, row by row, and A (which it also has) none; --monitor gives the
// padKeys line to copy from the keys pressed.
TEST_F(PadTest, APadThatSendsOtherKeysRunsTheCellsNamedByPadKeys)
{
    const std::vector<int> sent = {KEY_1,   KEY_2,   KEY_3,   KEY_4,   KEY_5,   KEY_6,   KEY_7,
                                   KEY_8,   KEY_9,   KEY_0,   KEY_F13, KEY_F14, KEY_F15, KEY_F16,
                                   KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22};
    const std::string line = "padKeys: [1, 2, 3, 4, 5, 6, 7, 8, 9, 0, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22]";
    destroyPad(pad);
    std::vector<int> keys = sent;
    keys.push_back(KEY_A);
    pad = createPad("quillDeck other keys pad " + std::to_string(getpid()), keys);
    rootLines = line + "\n";
    start("info");
    tap(pad, KEY_A);
    std::string expected;
    for (size_t index = 0; index < sent.size(); ++index) {
        tap(pad, sent[index]);
        expected += cellName(static_cast<int>(index)) + "\n";
        ASSERT_TRUE(waitUntil([&] { return ran().size() >= expected.size(); })) << "no run for " << cellName(index);
    }
    EXPECT_EQ(ran(), expected);
    const std::vector<std::string> log = stopAndReadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "[E] Key 30 not found in key map");

    daemon = startDaemon(kQuilldeck, dir + "/quillDeck.yaml", dir, 0, false, {"--monitor"});
    ASSERT_TRUE(waitForGrab(pad)) << "quilldeck --monitor did not grab the pad; stderr: " << readText(daemon.stderrPath);
    // One key at a time, as a hand presses them: twenty taps at once would
    // overflow evdev's small queue of the pad under a slow guest.
    for (size_t index = 0; index < sent.size(); ++index) {
        tap(pad, sent[index]);
        const std::string release = " release " + std::to_string(sent[index]) + " ";
        ASSERT_TRUE(waitUntil([&] { return readText(daemon.stdoutPath).find(release) != std::string::npos; }))
            << "--monitor showed no release of " << cellName(static_cast<int>(index));
    }
    const std::string whole = line + "  # all 20 keys, in the order first pressed: pressed row by row, this line can "
                                     "go into the configuration\n";
    waitUntil([&] { return readText(daemon.stdoutPath).find(whole) != std::string::npos; });
    kill(daemon.pid, SIGINT);
    waitDaemon(daemon);
    const std::string shown = readText(daemon.stdoutPath);
    EXPECT_NE(shown.find(whole), std::string::npos) << shown;
    // Each key is named as the kernel names it, and then by its cell.
    EXPECT_NE(shown.find(" press   2 KEY_1 A 0x0\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" press   192 KEY_F22 T 4x3\n"), std::string::npos) << shown;
}

// Each line of the log, without its time stamp, against its pattern.
void expectLogMatches(const std::vector<std::string> &log, const std::vector<std::string> &patterns)
{
    EXPECT_EQ(log.size(), patterns.size());
    for (size_t index = 0; index < std::min(log.size(), patterns.size()); ++index)
        EXPECT_TRUE(std::regex_match(log[index], std::regex(patterns[index])))
            << log[index] << "\ndoes not match\n" << patterns[index];
}

std::string literal(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST_F(PadTest, FailedAndKilledScriptsAreLoggedWithKeyStatusAndTime)
{
    scripts[6] = "exit 3";
    scripts[0] = "kill -KILL $$";
    start("info");
    tap(pad, KEY_G);
    tap(pad, KEY_A);
    tap(pad, KEY_T);
    expectRan("4x3\n");
    expectLogMatches(stopAndReadLog(),
                     {R"(\[I\] Running script: exit 3)",
                      R"(\[W\] Script of key G \(1x2\) ended with status 3 after \d+\.\d{3} s)",
                      R"(\[I\] Running script: kill -KILL \$\$)",
                      R"(\[W\] Script of key A \(0x0\) ended by signal 9 \(SIGKILL\) after \d+\.\d{3} s)",
                      R"(\[I\] Running script: )" + literal(scripts[19])});
}

pid_t pidIn(const std::string &path)
{
    std::string text = readText(path);
    return text.find('\n') == std::string::npos ? -1 : std::stoi(text);
}

// A script that shrugs SIGTERM off, with a child in its group and a
// program in a session of its own, runs past scriptTimeout: 1 while five
// releases wait. Its group is gone within the limit and 2.5 s, the program
// in its own session lives on, and the five run in order, the one with
// timeout: 0 for longer than the root's limit.
TEST_F(PadTest, ScriptPastItsLimitIsStoppedAndTheQueueRunsInOrder)
{
    rootLines = "scriptTimeout: 1\n";
    scripts[0] = "trap '' TERM; echo $$ > " + dir + "/group; setsid sh -c 'echo $$ > " + dir +
                 "/survivor; exec sleep 600' & sleep 600 & while [ ! -s " + dir + "/survivor ]; do sleep 0.05; done; wait";
    scripts[1] = "sleep 1.5; echo 0x1 >> " + dir + "/ran";
    cellLines[1] = "timeout: 0";
    start("info");
    tap(pad, KEY_A);
    ASSERT_TRUE(waitUntil([&] { return pidIn(dir + "/group") > 0; }));
    auto started = std::chrono::steady_clock::now();
    const pid_t group = pidIn(dir + "/group");
    for (int key : {KEY_B, KEY_C, KEY_D, KEY_E, KEY_F})
        tap(pad, key);
    EXPECT_TRUE(waitUntil([&] { return livingMembers(group).empty(); }, 10000));
    double stopped = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(stopped, 1 + 2.5);
    // SIGKILL comes 2 s after SIGTERM, which comes at the limit.
    EXPECT_GE(stopped, 2.0);
    expectRan("0x1\n0x2\n0x3\n1x0\n1x1\n");
    const pid_t survivor = pidIn(dir + "/survivor");
    ASSERT_GT(survivor, 0);
    EXPECT_EQ(kill(survivor, 0), 0) << "the program in a session of its own was ended too";
    EXPECT_NE(getsid(survivor), group);
    kill(survivor, SIGKILL);
    std::vector<std::string> expected = {
        "[I] Running script: " + scripts[0],
        "[W] Script of key A (0x0) stopped at its limit of 1 s: SIGTERM sent to its process group",
        "[W] Script of key A (0x0) still ran 2 s after SIGTERM: SIGKILL sent to what is left of its process group"};
    for (int cell : {1, 2, 3, 4, 5})
        expected.push_back("[I] Running script: " + scripts[cell]);
    EXPECT_EQ(stopAndReadLog(), expected);
}

// Without a limit a script stays in quilldeck's process group, and what it
// leaves in the background runs on after it, as it always did.
TEST_F(PadTest, ABackgroundProgramOfAScriptWithoutALimitOutlivesIt)
{
    scripts[0] = "sleep 600 & echo $! > " + dir + "/background";
    start("info");
    tap(pad, KEY_A);
    tap(pad, KEY_B);
    expectRan("0x1\n");
    const pid_t background = pidIn(dir + "/background");
    ASSERT_GT(background, 0);
    EXPECT_EQ(kill(background, 0), 0) << "the background program was ended with its script";
    EXPECT_EQ(getpgid(background), getpgid(daemon.pid));
    kill(background, SIGKILL);
    std::vector<std::string> expected = {"[I] Running script: " + scripts[0], "[I] Running script: " + scripts[1]};
    EXPECT_EQ(stopAndReadLog(), expected);
}

TEST_F(PadTest, ScriptsAreToldTheirKeyRowColumnAndConfiguration)
{
    for (int cell : {0, 6, 19})
        scripts[cell] = "echo \"$QUILLDECK_KEY $QUILLDECK_ROW $QUILLDECK_COLUMN $QUILLDECK_CONFIG\" >> " + dir + "/ran";
    start("info");
    tap(pad, KEY_A);
    tap(pad, KEY_G);
    tap(pad, KEY_T);
    const std::string config = dir + "/quillDeck.yaml";
    expectRan("A 0 0 " + config + "\nG 1 2 " + config + "\nT 4 3 " + config + "\n");
}

// Commands given as lists, on the pad: a program found on PATH for a tap
// and for a hold, each item one argument exactly as written, the scripts'
// variables, a limit, and a program that is missing reported while the
// next key runs. --check shows the list as the log does.
TEST_F(PadTest, ListCommandsRunTheirProgramWithoutAShell)
{
    const std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/show-args") << "#!/bin/sh\nfor word in \"$@\"; do printf '[%s]' \"$word\"; done >> " + dir +
                                             "/ran\necho \" $QUILLDECK_KEY $QUILLDECK_ROW $QUILLDECK_COLUMN "
                                             "${QUILLDECK_HOLD-tap}\" >> " + dir + "/ran\n";
    chmod((bin + "/show-args").c_str(), 0755);
    const char *path = getenv("PATH");
    const std::string before = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + before).c_str(), 1);
    startWith("logLevel: info\nholdTime: 300\nkeyboard_layout:\n"
              "  row0:\n    keys:\n"
              "      key0: {script: [show-args, 'a b', $HOME, '*', '; echo no']}\n"
              "      key1: {script: [show-args, short], hold: [show-args, held]}\n"
              "      key2: {script: [sleep, '30'], timeout: 0.5}\n"
              "      key3: {script: [no-such-program-here, x]}\n"
              "  row1: {keys: {key0: {script: [show-args, next]}}}\n");
    setenv("PATH", before.c_str(), 1);
    struct Case {
        int key;
        int heldMs;
        std::string ran;
    };
    const std::vector<Case> table = {
        {KEY_A, 50, "[a b][$HOME][*][; echo no] A 0 0 tap\n"},
        {KEY_B, 50, "[short] B 0 1 tap\n"},
        {KEY_B, 500, "[held] B 0 1 1\n"},
        {KEY_C, 50, ""},
        {KEY_D, 50, ""},
        {KEY_E, 50, "[next] E 1 0 tap\n"},
    };
    std::string expected;
    for (const Case &row : table) {
        pressFor(pad, row.key, row.heldMs);
        expected += row.ran;
    }
    expectRan(expected);
    const std::string config = dir + "/quillDeck.yaml";
    const std::string check = bin + "/check";
    ASSERT_EQ(system((kQuilldeck + " --check -c " + config + " > " + check).c_str()), 0);
    EXPECT_NE(readText(check).find("0    0    A    none   [show-args, 'a b', $HOME, '*', '; echo no']\n"), std::string::npos)
        << readText(check);
    EXPECT_NE(readText(check).find("\n                      hold: [show-args, held]\n"), std::string::npos) << readText(check);
    expectLogMatches(stopAndReadLog(),
                     {literal("[I] Running script: [show-args, 'a b', $HOME, '*', '; echo no']"),
                      literal("[I] Running script: [show-args, short]"),
                      literal("[I] Running hold script: [show-args, held]"),
                      literal("[I] Running script: [sleep, 30]"),
                      literal("[W] Script of key C (0x2) stopped at its limit of 0.5 s: SIGTERM sent to its process group"),
                      literal("[I] Running script: [no-such-program-here, x]"),
                      literal("[W] Script of key D (0x3) cannot start: no-such-program-here is not found on PATH (" +
                              bin + ":") + ".*\\)",
                      literal("[I] Running script: [show-args, next]")});
}

// Under --wait-for-access, which the user units give, a pad that is not
// there gets the same lines, and the same status, as without it.
TEST_F(PadTest, AMissingPadGetsTheSameNextStepUnderWaitForAccess)
{
    std::vector<std::vector<std::string>> logs;
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"--wait-for-access"}}) {
        std::ofstream(dir + "/quillDeck.yaml") << "devicePath: " + dir + "/no-pad\nlogLevel: info\n";
        daemon = startDaemon(kQuilldeck, dir + "/quillDeck.yaml", dir, 0, false, options);
        const int status = waitDaemon(daemon);
        ASSERT_TRUE(WIFEXITED(status)) << "quilldeck did not exit";
        EXPECT_EQ(WEXITSTATUS(status), 1);
        logs.push_back(stopAndReadLog());
    }
    const std::vector<std::string> expected = {
        "[E] Cannot open " + dir + "/no-pad: No such file or directory.", "unformatted: ",
        "[E] Is the pad plugged in? sudo quilldeck-setup finds it at a key press and names it /dev/input/quilldeck; "
        "ls -l /dev/input/by-id/ lists the input devices there are"};
    EXPECT_EQ(logs[0], expected);
    EXPECT_EQ(logs[1], expected);
}

const std::string kKeysName = "quillDeck keys";

// Whether quilldeck's own keyboard is there now.
bool keyboardPresent()
{
    bool found = false;
    if (DIR *dir = opendir("/sys/class/input")) {
        while (dirent *entry = readdir(dir))
            if (std::string(entry->d_name).rfind("event", 0) == 0 &&
                readText("/sys/class/input/" + std::string(entry->d_name) + "/device/name") == kKeysName + "\n")
                found = true;
        closedir(dir);
    }
    return found;
}

// A reader of quillDeck keys, opened as a desktop opens a new keyboard.
int openKeysReader()
{
    const int reader = open(findEventNode(kKeysName).c_str(), O_RDONLY | O_NONBLOCK);
    if (reader < 0)
        fail("open " + kKeysName);
    return reader;
}

// Key and report events as "down C", "up C" and "syn", from what the reader
// has now or gets within the time given, until count of them have come.
std::vector<std::string> readKeys(int reader, size_t count, int timeoutMs = 20000)
{
    std::vector<std::string> got;
    waitUntil(
        [&] {
            for (const input_event &event : pendingEvents(reader))
                if (event.type == EV_KEY)
                    got.push_back((event.value == 1 ? "down " : event.value == 0 ? "up " : "repeat ") +
                                  std::to_string(event.code));
                else if (event.type == EV_SYN)
                    got.push_back(event.code == SYN_REPORT ? "syn" : "syn " + std::to_string(event.code));
            return got.size() >= count;
        },
        timeoutMs);
    return got;
}

// The events of chords as they must come: keys down in order, up in
// reverse, each with its report.
std::vector<std::string> chordEvents(const std::vector<std::vector<int>> &chords)
{
    std::vector<std::string> events;
    for (const std::vector<int> &chord : chords) {
        for (int code : chord)
            events.insert(events.end(), {"down " + std::to_string(code), "syn"});
        for (auto code = chord.rbegin(); code != chord.rend(); ++code)
            events.insert(events.end(), {"up " + std::to_string(*code), "syn"});
    }
    return events;
}

// No key of the reader's device is down.
bool nothingDown(int reader)
{
    unsigned char keys[KEY_MAX / 8 + 1] = {};
    if (ioctl(reader, EVIOCGKEY(sizeof keys), keys) < 0)
        fail("EVIOCGKEY");
    return std::all_of(std::begin(keys), std::end(keys), [](unsigned char bits) { return bits == 0; });
}

// Each kind of send, read back from quillDeck keys in exact order, with
// the keys of a cell going out before its command and a send released
// during a long script going out after it.
TEST_F(PadTest, CellsSendTheirKeysThroughQuilldecksOwnKeyboardInOrder)
{
    startWith("logLevel: info\nholdTime: 300\nkeyboard_layout:\n"
              "  row0:\n    keys:\n"
              "      key0: {send: ctrl+c}\n"
              "      key1: {send: [ctrl+a, Ctrl+C]}\n"
              "      key2: {send: volumeup}\n"
              "      key3: {script: 'echo 0x3 >> " + dir + "/ran', holdSend: ctrl+v}\n"
              "  row1:\n    keys:\n"
              "      key0: {send: super+1, script: 'readlink /proc/$$/fd/* > " + dir + "/fds; echo 1x0 >> " + dir + "/ran'}\n"
              "      key1: {script: 'touch " + dir + "/started; sleep 2; echo 1x1 >> " + dir + "/ran'}\n"
              "      key2: {send: ctrl+shift+t}\n");
    const int reader = openKeysReader();
    // udev's own test of a keyboard, as the desktop's input stack relies on.
    const std::string node = findEventNode(kKeysName);
    const std::string properties = dir + "/properties";
    ASSERT_EQ(system(("udevadm test-builtin input_id /sys/class/input/" + node.substr(node.rfind('/') + 1) + " > " +
                      properties + " 2>/dev/null")
                         .c_str()),
              0);
    EXPECT_NE(readText(properties).find("ID_INPUT_KEYBOARD=1\n"), std::string::npos) << readText(properties);
    struct Case {
        std::function<void()> act;
        std::vector<std::vector<int>> chords;
    };
    const std::vector<Case> table = {
        {[&] { tap(pad, KEY_A); }, {{KEY_LEFTCTRL, KEY_C}}},
        {[&] { tap(pad, KEY_B); }, {{KEY_LEFTCTRL, KEY_A}, {KEY_LEFTCTRL, KEY_C}}},
        {[&] { tap(pad, KEY_C); }, {{KEY_VOLUMEUP}}},
        {[&] { pressFor(pad, KEY_D, 600); }, {{KEY_LEFTCTRL, KEY_V}}},
    };
    for (size_t row = 0; row < table.size(); ++row) {
        SCOPED_TRACE("case " + std::to_string(row));
        table[row].act();
        const std::vector<std::string> expected = chordEvents(table[row].chords);
        EXPECT_EQ(readKeys(reader, expected.size()), expected);
    }
    // D's tap runs its script and sends nothing.
    tap(pad, KEY_D);
    expectRan("0x3\n");
    EXPECT_EQ(readKeys(reader, 1, 300), std::vector<std::string>());
    // The keys are there by the time E's script runs, and the script has no
    // descriptor of quilldeck's keyboard.
    tap(pad, KEY_E);
    expectRan("0x3\n1x0\n");
    EXPECT_EQ(readKeys(reader, 0, 0), chordEvents({{KEY_LEFTMETA, KEY_1}}));
    EXPECT_EQ(readText(dir + "/fds").find("uinput"), std::string::npos) << readText(dir + "/fds");
    // G released while F's script runs goes out after it.
    tap(pad, KEY_F);
    ASSERT_TRUE(waitUntil([&] { return access((dir + "/started").c_str(), F_OK) == 0; }));
    tap(pad, KEY_G);
    EXPECT_EQ(readKeys(reader, 1, 1000), std::vector<std::string>()) << "keys went out while a script ran";
    expectRan("0x3\n1x0\n1x1\n");
    const std::vector<std::string> last = chordEvents({{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_T}});
    EXPECT_EQ(readKeys(reader, last.size()), last);
    EXPECT_TRUE(nothingDown(reader));
    EXPECT_EQ(readKeys(reader, 1, 300), std::vector<std::string>());
    close(reader);
    expectLogMatches(stopAndReadLog(),
                     {literal("[I] Sending keys: ctrl+c"), literal("[I] Sending keys: ctrl+a, ctrl+c"),
                      literal("[I] Sending keys: volumeup"), literal("[I] Sending keys: ctrl+v"),
                      literal("[I] Running script: echo 0x3 >> " + dir + "/ran"), literal("[I] Sending keys: super+1"),
                      literal("[I] Running script: readlink /proc/$$/fd/* > " + dir + "/fds; echo 1x0 >> " + dir + "/ran"),
                      literal("[I] Running script: touch " + dir + "/started; sleep 2; echo 1x1 >> " + dir + "/ran"),
                      literal("[I] Sending keys: ctrl+shift+t")});
    EXPECT_FALSE(keyboardPresent()) << "quillDeck keys outlived quilldeck";
}

// A name that is no key stops the load with its place, and nothing is made.
TEST_F(PadTest, AnUnknownKeyNameIsRefusedAtLoadWithItsPlace)
{
    std::ofstream(dir + "/quillDeck.yaml") << "devicePath: " + pad.eventNode +
                                                  "\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n"
                                                  "      key0: {send: ctlr+c}\n";
    daemon = startDaemon(kQuilldeck, dir + "/quillDeck.yaml", dir);
    const int status = waitDaemon(daemon);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 78);
    EXPECT_EQ(readText(daemon.stderrPath),
              "quilldeck: cannot load configuration " + dir + "/quillDeck.yaml:\n" + dir +
                  "/quillDeck.yaml:6:20: error: cell row0 key0 (the pad's key A): ctlr in send is no key name (did you "
                  "mean ctrl?); the names are the kernel's key names without KEY_, in any case (leftctrl, volumeup, "
                  "playpause, f13), and ctrl, shift, alt, super and altgr\n"
                  "          key0: {send: ctlr+c}\n                       ^\n");
    EXPECT_FALSE(keyboardPresent());
}

// quilldeck as nobody, who may read the pad (by an ACL, as the seat's user
// may) and, with uinputToo, use /dev/uinput. The binary is copied where
// nobody can reach it, and the scripts' file is nobody's to write.
struct UserPadTest : PadTest {
    const uid_t nobody = 65534;
    std::string binary;
    bool uinputGiven = false;
    void giveAccess(const std::string &node, const char *mode)
    {
        ASSERT_EQ(system(("setfacl -m u:nobody:" + std::string(mode) + " " + node).c_str()), 0);
    }
    void takeAccess(const std::string &node) { ASSERT_EQ(system(("setfacl -x u:nobody " + node).c_str()), 0); }
    void startAsNobody(const std::string &yaml, bool uinputToo, const std::vector<std::string> &options = {})
    {
        binary = dir + "/quilldeck";
        ASSERT_EQ(system(("cp '" + kQuilldeck + "' '" + binary + "'").c_str()), 0);
        close(open((dir + "/ran").c_str(), O_WRONLY | O_CREAT, 0666));
        chmod((dir + "/ran").c_str(), 0666);
        std::ofstream(dir + "/quillDeck.yaml") << "devicePath: " + pad.eventNode + "\n" + yaml;
        chmod((dir + "/quillDeck.yaml").c_str(), 0644);
        giveAccess(pad.eventNode, "r");
        if (uinputToo) {
            giveAccess("/dev/uinput", "rw");
            uinputGiven = true;
        }
        daemon = startDaemon(binary, dir + "/quillDeck.yaml", dir, nobody, false, options);
        ASSERT_TRUE(waitForGrab(pad)) << "quilldeck did not grab the pad; stderr: " << readText(daemon.stderrPath);
    }
    void TearDown() override
    {
        if (uinputGiven)
            (void)system("setfacl -x u:nobody /dev/uinput");
        PadTest::TearDown();
    }
};

// Without access to /dev/uinput the file loads and the pad works: the key
// that sends logs why and the mend, and the next key runs.
TEST_F(UserPadTest, WithoutAccessToUinputTheKeyLogsTheMendAndTheNextKeyRuns)
{
    startAsNobody("logLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n"
                  "      key0: {send: ctrl+c, script: 'echo 0x0 >> " + dir + "/ran'}\n"
                  "      key1: {script: 'echo 0x1 >> " + dir + "/ran'}\n",
                  false);
    tap(pad, KEY_A);
    tap(pad, KEY_B);
    expectRan("0x0\n0x1\n");
    EXPECT_FALSE(keyboardPresent());
    const std::string why = "cannot use /dev/uinput: Permission denied; sudo quilldeck-setup --send-keys gives it to "
                            "the user at the seat";
    const std::vector<std::string> expected = {
        "[W] Cells send keys, but they cannot now: " + why,
        "[I] Sending keys: ctrl+c",
        "[E] Cannot send keys ctrl+c of key A (0x0): " + why,
        "[I] Running script: echo 0x0 >> " + dir + "/ran",
        "[I] Running script: echo 0x1 >> " + dir + "/ran",
    };
    EXPECT_EQ(stopAndReadLog(), expected);
    const std::string check = dir + "/check";
    ASSERT_EQ(system(("setpriv --reuid=65534 --regid=65534 --clear-groups " + binary + " --check -c " + dir +
                      "/quillDeck.yaml > " + check)
                         .c_str()),
              0);
    EXPECT_NE(readText(check).find("Send keys: not now: " + why + "; the pad works meanwhile, and each key that "
                                   "sends logs an error\n"),
              std::string::npos)
        << readText(check);
}

// The keyboard is there exactly while the pad is held: the pad's access
// taken away under --wait-for-access removes it, and given back makes it
// again; a reload that removes the last sending cell removes it, one that
// adds one makes it; the end of quilldeck removes it.
TEST_F(UserPadTest, TheKeyboardIsThereOnlyWhileThePadIsHeld)
{
    const std::string sending = "logLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n"
                                "      key0: {send: ctrl+c}\n      key1: {script: 'echo 0x1 >> " + dir + "/ran'}\n";
    startAsNobody(sending, true, {"--wait-for-access"});
    int reader = openKeysReader();
    tap(pad, KEY_A);
    EXPECT_EQ(readKeys(reader, 8), chordEvents({{KEY_LEFTCTRL, KEY_C}}));
    close(reader);

    takeAccess(pad.eventNode);
    EXPECT_TRUE(waitUntil([] { return !keyboardPresent(); })) << "quillDeck keys stayed after the pad was let go";
    giveAccess(pad.eventNode, "r");
    ASSERT_TRUE(waitForGrab(pad)) << "the pad was not taken again";
    ASSERT_TRUE(waitUntil(keyboardPresent)) << "quillDeck keys was not made again";
    reader = openKeysReader();
    tap(pad, KEY_A);
    EXPECT_EQ(readKeys(reader, 8), chordEvents({{KEY_LEFTCTRL, KEY_C}}));
    close(reader);

    // A reload takes effect at the next release.
    std::ofstream(dir + "/quillDeck.yaml")
        << "devicePath: " + pad.eventNode + "\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n"
           "      key1: {script: 'echo 0x1 >> " + dir + "/ran'}\n";
    tap(pad, KEY_B);
    expectRan("0x1\n");
    EXPECT_FALSE(keyboardPresent()) << "quillDeck keys stayed with no cell that sends";
    std::ofstream(dir + "/quillDeck.yaml") << "devicePath: " + pad.eventNode + "\n" + sending;
    tap(pad, KEY_B);
    expectRan("0x1\n0x1\n");
    EXPECT_TRUE(keyboardPresent()) << "a cell that sends came back, but quillDeck keys did not";
    reader = openKeysReader();
    tap(pad, KEY_A);
    EXPECT_EQ(readKeys(reader, 8), chordEvents({{KEY_LEFTCTRL, KEY_C}}));
    close(reader);

    stopDaemon(daemon);
    EXPECT_FALSE(keyboardPresent()) << "quillDeck keys outlived quilldeck";
}

// One quilldeck's keyboard given to another as its pad is refused by name.
TEST_F(PadTest, AnotherQuilldecksKeyboardIsRefusedAsThePad)
{
    startWith("logLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n      key0: {send: ctrl+c}\n");
    const std::string keys = findEventNode(kKeysName);
    const std::string other = dir + "/other";
    mkdir(other.c_str(), 0755);
    std::ofstream(other + "/quillDeck.yaml") << "devicePath: " + keys + "\nlogLevel: info\nkeyboard_layout:\n"
                                                "  row0:\n    keys:\n      key0: {script: 'echo no >> " + dir + "/ran'}\n";
    Daemon second = startDaemon(kQuilldeck, other + "/quillDeck.yaml", other);
    const int status = waitDaemon(second);
    ASSERT_TRUE(WIFEXITED(status)) << "the second quilldeck took quillDeck keys";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readText(second.stdoutPath)
                  .find("[E] " + keys + " is quillDeck keys, the keyboard through which a quilldeck sends its cells' "
                        "keys, not a pad: taken as one, the keys it sends would come back to be run. Set devicePath "
                        "to the pad's own node, such as /dev/input/quilldeck\n"),
              std::string::npos)
        << readText(second.stdoutPath);
    tap(pad, KEY_A);
    EXPECT_EQ(ran(), "");
}

// What `quilldeck --page` or `--status` did: its status, its output and how
// long it took.
struct Asked {
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

// The pages from outside: quilldeck with its control socket in a runtime
// folder of the test's own, asked by the real binary.
struct ControlTest : PadTest {
    std::string runtime;

    void SetUp() override
    {
        PadTest::SetUp();
        runtime = dir + "/runtime";
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_RUNTIME_DIR");
        PadTest::TearDown();
    }
    // Runs quilldeck with the options (and -c config), as the user uid.
    Asked ask(const std::vector<std::string> &options, const std::string &config = "", uid_t uid = 0)
    {
        // Another user runs a copy where it can reach it, since the build
        // folder may sit in a private home (/root, in a release's tree).
        const std::string binary = uid == 0 ? kQuilldeck : dir + "/quilldeck-" + std::to_string(uid);
        if (uid != 0 && access(binary.c_str(), X_OK) != 0 &&
            system(("cp '" + kQuilldeck + "' '" + binary + "'").c_str()) != 0)
            fail("cannot copy quilldeck for uid " + std::to_string(uid));
        std::vector<const char *> argv = {binary.c_str()};
        for (const std::string &option : options)
            argv.push_back(option.c_str());
        const std::string path = config.empty() ? dir + "/quillDeck.yaml" : config;
        argv.push_back("-c");
        argv.push_back(path.c_str());
        argv.push_back(nullptr);
        const std::string out = dir + "/ask.out", err = dir + "/ask.err";
        const auto started = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(outFd, 1);
            dup2(errFd, 2);
            if (uid != 0 && (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0))
                _exit(126);
            execv(binary.c_str(), const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        Asked asked;
        int status = 0;
        if (!waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        asked.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        asked.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        asked.out = readText(out);
        asked.err = readText(err);
        return asked;
    }
    std::string pagesConfig(const std::string &ran)
    {
        const std::string append = " >> " + ran;
        return "logLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n"
               "      key0: {script: 'echo main-A" + append + "'}\n"
               "      key1: {page: fn}\n"
               "      key2: {script: 'touch " + dir + "/started; sleep 1.5; echo main-C" + append + "'}\n"
               "pages:\n  fn:\n    row0:\n      keys:\n"
               "        key0: {script: 'echo fn-A" + append + "'}\n"
               "        key1: {page: main}\n"
               "        key2: {script: 'echo fn-C" + append + "'}\n";
    }
    std::vector<std::string> pageLines(const std::vector<std::string> &log)
    {
        std::vector<std::string> pages;
        for (const std::string &line : log)
            if (line.rfind("[I] Page", 0) == 0 || line.rfind("[W]", 0) == 0 || line.rfind("[E]", 0) == 0)
                pages.push_back(line);
        return pages;
    }
};

TEST_F(ControlTest, ASwitchTakesTheNextKeyAndAnUnknownPageIsRefused)
{
    startWith(pagesConfig(dir + "/ran"));
    // A step asks for a page, or (page empty) taps A and shows what ran.
    struct Step {
        std::string page;
        int status;
        std::string out, err;
    };
    const std::string config = dir + "/quillDeck.yaml";
    const std::vector<Step> steps = {
        {"", 0, "main-A\n", ""},
        {"fn", 0, "fn\n", ""},
        {"", 0, "fn-A\n", ""},
        {"fn", 0, "fn\n", ""},
        {"nowhere", 1, "", "quilldeck: There is no page nowhere in " + config + "; its pages: main, fn\n"},
        {"", 0, "fn-A\n", ""},
        {"main", 0, "main\n", ""},
        {"", 0, "main-A\n", ""},
    };
    std::string expected;
    for (const Step &step : steps) {
        if (step.page.empty()) {
            tap(pad, KEY_A);
            expected += step.out;
            expectRan(expected);
            continue;
        }
        SCOPED_TRACE("--page " + step.page);
        const Asked asked = ask({"--page", step.page});
        EXPECT_EQ(asked.status, step.status);
        EXPECT_EQ(asked.out, step.out);
        EXPECT_EQ(asked.err, step.err);
    }
    EXPECT_EQ(pageLines(stopAndReadLog()), (std::vector<std::string>{"[I] Page fn", "[I] Page main"}));
}

// While C's command runs for 1.5 s: A released before the switch runs on
// main, A released after it on fn, and the answers come at once.
TEST_F(ControlTest, ASwitchDuringACommandIsAnsweredAtOnce)
{
    startWith(pagesConfig(dir + "/ran"));
    tap(pad, KEY_C);
    ASSERT_TRUE(waitUntil([&] { return access((dir + "/started").c_str(), F_OK) == 0; }));
    tap(pad, KEY_A);
    const Asked page = ask({"--page", "fn"});
    const Asked status = ask({"--status"});
    const bool stillRunning = ran().empty();
    tap(pad, KEY_A);
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.out, "fn\n");
    EXPECT_LT(page.seconds, 0.6);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_LT(status.seconds, 0.6);
    EXPECT_TRUE(stillRunning) << "the command had ended before the answers came";
    const std::regex expectedStatus("Configuration: " + dir + "/quillDeck\\.yaml\n"
                                    "Device:        " + pad.eventNode + "\n"
                                    "Page:          main\n"
                                    "Running:       key C \\(0x2\\) on page main, for [01]\\.\\d s: touch " + dir +
                                    "/started; sleep 1\\.5; echo main-C >> " + dir + "/ran\n"
                                    "Waiting:       A, page fn\n");
    EXPECT_TRUE(std::regex_match(status.out, expectedStatus)) << status.out;
    expectRan("main-C\nmain-A\nfn-A\n");
    const Asked after = ask({"--status"});
    EXPECT_NE(after.out.find("Page:          fn\nRunning:       nothing\nWaiting:       nothing\n"), std::string::npos)
        << after.out;
}

// A key runs the cell of the page it was pressed on, whether the page
// changes from outside or by another key's page: while it is down.
TEST_F(ControlTest, AKeyPressedOnMainAndReleasedAfterASwitchRunsMainsCell)
{
    startWith(pagesConfig(dir + "/ran"));
    press(pad, KEY_A, 1);
    const Asked asked = ask({"--page", "fn"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    press(pad, KEY_A, 0);
    expectRan("main-A\n");
    tap(pad, KEY_A);
    expectRan("main-A\nfn-A\n");
    EXPECT_EQ(ask({"--page", "main"}).status, 0);
    press(pad, KEY_A, 1);
    tap(pad, KEY_B);
    press(pad, KEY_A, 0);
    tap(pad, KEY_A);
    expectRan("main-A\nfn-A\nmain-A\nfn-A\n");
    EXPECT_EQ(pageLines(stopAndReadLog()),
              (std::vector<std::string>{"[I] Page fn", "[I] Page main", "[I] Page fn"}));
}

// No quilldeck with that file: never started, killed (its socket left
// behind), or one whose socket another quilldeck with the same file holds.
TEST_F(ControlTest, NoQuilldeckRunningIsSaidAtOnce)
{
    std::ofstream(dir + "/quillDeck.yaml") << "devicePath: " + pad.eventNode + "\n" + pagesConfig(dir + "/ran");
    const std::string notRunning = "quilldeck: no quilldeck is running with " + dir + "/quillDeck.yaml (";
    Asked asked = ask({"--page", "fn"});
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(asked.err.rfind(notRunning, 0), 0u) << asked.err;
    EXPECT_LT(asked.seconds, 1.0);
    start("info");
    EXPECT_EQ(ask({"--status"}).status, 0);
    stopDaemon(daemon, SIGKILL);
    asked = ask({"--status"});
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(asked.err.rfind(notRunning + "no socket answers at " + runtime + "/quilldeck/", 0), 0u) << asked.err;
    EXPECT_LT(asked.seconds, 1.0);
    EXPECT_EQ(asked.out, "");
    // The next one takes the dead one's socket over.
    startWith(pagesConfig(dir + "/ran"));
    EXPECT_EQ(ask({"--page", "fn"}).out, "fn\n");
}

// Another user, with the owner's exact bytes: refused although the folder
// and the socket are open to all, logged once, and the page unchanged.
TEST_F(ControlTest, AnotherUsersRequestIsRefused)
{
    startWith(pagesConfig(dir + "/ran"));
    const std::string folder = runtime + "/quilldeck";
    DIR *entries = opendir(folder.c_str());
    ASSERT_NE(entries, nullptr);
    std::string socket;
    while (dirent *entry = readdir(entries))
        if (std::string(entry->d_name).find(".lock") == std::string::npos && entry->d_name[0] != '.')
            socket = folder + "/" + entry->d_name;
    closedir(entries);
    chmod(runtime.c_str(), 0755);
    chmod(folder.c_str(), 0777);
    chmod(socket.c_str(), 0777);
    const uid_t other = 65534;
    std::string answers;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(out[0]);
            if (setgroups(0, nullptr) < 0 || setgid(other) < 0 || setuid(other) < 0)
                _exit(126);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
                _exit(2);
            // The refusal may come, and the socket close, before the
            // request is written.
            const char request[] = "page fn\n";
            (void)send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
            char buffer[256];
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0)
                (void)write(out[1], buffer, got);
            _exit(0);
        }
        close(out[1]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(status, 0);
        answers += readText("/proc/self/fd/" + std::to_string(out[0]));
        close(out[0]);
    }
    const std::string refusal = "no\nThis quilldeck takes requests only from its own user\n";
    EXPECT_EQ(answers, refusal + refusal);
    // The real client, as that user, does not use a folder open to others.
    const Asked asked = ask({"--page", "fn"}, "", other);
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(asked.err, "quilldeck: " + folder + " belongs to uid 0, not to uid 65534: remove it as its owner or "
                                                  "root (rm -r " + folder + ")\n");
    tap(pad, KEY_A);
    expectRan("main-A\n");
    const std::vector<std::string> log = stopAndReadLog();
    EXPECT_EQ(pageLines(log), (std::vector<std::string>{"[W] Control request from uid 65534 refused: quilldeck takes "
                                                        "requests only from its own user (uid 0)"}));
}

// 40 clients that send nothing and one that sends 1 MiB of garbage: a tap
// still runs at once, and --page still works.
TEST_F(ControlTest, SilentAndFloodingClientsHoldUpNoKeyNorAnotherRequest)
{
    startWith(pagesConfig(dir + "/ran"));
    const Asked status = ask({"--status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const std::string folder = runtime + "/quilldeck";
    std::string socket;
    DIR *entries = opendir(folder.c_str());
    ASSERT_NE(entries, nullptr);
    while (dirent *entry = readdir(entries))
        if (std::string(entry->d_name).find(".lock") == std::string::npos && entry->d_name[0] != '.')
            socket = folder + "/" + entry->d_name;
    closedir(entries);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    std::vector<int> silent;
    for (int client = 0; client < 40; ++client) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
        silent.push_back(fd);
    }
    std::thread flood([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            const std::string garbage(1 << 20, '\x7f');
            (void)send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
        }
        close(fd);
    });
    const auto tapped = std::chrono::steady_clock::now();
    tap(pad, KEY_A);
    expectRan("main-A\n");
    const double tapSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tapped).count();
    const Asked page = ask({"--page", "fn"});
    tap(pad, KEY_A);
    expectRan("main-A\nfn-A\n");
    flood.join();
    for (int fd : silent)
        close(fd);
    EXPECT_LT(tapSeconds, 0.6);
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.out, "fn\n");
    EXPECT_LT(page.seconds, 0.6);
}

// Two pads, each with a configuration of its own: each quilldeck has its
// own socket, and a switch reaches only the one asked.
TEST_F(ControlTest, TwoPadsWithTwoConfigurationsAreSwitchedApart)
{
    startWith(pagesConfig(dir + "/ran"));
    const std::string second = dir + "/second";
    mkdir(second.c_str(), 0755);
    VirtualPad otherPad = createPad(pad.name + " 2");
    std::ofstream(second + "/quillDeck.yaml") << "devicePath: " + otherPad.eventNode + "\n" +
                                                     pagesConfig(second + "/ran");
    Daemon otherDaemon = startDaemon(kQuilldeck, second + "/quillDeck.yaml", second);
    ASSERT_TRUE(waitForGrab(otherPad)) << readText(otherDaemon.stderrPath);
    const std::string secondRan = second + "/ran";
    EXPECT_EQ(ask({"--page", "fn"}).out, "fn\n");
    tap(pad, KEY_A);
    tap(otherPad, KEY_A);
    expectRan("fn-A\n");
    EXPECT_TRUE(waitUntil([&] { return readText(secondRan) == "main-A\n"; })) << readText(secondRan);
    EXPECT_EQ(ask({"--page", "fn"}, second + "/quillDeck.yaml").out, "fn\n");
    EXPECT_EQ(ask({"--page", "main"}).out, "main\n");
    tap(pad, KEY_A);
    tap(otherPad, KEY_A);
    expectRan("fn-A\nmain-A\n");
    EXPECT_TRUE(waitUntil([&] { return readText(secondRan) == "main-A\nfn-A\n"; })) << readText(secondRan);
    const Asked status = ask({"--status"}, second + "/quillDeck.yaml");
    EXPECT_NE(status.out.find("Configuration: " + second + "/quillDeck.yaml\nDevice:        " + otherPad.eventNode +
                              "\nPage:          fn\n"),
              std::string::npos)
        << status.out;
    stopDaemon(otherDaemon, SIGKILL);
    destroyPad(otherPad);
}

// Without XDG_RUNTIME_DIR quilldeck runs as before, without the socket,
// and says so once.
TEST_F(ControlTest, WithoutARuntimeFolderThereIsNoSocketAndTheLogSaysSo)
{
    unsetenv("XDG_RUNTIME_DIR");
    startWith(pagesConfig(dir + "/ran"));
    tap(pad, KEY_A);
    expectRan("main-A\n");
    stopDaemon(daemon);
    const std::string log = readText(daemon.stdoutPath);
    EXPECT_NE(log.find("] " + kNoControlSocketLine + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("No control socket"), log.rfind("No control socket")) << log;
}

}  // namespace
