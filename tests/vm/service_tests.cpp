// The user service under a real systemd: the Debian package installed and
// the example udev rule copied as the README says, a user "qd" logged in on
// tty1 who is not in group input, and a virtual pad plugged in and pulled
// out. They run as root inside `run-in-vm.sh -s -u`, in order: each case
// leaves the pad unplugged and the unit stopped. QUILLDECK_DEB names the
// package. Then quilldeck-setup, with QEMU's USB keyboards as the pads.

#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>
#include <set>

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

// What the README asks of a user: the package, the rule, a configuration.
// Done once, for whichever suite runs first.
void prepareGuest()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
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

struct Service : testing::Test {
    VirtualPad pad;

    static void SetUpTestSuite() { prepareGuest(); }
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
    EXPECT_EQ(property("UnitFileState", "quilldeck.path"), "enabled");
    EXPECT_EQ(property("ActiveState", "quilldeck.path"), "active");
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
    time_t since = time(nullptr) - 1;
    configure({{0, "sleep 600 & echo $! >> " + kOut + "/kept"}, {1, "sleep 600 & echo $! >> " + kOut + "/victim"}});

    plugIn();
    tap(pad, KEY_A);
    ASSERT_TRUE(lines("kept", 1));
    tap(pad, KEY_B);
    ASSERT_TRUE(lines("victim", 1));
    unplug();
    EXPECT_EQ(settledState(), "inactive") << asUser("systemctl --user status quilldeck").output;
    setManagerPath(path);
    // Every unplug ends quilldeck with status 1; what must not fail is the
    // script run after it.
    EXPECT_EQ(journalSince(since).find("quilldeck.service: Control process exited"), std::string::npos)
        << journalSince(since);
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
    // Every unplug ends quilldeck with status 1; what must not fail is the
    // script run after it.
    EXPECT_EQ(journalSince(since).find("quilldeck.service: Control process exited"), std::string::npos)
        << journalSince(since);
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
    // A unit of qe's that failed earlier leaves the manager degraded.
    ASSERT_TRUE(waitUntil([&] {
        std::string state = asQe("is-system-running");
        return state == "running" || state == "degraded";
    }, 60000)) << "the lingering manager of qe did not come up";
    configure({{0, "echo A >> " + kOut + "/ran"}});
    plugIn();
    // It was asked for the service (the condition was looked at) and skipped it.
    EXPECT_TRUE(waitUntil([&] { return asQe("show --value -p ConditionTimestampMonotonic quilldeck.service") != "0"; },
                          10000));
    EXPECT_EQ(asQe("show --value -p ConditionResult quilldeck.service"), "no");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(asQe("show --value -p ActiveState quilldeck.service"), "inactive") << asQe("status quilldeck");
    EXPECT_EQ(asQe("show --value -p NRestarts quilldeck.service"), "0");
    EXPECT_EQ(asQe("is-system-running"), "running") << asQe("--failed");
    tap(pad, KEY_A);
    EXPECT_TRUE(lines("ran", 1));
}

// The sessions of the seat, as logind has them.
std::string sessionOf(const std::string &user, const std::string &tty)
{
    std::istringstream sessions(run("loginctl show-user " + user + " -p Sessions --value").output);
    for (std::string session; sessions >> session;)
        if (run("loginctl show-session " + session + " -p TTY --value").output == tty)
            return session;
    return "";
}

bool sessionActive(const std::string &session)
{
    return !session.empty() && run("loginctl show-session " + session + " -p Active --value").output == "yes";
}

// qd's session on tty1 ends while qd's manager lingers, as after an ssh
// login; nobody is left at the seat.
void leaveTheSeatLingering()
{
    ASSERT_EQ(run("loginctl enable-linger qd && systemctl stop getty@tty1.service").status, 0);
    std::istringstream sessions(run("loginctl show-user qd -p Sessions --value").output);
    for (std::string session; sessions >> session;)
        run("loginctl terminate-session " + session);
    ASSERT_TRUE(waitUntil([] { return run("loginctl show-user qd -p State --value").output == "lingering"; }, 30000))
        << run("loginctl show-user qd").output;
}

// qd logs in on tty1 again; returns once the session is active.
void comeBackToTheSeat()
{
    run("systemctl start getty@tty1.service");
    ASSERT_TRUE(waitUntil([] { return sessionActive(sessionOf("qd", "tty1")); }, 60000))
        << run("loginctl list-sessions").output;
}

// qe logs in on tty2 and is switched to, as a second user at the same desk.
void activateASecondUser()
{
    run("mkdir -p /etc/systemd/system/getty@tty2.service.d && printf '[Service]\\nExecStart=\\n"
        "ExecStart=-/sbin/agetty --autologin qe --noclear %%I linux\\n' "
        ">/etc/systemd/system/getty@tty2.service.d/autologin.conf && systemctl daemon-reload && "
        "systemctl start getty@tty2.service");
    std::string session;
    ASSERT_TRUE(waitUntil([&] { return !(session = sessionOf("qe", "tty2")).empty(); }, 60000))
        << run("loginctl list-sessions").output;
    ASSERT_EQ(run("loginctl activate " + session).status, 0);
    ASSERT_TRUE(waitUntil([&] { return sessionActive(session); }));
}

void switchBackToQd()
{
    std::string session = sessionOf("qd", "tty1");
    ASSERT_EQ(run("loginctl activate " + session).status, 0);
    ASSERT_TRUE(waitUntil([&] { return sessionActive(session); }));
}

void writeConfigByRename(const std::string &path, const std::string &yaml)
{
    std::ofstream("/dev/shm/qd-config.yaml") << yaml;
    chmod("/dev/shm/qd-config.yaml", 0644);
    ASSERT_EQ(asUser("cp /dev/shm/qd-config.yaml " + path + ".new && mv " + path + ".new " + path).status, 0);
}

void writeConfigByCp(const std::string &path, const std::string &yaml)
{
    std::ofstream("/dev/shm/qd-config.yaml") << yaml;
    chmod("/dev/shm/qd-config.yaml", 0644);
    ASSERT_EQ(asUser("cp /dev/shm/qd-config.yaml " + path).status, 0);
}

// Whether the process has the node open.
bool holdsNode(const std::string &pid, const std::string &node)
{
    bool holds = false;
    if (DIR *fds = opendir(("/proc/" + pid + "/fd").c_str())) {
        while (dirent *entry = readdir(fds)) {
            char target[256] = {};
            std::string link = "/proc/" + pid + "/fd/" + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && node == target)
                holds = true;
        }
        closedir(fds);
    }
    return holds;
}

// A second name for the test pad, and its own service, as quilldeck-setup
// --name late would give it.
const std::string kLateRule = "/etc/udev/rules.d/71-quilldeck-late.rules";
const std::string kLateConfig = kHome + "/.config/quillDeck-late.yaml";

void nameThePadLate()
{
    std::ofstream(kLateRule) << "ACTION==\"add|change\", SUBSYSTEM==\"input\", KERNEL==\"event*\", "
                                "ATTRS{name}==\"quillDeck service test pad\", SYMLINK+=\"input/quilldeck-late\", "
                                "TAG+=\"uaccess\", TAG+=\"systemd\", ENV{SYSTEMD_USER_WANTS}+=\"quilldeck@late.service\"\n";
    ASSERT_EQ(run("udevadm control --reload").status, 0);
}

// The pad and the seat: what happens while the pad is plugged in, whether
// pad's quilldeck holds the pad afterwards (and a tap runs its script) or
// lets it go (and a tap runs nothing, with no restart and no failure), and
// how access comes back, after which the pad is taken within two seconds.
struct SeatCase {
    std::string what;
    std::function<void()> beforePlug;  // may be empty
    bool configured;                   // the configuration is there when the pad is plugged in
    // With the pad plugged in; given the configuration's text.
    std::function<void(const std::string &)> change;
    bool heldAfter;
    int settleSeconds;                 // how long it is left so before the tap
    std::function<void()> giveBack;    // empty: access stays as it is
    std::string unit = "quilldeck.service";
    std::string config = kHome + "/.config/quillDeck.yaml";
    std::string node = kNode;
    std::function<void()> cleanUp = {};
};

