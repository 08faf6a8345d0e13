// The user service under a real systemd: the Debian package installed and
// the example udev rule copied as the README says, a user "qd" logged in on
// tty1 who is not in group input, and a virtual pad plugged in and pulled
// out. They run as root inside `run-in-vm.sh -s`, in order: each case leaves
// the pad unplugged and the unit stopped. QUILLDECK_DEB names the package.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "virtual_pad.h"

namespace {

const std::string kHome = "/home/qd";
const std::string kOut = kHome + "/out";
const std::string kNode = "/dev/input/quilldeck";

struct Result {
    int status;
    std::string output;
};

// Runs a shell command; its standard output and error together, trimmed.
Result run(const std::string &command)
{
    Result result{-1, ""};
    if (FILE *pipe = popen((command + " 2>&1").c_str(), "r")) {
        char chunk[4096];
        while (size_t got = fread(chunk, 1, sizeof chunk, pipe))
            result.output.append(chunk, got);
        int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result;
}

// The same as the logged-in user, with the environment of the user's session.
Result asUser(const std::string &command)
{
    return run("runuser -u qd -- env XDG_RUNTIME_DIR=/run/user/1000 "
               "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus sh -c '" + command + "'");
}

std::string property(const std::string &name, const std::string &unit = "quilldeck.service")
{
    return asUser("systemctl --user show --value -p " + name + " " + unit).output;
}

// The user manager's own environment, that every unit it starts inherits.
std::string managerPath()
{
    std::istringstream environment(asUser("systemctl --user show-environment").output);
    for (std::string line; std::getline(environment, line);)
        if (line.rfind("PATH=", 0) == 0)
            return line.substr(5);
    return "/usr/local/bin:/usr/bin:/bin";
}

void setManagerPath(const std::string &path)
{
    ASSERT_EQ(asUser("systemctl --user set-environment PATH=" + path).status, 0);
}

std::string journalSince(time_t since)
{
    return run("journalctl --no-pager -o cat _UID=1000 --since=@" + std::to_string(since)).output;
}

void writeAsUser(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
    chown(path.c_str(), 1000, 1000);
}

// The user's configuration: the pad's stable name and one script per cell
// index (row * 4 + column).
void configure(const std::map<int, std::string> &scripts)
{
    std::string yaml = "devicePath: " + kNode + "\nlogLevel: info\nkeyboard_layout:\n";
    for (const auto &[cell, script] : scripts)
        yaml += "  row" + std::to_string(cell / 4) + ":\n    keys:\n      key" + std::to_string(cell % 4) +
                ":\n        script: '" + script + "'\n";
    writeAsUser(kHome + "/.config/quillDeck.yaml", yaml);
}

std::string out(const std::string &name)
{
    return readText(kOut + "/" + name);
}

bool lines(const std::string &name, size_t count)
{
    return waitUntil([&] {
        std::string text = out(name);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
    });
}

bool isRunning()
{
    return property("ActiveState") == "active" && property("MainPID") != "0";
}

// Waits for the unit to have settled after a stop, an unplug or a failure.
std::string settledState()
{
    std::string state;
    waitUntil([&] {
        state = property("ActiveState");
        return state == "inactive" || state == "failed";
    });
    return state;
}

// The log lines of one quilldeck process. The last lines of a process that
// has ended may lack the unit's fields in the journal, but not its pid.
std::string journalOf(const std::string &pid)
{
    return run("journalctl --no-pager -o cat _PID=" + pid).output;
}

bool journalHas(const std::string &pid, const std::string &text)
{
    return waitUntil([&] { return journalOf(pid).find(text) != std::string::npos; }, 10000);
}

std::string cgroupOf(pid_t pid)
{
    return readText("/proc/" + std::to_string(pid) + "/cgroup");
}

bool alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Service : testing::Test {
    VirtualPad pad;

    static void SetUpTestSuite()
    {
        // What the README asks of a user: the package, the rule, a configuration.
        const char *deb = getenv("QUILLDECK_DEB");
        ASSERT_NE(deb, nullptr) << "QUILLDECK_DEB is not set";
        Result installed = run(std::string("apt-get install -y ") + deb);
        ASSERT_EQ(installed.status, 0) << installed.output;
        Result rule = run("cp /usr/share/doc/quilldeck/examples/70-quilldeck.rules /etc/udev/rules.d/ && "
                          "udevadm control --reload && udevadm trigger");
        ASSERT_EQ(rule.status, 0) << rule.output;
        ASSERT_EQ(run("mkdir -p " + kHome + "/.config " + kOut + " && chown -R qd:qd " + kHome).status, 0);
        ASSERT_TRUE(waitUntil([] { return asUser("systemctl --user is-system-running").output == "running"; }, 90000))
            << "the user manager of qd did not come up";
        // A second user whose manager runs without a session at the seat, as
        // one logged in by ssh would have it.
        ASSERT_EQ(run("useradd --create-home --uid 1001 --user-group --shell /bin/bash qe && "
                      "loginctl enable-linger qe").status, 0);
    }
    void TearDown() override
    {
        destroyPad(pad);
        settledState();
        asUser("systemctl --user reset-failed quilldeck.service");
        run("rm -f " + kOut + "/*");
    }

    // Plugs the pad in and waits for quilldeck to hold it.
    void plugIn(double withinSeconds = 20)
    {
        auto plugged = std::chrono::steady_clock::now();
        pad = createPad("quillDeck service test pad");
        ASSERT_TRUE(waitUntil(isRunning, static_cast<int>(withinSeconds * 1000)))
            << "quilldeck did not start: " << asUser("systemctl --user status quilldeck").output;
        ASSERT_TRUE(waitForGrab(pad)) << "quilldeck runs but does not hold the pad";
        EXPECT_LT(secondsSince(plugged), withinSeconds);
    }
    // Pulls the pad out; returns the pid that quilldeck had.
    std::string unplug()
    {
        std::string pid = property("MainPID");
        destroyPad(pad);
        return pid;
    }
};

// A user logs out and in again on tty1, with a user manager of their own
// started anew. Returns when the new session is there.
void relogin()
{
    run("systemctl stop getty@tty1.service && loginctl terminate-user qd");
    ASSERT_TRUE(waitUntil([] { return run("systemctl is-active user@1000.service").output != "active"; }, 30000));
    run("systemctl start getty@tty1.service");
    ASSERT_TRUE(waitUntil([] { return run("loginctl show-user qd --value -p State").output == "active"; }, 60000))
        << "qd was not logged in again";
}

TEST_F(Service, EnablingWithoutThePadReturnsAtOnceAndSucceeds)
{
    auto start = std::chrono::steady_clock::now();
    Result enabled = asUser("systemctl --user enable --now quilldeck");
    EXPECT_EQ(enabled.status, 0) << enabled.output;
    EXPECT_LT(secondsSince(start), 10);
    EXPECT_EQ(property("ActiveState"), "inactive");
    EXPECT_EQ(property("UnitFileState"), "enabled");
    EXPECT_EQ(property("UnitFileState", "quilldeck-session.service"), "enabled");
}

TEST_F(Service, PluggingThePadInStartsItAsTheUser)
{
    configure({{0, "id -u >> " + kOut + "/ran"}});
    plugIn(10);
    std::string status = readText("/proc/" + property("MainPID") + "/status");
    EXPECT_NE(status.find("\nUid:\t1000\t"), std::string::npos) << status;
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("ran", 1));
    EXPECT_EQ(out("ran"), "1000\n");
}

TEST_F(Service, PadPluggedBeforeLoginWorksRightAfterLogin)
{
    configure({{0, "echo A >> " + kOut + "/ran"}});
    plugIn();
    relogin();
    auto login = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil(isRunning, 30000)) << "quilldeck did not start at login";
    ASSERT_TRUE(waitForGrab(pad));
    EXPECT_LT(secondsSince(login), 30);
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("ran", 1));
}

