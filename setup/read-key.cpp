// Tells quilldeck-setup which input device a key came from: it watches the
// event nodes given that have every key of a set, and prints the node on
// which one of those keys is pressed and released first. The nodes are only
// read, never grabbed, so the keys still reach the console or desktop.
//
// usage: read-key SECONDS letters|enter|any|keys=NAME,... NODE...
// The keys: A to T, Enter, any key of a keyboard (codes 1 to 255), or those
// named (the kernel's names without KEY_, in any case: 1, f13, volumeup),
// all of which a node must have. It prints the node, then a line with the
// code and the name of the key. With SECONDS 0 it waits for nothing and
// prints every node that has the keys. Exit status: 0 a node printed, 1 no
// key within the time, 2 no node has the keys, 3 a usage error or a name
// that is no key's.
//
//   read-key code NAME...
//                        prints the code of each key name, one a line;
//                        status 3 (the name on stderr) for one that is no
//                        key's.
//
// Two more small jobs for quilldeck-setup, which has no way of its own to do
// them from bash:
//   read-key file PATH   prints PATH (at most 1 MiB) if it is a regular file;
//                        run as the user, on the user's configuration.
//                        Status 0 printed, 4 not a regular file (its kind is
//                        named), 5 no such file, 6 another error.
//   read-key flush       drops the input waiting on the terminal that is
//                        standard input: the keys typed for the set-up.
//   read-key link PATH   prints where the symbolic link PATH leads; run as
//                        the user, on the user's enablement links. Status 0
//                        printed, 4 not a link, 5 no such file, 6 another
//                        error (it cannot be looked at: named on stderr).
//   read-key exec COMMAND...
//                        runs COMMAND in a session of its own, with no
//                        descriptor open beyond 0, 1 and 2 (whatever the
//                        caller of the set-up left open), and when it ends,
//                        or when this is told to end, ends every process it
//                        started as well: the steps that run as the user
//                        start through it. Status: COMMAND's, or 128 and
//                        the signal.

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

const std::vector<int> kLetters = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J,
                                   KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T};
const std::vector<int> kEnter = {KEY_ENTER};
// The keys a keyboard may send, for a pad that sends other keys than A to T.
constexpr int kLastKeyboardKey = 255;

struct KeyName {
    const char *name;
    int code;
};
// The kernel's key names, from its header, KEY_ and all; the first of the
// names of one code is its own, the others are the kernel's aliases.
const KeyName kKeyNames[] = {
#include "key-names.inc"
};

int keyCode(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const KeyName &key : kKeyNames)
        if (name == key.name + 4)
            return key.code;
    return -1;
}
std::string keyName(int code)
{
    for (const KeyName &key : kKeyNames)
        if (key.code == code) {
            std::string name = key.name + 4;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            return name;
        }
    return std::to_string(code);
}

constexpr size_t kBitsPerWord = 8 * sizeof(unsigned long);

// Whether the node has every key given, or, with none given, any key of a
// keyboard.
bool hasKeys(int fd, const std::vector<int> &keys)
{
    unsigned long bits[KEY_MAX / kBitsPerWord + 1] = {};
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits), bits) < 0)
        return false;
    auto has = [&](int key) { return (bits[key / kBitsPerWord] & (1UL << (key % kBitsPerWord))) != 0; };
    if (keys.empty()) {
        for (int key = 1; key <= kLastKeyboardKey; ++key)
            if (has(key))
                return true;
        return false;
    }
    for (int key : keys)
        if (!has(key))
            return false;
    return true;
}

struct Watched {
    std::string node;
    int fd;
    // Keys pressed since the start: a release counts only after its press,
    // so the Enter that started this program is not taken for an answer.
    std::set<int> pressed;
};

const char *kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISDIR(mode))
        return "a folder";
    return "not a regular file";
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer,
// for as long as the file's owner likes. O_NOCTTY: a terminal named by the
// path must not become the controlling one.
int printFile(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        fprintf(stderr, "%s: %s\n", path, strerror(error));
        return error == ENOENT ? 5 : 6;
    }
    struct stat status = {};
    if (fstat(fd, &status) < 0) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return 6;
    }
    if (!S_ISREG(status.st_mode)) {
        printf("%s\n", kindOf(status.st_mode));
        return 4;
    }
    char chunk[65536];
    size_t total = 0;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            fprintf(stderr, "%s: %s\n", path, strerror(errno));
            return 6;
        }
        if (got == 0 || total >= (1u << 20))
            return 0;
        fwrite(chunk, 1, static_cast<size_t>(got), stdout);
        total += static_cast<size_t>(got);
    }
}

int printLink(const char *path)
{
    struct stat status = {};
    if (lstat(path, &status) < 0) {
        int error = errno;
        fprintf(stderr, "%s: %s\n", path, strerror(error));
        return error == ENOENT || error == ENOTDIR ? 5 : 6;
    }
    if (!S_ISLNK(status.st_mode))
        return 4;
    char target[4096];
    ssize_t got = readlink(path, target, sizeof target - 1);
    if (got < 0) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return 6;
    }
    target[got] = '\0';
    printf("%s\n", target);
    return 0;
}

// The processes whose parent this one is, from /proc.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        FILE *status = fopen((std::string("/proc/") + entry->d_name + "/status").c_str(), "r");
        char line[256];
        while (status && fgets(line, sizeof line, status)) {
            if (strncmp(line, "PPid:", 5) == 0) {
                if (strtol(line + 5, nullptr, 10) == getpid())
                    found.push_back(static_cast<pid_t>(strtol(entry->d_name, nullptr, 10)));
                break;
            }
        }
        if (status)
            fclose(status);
    }
    if (proc)
        closedir(proc);
    return found;
}