TEST_F(Service, ThePadFollowsTheSeatAndAConfigurationWrittenAfterThePlugStartsIt)
{
    const std::string config = kHome + "/.config/quillDeck.yaml";
    const std::vector<SeatCase> cases = {
        {"pad's session ends while its manager lingers", {}, true,
         [](const std::string &) { leaveTheSeatLingering(); }, false, 3, comeBackToTheSeat},
        {"a second user is activated at the seat", {}, true, [](const std::string &) { activateASecondUser(); },
         false, 3, switchBackToQd},
        {"the pad is plugged in while pad is not at the seat, and pad logs in 90 s later", leaveTheSeatLingering,
         true, {}, false, 90, comeBackToTheSeat},
        {"the pad is unplugged while pad is not at the seat", leaveTheSeatLingering, true, {}, false, 3, {}},
        {"the configuration is written by rename after the plug", {}, false,
         [&](const std::string &yaml) { writeConfigByRename(config, yaml); }, true, 0, {}},
        {"the configuration is copied with cp after the plug", {}, false,
         [&](const std::string &yaml) { writeConfigByCp(config, yaml); }, true, 0, {}},
        // A tmpfs over ~/.config raises no inotify event on the folder it
        // covers: quilldeck sees the mount and loads the file in it at the
        // next release.
        {"a tmpfs is mounted over ~/.config with a new configuration in it", {}, true,
         [&](const std::string &yaml) {
             ASSERT_EQ(run("mount -t tmpfs -o uid=1000,gid=1000,mode=0755 none " + kHome + "/.config").status, 0);
             writeAsUser(config, yaml.substr(0, yaml.rfind("echo A")) + "echo mounted >> " + kOut + "/ran\n");
         },
         true, 0, {}, "quilldeck.service", config, kNode,
         [] {
             EXPECT_NE(out("ran").find("mounted"), std::string::npos) << "the mounted file's script did not run";
             run("umount " + kHome + "/.config");
         }},
        {"a named pad's configuration is written after the plug", nameThePadLate, false,
         [](const std::string &yaml) { writeConfigByRename(kLateConfig, yaml); }, true, 0, {},
         "quilldeck@late.service", kLateConfig, kNode + "-late",
         [] { run("rm -f " + kLateRule + " " + kLateConfig + " && udevadm control --reload"); }},
    };
    for (const SeatCase &row : cases) {
        SCOPED_TRACE(row.what);
        std::cout << "Case: " << row.what << std::endl;
        const std::string yaml = "devicePath: " + row.node + "\nlogLevel: info\nkeyboard_layout:\n  row0:\n"
                                 "    keys:\n      key0:\n        script: echo A >> " + kOut + "/ran\n";
        run("rm -f " + config + " " + row.config);
        if (row.configured)
            writeAsUser(row.config, yaml);
        if (row.beforePlug)
            row.beforePlug();
        time_t since = time(nullptr) - 1;
        pad = createPad("quillDeck service test pad");
        auto running = [&] { return property("ActiveState", row.unit) == "active" && property("MainPID", row.unit) != "0"; };
        size_t ran = 0;
        std::string pid, restarts;
        if (row.configured) {
            ASSERT_TRUE(waitUntil(running)) << asUser("systemctl --user status " + row.unit).output;
            pid = property("MainPID", row.unit);
            // Counted over the unit's life, earlier unplugs included.
            restarts = property("NRestarts", row.unit);
            if (!row.beforePlug) {
                ASSERT_TRUE(waitForGrab(pad));
                tap(pad, KEY_A);
                ASSERT_TRUE(lines("ran", ++ran));
            }
        } else {
            // Without the configuration the plug's start is skipped.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_EQ(property("ActiveState", row.unit), "inactive");
        }

        if (row.change)
            row.change(yaml);
        // From the moment the change is done; the grab shows that the
        // service has started, and is seen at once.
        auto changed = std::chrono::steady_clock::now();
        if (row.heldAfter) {
            EXPECT_TRUE(waitForGrab(pad, 2000)) << "not started within two seconds";
            EXPECT_LT(secondsSince(changed), 2.0);
            std::cout << "Started " << secondsSince(changed) << " s after the change" << std::endl;
            ASSERT_TRUE(waitUntil(running)) << asUser("systemctl --user status " + row.unit).output;
            ASSERT_TRUE(waitForGrab(pad));
            tap(pad, KEY_A);
            EXPECT_TRUE(lines("ran", ++ran));
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(row.settleSeconds));
            EXPECT_FALSE(waitForGrab(pad, 1000)) << "pad's quilldeck still holds the pad";
            EXPECT_FALSE(holdsNode(pid, pad.eventNode)) << "pad's quilldeck still has the node open";
            tap(pad, KEY_A);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::string text = out("ran");
            EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), ran) << "a tap ran pad's script";
            EXPECT_EQ(property("ActiveState", row.unit), "active");
            EXPECT_EQ(property("MainPID", row.unit), pid) << "restarted";
            EXPECT_EQ(property("NRestarts", row.unit), restarts);
            std::string said = journalOf(pid);
            size_t waiting = said.find("waiting for access");
            EXPECT_NE(waiting, std::string::npos) << said;
            EXPECT_EQ(said.find("waiting for access", waiting + 1), std::string::npos) << "said more than once: " << said;
        }
        if (row.giveBack) {
            row.giveBack();
            auto back = std::chrono::steady_clock::now();
            EXPECT_TRUE(waitForGrab(pad, 2000)) << "not taken again within two seconds: " << journalOf(pid);
            EXPECT_LT(secondsSince(back), 2.0);
            std::cout << "Taken " << secondsSince(back) << " s after access came back" << std::endl;
            tap(pad, KEY_A);
            EXPECT_TRUE(lines("ran", ++ran));
            EXPECT_EQ(property("MainPID", row.unit), pid) << "restarted";
            EXPECT_EQ(property("NRestarts", row.unit), restarts);
            std::cout << "What pad's quilldeck logged:\n" << journalOf(pid) << std::endl;
        }
        EXPECT_NE(property("ActiveState", row.unit), "failed");
        std::string journal = journalSince(since);
        EXPECT_EQ(journal.find("Start request repeated too quickly"), std::string::npos) << journal;

        destroyPad(pad);
        waitUntil([&] {
            std::string state = property("ActiveState", row.unit);
            return state == "inactive" || state == "failed";
        });
        EXPECT_EQ(property("ActiveState", row.unit), "inactive");
        if (!row.heldAfter && !row.giveBack) {
            // Unplugged while it waited: a clean end, not a failure and no restart.
            EXPECT_TRUE(journalHas(pid, kNode + " went away while quilldeck waited for access to it. Exiting"))
                << journalOf(pid);
            EXPECT_EQ(property("ExecMainStatus", row.unit), "0");
            EXPECT_EQ(property("NRestarts", row.unit), restarts);
        }
        run("loginctl disable-linger qd; systemctl stop getty@tty2.service");
        if (!sessionActive(sessionOf("qd", "tty1")))
            comeBackToTheSeat();
        if (row.cleanUp)
            row.cleanUp();
        run("rm -f " + kOut + "/ran");
    }
}

// QEMU's monitor, reached through the relay of run-in-vm.sh -u: one QMP
// command, and QEMU's answer.
std::string qmp(const std::string &command)
{
    static int serial = 0;
    const char *folder = getenv("VM_QMP");
    if (!folder)
        return "VM_QMP is not set: run under run-in-vm.sh -s -u";
    std::string base = std::string(folder) + "/" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::ofstream(base + ".part") << command << "\n";
    rename((base + ".part").c_str(), (base + ".request").c_str());
    std::string reply;
    waitUntil([&] { return !(reply = readText(base + ".reply")).empty(); }, 60000);
    unlink((base + ".reply").c_str());
    return reply;
}

// QEMU's USB keyboard as a pad: the ids 0627:0001 of every one of them, a
// serial number of its own (or none), a port, and a display of its own that
// keys can be sent to.
struct UsbPad {
    std::string id;
    int port;
    std::string serial;
    std::string display;
    std::string eventNode;
};

// The event node whose USB device sits in the pad's port of the root hub.
std::string usbEventNode(int port)
{
    std::string found;
    waitUntil([&] {
        for (int number = 0; number < 64; ++number) {
            std::string node = "event" + std::to_string(number);
            char target[512] = {};
            if (readlink(("/sys/class/input/" + node).c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).find("/1-" + std::to_string(port) + ":1.0/") != std::string::npos &&
                access(("/dev/input/" + node).c_str(), F_OK) == 0) {
                found = "/dev/input/" + node;
                return true;
            }
        }
        return false;
    });
    return found;
}

void plugUsb(UsbPad &pad)
{
    std::string reply = qmp(R"({"execute": "device_add", "arguments": {"driver": "usb-kbd", "id": ")" + pad.id +
                            R"(", "bus": "xhci.0", "port": ")" + std::to_string(pad.port) + R"(", "serial": ")" +
                            pad.serial + R"(", "display": ")" + pad.display + R"("}})");
    ASSERT_EQ(reply.rfind(R"({"return")", 0), 0u) << reply;
    pad.eventNode = usbEventNode(pad.port);
    ASSERT_NE(pad.eventNode, "") << "no event node for the USB pad in port " << pad.port;
    run("udevadm settle");
}

void unplugUsb(UsbPad &pad)
{
    if (pad.eventNode.empty())
        return;
    std::string reply = qmp(R"({"execute": "device_del", "arguments": {"id": ")" + pad.id + R"("}})");
    EXPECT_EQ(reply.rfind(R"({"return")", 0), 0u) << reply;
    waitUntil([&] { return access(pad.eventNode.c_str(), F_OK) != 0; });
    pad.eventNode.clear();
    run("udevadm settle");
}

// A press and a release of one key (a QEMU key name: "a", "ret"), on the
// pad bound to the display given, or on the PS/2 keyboard when none is.
void typeKey(const std::string &key, const std::string &display = "")
{
    for (const char *down : {"true", "false"}) {
        std::string reply = qmp(R"({"execute": "input-send-event", "arguments": {)" +
                                (display.empty() ? std::string() : R"("device": ")" + display + R"(", )") +
                                R"("events": [{"type": "key", "data": {"down": )" + down +
                                R"(, "key": {"type": "qcode", "data": ")" + key + R"("}}}]}})");
        EXPECT_EQ(reply.rfind(R"({"return")", 0), 0u) << reply;
    }
}

// quilldeck-setup as `sudo quilldeck-setup` runs it: as root, with the
// variables that sudo sets and its secure_path.
const std::string kSudo = "env -i SUDO_USER=qd SUDO_UID=1000 SUDO_GID=1000 SUDO_COMMAND=/usr/bin/quilldeck-setup "
                          "HOME=/root TERM=linux PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "
                          "quilldeck-setup";