TEST_F(Service, LoginWithoutThePadIsNotHeldUpAndALaterPlugStartsIt)
{
    configure({{0, "echo A >> " + kOut + "/ran"}});
    relogin();
    auto login = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([] { return asUser("systemctl --user is-system-running").output == "running"; }, 60000));
    EXPECT_LT(secondsSince(login), 30) << "the user manager took that long to finish starting";
    EXPECT_EQ(asUser("systemctl --user list-jobs --no-legend").output, "");
    EXPECT_EQ(property("ActiveState"), "inactive");
    plugIn(10);
    tap(pad, KEY_A);
    EXPECT_TRUE(lines("ran", 1));
}

// Every cycle: plug, tap, unplug, and the unit must end inactive with the
// disconnect in quilldeck's log. The start limit must not refuse any of them.
TEST_F(Service, UnplugStopsItCleanlyOnEveryOneOfManyQuickCycles)
{
    configure({{0, "echo A >> " + kOut + "/ran"}});
    auto start = std::chrono::steady_clock::now();
    size_t cycles = 0;
    while (cycles < 12 && secondsSince(start) < 60) {
        SCOPED_TRACE("cycle " + std::to_string(cycles + 1));
        plugIn(10);
        tap(pad, KEY_A);
        ASSERT_TRUE(lines("ran", ++cycles));
        std::string pid = unplug();
        ASSERT_EQ(settledState(), "inactive") << asUser("systemctl --user status quilldeck").output;
        ASSERT_TRUE(journalHas(pid, "[E] Device disconnected. Exiting")) << journalOf(pid);
    }
    // The shipped unit used to allow five starts a minute.
    EXPECT_GE(cycles, 6u) << "too slow to show the start limit";
}