// As a subreaper, this process becomes the parent of every orphan below it,
// however it detached itself (a double fork, setsid): killing its children
// until none is left ends them all, stopped ones included. The step's own
// process group goes first, in one call, since a chain that forks and exits
// faster than /proc is read stays in it; its number cannot be taken by
// another process while a member is left, and once none is, it is not
// signalled again.
void endEveryDescendant(pid_t group)
{
    bool groupLeft = true;
    for (;;) {
        if (groupLeft && kill(-group, SIGKILL) != 0 && errno == ESRCH)
            groupLeft = false;
        for (pid_t child : children())
            kill(child, SIGKILL);
        int status = 0;
        pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped < 0 && errno == ECHILD)
            return;
        if (reaped <= 0)
            usleep(5000);
    }
}

int runAndEndWithIt(char **command)
{
    // close_range where the kernel has it, else one close per number.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        long most = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (most > 0 ? most : 65536); ++fd)
            close(static_cast<int>(fd));
    }
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fprintf(stderr, "read-key: cannot become a subreaper: %s\n", strerror(errno));
        return 126;
    }
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "read-key: cannot fork: %s\n", strerror(errno));
        return 126;
    }
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &ending, nullptr);
        setsid();
        execvp(command[0], command);
        fprintf(stderr, "read-key: cannot run %s: %s\n", command[0], strerror(errno));
        _exit(127);
    }
    int result = -1;
    while (result < 0) {
        siginfo_t info = {};
        if (sigwaitinfo(&ending, &info) < 0)
            continue;
        if (info.si_signo != SIGCHLD) {
            result = 128 + info.si_signo;
            break;
        }
        int status = 0;
        pid_t reaped;
        while ((reaped = waitpid(-1, &status, WNOHANG)) > 0)
            if (reaped == child)
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    endEveryDescendant(child);
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    // The set-up waits for this program in a command substitution: if the
    // set-up is killed, this ends with it rather than at its time limit.
    // The check after prctl covers a parent that was gone before it.
    pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() != parent)
        return 1;
    if (argc == 3 && strcmp(argv[1], "file") == 0)
        return printFile(argv[2]);
    if (argc == 3 && strcmp(argv[1], "link") == 0)
        return printLink(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "exec") == 0)
        return runAndEndWithIt(argv + 2);
    if (argc == 2 && strcmp(argv[1], "flush") == 0)
        return isatty(STDIN_FILENO) && tcflush(STDIN_FILENO, TCIFLUSH) == 0 ? 0 : 1;
    if (argc >= 3 && strcmp(argv[1], "code") == 0) {
        for (int i = 2; i < argc; ++i)
            if (keyCode(argv[i]) < 0) {
                fprintf(stderr, "%s\n", argv[i]);
                return 3;
            }
        for (int i = 2; i < argc; ++i)
            printf("%d\n", keyCode(argv[i]));
        return 0;
    }
    std::string mode = argc >= 4 ? argv[2] : "";
    std::vector<int> keys;
    if (mode == "letters" || mode == "enter") {
        keys = mode == "letters" ? kLetters : kEnter;
    } else if (mode.rfind("keys=", 0) == 0) {
        std::string names = mode.substr(5) + ",";
        for (size_t at = 0, comma; (comma = names.find(',', at)) != std::string::npos; at = comma + 1) {
            int code = keyCode(names.substr(at, comma - at));
            if (code < 0) {
                fprintf(stderr, "read-key: %s is no key's name\n", names.substr(at, comma - at).c_str());
                return 3;
            }
            keys.push_back(code);
        }
    } else if (mode != "any") {
        fprintf(stderr, "usage: read-key SECONDS letters|enter|any|keys=NAME,... NODE..., read-key code NAME..., "
                        "read-key file PATH, read-key link PATH, read-key flush, read-key exec COMMAND...\n");
        return 3;
    }
    char *end = nullptr;
    long seconds = strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || seconds < 0) {
        fprintf(stderr, "read-key: SECONDS must be a whole number, not %s\n", argv[1]);
        return 3;
    }
    std::vector<Watched> watched;
    for (int i = 3; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (hasKeys(fd, keys))
            watched.push_back({argv[i], fd, {}});
        else
            close(fd);
    }
    if (watched.empty())
        return 2;
    if (seconds == 0) {
        for (const Watched &device : watched)
            printf("%s\n", device.node.c_str());
        return 0;
    }

    std::set<int> wanted(keys.begin(), keys.end());
    for (int key = 1; keys.empty() && key <= kLastKeyboardKey; ++key)
        wanted.insert(key);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<pollfd> polled;
    for (const Watched &device : watched)
        polled.push_back({device.fd, POLLIN, 0});
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 1;
        if (poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0)
            continue;
        for (size_t i = 0; i < polled.size(); ++i) {
            if (!(polled[i].revents & POLLIN)) {
                // A device unplugged meanwhile reports POLLERR for ever.
                if (polled[i].revents & (POLLERR | POLLHUP))
                    polled[i].fd = -1;
                continue;
            }
            input_event events[64];
            ssize_t got = read(polled[i].fd, events, sizeof events);
            for (ssize_t at = 0; got > 0 && at < got / static_cast<ssize_t>(sizeof *events); ++at) {
                const input_event &event = events[at];
                if (event.type != EV_KEY || !wanted.count(event.code))
                    continue;
                if (event.value == 1)
                    watched[i].pressed.insert(event.code);
                else if (event.value == 0 && watched[i].pressed.count(event.code)) {
                    printf("%s\n%d %s\n", watched[i].node.c_str(), event.code, keyName(event.code).c_str());
                    return 0;
                }
            }
        }
    }
}