// A run of quilldeck-setup that waits for keys: started in the background,
// its output read as it comes.
struct SetupRun {
    std::string log = "/dev/shm/setup.log";
    std::string pidFile = "/dev/shm/setup.pid";
    // INPUT is its standard input; the arguments hold no single quote.
    explicit SetupRun(const std::string &arguments, const std::string &input = "/dev/null")
    {
        unlink(log.c_str());
        unlink(pidFile.c_str());
        run("(sh -c 'echo $$ >" + pidFile + "; exec " + kSudo + " " + arguments + "'; echo \"exit status $?\") >" +
            log + " 2>&1 <" + input + " &");
    }
    pid_t pid() const
    {
        std::string text;
        waitUntil([&] { return !(text = readText(pidFile)).empty(); });
        return text.empty() ? -1 : std::stoi(text);
    }
    std::string output() const { return readText(log); }
    bool says(const std::string &text, int timeoutMs = 20000) const
    {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, timeoutMs);
    }
    // Types the key until the setup shows that it has taken it: the setup
    // starts listening only after it has asked. A run's steps after the key
    // (a service started and looked at, or one stopped to put back what the
    // run wrote) have taken more than 30 s under the emulator beside another
    // release's VM.
    bool answer(const std::string &key, const std::string &display, const std::string &next) const
    {
        return waitUntil([&] {
            typeKey(key, display);
            return says(next, 1500);
        }, 90000);
    }
    int status() const
    {
        std::string text;
        if (!waitUntil([&] { return (text = output()).find("exit status ") != std::string::npos; }, 60000))
            return -1;
        return std::stoi(text.substr(text.rfind("exit status ") + 12));
    }
};

std::string linkOf(const std::string &path)
{
    char target[256] = {};
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? "/dev/input/" + std::string(target) : "";
}

struct FileState {
    ino_t inode;
    std::string text;
    bool operator==(const FileState &other) const { return inode == other.inode && text == other.text; }
};
FileState fileState(const std::string &path)
{
    struct stat status = {};
    stat(path.c_str(), &status);
    return {status.st_ino, readText(path)};
}

const std::string kRule = "/etc/udev/rules.d/70-quilldeck.rules";
const std::string kConfig = kHome + "/.config/quillDeck.yaml";
const std::string kWants = kHome + "/.config/systemd/user/default.target.wants/";

bool unitRunning(const std::string &unit)
{
    return property("ActiveState", unit) == "active" && property("MainPID", unit) != "0";
}

// A key tapped on a USB pad, and the line its script writes.
bool tapRuns(const UsbPad &pad, const std::string &file, size_t count)
{
    typeKey("a", pad.display);
    return lines(file, count);
}

// The USB pads set up by quilldeck-setup, after the cases above, which
// leave the example rule in place and quilldeck.service enabled: these start
// from a user who has neither. They run in order, each building on the last.
struct Setup : testing::Test {
    UsbPad one{"pad1", 1, "QDPAD0001", "qdisp1", ""};
    UsbPad two{"pad2", 2, "QDPAD0002", "qdisp2", ""};

    static void SetUpTestSuite()
    {
        prepareGuest();
        ASSERT_EQ(run("rm -f " + kRule + " " + kConfig + " && udevadm control --reload").status, 0);
        asUser("systemctl --user disable quilldeck.service");
        ASSERT_EQ(property("UnitFileState"), "disabled");
    }
    void TearDown() override
    {
        unplugUsb(one);
        unplugUsb(two);
        run("rm -f " + kOut + "/*");
    }
};

TEST_F(Setup, FindsThePadByAKeyPressAndSetsItUpSoThatATapRunsItsScript)
{
    plugUsb(one);
    SetupRun setup("");
    ASSERT_TRUE(setup.says("Press and release a key on the pad")) << setup.output();
    ASSERT_TRUE(setup.answer("a", one.display, "Now press Enter")) << setup.output();
    ASSERT_TRUE(setup.answer("ret", "", "exit status")) << setup.output();
    std::string output = setup.output();
    std::cout << "The setup as the user saw it:\n" << output;
    ASSERT_EQ(setup.status(), 0) << output;
    EXPECT_NE(output.find("\"QEMU QEMU USB Keyboard\" (vendor 0627, product 0001) at " + one.eventNode),
              std::string::npos) << output;

    EXPECT_NE(readText(kRule).find(R"(ENV{ID_SERIAL_SHORT}=="QDPAD0001")"), std::string::npos) << readText(kRule);
    EXPECT_EQ(linkOf(kNode), one.eventNode);
    struct stat config = {};
    ASSERT_EQ(stat(kConfig.c_str(), &config), 0);
    EXPECT_EQ(config.st_uid, 1000u);
    EXPECT_EQ(config.st_mode & 07777, 0644u);
    EXPECT_NE(readText(kConfig).find("\ndevicePath: /dev/input/quilldeck\n"), std::string::npos);
    EXPECT_EQ(property("UnitFileState"), "enabled");
    EXPECT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));

    configure({{0, "echo A >> " + kOut + "/ran"}});
    EXPECT_TRUE(tapRuns(one, "ran", 1));
}

TEST_F(Setup, RefusesWhenTheKeyAndTheEnterComeFromOneKeyboard)
{
    plugUsb(one);
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
    FileState rule = fileState(kRule), config = fileState(kConfig);
    SetupRun setup("");
    ASSERT_TRUE(setup.says("Press and release a key on the pad")) << setup.output();
    ASSERT_TRUE(setup.answer("a", "", "Now press Enter")) << setup.output();
    EXPECT_NE(setup.output().find("AT Translated Set 2 keyboard"), std::string::npos) << setup.output();
    ASSERT_TRUE(setup.answer("ret", "", "exit status")) << setup.output();
    EXPECT_EQ(setup.status(), 1);
    EXPECT_NE(setup.output().find("the keyboard you type with"), std::string::npos) << setup.output();
    EXPECT_NE(setup.output().find("nothing was changed"), std::string::npos) << setup.output();
    EXPECT_TRUE(fileState(kRule) == rule);
    EXPECT_TRUE(fileState(kConfig) == config);
    EXPECT_EQ(linkOf(kNode), one.eventNode);
    // The quilldeck stopped while the keys were awaited runs again.
    EXPECT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
}

TEST_F(Setup, NoKeyWithinTheTimeChangesNothing)
{
    plugUsb(one);
    SetupRun setup("--name late --timeout 3");
    EXPECT_EQ(setup.status(), 1);
    EXPECT_NE(setup.output().find("within 3 seconds; nothing was changed"), std::string::npos) << setup.output();
    EXPECT_NE(access("/etc/udev/rules.d/70-quilldeck-late.rules", F_OK), 0);
    EXPECT_NE(access((kHome + "/.config/quillDeck-late.yaml").c_str(), F_OK), 0);
    EXPECT_NE(access((kWants + "quilldeck@late.service").c_str(), F_OK), 0);
    EXPECT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
}

TEST_F(Setup, RunningItAgainForTheSamePadChangesNothingAndSaysSo)
{
    plugUsb(one);
    FileState rule = fileState(kRule), config = fileState(kConfig);
    Result again = run(kSudo + " --device " + one.eventNode);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("Nothing changed: this pad was already set up for qd."), std::string::npos)
        << again.output;
    EXPECT_TRUE(fileState(kRule) == rule);
    EXPECT_TRUE(fileState(kConfig) == config);
}

TEST_F(Setup, AnotherPadReplacesTheRuleAndSaysWhichItReplaced)
{
    plugUsb(one);
    plugUsb(two);
    configure({{0, "echo A >> " + kOut + "/ran"}});
    Result other = run(kSudo + " --device " + two.eventNode);
    EXPECT_EQ(other.status, 0) << other.output;
    EXPECT_NE(other.output.find("Replacing the rule " + kRule + ", which was for \"QEMU QEMU USB Keyboard\" (vendor "
                                "0627, product 0001), serial number QDPAD0001."),
              std::string::npos) << other.output;
    EXPECT_NE(readText(kRule).find("QDPAD0002"), std::string::npos);
    EXPECT_EQ(readText(kRule).find("QDPAD0001"), std::string::npos);
    EXPECT_NE(readText(kRule + ".old").find(R"(ENV{ID_SERIAL_SHORT}=="QDPAD0001")"), std::string::npos)
        << "the replaced rule was not kept beside it";
    EXPECT_EQ(linkOf(kNode), two.eventNode);
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
    EXPECT_TRUE(tapRuns(two, "ran", 1));
}

TEST_F(Setup, RemoveTakesTheRuleAndTheEnablementAndKeepsTheConfiguration)
{
    plugUsb(two);
    FileState config = fileState(kConfig);
    Result removed = run(kSudo + " --remove");
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_NE(access(kRule.c_str(), F_OK), 0);
    EXPECT_NE(access((kWants + "quilldeck.service").c_str(), F_OK), 0);
    EXPECT_EQ(property("UnitFileState"), "disabled");
    EXPECT_TRUE(fileState(kConfig) == config);
    EXPECT_NE(removed.output.find("Kept " + kConfig), std::string::npos) << removed.output;
    EXPECT_EQ(settledState(), "inactive");
    EXPECT_TRUE(waitUntil([] { return access(kNode.c_str(), F_OK) != 0; })) << "the pad still has its name";
}