TEST_F(Service, ProgramsStartedInTheBackgroundOutliveUnplugRestartAndStop)
{
    configure({{0, "sleep 600 & echo $! >> " + kOut + "/background"}});
    std::vector<pid_t> programs;
    auto startOne = [&] {
        tap(pad, KEY_A);
        ASSERT_TRUE(lines("background", programs.size() + 1));
        std::istringstream in(out("background"));
        pid_t pid = 0;
        while (in >> pid) {
        }
        programs.push_back(pid);
        ASSERT_NE(cgroupOf(pid).find("/quilldeck.service"), std::string::npos) << "not a child of quilldeck";
    };
    auto expectOutside = [&](const std::string &after) {
        settledState();
        pid_t pid = programs.back();
        EXPECT_TRUE(alive(pid)) << "a background program ended with the " << after;
        EXPECT_EQ(cgroupOf(pid).find("/quilldeck.service"), std::string::npos) << "after the " << after << ": "
                                                                               << cgroupOf(pid);
        EXPECT_NE(cgroupOf(pid).find(".scope"), std::string::npos) << cgroupOf(pid);
    };

    plugIn();
    startOne();
    unplug();
    expectOutside("unplug");

    plugIn();
    startOne();
    std::string before = property("MainPID");
    ASSERT_EQ(asUser("systemctl --user restart quilldeck").status, 0);
    ASSERT_TRUE(waitUntil([&] { return isRunning() && property("MainPID") != before; }));
    ASSERT_TRUE(waitForGrab(pad));
    EXPECT_TRUE(alive(programs.back())) << "a background program ended with the restart";
    EXPECT_EQ(cgroupOf(programs.back()).find("/quilldeck.service"), std::string::npos) << cgroupOf(programs.back());

    startOne();
    ASSERT_EQ(asUser("systemctl --user stop quilldeck").status, 0);
    expectOutside("stop");
    for (pid_t pid : programs)
        EXPECT_TRUE(alive(pid)) << pid;
    for (pid_t pid : programs)
        kill(pid, SIGKILL);
}

