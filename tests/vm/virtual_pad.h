// A virtual 20-key pad on /dev/uinput, and the helpers that the tests and the
// benchmark share to run quilldeck against it in the virtual machine.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/uinput.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../wait_until.h"

// The letters A to T in grid order, row by row, as the pad sends them.
inline const std::vector<int> kPadKeys = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J,
                                          KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T};
// Keys that a real pad might have beyond the letters, unknown to quilldeck.
inline const std::vector<int> kStrayKeys = {KEY_W, KEY_Z, KEY_1};

inline void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

inline std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct VirtualPad {
    int fd = -1;
    std::string name;
    std::string eventNode;
};

// The pad's event node, found the way a user would: the input device in
// sysfs whose name is the pad's.
inline std::string findEventNode(const std::string &name)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (DIR *dir = opendir("/sys/class/input")) {
            std::string found;
            while (dirent *entry = readdir(dir)) {
                std::string node = entry->d_name;
                if (node.rfind("event", 0) != 0)
                    continue;
                std::string deviceName = readText("/sys/class/input/" + node + "/device/name");
                if (deviceName == name + "\n" && access(("/dev/input/" + node).c_str(), F_OK) == 0)
                    found = "/dev/input/" + node;
            }
            closedir(dir);
            if (!found.empty())
                return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("no event node for " + name + " in /sys/class/input");
}

// A pad with the letters and the stray keys, or with the keys given (a second
// node of the same pad, say, that has only media keys).
inline VirtualPad createPad(const std::string &name, std::vector<int> keys = {})
{
    if (keys.empty()) {
        keys = kPadKeys;
        keys.insert(keys.end(), kStrayKeys.begin(), kStrayKeys.end());
    }
    VirtualPad pad;
    pad.name = name;
    // Close-on-exec: quilldeck, started from the test, is not to hold it.
    pad.fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pad.fd < 0)
        fail("open /dev/uinput");
    ioctl(pad.fd, UI_SET_EVBIT, EV_KEY);
    ioctl(pad.fd, UI_SET_EVBIT, EV_MSC);
    ioctl(pad.fd, UI_SET_MSCBIT, MSC_SCAN);
    for (int key : keys)
        ioctl(pad.fd, UI_SET_KEYBIT, key);
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x1209;
    setup.id.product = 0x0020;
    strncpy(setup.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    if (ioctl(pad.fd, UI_DEV_SETUP, &setup) < 0 || ioctl(pad.fd, UI_DEV_CREATE) < 0)
        fail("create the virtual pad");
    pad.eventNode = findEventNode(name);
    return pad;
}

inline void emit(const VirtualPad &pad, int type, int code, int value)
{
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    if (write(pad.fd, &event, sizeof event) != sizeof event)
        fail("write to the virtual pad");
}

inline void press(const VirtualPad &pad, int code, int value)
{
    emit(pad, EV_KEY, code, value);
    emit(pad, EV_SYN, SYN_REPORT, 0);
}

inline void tap(const VirtualPad &pad, int code)
{
    press(pad, code, 1);
    press(pad, code, 0);
}

inline void destroyPad(VirtualPad &pad)
{
    if (pad.fd < 0)
        return;
    ioctl(pad.fd, UI_DEV_DESTROY);
    close(pad.fd);
    pad.fd = -1;
}

// Input events that a reader of the node can take without waiting.
inline std::vector<input_event> pendingEvents(int readerFd)
{
    std::vector<input_event> events;
    input_event event;
    while (read(readerFd, &event, sizeof event) == sizeof event)
        events.push_back(event);
    return events;
}

// Evdev hands an event to every open reader inside the writer's write call,
// unless one of them holds the grab. So a probe that a plain reader does not
// find right after the write shows that the grab has taken effect.
inline bool waitForGrab(const VirtualPad &pad, int timeoutMs = 20000)
{
    int reader = open(pad.eventNode.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader < 0)
        fail("open " + pad.eventNode);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool grabbed = false;
    while (!grabbed && std::chrono::steady_clock::now() < deadline) {
        pendingEvents(reader);
        emit(pad, EV_MSC, MSC_SCAN, 1);
        emit(pad, EV_SYN, SYN_REPORT, 0);
        grabbed = pendingEvents(reader).empty();
        if (!grabbed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(reader);
    return grabbed;
}

// quilldeck as a child process, its standard output and error in files.
struct Daemon {
    pid_t pid = -1;
    std::string stdoutPath;
    std::string stderrPath;
};

// Starts `binary -c config`, then the options given; with a uid, the child
// drops root to it first. With closeInputAndOutput, it starts with
// descriptors 0 and 1 closed.
inline Daemon startDaemon(const std::string &binary, const std::string &config, const std::string &dir,
                          uid_t uid = 0, bool closeInputAndOutput = false, const std::vector<std::string> &options = {})
{
    std::vector<const char *> argv = {binary.c_str(), "-c", config.c_str()};
    for (const std::string &option : options)
        argv.push_back(option.c_str());
    argv.push_back(nullptr);
    Daemon daemon;
    daemon.stdoutPath = dir + "/stdout";
    daemon.stderrPath = dir + "/stderr";
    int out = open(daemon.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(daemon.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0)
        fail("create the daemon's output files in " + dir);
    daemon.pid = fork();
    if (daemon.pid < 0)
        fail("fork");
    if (daemon.pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        if (closeInputAndOutput) {
            close(0);
            close(1);
        }
        if (uid != 0 && (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0))
            _exit(126);
        execv(binary.c_str(), const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(out);
    close(err);
    return daemon;
}

// The daemon's wait status once it has ended, or -1 if it is still running
// after the time-out.
inline int waitDaemon(Daemon &daemon, int timeoutMs = 20000)
{
    int status = -1;
    bool ended = waitUntil([&] { return waitpid(daemon.pid, &status, WNOHANG) == daemon.pid; }, timeoutMs);
    if (!ended)
        return -1;
    daemon.pid = -1;
    return status;
}

inline int stopDaemon(Daemon &daemon, int signal = SIGTERM)
{
    if (daemon.pid < 0)
        return -1;
    kill(daemon.pid, signal);
    return waitDaemon(daemon);
}