// Two pads with the same ids, told apart by their serial numbers: each has
// its own name, configuration and service, and is plugged and unplugged
// without the other noticing.
TEST_F(Setup, ASecondPadByNameGetsItsOwnNodeConfigurationAndService)
{
    plugUsb(one);
    plugUsb(two);
    Result first = run(kSudo + " --device " + one.eventNode);
    ASSERT_EQ(first.status, 0) << first.output;
    Result second = run(kSudo + " --name left --device " + two.eventNode);
    ASSERT_EQ(second.status, 0) << second.output;
    const std::string leftConfig = kHome + "/.config/quillDeck-left.yaml";
    EXPECT_EQ(linkOf(kNode), one.eventNode);
    EXPECT_EQ(linkOf(kNode + "-left"), two.eventNode);
    EXPECT_NE(readText(leftConfig).find("\ndevicePath: /dev/input/quilldeck-left\n"), std::string::npos);
    EXPECT_EQ(property("UnitFileState", "quilldeck@left.service"), "enabled");
    configure({{0, "echo one >> " + kOut + "/one"}});
    writeAsUser(leftConfig, "devicePath: /dev/input/quilldeck-left\nlogLevel: info\nkeyboard_layout:\n  row0:\n"
                            "    keys:\n      key0:\n        script: echo left >> " + kOut + "/left\n");
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service") && unitRunning("quilldeck@left.service"); }));
    EXPECT_TRUE(tapRuns(one, "one", 1));
    EXPECT_TRUE(tapRuns(two, "left", 1));
    EXPECT_EQ(out("one"), "one\n");
    EXPECT_EQ(out("left"), "left\n");

    std::string pid = property("MainPID", "quilldeck@left.service");
    unplugUsb(two);
    EXPECT_TRUE(waitUntil([] { return property("ActiveState", "quilldeck@left.service") == "inactive"; }))
        << property("ActiveState", "quilldeck@left.service");
    EXPECT_TRUE(journalHas(pid, "Device disconnected. Exiting"));
    EXPECT_TRUE(unitRunning("quilldeck.service"));
    plugUsb(two);
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck@left.service"); }, 20000));
    EXPECT_TRUE(tapRuns(two, "left", 2));
    EXPECT_EQ(run(kSudo + " --name left --remove").status, 0);
    EXPECT_EQ(run(kSudo + " --remove").status, 0);
}

// The instance of a named pad against what quilldeck.service is shown to do
// above: a broken configuration, background programs, the desktop session.
TEST_F(Setup, ANamedPadsServiceFollowsItsPadAsTheFirstPadsDoes)
{
    const std::string unit = "quilldeck@left.service";
    const std::string config = kHome + "/.config/quillDeck-left.yaml";
    auto leftConfig = [&](const std::string &script) {
        writeAsUser(config, "devicePath: /dev/input/quilldeck-left\nlogLevel: info\nkeyboard_layout:\n  row0:\n"
                            "    keys:\n      key0:\n        script: " + script + "\n");
    };
    plugUsb(two);
    leftConfig("echo left >> " + kOut + "/left");
    Result setup = run(kSudo + " --name left --device " + two.eventNode);
    ASSERT_EQ(setup.status, 0) << setup.output;
    ASSERT_TRUE(waitUntil([&] { return unitRunning(unit); }));

    // A broken configuration fails the unit at once, and is not retried.
    writeAsUser(config, "devicePath: /dev/input/quilldeck-left\n");
    unplugUsb(two);
    time_t since = time(nullptr) - 1;
    plugUsb(two);
    EXPECT_TRUE(waitUntil([&] { return property("ActiveState", unit) == "failed"; })) << property("ActiveState", unit);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(property("ExecMainStatus", unit), "78");
    std::string journal = journalSince(since);
    const std::string report = "quilldeck: cannot load configuration " + config + ": ";
    size_t first = journal.find(report);
    EXPECT_NE(first, std::string::npos) << journal;
    EXPECT_EQ(journal.find(report, first + 1), std::string::npos) << "loaded more than once: " << journal;

    // Fixed and restarted; a program started in the background outlives an unplug.
    leftConfig("sleep 600 & echo $! >> " + kOut + "/background");
    ASSERT_EQ(asUser("systemctl --user restart " + unit).status, 0);
    ASSERT_TRUE(waitUntil([&] { return unitRunning(unit); }));
    typeKey("a", two.display);
    ASSERT_TRUE(lines("background", 1));
    pid_t background = lastPid("background");
    unplugUsb(two);
    EXPECT_TRUE(waitUntil([&] { return property("ActiveState", unit) == "inactive"; }));
    EXPECT_TRUE(alive(background));
    EXPECT_NE(cgroupOf(background).find("/app-quilldeck-"), std::string::npos) << cgroupOf(background);
    kill(background, SIGKILL);

    // A desktop session that starts while the pad is plugged in restarts it
    // with the session's DISPLAY.
    std::ofstream("/etc/systemd/user/desktop.service")
        << "[Unit]\nBindsTo=graphical-session.target\nAfter=graphical-session.target\n"
           "[Service]\nExecStart=sleep infinity\n";
    ASSERT_EQ(asUser("systemctl --user daemon-reload").status, 0);
    leftConfig("echo ${DISPLAY:-none} >> " + kOut + "/display");
    plugUsb(two);
    ASSERT_TRUE(waitUntil([&] { return unitRunning(unit); }));
    std::string before = property("MainPID", unit);
    ASSERT_EQ(asUser("systemctl --user set-environment DISPLAY=:8").status, 0);
    ASSERT_EQ(asUser("systemctl --user start desktop.service").status, 0);
    EXPECT_TRUE(waitUntil([&] { return unitRunning(unit) && property("MainPID", unit) != before; }))
        << "the named pad's quilldeck was not restarted for the session";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    typeKey("a", two.display);
    EXPECT_TRUE(lines("display", 1));
    EXPECT_EQ(out("display"), ":8\n");
    asUser("systemctl --user unset-environment DISPLAY");
    asUser("systemctl --user stop desktop.service");
    EXPECT_EQ(run(kSudo + " --name left --remove").status, 0);
}

TEST_F(Setup, AConfigurationThatNamesAnotherDeviceIsKeptAndTheChangeNamed)
{
    plugUsb(one);
    const std::string config = kHome + "/.config/quillDeck-keep.yaml";
    writeAsUser(config, "devicePath: /dev/input/by-id/usb-Other_Pad-event-kbd   # mine\nlogLevel: info\n");
    FileState before = fileState(config);
    Result setup = run(kSudo + " --name keep --device " + one.eventNode);
    EXPECT_EQ(setup.status, 0) << setup.output;
    EXPECT_NE(setup.output.find("Kept " + config + ", but it names devicePath /dev/input/by-id/usb-Other_Pad-event-kbd: "
                                "change that line to 'devicePath: /dev/input/quilldeck-keep' to use this pad."),
              std::string::npos) << setup.output;
    EXPECT_TRUE(fileState(config) == before);
    EXPECT_EQ(linkOf(kNode + "-keep"), one.eventNode);
    EXPECT_EQ(run(kSudo + " --name keep --remove").status, 0);
    EXPECT_TRUE(fileState(config) == before);
}

TEST_F(Setup, IdenticalPadsWithoutASerialNumberAreToldApartByTheirPort)
{
    UsbPad three{"pad3", 3, "", "qdisp3", ""}, four{"pad4", 4, "", "qdisp4", ""};
    plugUsb(three);
    plugUsb(four);
    Result first = run(kSudo + " --device " + three.eventNode);
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("keeps its name only in that port"), std::string::npos) << first.output;
    Result second = run(kSudo + " --name right --device " + four.eventNode);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(readText(kRule).find("ENV{ID_PATH}==\"pci-"), std::string::npos) << readText(kRule);
    EXPECT_EQ(linkOf(kNode), three.eventNode);
    EXPECT_EQ(linkOf(kNode + "-right"), four.eventNode);
    configure({{0, "echo three >> " + kOut + "/three"}});
    writeAsUser(kHome + "/.config/quillDeck-right.yaml",
                "devicePath: /dev/input/quilldeck-right\nlogLevel: info\nkeyboard_layout:\n  row0:\n"
                "    keys:\n      key0:\n        script: echo four >> " + kOut + "/four\n");
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service") && unitRunning("quilldeck@right.service"); }));
    EXPECT_TRUE(tapRuns(three, "three", 1));
    EXPECT_TRUE(tapRuns(four, "four", 1));
    EXPECT_EQ(out("three") + out("four"), "three\nfour\n");
    unplugUsb(three);
    unplugUsb(four);
    EXPECT_EQ(run(kSudo + " --name right --remove").status, 0);
}

// Run as root without sudo, for a user who is not logged in: the pad is theirs
// once they log in, and nothing runs for them meanwhile.
TEST_F(Setup, ForAUserWhoIsNotLoggedInItEnablesTheServiceWithoutLingering)
{
    plugUsb(one);
    ASSERT_EQ(run("useradd --create-home --uid 1002 --user-group --shell /bin/bash qf").status, 0);
    const std::string setup = "env -u SUDO_USER quilldeck-setup --user qf --name spare";
    Result done = run(setup + " --device " + one.eventNode);
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_NE(done.output.find("qf cannot read it yet"), std::string::npos) << done.output;
    EXPECT_NE(done.output.find("qf is not logged in: quillDeck starts at qf's next login"), std::string::npos)
        << done.output;
    const std::string link = "/home/qf/.config/systemd/user/default.target.wants/quilldeck@spare.service";
    char target[256] = {};
    EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), "/usr/lib/systemd/user/quilldeck@.service");
    struct stat config = {};
    ASSERT_EQ(lstat("/home/qf/.config/quillDeck-spare.yaml", &config), 0);
    EXPECT_EQ(config.st_uid, 1002u);
    EXPECT_EQ(config.st_mode & 07777, 0644u);
    EXPECT_EQ(linkOf(kNode + "-spare"), one.eventNode);
    EXPECT_NE(access("/var/lib/systemd/linger/qf", F_OK), 0) << "lingering was turned on";
    EXPECT_NE(run("systemctl is-active user@1002.service").output, "active");

    Result removed = run(setup + " --remove");
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_NE(lstat(link.c_str(), &config), 0);
    EXPECT_EQ(access("/home/qf/.config/quillDeck-spare.yaml", F_OK), 0);
    EXPECT_NE(access("/etc/udev/rules.d/70-quilldeck-spare.rules", F_OK), 0);
}