// A desktop hands its DISPLAY to the user manager and starts units bound to
// graphical-session.target; this stands in for one.
TEST_F(Service, ScriptsSeeTheDisplayOfTheGraphicalSession)
{
    std::ofstream("/etc/systemd/user/desktop.service")
        << "[Unit]\nBindsTo=graphical-session.target\nAfter=graphical-session.target\n"
           "[Service]\nExecStart=sleep infinity\n";
    ASSERT_EQ(asUser("systemctl --user daemon-reload").status, 0);
    configure({{0, "echo ${DISPLAY:-none} ${WAYLAND_DISPLAY:-none} >> " + kOut + "/display"}});
    auto restartedAfter = [&](const std::string &before) {
        return waitUntil([&] { return isRunning() && property("MainPID") != before; }) && waitForGrab(pad);
    };

    plugIn();
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("display", 1));

    // The session starts while the pad is plugged in.
    std::string before = property("MainPID");
    ASSERT_EQ(asUser("systemctl --user set-environment DISPLAY=:7 WAYLAND_DISPLAY=wayland-7").status, 0);
    ASSERT_EQ(asUser("systemctl --user start desktop.service").status, 0);
    ASSERT_TRUE(restartedAfter(before)) << "quilldeck was not restarted for the session";
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("display", 2));

    // The pad is plugged in during the session.
    unplug();
    settledState();
    plugIn();
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("display", 3));

    // The session ends: the pad goes on working, without a display.
    before = property("MainPID");
    asUser("systemctl --user unset-environment DISPLAY WAYLAND_DISPLAY");
    ASSERT_EQ(asUser("systemctl --user stop desktop.service").status, 0);
    ASSERT_TRUE(restartedAfter(before)) << "quilldeck was not restarted after the session";
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("display", 4));
    EXPECT_EQ(out("display"), "none none\n:7 wayland-7\n:7 wayland-7\nnone none\n");
}

TEST_F(Service, BrokenConfigurationFailsTheUnitAndTheReadmeRecoveryWorks)
{
    writeAsUser(kHome + "/.config/quillDeck.yaml", "devicePath: " + kNode + "\n");
    const std::string journal = "journalctl --no-pager -o cat _UID=1000 --since=@" + std::to_string(time(nullptr) - 1);
    const std::string line = "quilldeck: cannot load configuration " + kHome + "/.config/quillDeck.yaml: ";
    auto reports = [&] {
        std::string text = run(journal).output;
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    };
    pad = createPad("quillDeck service test pad");
    EXPECT_EQ(settledState(), "failed");
    EXPECT_TRUE(waitUntil([&] { return reports() > 0; }, 10000)) << run(journal).output;
    // Well past the restart delay: a file that does not load is not tried again.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(reports(), 1u) << run(journal).output;
    EXPECT_EQ(property("ActiveState"), "failed");

    // Fix the file, then restart.
    configure({{0, "echo A >> " + kOut + "/ran"}});
    Result restarted = asUser("systemctl --user restart quilldeck");
    ASSERT_EQ(restarted.status, 0) << restarted.output;
    ASSERT_TRUE(waitUntil(isRunning));
    ASSERT_TRUE(waitForGrab(pad));
    tap(pad, KEY_A);
    EXPECT_TRUE(lines("ran", 1));
}

TEST_F(Service, RuleNamesTheLetterNodeOfAPadWithTwoNodesAndGivesItToTheSeatUser)
{
    configure({});
    pad = createPad("quillDeck service test pad");
    VirtualPad media = createPad("quillDeck service test pad media keys",
                                 {KEY_MUTE, KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_PLAYPAUSE});
    run("udevadm settle");
    char target[256] = {};
    EXPECT_GT(readlink(kNode.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ("/dev/input/" + std::string(target), pad.eventNode) << "the media node is " << media.eventNode;

    struct stat node;
    ASSERT_EQ(stat(pad.eventNode.c_str(), &node), 0);
    EXPECT_EQ(node.st_uid, 0u);
    EXPECT_EQ(node.st_gid, getgrnam("input")->gr_gid);
    EXPECT_EQ(node.st_mode & 07777, 0660u);
    EXPECT_NE(run("getfacl -p " + pad.eventNode).output.find("\nuser:qd:rw-\n"), std::string::npos)
        << run("getfacl -p " + pad.eventNode).output;
    EXPECT_EQ(run("id -Gn qd").output.find("input"), std::string::npos) << "qd is in group input";
    EXPECT_EQ(run("runuser -u qd -- sh -c 'exec <" + kNode + "'").status, 0) << "the seat user cannot read the pad";
    EXPECT_NE(run("runuser -u nobody -- sh -c 'exec <" + kNode + "'").status, 0) << "any user can read the pad";
    destroyPad(media);
}

pid_t lastPid(const std::string &name)
{
    std::istringstream in(out(name));
    pid_t pid = 0;
    while (in >> pid) {
    }
    return pid;
}

// The moment that is hard to hit by chance, made certain: busctl is found
// first in a folder of the test's, where a stand-in ends one of the listed
// programs before it hands over to the real busctl.
TEST_F(Service, AProgramThatEndsBeforeTheMoveDoesNotKeepTheOthersInTheService)
{
    const std::string bin = kHome + "/fakebin";
    run("mkdir -p " + bin);
    std::ofstream(bin + "/busctl") << "#!/bin/bash\nvictim=$(cat " + kOut + "/victim)\n"
                                      "kill -9 \"$victim\" 2>/dev/null\n"
                                      "for i in $(seq 100); do [ -e /proc/$victim ] || break; sleep 0.05; done\n"
                                      "exec /usr/bin/busctl \"$@\"\n";
    chmod((bin + "/busctl").c_str(), 0755);
    const std::string path = managerPath();
    setManagerPath(bin + ":" + path);
    configure({{0, "sleep 600 & echo $! >> " + kOut + "/kept"}, {1, "sleep 600 & echo $! >> " + kOut + "/victim"}});

    plugIn();
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("kept", 1));
    tap(pad, KEY_B);
    ASSERT_TRUE(lines("victim", 1));
    unplug();
    EXPECT_EQ(settledState(), "inactive") << asUser("systemctl --user status quilldeck").output;
    setManagerPath(path);
    pid_t kept = lastPid("kept");
    EXPECT_FALSE(alive(lastPid("victim")));
    EXPECT_TRUE(alive(kept));
    EXPECT_EQ(cgroupOf(kept).find("/quilldeck.service"), std::string::npos) << cgroupOf(kept);
    EXPECT_NE(cgroupOf(kept).find("/app-quilldeck-"), std::string::npos) << cgroupOf(kept);
    kill(kept, SIGKILL);
}

TEST_F(Service, WithoutBusctlTheProgramsStayAndTheUnitDoesNotFail)
{
    const std::string path = managerPath();
    setManagerPath("/nonexistent");
    configure({{0, "/bin/sleep 600 & echo $! >> " + kOut + "/kept"}});
    time_t since = time(nullptr) - 1;
    plugIn();
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("kept", 1));
    unplug();
    EXPECT_EQ(settledState(), "inactive") << asUser("systemctl --user status quilldeck").output;
    setManagerPath(path);
    pid_t kept = lastPid("kept");
    EXPECT_TRUE(alive(kept));
    EXPECT_TRUE(waitUntil([&] { return journalSince(since).find("busctl is not on PATH") != std::string::npos; }, 10000))
        << journalSince(since);
    kill(kept, SIGKILL);
}

// A layout without the unified hierarchy cannot be booted here; the script
// is run on a copy of its own /proc/self/cgroup that lacks the 0:: line.
TEST_F(Service, OnALegacyCgroupLayoutTheScriptSaysWhyAndSucceeds)
{
    std::ofstream("/dev/shm/legacy-cgroup") << "12:pids:/user.slice\n1:name=systemd:/user.slice/quilldeck.service\n";
    Result result = run("unshare -m sh -c 'mount --bind /dev/shm/legacy-cgroup /proc/$$/cgroup && "
                        "exec /usr/libexec/quilldeck/keep-background-programs'");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("no unified cgroup hierarchy"), std::string::npos) << result.output;
}

TEST_F(Service, AnotherUsersManagerSkipsThePadAtOnceWithoutFailing)
{
    auto asQe = [](const std::string &command) {
        return run("runuser -u qe -- env XDG_RUNTIME_DIR=/run/user/1001 systemctl --user " + command).output;
    };
    ASSERT_TRUE(waitUntil([&] { return asQe("is-system-running") == "running"; }, 60000))
        << "the lingering manager of qe did not come up";
    configure({{0, "echo A >> " + kOut + "/ran"}});
    plugIn();
    // It was asked for the service (the condition was looked at) and skipped it.
    EXPECT_TRUE(waitUntil([&] { return asQe("show --value -p ConditionTimestampMonotonic quilldeck.service") != "0"; },
                          10000));
    EXPECT_EQ(asQe("show --value -p ConditionResult quilldeck.service"), "no");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(asQe("show --value -p ActiveState quilldeck.service"), "inactive") << asQe("status quilldeck");
    EXPECT_EQ(asQe("show --value -p NRestarts quilldeck.service"), "0");
    tap(pad, KEY_A);
    EXPECT_TRUE(lines("ran", 1));
}

}  // namespace