// Under the rule written, unplugging ends quilldeck cleanly and plugging in
// again starts it, as with the rule written by hand.
TEST_F(Setup, UnplugAndReplugUnderTheWrittenRuleStopAndStartTheService)
{
    plugUsb(one);
    Result setup = run(kSudo + " --device " + one.eventNode);
    ASSERT_EQ(setup.status, 0) << setup.output;
    configure({{0, "echo A >> " + kOut + "/ran"}});
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
    for (size_t cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(tapRuns(one, "ran", cycle));
        std::string pid = property("MainPID");
        unplugUsb(one);
        EXPECT_EQ(settledState(), "inactive") << asUser("systemctl --user status quilldeck").output;
        EXPECT_TRUE(journalHas(pid, "[E] Device disconnected. Exiting")) << journalOf(pid);
        plugUsb(one);
        ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }, 20000))
            << asUser("systemctl --user status quilldeck").output;
    }
}

// What a run of quilldeck-setup may change: the rules, the pads' names, the
// users' configurations and enablements.
std::string setupState()
{
    return run("cd /etc/udev/rules.d && ls -l --full-time && cat ./*; for link in /dev/input/quilldeck*; do "
               "echo $link $(readlink $link); done; find /home/qd/.config /home/qe/.config "
               "-path '*/.config/systemd/user/*.target.wants/*' -o -name 'quillDeck*' 2>/dev/null | sort | "
               "xargs -r stat -c '%n %F %a %i %N'").output;
}

std::string nodeNamed(const std::string &deviceName)
{
    for (int number = 0; number < 64; ++number) {
        std::string node = "event" + std::to_string(number);
        std::string name = readText("/sys/class/input/" + node + "/device/name");
        if (name == deviceName || name == deviceName + "\n")
            return "/dev/input/" + node;
    }
    return "";
}

// The processes of qd that have a pseudo-terminal, as their controlling
// terminal or among their descriptors: only root's set-up has one here.
std::vector<std::string> userProcessesWithAPty()
{
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent *entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat status = {};
        if (stat(("/proc/" + pid).c_str(), &status) != 0 || status.st_uid != 1000)
            continue;
        std::string stat = readText("/proc/" + pid + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state, parent, group, session;
        unsigned long tty = 0;
        fields >> state >> parent >> group >> session >> tty;
        bool has = major(tty) >= 136 && major(tty) <= 143;
        for (int fd = 0; fd < 64 && !has; ++fd) {
            char target[256] = {};
            if (readlink(("/proc/" + pid + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0)
                has = std::string(target).rfind("/dev/pts/", 0) == 0;
        }
        if (has)
            found.push_back(pid + " " + readText("/proc/" + pid + "/comm"));
    }
    closedir(proc);
    return found;
}

bool readKeyRuns()
{
    DIR *proc = opendir("/proc");
    bool found = false;
    while (dirent *entry = proc ? readdir(proc) : nullptr)
        found = found || readText(std::string("/proc/") + entry->d_name + "/comm") == "read-key\n";
    if (proc)
        closedir(proc);
    return found;
}

// The refusals: each leaves the rules, the names and the homes as they were.
TEST_F(Setup, RefusalsChangeNothingAndSayWhatToDo)
{
    plugUsb(one);
    plugUsb(two);
    Result first = run(kSudo + " --device " + one.eventNode);
    ASSERT_EQ(first.status, 0) << first.output;
    std::string keyboard = nodeNamed("AT Translated Set 2 keyboard");
    ASSERT_NE(keyboard, "");
    ASSERT_EQ(run("mkdir -p /dev/shm/locale && localedef -i en_US -f UTF-8 /dev/shm/locale/en_US.UTF-8").status, 0);
    const std::string handWritten = "/etc/udev/rules.d/70-quilldeck-hand.rules";
    const std::string root = "env -u SUDO_USER quilldeck-setup";
    struct Case {
        std::string what, prepare, command;
        int status;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"the main keyboard named with --device", "", kSudo + " --name kbd --device " + keyboard, 1,
         {"is \"AT Translated Set 2 keyboard\"", "not a USB device", "--device " + keyboard + " --allow-keyboard",
          "nothing was changed"}},
        {"the same pad under a second name", "", kSudo + " --name deck2 --device " + one.eventNode, 1,
         {one.eventNode + " is already the pad /dev/input/quilldeck ", "quilldeck-setup --remove"}},
        {"--remove of another user's rule", "", root + " --user qe --remove", 1,
         {kRule + " was written by quilldeck-setup for another user or pad (qd, quilldeck)", "left alone"}},
        {"--remove of a hand-written rule",
         "printf '%s\\n' 'SUBSYSTEM==\"input\", ATTRS{name}==\"Mine\", SYMLINK+=\"input/mine\"' >" + handWritten,
         kSudo + " --name hand --remove", 1, {handWritten + " was not written by quilldeck-setup"}},
        {"set-up over a hand-written rule", "", kSudo + " --name hand --device " + two.eventNode, 1,
         {handWritten + " was not written by quilldeck-setup", "choose another name"}},
        {"a name with a non-ASCII letter under a UTF-8 locale", "",
         "env LOCPATH=/dev/shm/locale LC_ALL=en_US.UTF-8 " + kSudo + " --name d\u00e9ck --device " + two.eventNode, 2,
         {"cannot be a pad's name", "ASCII only"}},
        {"a system user", "", root + " --user daemon --device " + two.eventNode, 2,
         {"daemon is a system account", "nothing was changed"}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        if (!test.prepare.empty()) {
            ASSERT_EQ(run(test.prepare).status, 0) << test.prepare;
        }
        std::string before = setupState();
        Result refused = run(test.command);
        EXPECT_EQ(refused.status, test.status) << refused.output;
        for (const std::string &text : test.says)
            EXPECT_NE(refused.output.find(text), std::string::npos) << "no '" << text << "' in: " << refused.output;
        run("udevadm settle");
        EXPECT_EQ(setupState(), before);
        std::cout << "[" << test.what << "]\n" << refused.output << "\n";
    }
    unlink(handWritten.c_str());
    EXPECT_EQ(linkOf(kNode), one.eventNode);
    EXPECT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
}

// A FIFO as the configuration, and set-up run in a terminal: the FIFO is
// refused at once, and no process of the user ever has that terminal, from
// which it could push a line for root's shell to run.
TEST_F(Setup, AFifoConfigurationIsRefusedAndNoStepOfTheUserHasRootsTerminal)
{
    plugUsb(two);
    const std::string fifo = kHome + "/.config/quillDeck-fifo.yaml";
    ASSERT_EQ(run("runuser -u qd -- mkfifo " + fifo).status, 0);
    std::string before = setupState();
    auto started = std::chrono::steady_clock::now();
    std::set<std::string> seen;
    std::string log = "/dev/shm/setup-pty.log";
    unlink(log.c_str());
    run("(timeout 90 script -qec \"" + kSudo + " --name fifo --allow-keyboard --device " + two.eventNode + "\" /dev/null; "
        "echo \"exit status $?\") >" + log + " 2>&1 </dev/null &");
    while (readText(log).find("exit status") == std::string::npos && secondsSince(started) < 100) {
        for (const std::string &process : userProcessesWithAPty())
            seen.insert(process);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string output = readText(log);
    std::cout << output;
    EXPECT_LT(secondsSince(started), 30) << output;
    EXPECT_NE(output.find(fifo + " is a FIFO, not a regular file"), std::string::npos) << output;
    EXPECT_NE(output.find("To finish, run as qd: quilldeck-setup --user --name fifo"), std::string::npos) << output;
    EXPECT_NE(output.find("exit status 1"), std::string::npos) << output;
    for (const std::string &process : seen)
        ADD_FAILURE() << "a process of qd had the set-up's terminal: " << process;
    // The rule is the root part's, and stays until it is removed.
    EXPECT_EQ(run(kSudo + " --name fifo --remove").status, 0);
    run("udevadm settle");
    EXPECT_EQ(setupState(), before);
    unlink(fifo.c_str());
}

// Two pads with one serial number: the one set up is named by its port, and
// the other does not get its name.
TEST_F(Setup, TwinSerialNumbersAreToldApartByThePort)
{
    UsbPad three{"pad3", 3, "TWIN", "qdisp3", ""}, four{"pad4", 4, "TWIN", "qdisp4", ""};
    plugUsb(three);
    plugUsb(four);
    Result setup = run(kSudo + " --name twin --device " + three.eventNode);
    EXPECT_EQ(setup.status, 0) << setup.output;
    EXPECT_NE(setup.output.find("shares its serial number TWIN with another plugged device of the same ids: it is "
                                "named by its port"), std::string::npos) << setup.output;
    std::string rule = readText("/etc/udev/rules.d/70-quilldeck-twin.rules");
    EXPECT_NE(rule.find("ENV{ID_PATH}==\"pci-"), std::string::npos) << rule;
    EXPECT_EQ(rule.find("ID_SERIAL_SHORT"), std::string::npos) << rule;
    EXPECT_EQ(linkOf(kNode + "-twin"), three.eventNode);
    EXPECT_EQ(run(kSudo + " --name twin --remove").status, 0);
    unplugUsb(three);
    unplugUsb(four);
}

// A user part that fails (here: the enablement's folder not writable)
// leaves the rule, a consistent state, and says which step failed and the
// one command that finishes; that command, run as the user, does, and run
// again changes nothing.
TEST_F(Setup, AFailedUserPartKeepsTheRuleAndNamesTheCommandThatFinishesIt)
{
    plugUsb(two);
    ASSERT_EQ(run("chmod 0555 " + kWants).status, 0);
    Result failed = run(kSudo + " --name locked --device " + two.eventNode);
    run("chmod 0755 " + kWants);
    std::cout << failed.output << "\n";
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find("cannot enable quilldeck@locked.service for qd"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find("Let qd write " + kWants.substr(0, kWants.size() - 1)), std::string::npos)
        << failed.output;
    EXPECT_NE(failed.output.find("To finish, run as qd: quilldeck-setup --user --name locked"), std::string::npos)
        << failed.output;
    EXPECT_EQ(failed.output.find("Enabled quilldeck@locked.service"), std::string::npos) << failed.output;
    EXPECT_EQ(failed.output.find("as it was"), std::string::npos) << failed.output;
    EXPECT_EQ(access("/etc/udev/rules.d/70-quilldeck-locked.rules", F_OK), 0);
    EXPECT_EQ(linkOf(kNode + "-locked"), two.eventNode);
    Result finished = asUser("quilldeck-setup --user --name locked");
    EXPECT_EQ(finished.status, 0) << finished.output;
    EXPECT_EQ(property("UnitFileState", "quilldeck@locked.service"), "enabled");
    std::string before = setupState();
    Result again = asUser("quilldeck-setup --user --name locked");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("Nothing changed in qd's configuration and services."), std::string::npos)
        << again.output;
    EXPECT_EQ(setupState(), before);
    EXPECT_EQ(run(kSudo + " --name locked --remove").status, 0);
    unlink((kHome + "/.config/quillDeck-locked.yaml").c_str());
}

// A second user whose manager runs but who is not at the seat: the pad is
// set up for them, and not started, with the reason.
TEST_F(Setup, AUserWhoCannotOpenThePadGetsTheRuleButNoStart)
{
    plugUsb(two);
    const std::string setup = "env -u SUDO_USER quilldeck-setup --user qe --name seat";
    Result done = run(setup + " --device " + two.eventNode);
    std::cout << done.output << "\n";
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_EQ(done.output.find("quillDeck is running"), std::string::npos) << done.output;
    EXPECT_EQ(access("/home/qe/.config/quillDeck-seat.yaml", F_OK), 0);
    auto asQe = [](const std::string &command) {
        return run("runuser -u qe -- env XDG_RUNTIME_DIR=/run/user/1001 systemctl --user " + command).output;
    };
    EXPECT_EQ(asQe("is-enabled quilldeck@seat.service"), "enabled");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The configuration written may start the service through its path
    // unit: then it waits for the access, and the set-up says so.
    const std::string state = asQe("show --value -p ActiveState quilldeck@seat.service");
    if (state == "active") {
        EXPECT_NE(done.output.find("quilldeck@seat.service waits for qe's session at the seat: qe cannot open the "
                                   "pad yet"), std::string::npos) << done.output;
        EXPECT_NE(run("journalctl --no-pager -o cat _SYSTEMD_USER_UNIT=quilldeck@seat.service").output.find(
                      "Permission denied; waiting for access to it"), std::string::npos);
    } else {
        EXPECT_EQ(state, "inactive");
        EXPECT_NE(done.output.find("quilldeck@seat.service is not started: qe cannot open the pad"), std::string::npos)
            << done.output;
    }
    EXPECT_EQ(asQe("show --value -p NRestarts quilldeck@seat.service"), "0");
    Result removed = run(setup + " --remove");
    EXPECT_EQ(removed.status, 0) << removed.output;
}

// A virtual console of its own, in front while it lives, that the keys
// typed reach; held open, so that its input outlives a set-up run on it.
struct Console {
    static constexpr int kNumber = 8;
    const std::string path = "/dev/tty" + std::to_string(kNumber);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int switcher = open("/dev/tty0", O_RDWR | O_NOCTTY);
    Console()
    {
        if (switcher >= 0 && ioctl(switcher, VT_ACTIVATE, kNumber) == 0)
            ioctl(switcher, VT_WAITACTIVE, kNumber);
    }
    ~Console()
    {
        if (switcher >= 0)
            ioctl(switcher, VT_ACTIVATE, 1);
        close(switcher);
        close(fd);
    }
    bool ready() const { return fd >= 0 && switcher >= 0; }
    int waiting() const
    {
        int bytes = -1;
        return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
    }
};

// --device in a terminal: the Enter is still asked for, and an Enter from
// the device named marks it as the keyboard one types with.
TEST_F(Setup, WithADeviceNamedInATerminalAnEnterFromThatDeviceIsRefused)
{
    plugUsb(two);
    Console console;
    ASSERT_TRUE(console.ready()) << strerror(errno);
    std::string before = setupState();
    SetupRun setup("--name typed --timeout 20 --device " + two.eventNode, console.path);
    EXPECT_TRUE(setup.says("Now press Enter on the keyboard you type with")) << setup.output();
    EXPECT_TRUE(setup.answer("ret", two.display, "exit status")) << setup.output();
    EXPECT_EQ(setup.status(), 1) << setup.output();
    EXPECT_NE(setup.output().find("the Enter came from the same device as the key, so " + two.eventNode +
                                  " is the keyboard you type with"), std::string::npos) << setup.output();
    EXPECT_EQ(setupState(), before);
}

// An interactive set-up at a console: the pad's key and the Enter reach the
// console too, and are gone from its input when the set-up ends.
TEST_F(Setup, TheKeysTypedForTheSetUpAreNotLeftForTheNextShell)
{
    plugUsb(one);
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
    // While the console of its own is in front, qd's session on tty1 is not
    // the seat's active one, and udev's ACL may leave qd: whether the
    // service runs afterwards is not what is looked at here.
    Console console;
    ASSERT_TRUE(console.ready()) << strerror(errno);
    SetupRun setup("--timeout 20", console.path);
    EXPECT_TRUE(setup.says("Press and release a key on the pad")) << setup.output();
    EXPECT_TRUE(setup.answer("a", one.display, "Now press Enter")) << setup.output();
    EXPECT_TRUE(setup.answer("ret", "", "/dev/input/quilldeck is the pad.")) << setup.output();
    EXPECT_EQ(setup.status(), 0) << setup.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(console.waiting(), 0) << "bytes left on the console for the next shell";
}

// A configuration that names another device: the set-up says the service
// is not started, and it is not started behind that message either.
TEST_F(Setup, NotStartedMeansNotStarted)
{
    plugUsb(one);
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
    std::string kept = readText(kConfig);
    writeAsUser(kConfig, "devicePath: /dev/input/by-id/usb-Other_Pad-event-kbd\nlogLevel: info\n");
    SetupRun setup("");
    EXPECT_TRUE(setup.says("Press and release a key on the pad")) << setup.output();
    EXPECT_TRUE(setup.answer("a", one.display, "Now press Enter")) << setup.output();
    EXPECT_TRUE(setup.answer("ret", "", "exit status")) << setup.output();
    EXPECT_EQ(setup.status(), 0) << setup.output();
    EXPECT_NE(setup.output().find("quilldeck.service is not started while"), std::string::npos) << setup.output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(property("ActiveState"), "inactive");
    writeAsUser(kConfig, kept);
    ASSERT_EQ(asUser("systemctl --user start quilldeck.service").status, 0);
}

// SIGTERM to the set-up alone, while it waits for a key: the key reader
// ends with it, and the stopped quilldeck runs again.
TEST_F(Setup, ATerminatedSetUpLeavesNoKeyReaderBehind)
{
    plugUsb(one);
    ASSERT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
    SetupRun setup("--timeout 60");
    ASSERT_TRUE(setup.says("Press and release a key on the pad")) << setup.output();
    ASSERT_TRUE(waitUntil(readKeyRuns));
    ASSERT_EQ(kill(setup.pid(), SIGTERM), 0);
    EXPECT_TRUE(waitUntil([] { return !readKeyRuns(); }, 3000)) << "read-key still runs";
    EXPECT_TRUE(waitUntil([] { return unitRunning("quilldeck.service"); }));
}

// --remove looks at the user's configuration as the user: whether a file
// that only root may see exists does not show in what it says.
TEST_F(Setup, RemoveDoesNotTellWhetherARootOnlyFileExists)
{
    const std::string config = kHome + "/.config/quillDeck-probe.yaml";
    ASSERT_EQ(run("mkdir -p /root/hidden && chmod 0700 /root/hidden && touch /root/hidden/there").status, 0);
    std::vector<std::string> said;
    for (const std::string target : {"/root/hidden/there", "/root/hidden/not-there"}) {
        ASSERT_EQ(run("runuser -u qd -- ln -sfn " + target + " " + config).status, 0);
        Result removed = run(kSudo + " --name probe --remove");
        EXPECT_EQ(removed.status, 0) << removed.output;
        said.push_back(removed.output);
    }
    EXPECT_EQ(said[0], said[1]);
    unlink(config.c_str());
}

// The faults an earlier set-up had that need udev, systemd and a pad, one
// row each; tests/setup.sh has a row for each of the others.
TEST_F(Setup, TheFaultsOfAnEarlierSetUpAreMended)
{
    plugUsb(one);
    plugUsb(two);
    const std::string rules = "/etc/udev/rules.d/";
    const std::string config = kHome + "/.config/";
    const std::string wants = kWants.substr(0, kWants.size() - 1);
    // A run in a terminal of its own, which waits for the Enter while the
    // test changes something under it; then the Enter, from the PS/2 keyboard.
    auto waitingRun = [&](const std::string &arguments, const std::function<void()> &meanwhile) {
        Console console;
        EXPECT_TRUE(console.ready()) << strerror(errno);
        SetupRun setup("--timeout 30 " + arguments, console.path);
        EXPECT_TRUE(setup.says("Now press Enter on the keyboard you type with")) << setup.output();
        meanwhile();
        EXPECT_TRUE(setup.answer("ret", "", "exit status")) << setup.output();
        return Result{setup.status(), setup.output()};
    };
    struct Row {
        int fault;
        std::string what;
        std::function<void()> check;
    };
    const std::vector<Row> rows = {
        {1, "a replacement never overwrites a backup, and --remove names every one", [&] {
             UsbPad three{"pad3", 3, "QDPAD0003", "qdisp3", ""}, four{"pad4", 4, "QDPAD0004", "qdisp4", ""};
             plugUsb(three);
             plugUsb(four);
             Result first = run(kSudo + " --name bak --device " + three.eventNode);
             ASSERT_EQ(first.status, 0) << first.output;
             writeAsUser(rules + "70-quilldeck-bak.rules.old", "# an earlier backup\n");
             chown((rules + "70-quilldeck-bak.rules.old").c_str(), 0, 0);
             FileState rule = fileState(rules + "70-quilldeck-bak.rules");
             Result second = run(kSudo + " --name bak --device " + four.eventNode);
             std::cout << second.output << "\n";
             EXPECT_EQ(second.status, 0) << second.output;
             EXPECT_NE(second.output.find("The earlier one is kept as " + rules + "70-quilldeck-bak.rules.old.2"),
                       std::string::npos) << second.output;
             EXPECT_EQ(readText(rules + "70-quilldeck-bak.rules.old"), "# an earlier backup\n");
             std::string kept = run("cat " + rules + "70-quilldeck-bak.rules.old.2*").output;
             EXPECT_EQ(kept + "\n", rule.text) << kept;
             EXPECT_TRUE(waitUntil([&] { return linkOf(kNode + "-bak") == four.eventNode; }));
             Result removed = run(kSudo + " --name bak --remove");
             EXPECT_EQ(removed.status, 0) << removed.output;
             EXPECT_NE(removed.output.find("Kept " + rules + "70-quilldeck-bak.rules.old,"), std::string::npos)
                 << removed.output;
             EXPECT_NE(removed.output.find("Kept " + rules + "70-quilldeck-bak.rules.old.2"), std::string::npos)
                 << removed.output;
             run("rm -f " + rules + "70-quilldeck-bak.rules.old*");
             unlink((config + "quillDeck-bak.yaml").c_str());
             unplugUsb(three);
             unplugUsb(four);
         }},
        {3, "a configuration saved during the run is the user's: never claimed, never removed", [&] {
             const std::string saved = config + "quillDeck-saved.yaml";
             const std::string mine = "devicePath: /dev/input/quilldeck-saved\nlogLevel: info\n# mine\n";
             ASSERT_EQ(run("chmod 0555 " + kWants).status, 0);
             Result failed = waitingRun("--name saved --device " + two.eventNode, [&] { writeAsUser(saved, mine); });
             run("chmod 0755 " + kWants);
             std::cout << failed.output << "\n";
             EXPECT_EQ(failed.status, 1) << failed.output;
             EXPECT_EQ(failed.output.find("Wrote " + saved), std::string::npos) << failed.output;
             EXPECT_EQ(failed.output.find("removed " + saved), std::string::npos) << failed.output;
             EXPECT_NE(failed.output.find("Kept " + saved + ", which already names"), std::string::npos);
             EXPECT_NE(failed.output.find("To finish, run as qd: quilldeck-setup --user --name saved"),
                       std::string::npos) << failed.output;
             EXPECT_EQ(readText(saved), mine);
             // The rule is the root part's: it stays, and is removed with its name.
             EXPECT_EQ(access((rules + "70-quilldeck-saved.rules").c_str(), F_OK), 0);
             EXPECT_EQ(run(kSudo + " --name saved --remove").status, 0);
             EXPECT_EQ(readText(saved), mine);
             unlink(saved.c_str());
         }},
        {4, "a rule written by another while the run waits is checked again, and not replaced", [&] {
             const std::string rule = rules + "70-quilldeck-race.rules";
             const std::string theirs = "# Written by quilldeck-setup for the user qe and the pad name quilldeck-race: "
                                        "the pad \"X\".\n# Undo with: quilldeck-setup --user qe --name race --remove\n";
             Result refused = waitingRun("--name race --device " + two.eventNode,
                                         [&] { std::ofstream(rule) << theirs; });
             EXPECT_EQ(refused.status, 1) << refused.output;
             EXPECT_NE(refused.output.find("for another user or pad (qe, quilldeck-race)"), std::string::npos)
                 << refused.output;
             EXPECT_EQ(readText(rule), theirs);
             unlink(rule.c_str());
         }},
        {6, "twin serial numbers are compared as udev reports them", [&] {
             UsbPad three{"pad3", 3, "QDSP1 ", "qdisp3", ""}, four{"pad4", 4, "QDSP1 ", "qdisp4", ""};
             plugUsb(three);
             plugUsb(four);
             // The kernel keeps the blank that udev's ID_SERIAL_SHORT drops.
             EXPECT_EQ(run("cat /sys/bus/usb/devices/*/serial | grep -c '^QDSP1 $'").output, "2");
             Result setup = run(kSudo + " --name sp --device " + three.eventNode);
             EXPECT_EQ(setup.status, 0) << setup.output;
             EXPECT_NE(setup.output.find("shares its serial number QDSP1 with another plugged device of the same "
                                         "ids: it is named by its port"), std::string::npos) << setup.output;
             EXPECT_EQ(readText(rules + "70-quilldeck-sp.rules").find("ID_SERIAL_SHORT"), std::string::npos);
             EXPECT_EQ(run(kSudo + " --name sp --remove").status, 0);
             unplugUsb(three);
             unplugUsb(four);
         }},
        {9, "a failed user part leaves the rule and the quilldeck it started, and the command that finishes", [&] {
             // With the user's own configuration there, the rule's trigger
             // starts quilldeck at once.
             const std::string stuck = config + "quillDeck-stuck.yaml";
             writeAsUser(stuck, "devicePath: /dev/input/quilldeck-stuck\nlogLevel: info\n");
             std::string before = setupState();
             ASSERT_EQ(run("chown root:root " + kWants).status, 0);
             Result failed = run(kSudo + " --name stuck --device " + two.eventNode);
             run("chown qd:qd " + kWants);
             std::cout << "The failed user part as root sees it:\n" << failed.output << "\n";
             EXPECT_EQ(failed.status, 1) << failed.output;
             // The user part's own lines (the configuration kept, then its
             // failure) follow the heading, each marked as the user's.
             const size_t heading = failed.output.find("  what quilldeck-setup --user printed, run as qd:\n");
             EXPECT_NE(heading, std::string::npos) << failed.output;
             EXPECT_NE(failed.output.find("\n  qd> quilldeck-setup: cannot enable quilldeck@stuck.service for qd",
                                          heading),
                       std::string::npos) << failed.output;
             EXPECT_NE(failed.output.find("To finish, run as qd: quilldeck-setup --user --name stuck"),
                       std::string::npos) << failed.output;
             EXPECT_EQ(failed.output.find("as it was"), std::string::npos) << failed.output;
             EXPECT_EQ(linkOf(kNode + "-stuck"), two.eventNode);
             Result finished = asUser("quilldeck-setup --user --name stuck");
             EXPECT_EQ(finished.status, 0) << finished.output;
             EXPECT_TRUE(waitUntil([] { return unitRunning("quilldeck@stuck.service"); }));
             EXPECT_EQ(run(kSudo + " --name stuck --remove").status, 0);
             run("udevadm settle");
             EXPECT_EQ(setupState(), before);
             unlink(stuck.c_str());
         }},
        {12, "the example is copied from where nothing leaves it out", [&] {
             ASSERT_EQ(run("mount -t tmpfs nodoc /usr/share/doc").status, 0);
             Result setup = run(kSudo + " --name nodoc --device " + two.eventNode);
             run("umount /usr/share/doc");
             EXPECT_EQ(setup.status, 0) << setup.output;
             EXPECT_NE(readText(config + "quillDeck-nodoc.yaml").find("\ndevicePath: /dev/input/quilldeck-nodoc\n"),
                       std::string::npos);
             EXPECT_EQ(run(kSudo + " --name nodoc --remove").status, 0);
             unlink((config + "quillDeck-nodoc.yaml").c_str());
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("fault " + std::to_string(row.fault) + ": " + row.what);
        auto started = std::chrono::steady_clock::now();
        row.check();
        std::cout << "[fault " << row.fault << "] " << secondsSince(started) << " s\n";
    }
}


// A pad that sends other keys than A to T, named in its configuration's
// padKeys: the set-up waits for one of them (a letter is not taken), says
// which came, and names the pad's node that has the first of them.
TEST_F(Setup, APadOfOtherKeysIsTakenByAKeyOfItsPadKeys)
{
    plugUsb(two);
    const std::string config = kHome + "/.config/quillDeck-num.yaml";
    writeAsUser(config, "devicePath: /dev/input/quilldeck-num\nlogLevel: info\npadKeys: [1, 2, 3, 4, 5, 6, 7, 8, 9, 0, "
                        "f13, f14, f15, f16, f17, f18, f19, f20, f21, f22]\n");
    SetupRun setup("--name num");
    ASSERT_TRUE(setup.says("Press and release a key on the pad (one of the keys that padKeys names in " + config + ")"))
        << setup.output();
    typeKey("a", two.display);
    ASSERT_TRUE(setup.answer("1", two.display, "Now press Enter")) << setup.output();
    EXPECT_NE(setup.output().find("at " + two.eventNode + "; it sent 1."), std::string::npos) << setup.output();
    ASSERT_TRUE(setup.answer("ret", "", "exit status")) << setup.output();
    std::cout << setup.output();
    EXPECT_EQ(setup.status(), 0) << setup.output();
    EXPECT_NE(readText("/etc/udev/rules.d/70-quilldeck-num.rules").find(R"(ATTRS{capabilities/key}=="*[4-7c-f]", \)"),
              std::string::npos) << readText("/etc/udev/rules.d/70-quilldeck-num.rules");
    EXPECT_TRUE(waitUntil([&] { return linkOf(kNode + "-num") == two.eventNode; }));
    EXPECT_EQ(run(kSudo + " --name num --remove").status, 0);
    unlink(config.c_str());
}

// --send-keys: /dev/uinput given to the user at the seat, so that quillDeck
// can send keys from the pad, and taken away again.
const std::string kUinput = "/dev/uinput";
const std::string kKeysRule = "/etc/udev/rules.d/60-quilldeck-uinput.rules";
const std::string kKeysModules = "/etc/modules-load.d/quilldeck-uinput.conf";

// Whether a program of qd's can make a keyboard on /dev/uinput: a child
// that drops to qd's uid makes one, declaring the keyboard's keys, and the
// input device is looked for by its name.
bool qdMakesAKeyboard(const std::string &name)
{
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(1000) != 0 || setuid(1000) != 0)
            _exit(2);
        int fd = open(kUinput.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            _exit(3);
        ioctl(fd, UI_SET_EVBIT, EV_KEY);
        for (int key = KEY_ESC; key <= KEY_MICMUTE; ++key)
            ioctl(fd, UI_SET_KEYBIT, key);
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        strncpy(setup.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
        if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0)
            _exit(4);
        if (write(ready[1], "y", 1) != 1)
            _exit(5);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char made = 0;
    bool created = child > 0 && read(ready[0], &made, 1) == 1;
    close(ready[0]);
    bool seen = created && waitUntil([&] { return !nodeNamed(name).empty(); }, 10000);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return seen;
}

TEST_F(Setup, SendKeysGivesUinputToTheUserAtTheSeat)
{
    ASSERT_EQ(access(kUinput.c_str(), F_OK), 0) << "the guest has no " << kUinput;
    EXPECT_NE(asUser("exec 3<>" + kUinput).status, 0) << "qd could open " << kUinput << " before --send-keys";
    EXPECT_FALSE(qdMakesAKeyboard("quillDeck setup probe 0"));
    Result given = run(kSudo + " --send-keys");
    std::cout << given.output << "\n";
    EXPECT_EQ(given.status, 0) << given.output;
    EXPECT_NE(given.output.find("Any process of the user at the seat may now make a keyboard"), std::string::npos)
        << given.output;
    EXPECT_NE(given.output.find("qd can open " + kUinput + " now"), std::string::npos) << given.output;
    EXPECT_NE(readText(kKeysRule).find(R"(KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput")"),
              std::string::npos) << readText(kKeysRule);
    EXPECT_NE(readText(kKeysModules).find("\nuinput\n"), std::string::npos) << readText(kKeysModules);
    EXPECT_EQ(asUser("exec 3<>" + kUinput).status, 0);
    EXPECT_TRUE(qdMakesAKeyboard("quillDeck setup probe 1")) << "qd cannot make a keyboard on " << kUinput;
    std::string before = setupState() + readText(kKeysModules);
    Result again = run(kSudo + " --send-keys");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("Nothing changed: " + kUinput + " was already given"), std::string::npos) << again.output;
    EXPECT_EQ(setupState() + readText(kKeysModules), before);
}

// The tap that sends Ctrl+C, read back from quillDeck's own keyboard. It
// needs a quilldeck whose cells can send keys: until then it is skipped,
// and says so.
TEST_F(Setup, ATapThatSendsCtrlCIsReadBackFromQuillDecksKeyboard)
{
    const std::string sending = "devicePath: " + kNode + "\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n"
                                "      key0:\n        send: ctrl+c\n";
    const std::string probe = "/dev/shm/send.yaml";
    writeAsUser(probe, sending);
    Result check = asUser("quilldeck --check -c " + probe);
    unlink(probe.c_str());
    if (check.status != 0 || check.output.find("ctrl+c") == std::string::npos)
        GTEST_SKIP() << "this quilldeck has no send: in its cells (--check said: " << check.output << ")";
    plugUsb(one);
    Result setup = run(kSudo + " --device " + one.eventNode);
    ASSERT_EQ(setup.status, 0) << setup.output;
    std::string kept = readText(kConfig);
    writeAsUser(kConfig, sending);
    // quilldeck takes an edit at the next release: that release reloads the
    // file and makes the keyboard, whose first keys go out before a reader
    // is there.
    std::string keys;
    for (int tap = 0; tap < 3 && keys.empty(); ++tap) {
        typeKey("a", one.display);
        waitUntil([&] { return !(keys = nodeNamed("quillDeck keys")).empty(); }, 10000);
    }
    EXPECT_FALSE(keys.empty()) << "no quillDeck keys device: " << journalSince(time(nullptr) - 40);
    int reader = keys.empty() ? -1 : open(keys.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(reader, 0) << keys;
    if (reader >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pendingEvents(reader);
        typeKey("a", one.display);
        std::vector<std::pair<int, int>> got;
        waitUntil([&] {
            for (const input_event &event : pendingEvents(reader))
                if (event.type == EV_KEY)
                    got.push_back({event.code, event.value});
            return got.size() >= 4;
        }, 10000);
        close(reader);
        const std::vector<std::pair<int, int>> wanted = {{KEY_LEFTCTRL, 1}, {KEY_C, 1}, {KEY_C, 0}, {KEY_LEFTCTRL, 0}};
        EXPECT_EQ(got, wanted);
    }
    writeAsUser(kConfig, kept);
}

TEST_F(Setup, SendKeysRemoveTakesUinputAwayAgain)
{
    Result removed = run(kSudo + " --send-keys --remove");
    std::cout << removed.output << "\n";
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_NE(removed.output.find(kUinput + " is root's alone again."), std::string::npos) << removed.output;
    EXPECT_NE(access(kKeysRule.c_str(), F_OK), 0);
    EXPECT_NE(access(kKeysModules.c_str(), F_OK), 0);
    EXPECT_NE(asUser("exec 3<>" + kUinput).status, 0) << run("getfacl -p " + kUinput).output;
    EXPECT_FALSE(qdMakesAKeyboard("quillDeck setup probe 2"));
    // Nor is it given again when qd's session at the seat begins anew.
    relogin();
    EXPECT_NE(asUser("exec 3<>" + kUinput).status, 0) << run("getfacl -p " + kUinput).output;
    Result again = run(kSudo + " --send-keys --remove");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("Nothing to remove"), std::string::npos) << again.output;
}

// What others gave /dev/uinput stays through --send-keys --remove: another
// rule that tags it for the seat (as a game controller's package ships
// one), whose access the user keeps and the output names, and an admin's
// group entry, which stays while the user's entry goes.
TEST_F(Setup, SendKeysRemoveLeavesWhatOthersGaveUinput)
{
    const std::string other = "/etc/udev/rules.d/60-steam-input.rules";
    const std::string adm = run("getent group adm | cut -d: -f3").output;
    const std::string apply = "udevadm control --reload && udevadm trigger --action=change --subsystem-match=misc "
                              "--sysname-match=uinput && udevadm settle";
    struct Row {
        std::string what, give, undo;
        bool keeps;
        std::string says, acl;
    };
    const std::vector<Row> rows = {
        {"another rule",
         "echo 'KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"' >" + other,
         "rm -f " + other + " && " + apply + " && setfacl -b " + kUinput, true,
         "Another udev rule still gives " + kUinput + " to the user at the seat, so its ACL is left as it is (udevadm "
         "info " + kUinput + " shows uaccess in its CURRENT_TAGS",
         "user:qd:rw-"},
        {"an admin's group", "setfacl -m g:adm:rw " + kUinput, "setfacl -b " + kUinput, false,
         "The user at the seat has " + kUinput + " no more; its ACL keeps the entries of groups (g:" + adm + ")",
         "group:adm:rw-"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(run(row.give).status, 0);
        Result given = run(kSudo + " --send-keys");
        EXPECT_EQ(given.status, 0) << given.output;
        EXPECT_EQ(asUser("exec 3<>" + kUinput).status, 0) << run("getfacl -p " + kUinput).output;
        Result removed = run(kSudo + " --send-keys --remove");
        std::cout << removed.output << "\n";
        std::string acl = run("getfacl -cp " + kUinput).output;
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_NE(removed.output.find(row.says), std::string::npos) << removed.output;
        EXPECT_NE(access(kKeysRule.c_str(), F_OK), 0);
        EXPECT_NE(access(kKeysModules.c_str(), F_OK), 0);
        EXPECT_EQ(asUser("exec 3<>" + kUinput).status == 0, row.keeps) << acl;
        EXPECT_NE(acl.find(row.acl), std::string::npos) << acl;
        if (!row.keeps) {
            EXPECT_EQ(acl.find("user:qd"), std::string::npos) << acl;
        }
        EXPECT_EQ(run(row.undo).status, 0);
        EXPECT_NE(asUser("exec 3<>" + kUinput).status, 0) << run("getfacl -p " + kUinput).output;
    }
}

}  // namespace
