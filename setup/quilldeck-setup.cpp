// quilldeck-setup: sets a key pad up for quillDeck. See quilldeck-setup(1).
//
// Two parts, split where the privilege changes. The root part finds the pad
// by a key press, names it and writes its one udev rule; it changes nothing
// else but udev's state, and writes, reads and deletes nothing in the user's
// home. The user part (quilldeck-setup --user, run as the pad's user, by root
// once at the end of a set-up, or by the user again) writes the starter
// configuration if there is none and enables and starts the user's units; it
// is idempotent and needs no root.
//
// The root part keeps a write-ahead journal in a folder of /var/lib that
// only root may enter: before each change its intent is written and
// fsync'd, then the change is made, then it is marked done. A run that ends
// before its commit (killed, out of power) is rolled back by the next run,
// before anything else, and the next run says so. Termination signals stay
// blocked for the whole run and are taken only between changes, so that no
// change is cut from its record.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/signalfd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

// How long one step run as the user may take, how long all of the run may
// take besides the waits for keys, and how long a second run waits for the
// lock.
int stepSeconds = 30;
int runSeconds = 180;
int lockSeconds = 10;

const std::string kAsciiAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char *kSafePath = "/usr/sbin:/usr/bin:/sbin:/bin";
const char *kUserPath = "/usr/local/bin:/usr/bin:/bin";

// Every path of the system goes through sys(). The test build, which is
// never installed, puts all of them under a folder of the test's own; the
// installed build has no such hook, so no variable of a caller's can move
// what root reads or writes.
std::string testRoot;
std::string sys(const std::string &path) { return testRoot + path; }

std::string readKeyPath() { return testRoot.empty() ? QUILLDECK_LIBEXEC_DIR "/read-key" : testRoot + "/libexec/read-key"; }
std::string userPartPath() { return testRoot.empty() ? QUILLDECK_BIN_DIR "/quilldeck-setup" : testRoot + "/bin/quilldeck-setup"; }
std::string unitsDir() { return testRoot.empty() ? QUILLDECK_USER_UNIT_DIR : testRoot + "/units"; }
std::string examplePath() { return testRoot.empty() ? QUILLDECK_EXAMPLE_CONFIG : testRoot + "/example.yaml"; }
const std::string kRulesDir = "/etc/udev/rules.d";
const std::string kStateDir = "/var/lib/quilldeck-setup";
const std::string kLockDir = "/run/quilldeck-setup";

// Output that cannot be written (a closed pipe, a hung-up terminal) is lost,
// and nothing else: SIGPIPE is ignored, and no outcome depends on a write.
// That some was lost is kept: a recovery's journal stays until it is said.
// Nor does a write hold the run (and the lock) up: a terminal or pipe that
// takes nothing (stopped with Ctrl-S, a reader that does not read) is given
// a second, and then what it does not take is dropped until it takes again.
bool outputLost = false;
bool outputStalled = false;
int outputFd[3] = {-1, -1, -1};  // the caller's terminal or pipe, opened anew without blocking
void openOutput()
{
    for (int fd = 1; fd <= 2; ++fd) {
        struct stat status = {};
        if (fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || isatty(fd)))
            continue;
        // A description of its own: the caller's shell shares the one it has.
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        outputFd[fd] = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
}
void writeAll(int fd, const std::string &text)
{
    int target = (fd == 1 || fd == 2) && outputFd[fd] >= 0 ? outputFd[fd] : fd;
    size_t at = 0;
    while (at < text.size()) {
        ssize_t put = write(target, text.data() + at, text.size() - at);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN) {
            pollfd polled = {target, POLLOUT, 0};
            if (!outputStalled && poll(&polled, 1, 1000) > 0)
                continue;
            outputStalled = true;
        }
        if (put <= 0) {
            outputLost = true;
            return;
        }
        at += static_cast<size_t>(put);
    }
    outputStalled = false;
}
void say(const std::string &line) { writeAll(STDOUT_FILENO, line + "\n"); }
void tell(const std::string &line) { writeAll(STDERR_FILENO, "quilldeck-setup: " + line + "\n"); }

// The bytes a rule, a unit name or a message may carry of what others wrote.
std::string printable(const std::string &text, bool lines = false)
{
    std::string kept;
    for (char c : text)
        if ((c >= ' ' && c <= '~') || (lines && (c == '\n' || c == '\t')))
            kept += c;
    return kept;
}
// A name that others chose (a device's, an argument) in one of root's
// messages: bytes that are not printable ASCII as \xNN, at most LIMIT.
std::string escaped(const std::string &text, size_t limit = 80)
{
    std::string kept;
    for (unsigned char c : text.substr(0, limit)) {
        if (c >= ' ' && c <= '~' && c != '\\') {
            kept += static_cast<char>(c);
        } else {
            char code[5];
            snprintf(code, sizeof code, "\\x%02x", c);
            kept += code;
        }
    }
    return text.size() > limit ? kept + "..." : kept;
}
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}
std::vector<std::string> split(const std::string &text, char by)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}
// As the shell would take the word back: for the command shown to redo a run.
std::string quoted(const std::string &word)
{
    if (!word.empty() && word.find_first_not_of(kAsciiAlnum + "@%+=:,./_-") == std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
bool matches(const std::string &text, const std::string &pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

// Reads a whole file of root's, not following a link, at most LIMIT bytes.
bool readFile(const std::string &path, std::string &text, size_t limit = 1u << 20)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char chunk[8192];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || text.size() >= limit)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}
std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

ino_t inodeOf(int dir, const std::string &name)
{
    struct stat status = {};
    return fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? status.st_ino : 0;
}
// What a file of the journal's is known by: an inode number alone may
// belong to another file after a crash, so its device, size and time of
// change go with it.
std::string identityOf(int dir, const std::string &name)
{
    struct stat status = {};
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
           ":" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}
bool syncFolder(int dir) { return fsync(dir) == 0; }

// --- signals ---------------------------------------------------------------

int signalFd = -1;
int pendingSignal = 0;
// On the way out: the rollback is not cut by a second signal, nor are its
// children ended by the first.
bool finishing = false;
sigset_t terminating;

void takeSignals()
{
    signalfd_siginfo info = {};
    while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (!pendingSignal)
            pendingSignal = static_cast<int>(info.ssi_signo);
}

// The hook of the test build: the run raises SIGNAL at STEP, a step of its
// journal or a prompt, to show what a kill there leaves.
std::string testStopAt;
void testStop(const char *step)
{
#ifdef QUILLDECK_SETUP_TEST_HOOKS
    size_t colon = testStopAt.find(':');
    if (testRoot.empty() || testStopAt.substr(0, colon) != step)
        return;
    std::string signal = colon == std::string::npos ? "KILL" : testStopAt.substr(colon + 1);
    raise(signal == "TERM" ? SIGTERM : signal == "INT" ? SIGINT : signal == "HUP" ? SIGHUP : SIGKILL);
#else
    (void)step;
#endif
}

// --- children --------------------------------------------------------------

struct Child {
    int status = -1;       // the exit status, or 128 + the signal
    bool timedOut = false;
    std::string output;    // standard output and error, at most 64 KiB
};

std::string statusText(const Child &child)
{
    if (child.timedOut)
        return "did not end in time";
    if (child.status >= 128)
        return "was ended by signal " + std::to_string(child.status - 128);
    return "failed (status " + std::to_string(child.status) + ")";
}

// Runs ARGV with the standard input from /dev/null and the output taken,
// for at most SECONDS. The child has the signal mask and dispositions of a
// fresh process and none of this one's descriptors (all are close-on-exec).
// A termination signal sent to this run meanwhile ends the child (SIGTERM,
// then SIGKILL) unless ENDONSIGNAL is false, and stays pending for the
// caller.
void checkpoint();
Child runChild(const std::vector<std::string> &argv, int seconds, bool stopOnSignal = true, bool endOnSignal = true)
{
    Child result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.output = std::string("cannot make a pipe: ") + strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        result.output = std::string("cannot fork: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        return result;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int number = 1; number < NSIG; ++number)
            if (number != SIGKILL && number != SIGSTOP)
                signal(number, SIG_DFL);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        dprintf(STDERR_FILENO, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(out[1]);
    auto start = std::chrono::steady_clock::now();
    auto limit = start + std::chrono::seconds(seconds);
    bool open_ = true, ended = false, termSent = false;
    std::chrono::steady_clock::time_point killAt{};
    int status = 0;
    while (!ended) {
        pollfd polled[2] = {{open_ ? out[0] : -1, POLLIN, 0}, {signalFd, POLLIN, 0}};
        poll(polled, 2, 100);
        if (polled[1].revents & POLLIN)
            takeSignals();
        if (open_ && (polled[0].revents & (POLLIN | POLLHUP))) {
            char chunk[4096];
            ssize_t got = read(out[0], chunk, sizeof chunk);
            if (got > 0 && result.output.size() < 65536)
                result.output.append(chunk, static_cast<size_t>(std::min<ssize_t>(got, 65536 - result.output.size())));
            if (got == 0)
                open_ = false;
        }
        auto now = std::chrono::steady_clock::now();
        if (!termSent && (now >= limit || (pendingSignal && !finishing && endOnSignal))) {
            result.timedOut = now >= limit;
            kill(pid, SIGTERM);
            termSent = true;
            killAt = now + std::chrono::seconds(5);
        }
        if (termSent && now >= killAt)
            kill(pid, SIGKILL);
        if (waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
    }
    // What the child printed before it ended, and what its own children
    // still print, for a short while only.
    for (int i = 0; open_ && i < 10; ++i) {
        pollfd polled = {out[0], POLLIN, 0};
        if (poll(&polled, 1, 50) <= 0)
            continue;
        char chunk[4096];
        ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        if (result.output.size() < 65536)
            result.output.append(chunk, static_cast<size_t>(std::min<ssize_t>(got, 65536 - result.output.size())));
    }
    close(out[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A child ended by this run's signal has not failed: the run stops here.
    if (stopOnSignal)
        checkpoint();
    return result;
}

// --- the run's state ------------------------------------------------------

struct Pad {
    std::string user, home;
    uid_t uid = 0;
    std::string name;      // empty for the first pad
    std::string padname, link, unit, templ, pathUnit, ruleName, rule, again, userAgain;
    std::string header, undoLine, earlierUndoLine;
    int timeout = 60;
};
Pad pad;
time_t deadline = 0;
std::string sudoUser;

int rulesDir = -1;
int stateDir = -1;
int journalFd = -1;
bool committed = true;           // nothing to roll back until a journal is open
// Past the commit the change stands: a signal no longer rolls anything
// back, the steps that finish the run (udev's apply of a removal, the check
// that the user can read the pad) run to their end, and the user part that
// follows is stopped and says so, with the command that finishes it.
bool pastCommit = false;
std::vector<std::string> stopped;  // units stopped for the key wait, not yet started again

// A step run as the user, with nothing of root's: a fresh environment of a
// few variables, / as its folder, no descriptor beyond 0, 1 and 2, no
// terminal (read-key exec gives it a session of its own, and ends whatever
// it started when it ends or is told to end), a time limit. Its words come
// back without control characters.
Child asUser(const std::vector<std::string> &command, bool stopOnSignal = true, bool endOnSignal = true)
{
    long left = deadline - time(nullptr);
    int limit = static_cast<int>(std::min<long>(left, stepSeconds));
    if (limit <= 0) {
        Child late;
        late.timedOut = true;
        return late;
    }
    std::string uid = std::to_string(pad.uid);
    std::string path = testRoot.empty() ? kUserPath : testRoot + "/bin:" + kUserPath;
    std::vector<std::string> argv = {readKeyPath(), "exec", "runuser", "-u", pad.user, "--", "/usr/bin/env", "-i",
                                     "--chdir=/", "HOME=" + pad.home, "USER=" + pad.user, "LOGNAME=" + pad.user,
                                     "PATH=" + path, "XDG_RUNTIME_DIR=/run/user/" + uid,
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus", "LANG=C"};
    if (!testRoot.empty()) {
        argv.push_back("QUILLDECK_SETUP_TEST_ROOT=" + testRoot);
        argv.push_back("QUILLDECK_SETUP_TEST_STOP=" + testStopAt);
    }
    argv.insert(argv.end(), command.begin(), command.end());
    Child child = runChild(argv, limit, stopOnSignal, endOnSignal);
    child.output = printable(child.output, true);
    return child;
}
// The words a step run as the user printed: shown as that user's, each line
// marked, so that none can pass for a line of quilldeck-setup's own.
void relay(const std::string &what, const std::string &words, int fd = STDOUT_FILENO)
{
    if (trimmed(words).empty())
        return;
    writeAll(fd, "  what " + what + " printed, run as " + pad.user + ":\n");
    for (const std::string &line : split(words, '\n'))
        writeAll(fd, "  " + pad.user + "> " + line + "\n");
}

// --- the journal -----------------------------------------------------------

const char *kJournal = "journal";

// Appends one record and makes it durable before the change it announces.
bool recordTo(int fd, const std::string &line)
{
    std::string text = line + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return false;
    return fdatasync(fd) == 0;
}
bool record(const std::string &line) { return recordTo(journalFd, line); }

std::string udevadmFailure(const Child &child, const std::string &what)
{
    std::string said = trimmed(printable(child.output, true));
    for (char &c : said)
        if (c == '\n')
            c = ' ';
    return "udevadm " + what + " " + statusText(child) + (said.empty() ? "" : ": " + said);
}
// Has udev read the rules again and applied them to the input devices? The
// empty string when it has, else what failed. TOTHEEND: not cut by a signal.
std::string applyRules(bool toTheEnd = false)
{
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"udevadm", "control", "--reload"},
          {"udevadm", "trigger", "--action=change", "--subsystem-match=input"}, {"udevadm", "settle", "--timeout=30"}}) {
        Child child = runChild(command, 40, !toTheEnd, !toTheEnd);
        if (child.status != 0) {
            std::string what;
            for (size_t i = 1; i < command.size(); ++i)
                what += (i > 1 ? " " : "") + command[i];
            return udevadmFailure(child, what);
        }
    }
    return "";
}
const std::string kApplyCommand = "sudo udevadm control --reload && sudo udevadm trigger --action=change --subsystem-match=input";

std::string linkTarget(const std::string &link)
{
    char resolved[PATH_MAX];
    if (!realpath(sys("/dev/" + link).c_str(), resolved))
        return "";
    std::string path = resolved;
    return path.compare(0, testRoot.size(), testRoot) == 0 ? path.substr(testRoot.size()) : path;
}
// Waits up to 5 s for /dev/LINK to lead to NODE, or (NODE empty) to be gone.
bool linkBecomes(const std::string &link, const std::string &node)
{
    for (int i = 0; i < 50; ++i) {
        if (linkTarget(link) == node)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return linkTarget(link) == node;
}

// Starts the user's units that a run stopped for the key wait, as the user.
// What could not be started is added to LEFT with the command.
void startAgain(const std::string &user, const std::vector<std::string> &units, std::vector<std::string> &done,
                std::vector<std::string> &left)
{
    std::vector<std::string> stoppedNow;
    for (const std::string &unit : units)
        if (trimmed(asUser({"systemctl", "--user", "is-active", unit}).output) != "active")
            stoppedNow.push_back(unit);
    if (stoppedNow.empty())
        return;
    std::vector<std::string> command = {"systemctl", "--user", "start"};
    command.insert(command.end(), stoppedNow.begin(), stoppedNow.end());
    Child child = asUser(command);
    for (const std::string &unit : stoppedNow) {
        Child active = asUser({"systemctl", "--user", "is-active", unit});
        if (child.status == 0 && trimmed(active.output) == "active")
            done.push_back("started " + unit + " of " + user + " again, which was stopped for the key wait");
        else
            left.push_back(unit + " of " + user + ", stopped for the key wait, did not start again (systemctl --user start " +
                           statusText(child) + "): as " + user + ", systemctl --user start " + unit);
    }
}

// Whether the keys are given at the end of a pad's set-up, which stays
// whatever becomes of them.
bool keysAfterAPad = false;

// The records of a run that gives or takes away /dev/uinput (the keys-
// lines): rolled back, or a removal finished. Returns whether it was a
// removal.
bool recoverSendKeys(const std::vector<std::vector<std::string>> &records, bool commit, std::vector<std::string> &done,
                     std::vector<std::string> &left);
std::string writeTemporary(const std::string &text, std::string &identity);

// Finishes or rolls back the run the journal describes, with the lock held:
// an earlier run that was cut short, or this run on its way out. No signal
// cuts it, and each of its own steps goes into the journal as it is done,
// so that a recovery cut by a kill or a power loss is taken up again by the
// next one, which says all that was done. udev applies the rules again and
// the pad's name is checked whenever a change of the rule was under way:
// "as it was" is said only once it is so. The journal is removed only once
// all of it has been said. Returns whether the system is now as it was
// before that run.
bool recover(bool ownRun)
{
    std::string text;
    if (!readFile(sys(kStateDir + "/" + kJournal), text)) {
        return true;
    }
    bool wasFinishing = finishing;
    finishing = true;
    outputLost = false;
    std::vector<std::string> lines = split(text, '\n');
    std::vector<std::string> head, stopUnits, rule;
    std::vector<std::vector<std::string>> keys;
    std::set<std::string> restarted;
    std::vector<std::string> done, left;
    std::string linkBefore;
    bool commit = false, linkKnown = false, earlierRecovery = false;
    for (const std::string &line : lines) {
        std::vector<std::string> words = split(line, ' ');
        if (words.empty())
            continue;
        const std::string &kind = words[0];
        if (kind == "run")
            head = words;
        else if (kind == "stop")
            stopUnits.assign(words.begin() + 1, words.end());
        else if (kind == "restarted")
            restarted.insert(words.begin() + 1, words.end());
        else if (kind == "link-before" && words.size() == 2)
            linkBefore = words[1] == "-" ? "" : words[1], linkKnown = true;
        else if (kind == "rule-new" || kind == "rule-replace" || kind == "rule-empty" || kind == "rule-remove")
            rule = words;
        else if (kind == "commit")
            commit = true;
        else if (kind.rfind("keys-", 0) == 0)
            keys.push_back(words);
        else if (kind == "recovery")
            earlierRecovery = true;
        else if (kind == "recovered")
            done.push_back(line.substr(std::string("recovered ").size()));
    }
    int steps = openat(stateDir, kJournal, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    recordTo(steps, "recovery");
    // A step done, said, and in the journal for a recovery that follows.
    auto did = [&](const std::string &line) {
        done.push_back(line);
        recordTo(steps, "recovered " + line);
    };
    std::string who = head.size() >= 6 ? "pid " + head[1] + ", for " + head[2] + " as " + head[4] + ", since " + head[5]
                                        : "of unknown kind";
    std::string link = head.size() >= 5 && matches(head[4], "quilldeck(-[A-Za-z0-9_-]{1,32})?") ? "input/" + head[4] : "";
    bool finished = !rule.empty() && rule[0] == "rule-remove";
    std::string ruleName = rule.size() >= 2 ? rule[1] : "";
    std::string rulePath = kRulesDir + "/" + ruleName;
    auto is = [&](const std::string &name, const std::string &identity) {
        return !name.empty() && !identity.empty() && identityOf(rulesDir, name) == identity;
    };
    // The temporary file of the new rule, if it was not put in place.
    if (!commit && rule.size() >= 4 && rule[0] != "rule-remove" && is(rule[2], rule[3]) &&
        unlinkat(rulesDir, rule[2].c_str(), 0) == 0 && !syncFolder(rulesDir))
        left.push_back("the removal of " + kRulesDir + "/" + rule[2] + " may not outlast a power loss: sync");
    bool ruleUnderWay = !commit && ((rule.size() >= 4 && rule[0] == "rule-new") ||
                                    (rule.size() >= 6 && rule[0] == "rule-replace") ||
                                    (rule.size() >= 5 && rule[0] == "rule-empty") ||
                                    (rule.size() >= 3 && rule[0] == "rule-remove"));
    if (!commit && rule.size() >= 4 && rule[0] == "rule-new") {
        // rule-new RULE TEMPORARY IDENTITY
        if (is(ruleName, rule[3])) {
            if (unlinkat(rulesDir, ruleName.c_str(), 0) == 0 && syncFolder(rulesDir))
                did("removed " + rulePath + ", which that run had written");
            else
                left.push_back(rulePath + ", which that run wrote: sudo rm " + rulePath);
        }
    } else if (!commit && rule.size() >= 6 && rule[0] == "rule-replace") {
        // rule-replace RULE TEMPORARY NEW OLD BACKUP
        const std::string &backup = rule[5];
        std::string backupPath = kRulesDir + "/" + backup;
        if (is(ruleName, rule[3]) && is(backup, rule[4])) {
            if (renameat(rulesDir, backup.c_str(), rulesDir, ruleName.c_str()) == 0 && syncFolder(rulesDir))
                did("put the earlier " + rulePath + " back from " + backupPath);
            else
                left.push_back("the earlier rule, kept as " + backupPath + ": sudo mv " + backupPath + " " + rulePath);
        } else if (is(ruleName, rule[4]) && is(backup, rule[4])) {
            // The backup was linked, the new rule not yet in place.
            if (unlinkat(rulesDir, backup.c_str(), 0) == 0 && syncFolder(rulesDir))
                did("removed " + backupPath + ", a second name of the rule that was not replaced");
            else
                left.push_back(backupPath + ", a second name of " + rulePath + ": sudo rm " + backupPath);
        } else if (!is(ruleName, rule[4])) {
            left.push_back(rulePath + " or " + backupPath + " is no longer what that run left there: see ls -li " +
                           kRulesDir);
        }
    } else if (!commit && rule.size() >= 5 && rule[0] == "rule-empty") {
        // rule-empty RULE TEMPORARY NEW OLD: an empty rule (which may mask
        // one of the same name in /usr/lib/udev/rules.d) was replaced.
        if (is(ruleName, rule[3])) {
            std::string empty, identity;
            empty = writeTemporary("", identity);
            if (!empty.empty() && renameat(rulesDir, empty.c_str(), rulesDir, ruleName.c_str()) == 0 &&
                syncFolder(rulesDir)) {
                did("put the empty " + rulePath + " back, as it was");
            } else {
                if (!empty.empty())
                    unlinkat(rulesDir, empty.c_str(), 0);
                left.push_back(rulePath + ", which that run wrote over an empty file: sudo truncate -s 0 " + rulePath);
            }
        }
    } else if (!commit && rule.size() >= 3 && rule[0] == "rule-remove") {
        // rule-remove RULE IDENTITY: a --remove is finished, not undone.
        if (is(ruleName, rule[2]) && unlinkat(rulesDir, ruleName.c_str(), 0) == 0 && !syncFolder(rulesDir))
            left.push_back("the removal of " + rulePath + " may not outlast a power loss: sync");
        if (inodeOf(rulesDir, ruleName) == 0 && std::find(done.begin(), done.end(), "removed " + rulePath) == done.end())
            did("removed " + rulePath);
    }
    if (recoverSendKeys(keys, commit, done, left))
        finished = true;
    testStop("recover-rule");
    bool linkChecked = false;
    if (ruleUnderWay) {
        std::string failed = applyRules();
        testStop("recover-applied");
        if (!failed.empty()) {
            left.push_back("udev did not apply the change: " + failed + "; until it does, it may still name the pad as "
                           "before. Once udev runs: " + kApplyCommand);
        } else if (!link.empty() && (finished || linkKnown)) {
            std::string wanted = finished ? "" : linkBefore;
            if (linkBecomes(link, wanted)) {
                linkChecked = true;
            } else {
                std::string now = linkTarget(link);
                left.push_back("/dev/" + link + (now.empty() ? " is gone" : " leads to " + now) + ", not " +
                               (wanted.empty() ? "gone" : "to " + wanted) + " as before that run: see udevadm test " +
                               "/sys/class/input/" + (wanted.empty() ? now : wanted).substr((wanted.empty() ? now : wanted).rfind('/') + 1));
            }
        }
    }
    // Stopped for the key wait (or perhaps, when the run was cut during the
    // stop, only some of them) and not started again since.
    std::vector<std::string> toStart;
    for (const std::string &unit : stopUnits)
        if (!restarted.count(unit))
            toStart.push_back(unit);
    stopUnits = toStart;
    if (!stopUnits.empty() && head.size() >= 4) {
        // The units are the user's, started again as that user.
        struct passwd *entry = getpwnam(head[2].c_str());
        struct stat bus = {};
        if (entry && std::to_string(entry->pw_uid) == head[3] &&
            lstat(sys("/run/user/" + head[3] + "/bus").c_str(), &bus) != 0) {
            // At boot, say: the user's manager starts what is enabled at login.
            std::string units;
            for (const std::string &unit : stopUnits)
                units += (units.empty() ? "" : ", ") + unit;
            did(head[2] + " is not logged in: " + units + ", stopped for the key wait, start at " + head[2] +
                "'s next login if enabled");
        } else if (entry && std::to_string(entry->pw_uid) == head[3]) {
            Pad saved = pad;
            pad.user = entry->pw_name;
            pad.uid = entry->pw_uid;
            pad.home = entry->pw_dir;
            std::vector<std::string> started;
            startAgain(pad.user, stopUnits, started, left);
            for (const std::string &line : started)
                did(line);
            pad = saved;
        } else {
            left.push_back("the units " + stopUnits[0] + "... of " + head[2] + ", stopped for the key wait: as " +
                           head[2] + ", systemctl --user start " + stopUnits[0]);
        }
    }
    bool clean = left.empty() && (!ruleUnderWay || finished || linkChecked || link.empty());
    if (!ownRun && commit)
        say("An earlier run of quilldeck-setup (" + who + ") was cut short after its rule was in place; the rule stays, "
            "and the rest is done now:");
    else if (!ownRun && finished)
        say("An earlier run of quilldeck-setup (" + who + ") was cut short while removing a rule; it is finished now:");
    else if (!ownRun)
        say("An earlier run of quilldeck-setup (" + who + ") was cut short before it finished; it is rolled back now:");
    else if (!done.empty() || !left.empty())
        say("Putting back what this run changed:");
    if (earlierRecovery && !ownRun)
        say("  (a run before this one began to put it back, and was cut short or could not say what it did)");
    for (const std::string &line : done)
        say("  " + line);
    if (!commit && !done.empty() && clean && !finished)
        say(!ownRun ? "The system is as it was before that run."
            : keysAfterAPad ? "/dev/uinput is as it was before this run; the pad stays set up."
                            : "The system is as it was before this run.");
    if (!commit && done.empty() && clean && !ownRun)
        say("  it had changed nothing yet.");
    if (commit && done.empty() && left.empty() && !ownRun)
        say("  nothing was left to do.");
    if (!left.empty()) {
        say("Not everything could be put back; what is left, and how to finish:");
        for (const std::string &line : left)
            say("  " + line);
    }
    if (steps >= 0)
        close(steps);
    // Kept while what was done could not be said: the next run says it.
    if (!outputLost) {
        if (unlinkat(stateDir, kJournal, 0) != 0 || !syncFolder(stateDir))
            tell(std::string("cannot remove the journal ") + kStateDir + "/" + kJournal + " (" + strerror(errno) +
                 "): the next run goes over it again");
    }
    finishing = wasFinishing;
    return clean;
}

// Each run's journal file, made afresh: the earlier one was recovered.
bool openJournal()
{
    journalFd = openat(stateDir, kJournal, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (journalFd < 0 || !syncFolder(stateDir))
        return false;
    char since[16];
    time_t now = time(nullptr);
    strftime(since, sizeof since, "%H:%M:%S", localtime(&now));
    committed = false;
    return record("run " + std::to_string(getpid()) + " " + pad.user + " " + std::to_string(pad.uid) + " " +
                  pad.padname + " " + since);
}
// The run's changes stand once its journal says so, or is gone. KEEP: the
// journal stays, with its commit, while the pad's own service stopped for
// the key wait is not yet started again: a run killed before the user part
// has started it leaves it to the next run to start.
bool commitJournal(bool keep = false)
{
    bool marked = record("commit");
    close(journalFd);
    journalFd = -1;
    if (marked && keep) {
        committed = true;
        return true;
    }
    bool removed = unlinkat(stateDir, kJournal, 0) == 0 && syncFolder(stateDir);
    if (!marked && !removed)
        return false;
    committed = true;
    return true;
}

// The way out of every failure: the message, then this run rolled back from
// its journal and the units stopped for the key wait started again, then
// the input typed for the set-up dropped from the terminal.
[[noreturn]] void finish(int status)
{
    finishing = true;
    deadline = time(nullptr) + runSeconds;
    if (!committed) {
        if (journalFd >= 0)
            close(journalFd);
        journalFd = -1;
        bool clean = recover(true);
        (void)clean;
        committed = true;
        stopped.clear();
        if (status == 0)
            status = 1;
    }
    if (!stopped.empty()) {
        std::vector<std::string> done, left;
        startAgain(pad.user, stopped, done, left);
        for (const std::string &line : left)
            tell(line);
    }
    // The keys typed for the set-up (the pad's and the Enter) have reached
    // the terminal too: the shell that comes next must not read them.
    if (isatty(STDIN_FILENO))
        tcflush(STDIN_FILENO, TCIFLUSH);
    exit(status);
}
[[noreturn]] void die(int status, const std::string &message)
{
    tell(message);
    finish(status);
}
const char *signalName(int number)
{
    switch (number) {
    case SIGINT: return "SIGINT (Ctrl-C)";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "SIGQUIT";
    }
}
// Between two changes: a termination signal that came meanwhile ends the run.
void checkpoint()
{
    if (finishing || pastCommit)
        return;
    takeSignals();
    if (pendingSignal)
        die(1, std::string("stopped by ") + signalName(pendingSignal) + "; " +
                   (committed ? "nothing was changed" : "what this run changed is put back"));
}

// --- rules -----------------------------------------------------------------

void checkRuleKind()
{
    struct stat status = {};
    if (fstatat(rulesDir, pad.ruleName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISLNK(status.st_mode)) {
        char target[4096] = {};
        ssize_t got = readlinkat(rulesDir, pad.ruleName.c_str(), target, sizeof target - 1);
        std::string shown = printable(got > 0 ? std::string(target, static_cast<size_t>(got)) : "");
        if (shown == "/dev/null")
            die(1, pad.rule + " is a link to /dev/null: that is how udev masks a rule, so someone turned this rule off "
                   "on purpose, and it is left so. To set this pad up under this name all the same, remove the mask "
                   "first (sudo rm " + pad.rule + ") and run " + pad.again + " again, or choose another name with "
                   "--name NAME; nothing was changed");
        die(1, pad.rule + " is a link to " + shown + ", not a rule file of its own: it is not followed, and left alone. "
               "Move it away yourself (sudo mv " + pad.rule + " /root/) and run " + pad.again + " again, or choose "
               "another name with --name NAME; nothing was changed");
    }
    if (!S_ISREG(status.st_mode)) {
        std::string kind = S_ISDIR(status.st_mode) ? "directory" : S_ISFIFO(status.st_mode) ? "fifo"
                         : S_ISSOCK(status.st_mode) ? "socket" : "device";
        die(1, pad.rule + " is not a regular file (" + kind + "): it is left alone. Move it away yourself (sudo mv " +
               pad.rule + " /root/) and run " + pad.again + " again, or choose another name with --name NAME; nothing "
               "was changed");
    }
}
// What the rule in place is to this run: absent, empty (an earlier tool's
// write cut by a power loss), this user's and name's own, or another's.
enum class RuleKind { Absent, Empty, Own, Foreign };
RuleKind ruleKind(std::string &text)
{
    checkRuleKind();
    if (!readFile(sys(pad.rule), text))
        return errno == ENOENT ? RuleKind::Absent : RuleKind::Foreign;
    if (text.empty())
        return RuleKind::Empty;
    std::vector<std::string> lines = split(text, '\n');
    std::string first = lines.size() > 0 ? lines[0] : "", second = lines.size() > 1 ? lines[1] : "";
    if (first.rfind(pad.header + " ", 0) == 0)
        return RuleKind::Own;
    if (first.rfind("# Written by quilldeck-setup for " + pad.user + ": the pad ", 0) == 0 && second == pad.earlierUndoLine)
        return RuleKind::Own;
    return RuleKind::Foreign;
}
[[noreturn]] void refuseForeignRule(const std::string &text)
{
    std::string first = printable(firstLine(text));
    std::smatch found;
    if (std::regex_search(first, found, std::regex("^# Written by quilldeck-setup for the user ([^ ]+) and the pad name ([^:]+):")) ||
        std::regex_search(first, found, std::regex("^# Written by quilldeck-setup for ([^: ]+): "))) {
        std::string owner = found[1];
        std::string name = found.size() > 2 && found[2].matched ? std::string(found[2]) : "";
        die(1, pad.rule + " was written by quilldeck-setup for another user or pad (" + escaped(owner, 32) +
               (name.empty() ? "" : ", " + escaped(name, 48)) + "), not for " + pad.user + " as " + pad.padname +
               ": it is left alone. Remove it for its own user with quilldeck-setup --user " + quoted(owner) +
               (pad.name.empty() ? "" : " --name " + pad.name) + " --remove, or choose another name for this pad with "
               "--name NAME; nothing was changed");
    }
    die(1, pad.rule + " was not written by quilldeck-setup (written by hand, perhaps from the README): it is left alone. "
           "Move it away yourself (sudo mv " + pad.rule + " /root/) and run " + pad.again + " again, or choose another "
           "name for this pad with --name NAME; nothing was changed");
}
RuleKind checkRule(std::string &text)
{
    RuleKind kind = ruleKind(text);
    if (kind == RuleKind::Foreign)
        refuseForeignRule(text);
    return kind;
}

// Stale temporary files of this tool in the rules folder: an earlier run
// died between making one and putting it in place.
void removeLeftovers()
{
    DIR *dir = opendir(sys(kRulesDir).c_str());
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        if (name.rfind(".quilldeck-setup.", 0) != 0)
            continue;
        struct stat status = {};
        if (fstatat(rulesDir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != 0)
            continue;
        if (unlinkat(rulesDir, name.c_str(), 0) == 0)
            say("Removed " + kRulesDir + "/" + printable(name) + ", a temporary file that an earlier run left.");
    }
    if (dir)
        closedir(dir);
    syncFolder(rulesDir);
}

// Writes TEXT to a new temporary file of the rules folder, durable, mode
// 0644: udev reads only names that end in .rules.
std::string writeTemporary(const std::string &text, std::string &identity)
{
    std::string path = sys(kRulesDir + "/.quilldeck-setup.XXXXXX");
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string full = name.data();
    std::string base = full.substr(full.rfind('/') + 1);
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, 0644) == 0 &&
                   fsync(fd) == 0;
    close(fd);
    identity = identityOf(rulesDir, base);
    if (!written || identity.empty()) {
        unlinkat(rulesDir, base.c_str(), 0);
        return "";
    }
    return base;
}

// --- finding the pad --------------------------------------------------------

// GONE, when given, is set instead of a failure when the node was unplugged
// meanwhile: udev knows nothing of a device that is no longer there.
std::string propertyOf(const std::string &node, const std::string &key, bool *gone = nullptr)
{
    Child child = runChild({"udevadm", "info", "--query=property", "--name=" + sys(node)}, 30);
    struct stat status = {};
    if (child.status != 0 && gone && lstat(sys(node).c_str(), &status) != 0 && errno == ENOENT) {
        *gone = true;
        return "";
    }
    if (child.status != 0)
        die(1, "udev cannot tell about " + node + ": " + udevadmFailure(child, "info") + ". Is udev running "
               "(systemctl status systemd-udevd)? Nothing was changed");
    for (const std::string &line : split(child.output, '\n'))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}
std::string sysText(const std::string &path)
{
    std::string text;
    readFile(sys(path), text, 4096);
    return trimmed(text);
}
std::string description(const std::string &node)
{
    std::string device = "/sys/class/input/" + node.substr(node.rfind('/') + 1) + "/device";
    std::string name = sysText(device + "/name");
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    return "\"" + escaped(name, 64) + "\" (vendor " + escaped(sysText(device + "/id/vendor"), 8) + ", product " +
           escaped(sysText(device + "/id/product"), 8) + ")";
}
// The names in a folder, in order; none when it cannot be read.
std::vector<std::string> folderNames(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(sys(folder).c_str());
    while (dirent *entry = dir ? readdir(dir) : nullptr)
        names.push_back(entry->d_name);
    if (dir)
        closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> eventNodes()
{
    std::vector<std::string> nodes;
    for (const std::string &name : folderNames("/dev/input"))
        if (matches(name, "event[0-9]+"))
            nodes.push_back("/dev/input/" + name);
    return nodes;
}
Child readKey(const std::vector<std::string> &arguments, int seconds)
{
    std::vector<std::string> argv = {readKeyPath()};
    for (const std::string &arg : arguments)
        argv.push_back(arg.rfind("/dev/", 0) == 0 ? sys(arg) : arg);
    Child child = runChild(argv, seconds);
    // The nodes come back under the test's folder in the test build.
    std::string unprefixed;
    for (const std::string &line : split(child.output, '\n'))
        unprefixed += (line.compare(0, testRoot.size(), testRoot) == 0 ? line.substr(testRoot.size()) : line) + "\n";
    child.output = unprefixed;
    return child;
}

void askEnter(const std::string &node, const std::vector<std::string> &nodes)
{
    say("Now press Enter on the keyboard you type with (not on the pad) within " + std::to_string(pad.timeout) +
        " seconds.");
    testStop("enter-prompt");
    std::vector<std::string> arguments = {std::to_string(pad.timeout), "enter"};
    arguments.insert(arguments.end(), nodes.begin(), nodes.end());
    Child enter = readKey(arguments, pad.timeout + 5);
    checkpoint();
    if (enter.status == 1)
        die(1, "no Enter came within " + std::to_string(pad.timeout) + " seconds; nothing was changed. Run " +
               pad.again + " again");
    if (enter.status != 0)
        die(1, "no keyboard with an Enter key was found; nothing was changed. Plug one in, or name the pad with "
               "--device /dev/input/eventN");
    // The node, then the key: read-key's first line.
    if (trimmed(firstLine(enter.output)) == node)
        die(1, "the Enter came from the same device as the key, so " + node + " is the keyboard you type with, and "
               "quillDeck would take it away from you; nothing was changed. Run " + pad.again + " again and press "
               "the first key on the pad itself");
}

bool managerRuns()
{
    // The user's runtime folder is the user's: looked at as the user.
    return asUser({"test", "-S", sys("/run/user/" + std::to_string(pad.uid) + "/bus")}).status == 0;
}

// A running quilldeck holds its pad, and a grabbed pad's keys reach no other
// reader: the user's quilldecks are stopped while the key is awaited, and
// the journal says so before, so that a killed run's next run starts them.
void stopForTheWait()
{
    if (!managerRuns())
        return;
    Child listed = asUser({"systemctl", "--user", "list-units", "--state=active", "--plain", "--no-legend",
                           "quilldeck.service", "quilldeck@*.service"});
    if (listed.status != 0)
        die(1, "cannot tell which of " + pad.user + "'s quilldeck services run (systemctl --user list-units " +
               statusText(listed) + "): see systemctl --user status (as " + pad.user + "); nothing was changed");
    std::vector<std::string> units;
    for (const std::string &line : split(listed.output, '\n')) {
        std::string unit = line.substr(0, line.find(' '));
        if (matches(unit, "quilldeck(@[A-Za-z0-9_-]{1,32})?\\.service"))
            units.push_back(unit);
    }
    if (units.empty())
        return;
    std::string joined;
    for (const std::string &unit : units)
        joined += " " + unit;
    if ((committed && !openJournal()) || !record("stop" + joined))
        die(1, "cannot write the journal " + kStateDir + "/" + kJournal + ": nothing was changed");
    testStop("stop");
    std::vector<std::string> command = {"systemctl", "--user", "stop"};
    command.insert(command.end(), units.begin(), units.end());
    stopped = units;
    Child stop = asUser(command);
    if (stop.status != 0)
        die(1, "cannot stop " + pad.user + "'s quilldeck services for the key wait (systemctl --user stop " +
               statusText(stop) + "): a running quilldeck holds its pad, whose keys then reach no one else");
    record("stopped");
    testStop("stopped");
}
// Once the key is in, the quilldecks of other pads run again; this pad's
// one is started by the user part.
void startOthersAgain()
{
    std::vector<std::string> others;
    for (const std::string &unit : stopped)
        if (unit != pad.unit)
            others.push_back(unit);
    std::vector<std::string> done, left;
    startAgain(pad.user, others, done, left);
    for (const std::string &line : left)
        say("Note: " + line + ".");
    std::string joined;
    for (const std::string &unit : others)
        joined += " " + unit;
    if (!others.empty() && journalFd >= 0)
        record("restarted" + joined);
    // This pad's own is started by the user part, or by the rollback.
    std::vector<std::string> own;
    for (const std::string &unit : stopped)
        if (unit == pad.unit)
            own.push_back(unit);
    stopped = own;
}

// The whole command that removes another name, with its user when its rule
// says who that is.
std::string removeCommand(const std::string &otherName)
{
    std::string rule = kRulesDir + "/70-quilldeck" + (otherName.empty() ? "" : "-" + otherName) + ".rules", text;
    std::string owner;
    std::smatch found;
    std::string first;
    struct stat status = {};
    if (lstat(sys(rule).c_str(), &status) == 0 && S_ISREG(status.st_mode) && readFile(sys(rule), text))
        first = printable(firstLine(text));
    if (std::regex_search(first, found, std::regex("^# Written by quilldeck-setup for the user ([A-Za-z0-9._-]+) and the pad name ")) &&
        found[1] != sudoUser)
        owner = " --user " + std::string(found[1]);
    return "quilldeck-setup" + owner + (otherName.empty() ? "" : " --name " + otherName) + " --remove";
}
void checkOneName(const std::string &node)
{
    for (std::string other : split(propertyOf(node, "DEVLINKS"), ' ')) {
        if (other.compare(0, testRoot.size(), testRoot) == 0)
            other = other.substr(testRoot.size());
        if (other != "/dev/input/quilldeck" && other.rfind("/dev/input/quilldeck-", 0) != 0)
            continue;
        if (other == "/dev/" + pad.link)
            continue;
        std::string otherName = other.substr(std::string("/dev/input/quilldeck").size());
        if (!otherName.empty())
            otherName = otherName.substr(1);
        die(1, node + " is already the pad " + other + " (set up with quilldeck-setup" +
               (otherName.empty() ? "" : " --name " + otherName) + "): one pad can have one name only; nothing was "
               "changed. To name it " + pad.padname + " instead, first run " + removeCommand(otherName) + ", then " +
               pad.again);
    }
}

// The USB device an event node belongs to (the node itself when it has
// none): the nodes of one pad are one device, not twins.
std::string usbDeviceOf(const std::string &node)
{
    char resolved[PATH_MAX];
    std::string path = realpath(sys("/sys/class/input/" + node.substr(node.rfind('/') + 1) + "/device").c_str(), resolved)
                           ? resolved : "";
    while (!path.empty() && path != sys("/sys") && access((path + "/idVendor").c_str(), F_OK) != 0)
        path = path.substr(0, path.rfind('/'));
    return path.empty() || path == sys("/sys") ? node : path;
}

// The pad's keys: those its configuration names as padKeys (read as the
// user, from the user's home), or none, and the key its rule's node has.
struct PadKeys {
    std::string config;
    std::vector<std::string> names;
    std::vector<int> codes;
};
PadKeys padKeys;
int ruleKey = KEY_A;

// The node of the pad that has KEY: its bit in the key bitmap, which sysfs
// shows as hexadecimal words, the lowest last (KEY_A, bit 30, is the eighth
// digit from the end). Only the lowest word's digits have a fixed place
// from the end: for a key of a higher word (code 64 and up) no node is
// told apart, and every event node of the pad's device is named.
std::string keyNodeMatch(int key)
{
    if (key < 0 || key >= 64)
        return "";
    static const char *const kDigitsWithBit[] = {"[13579bdf]", "[2367abef]", "[4-7c-f]", "[89a-f]"};
    std::string pattern = "*" + std::string(kDigitsWithBit[key % 4]);
    for (int digit = 0; digit < key / 4; ++digit)
        pattern += "[0-9a-f]";
    return "ATTRS{capabilities/key}==\"" + pattern + "\"";
}

// The padKeys a configuration names, as quilldeck reads a plain list: a
// flow list on the key's own line (padKeys: [1, 2, ...]) or a block list
// under it (- 1), each name without its quotes. Empty when it has none.
std::vector<std::string> padKeysIn(const std::string &text)
{
    auto clean = [](std::string item) {
        item = item.substr(0, item.find(" #"));
        item.erase(0, item.find_first_not_of(" \t"));
        item = trimmed(item);
        if (item.size() >= 2 && (item[0] == '"' || item[0] == '\'') && item.back() == item[0])
            item = item.substr(1, item.size() - 2);
        return item;
    };
    std::vector<std::string> names;
    std::istringstream in(text);
    std::string line;
    bool block = false;
    while (std::getline(in, line)) {
        std::string item = clean(line);
        if (block) {
            if (item.rfind("- ", 0) == 0)
                names.push_back(clean(item.substr(2)));
            else if (!item.empty() && item[0] != '#')
                break;
            continue;
        }
        if (line.rfind("padKeys:", 0) != 0)
            continue;
        std::string value = clean(line.substr(8));
        if (value.empty()) {
            block = true;
            continue;
        }
        if (value.front() == '[' && value.back() == ']')
            for (const std::string &name : split(value.substr(1, value.size() - 2), ','))
                names.push_back(clean(name));
        break;
    }
    return names;
}

void readPadKeys()
{
    padKeys.config = pad.home + "/.config/quillDeck" + (pad.name.empty() ? "" : "-" + pad.name) + ".yaml";
    Child file = asUser({readKeyPath(), "file", padKeys.config});
    if (file.status != 0)
        return;
    padKeys.names = padKeysIn(file.output);
    if (padKeys.names.empty())
        return;
    std::vector<std::string> command = {readKeyPath(), "code"};
    command.insert(command.end(), padKeys.names.begin(), padKeys.names.end());
    Child codes = runChild(command, 10);
    if (codes.status != 0)
        die(1, padKeys.config + " names '" + printable(trimmed(codes.output)) + "' in its padKeys, which is no key's "
               "name: mend it (quilldeck --check -c " + padKeys.config + " says where) and run " + pad.again +
               " again; nothing was changed");
    for (const std::string &line : split(codes.output, '\n'))
        padKeys.codes.push_back(std::stoi(line));
    ruleKey = padKeys.codes[0];
}
// The keys the pad is asked for, said.
std::string padKeysTold()
{
    return padKeys.names.empty() ? "any key" : "one of the keys that padKeys names in " + padKeys.config;
}
std::string padKeysMode()
{
    std::string mode = padKeys.names.empty() ? "any" : "keys=";
    for (size_t i = 0; i < padKeys.names.size(); ++i)
        mode += (i ? "," : "") + padKeys.names[i];
    return mode;
}
// Says which key came, and what a pad of other keys than A to T needs.
void sayKeySeen(const std::string &node, const std::string &seen)
{
    std::string name = seen.substr(seen.find(' ') + 1);
    int code = seen.empty() ? -1 : atoi(seen.c_str());
    say("The key came from " + description(node) + " at " + node + (seen.empty() ? "" : "; it sent " + printable(name)) +
        ".");
    if (!padKeys.names.empty())
        return;
    if (readKey({"0", "letters", node}, 10).status == 0)
        return;
    ruleKey = code;
    say("That pad has not the keys A to T, which quillDeck takes a pad's keys to be unless its configuration names "
        "them: once it is set up, list the twenty keys it sends, row by row, as padKeys in " + padKeys.config +
        " (quilldeck --monitor shows them in order).");
}

std::string ruleText(const std::string &node, std::string &told)
{
    std::string sysDevice = "/sys/class/input/" + node.substr(node.rfind('/') + 1) + "/device";
    std::string vendor = sysText(sysDevice + "/id/vendor"), product = sysText(sysDevice + "/id/product");
    if (!matches(vendor, "[0-9a-f]{4}") || !matches(product, "[0-9a-f]{4}"))
        die(1, node + " has ids '" + printable(vendor) + "' and '" + printable(product) + "', which a rule cannot "
               "match; nothing was changed");
    std::string serial = propertyOf(node, "ID_SERIAL_SHORT"), port = propertyOf(node, "ID_PATH");
    // A rule that matches the ids alone takes every device of that model, the
    // user's keyboard among them: the pad is matched by its serial number
    // when no other plugged device of the same ids has it, else by its port.
    // The serials compared are udev's, which the rule matches.
    size_t twins = 0;
    if (!serial.empty()) {
        std::set<std::string> others;
        std::string mine = usbDeviceOf(node);
        for (const std::string &other : eventNodes()) {
            if (other == node)
                continue;
            std::string otherDevice = "/sys/class/input/" + other.substr(other.rfind('/') + 1) + "/device";
            bool gone = false;
            if (sysText(otherDevice + "/id/vendor") != vendor || sysText(otherDevice + "/id/product") != product ||
                propertyOf(other, "ID_SERIAL_SHORT", &gone) != serial || gone)
                continue;
            std::string device = usbDeviceOf(other);
            if (device != mine)
                others.insert(device);
        }
        twins = 1 + others.size();
    }
    std::string safe = "[" + kAsciiAlnum + "._:+-]";
    std::string match;
    if (matches(serial, safe + "{1,64}") && twins <= 1) {
        match = ", ENV{ID_SERIAL_SHORT}==\"" + serial + "\"";
        told = "serial number " + serial;
        say("The pad is named by its serial number, " + serial + ", which no other plugged device of its ids has: it "
            "keeps its name in any port.");
    } else if (matches(port, safe + "{1,128}")) {
        match = ", ENV{ID_PATH}==\"" + port + "\"";
        told = "port " + port;
        std::string why = serial.empty() ? "has no serial number"
                        : twins > 1 ? "shares its serial number " + printable(serial) + " with another plugged device of the same ids"
                                    : "has a serial number a rule cannot hold";
        say("The pad " + why + ": it is named by its port, " + port + ", and keeps its name only in that port.");
    } else {
        die(1, node + " has neither a serial number of its own nor a port a rule can name, and a rule for its ids alone "
               "would take every such device; nothing was changed");
    }
    return pad.header + " " + description(node) + ", " + told + ".\n" + pad.undoLine + "\n" +
           "ACTION==\"add|change\", SUBSYSTEM==\"input\", KERNEL==\"event*\", ATTRS{id/vendor}==\"" + vendor +
           "\", ATTRS{id/product}==\"" + product + "\"" + match + ", \\\n  " +
           (keyNodeMatch(ruleKey).empty() ? "" : keyNodeMatch(ruleKey) + ", \\\n  ") + "SYMLINK+=\"" +
           pad.link + "\", TAG+=\"uaccess\", TAG+=\"systemd\", ENV{SYSTEMD_USER_WANTS}+=\"" + pad.unit + "\"\n";
}

// What an earlier rule of this name was for, from its header.
std::string whatRuleWasFor(const std::string &text)
{
    std::smatch found;
    std::string first = printable(firstLine(text));
    if (std::regex_match(first, found, std::regex("^# Written by quilldeck-setup for [^:]*: the pad (.*)\\.$")))
        return found[1];
    return "another pad";
}

// Puts TEXT in place as the rule, journalled. Returns the backup's name
// when an earlier rule was replaced.
void synced(const std::string &what)
{
    if (!syncFolder(rulesDir))
        die(1, std::string("cannot sync ") + kRulesDir + " to disk after " + what + " (" + strerror(errno) + ")");
}
// The rule's write is on disk, then journalled as done.
void ruleInPlace()
{
    synced("writing " + pad.rule);
    testStop("rule-renamed");
    record("rule-done");
    testStop("rule-done");
}
// The temporary file put over the rule that is there.
void replaceRule(const std::string &temporary)
{
    if (renameat(rulesDir, temporary.c_str(), rulesDir, pad.ruleName.c_str()) != 0)
        die(1, "cannot write " + pad.rule + " (" + strerror(errno) + "): see ls -ld " + kRulesDir);
    ruleInPlace();
}

std::string writeRule(const std::string &text, RuleKind kind, const std::string &earlier)
{
    std::string identity;
    std::string temporary = writeTemporary(text, identity);
    if (temporary.empty())
        die(1, "cannot write in " + kRulesDir + " (" + strerror(errno) + "): nothing was changed");
    auto journalFailed = [&]() {
        unlinkat(rulesDir, temporary.c_str(), 0);
        die(1, "cannot write the journal in " + kStateDir + ": nothing was changed");
    };
    // Where the pad's name led before: a rollback checks that it does again.
    std::string before = linkTarget(pad.link);
    if (before.find(' ') != std::string::npos)
        before = "";
    if (!record("link-before " + (before.empty() ? std::string("-") : before)))
        journalFailed();
    // A backup is made only where nothing is (a hard link fails on any name
    // that exists): .old, or, when an earlier backup has that name, .old
    // and the time of this run; no backup is overwritten.
    std::string backup = pad.ruleName + ".old";
    if (inodeOf(rulesDir, backup) != 0) {
        char stamp[32];
        time_t now = time(nullptr);
        strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", gmtime(&now));
        backup += std::string(".") + stamp;
    }
    std::string backupPath = kRulesDir + "/" + backup;
    if (kind == RuleKind::Own) {
        std::string old = identityOf(rulesDir, pad.ruleName);
        if (inodeOf(rulesDir, backup) != 0) {
            unlinkat(rulesDir, temporary.c_str(), 0);
            die(1, backupPath + " is already there: it is not overwritten. Run " + pad.again + " again in a second; "
                   "nothing was changed");
        }
        if (!record("rule-replace " + pad.ruleName + " " + temporary + " " + identity + " " + old + " " + backup))
            journalFailed();
        testStop("rule-intent");
        if (linkat(rulesDir, pad.ruleName.c_str(), rulesDir, backup.c_str(), 0) != 0)
            die(1, "cannot keep the earlier rule as " + backupPath + " (" + strerror(errno) + ")");
        // The backup is on disk before the rule it keeps is replaced.
        synced("linking " + backupPath);
        testStop("rule-backup");
        replaceRule(temporary);
        say("Replacing the rule " + pad.rule + ", which was for " + earlier + ". The earlier one is kept as " +
            backupPath + ".");
        return backupPath;
    }
    if (kind == RuleKind::Empty) {
        // An empty rule names nothing: an earlier run's write cut short, or
        // a mask of a rule of the same name in /usr/lib/udev/rules.d. It is
        // replaced in one step, journalled, and a rollback puts it back.
        say(pad.rule + " is empty, as a write cut short by a crash or a power loss leaves a file: it names no pad, and is "
            "replaced.");
        std::string old = identityOf(rulesDir, pad.ruleName);
        if (!record("rule-empty " + pad.ruleName + " " + temporary + " " + identity + " " + old))
            journalFailed();
        testStop("rule-intent");
        replaceRule(temporary);
        return "";
    }
    if (!record("rule-new " + pad.ruleName + " " + temporary + " " + identity))
        journalFailed();
    testStop("rule-intent");
    if (syscall(SYS_renameat2, rulesDir, temporary.c_str(), rulesDir, pad.ruleName.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        unlinkat(rulesDir, temporary.c_str(), 0);
        if (error == EEXIST)
            die(1, pad.rule + " was written by another meanwhile: it is left alone; run " + pad.again + " again");
        die(1, std::string("cannot write ") + pad.rule + " (" + strerror(error) + "): see ls -ld " + kRulesDir);
    }
    ruleInPlace();
    return "";
}

void lockRuns()
{
    mkdir(sys(kLockDir).c_str(), 0700);
    struct stat status = {};
    if (lstat(sys(kLockDir).c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 07777) != 0700)
        die(1, kLockDir + " is not a folder of root's that only root may enter: remove it (sudo rm -r " + kLockDir +
               ") and run " + pad.again + " again; nothing was changed");
    // Close-on-exec: no child, and no orphan of a killed run, holds it.
    int lock = open(sys(kLockDir + "/lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0)
        die(1, "cannot open the lock " + kLockDir + "/lock: nothing was changed");
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::string holder;
        readFile(sys(kLockDir + "/lock"), holder, 200);
        holder = trimmed(printable(holder));
        if (holder.empty())
            holder = "a run that has just started";
        say("Waiting up to " + std::to_string(lockSeconds) + " seconds for another run of quilldeck-setup to finish: " +
            holder + ".");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(lockSeconds);
        while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            checkpoint();
            if (std::chrono::steady_clock::now() >= until)
                die(1, "another run of quilldeck-setup is still under way (" + holder + "): one run at a time changes "
                       "udev's rules. Wait for it to end, then run " + pad.again + " again; nothing was changed");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    char since[16];
    time_t now = time(nullptr);
    strftime(since, sizeof since, "%H:%M:%S", localtime(&now));
    std::string holder = "pid " + std::to_string(getpid()) + ", for " + pad.user + " as " + pad.padname + ", since " +
                         since + "\n";
    if (ftruncate(lock, 0) != 0 || pwrite(lock, holder.data(), holder.size(), 0) < 0)
        die(1, "cannot write the lock " + kLockDir + "/lock: nothing was changed");
}

void openState()
{
    mkdir(sys(kStateDir).c_str(), 0700);
    stateDir = open(sys(kStateDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status = {};
    if (stateDir < 0 || fstat(stateDir, &status) != 0 || status.st_uid != 0 || (status.st_mode & 07777) != 0700)
        die(1, kStateDir + " is not a folder of root's that only root may enter: remove it (sudo rm -r " + kStateDir +
               ") and run " + pad.again + " again; nothing was changed");
    rulesDir = open(sys(kRulesDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rulesDir < 0)
        die(1, "cannot open " + kRulesDir + " (" + strerror(errno) + "): nothing was changed");
}

// The user part, run as the user; says what failed, with the one command
// that finishes it. Returns its words and whether it worked.
bool runUserPart(bool remove, std::string &words)
{
    std::vector<std::string> command = {userPartPath(), "--user"};
    if (!pad.name.empty()) {
        command.push_back("--name");
        command.push_back(pad.name);
    }
    if (remove)
        command.push_back("--remove");
    testStop("user-part");
    Child child = asUser(command, false);
    words = child.output;
    relay("quilldeck-setup --user", words, child.status == 0 ? STDOUT_FILENO : STDERR_FILENO);
    takeSignals();
    if (child.status == 0 && !pendingSignal)
        return true;
    std::string why = pendingSignal ? std::string("was stopped by ") + signalName(pendingSignal)
                    : child.timedOut ? "did not end in time (a step run as " + pad.user + " may take " +
                                           std::to_string(stepSeconds) + " seconds, and all of them together " +
                                           std::to_string(runSeconds) + ")"
                                     : statusText(child);
    std::string finishing = "quilldeck-setup --user" + std::string(pad.name.empty() ? "" : " --name " + pad.name) +
                            (remove ? " --remove" : "");
    tell(std::string(remove ? "the rule is removed, but " : "the pad is set up (" + pad.rule + " names it /dev/" +
                                                                pad.link + "), but ") +
         pad.user + "'s part " + why + ". To finish, run as " + pad.user + ": " + finishing);
    return false;
}

void offerSendKeys();
void noteSendKeys();

[[noreturn]] void removePad()
{
    std::string text;
    RuleKind kind = checkRule(text);
    bool removed = false;
    std::vector<std::string> left;
    if (kind != RuleKind::Absent) {
        if (!openJournal())
            die(1, "cannot write the journal in " + kStateDir + ": nothing was changed");
        if (!record("rule-remove " + pad.ruleName + " " + identityOf(rulesDir, pad.ruleName)))
            die(1, "cannot write the journal in " + kStateDir + ": nothing was changed");
        testStop("rule-intent");
        if (unlinkat(rulesDir, pad.ruleName.c_str(), 0) != 0)
            die(1, "cannot remove " + pad.rule + " (" + strerror(errno) + "): see ls -l " + pad.rule + "; nothing was changed");
        if (!syncFolder(rulesDir))
            left.push_back("the removal of " + pad.rule + " may not outlast a power loss (" + strerror(errno) + "): sync");
        record("rule-done");
        testStop("rule-done");
        removed = true;
        say(kind == RuleKind::Empty ? "Removed the empty udev rule " + pad.rule + ", which a write cut short had left."
                                    : "Removed the udev rule " + pad.rule + ".");
        // A removal goes on to its end: until udev has applied it, the
        // journal lets the next run apply it again.
        std::string failed = applyRules(true);
        testStop("applied");
        if (!commitJournal())
            left.push_back("the journal " + kStateDir + "/" + kJournal + " could not be closed: the next run finishes "
                           "this removal again");
        pastCommit = true;
        if (!failed.empty())
            left.push_back("udev did not apply the removal: " + failed + "; /dev/" + pad.link + " may still name the "
                           "pad until it does. Once udev runs: " + kApplyCommand);
        else if (!linkBecomes(pad.link, ""))
            left.push_back("/dev/" + pad.link + " still names the pad: see udevadm test /sys/class/input/" +
                           linkTarget(pad.link).substr(linkTarget(pad.link).rfind('/') + 1));
    }
    for (const std::string &found : folderNames(kRulesDir)) {
        if (found.rfind(pad.ruleName + ".old", 0) != 0)
            continue;
        std::string name = printable(found), backup = kRulesDir + "/" + name;
        say("Kept " + backup + ", the rule that an earlier set-up replaced: remove it (sudo rm " + backup +
            ") if you no longer want it.");
    }
    std::string words;
    bool userDone = runUserPart(true, words);
    if (!left.empty()) {
        tell("not everything of " + pad.padname + " for " + pad.user + " could be removed; what is left, and how to finish:");
        for (const std::string &line : left)
            writeAll(STDERR_FILENO, "  " + line + "\n");
    }
    if (!left.empty() || !userDone)
        finish(1);
    if (!removed && words.find("Disabled ") == std::string::npos)
        say("Nothing to remove: " + pad.again + " was not set up for " + pad.user + ".");
    noteSendKeys();
    finish(0);
}

// The event node that --device names: only a name under /dev/input/,
// resolved without leaving that folder (udev's links there are relative:
// by-id/...-event-kbd leads to ../eventN), and the node is the one opened.
// Empty when it is no such node.
std::string eventNodeOf(const std::string &device)
{
    const std::string kInput = "/dev/input/";
    if (device.compare(0, kInput.size(), kInput) != 0)
        return "";
    int input = open(sys("/dev/input").c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (input < 0)
        return "";
    open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    int fd = static_cast<int>(syscall(SYS_openat2, input, device.substr(kInput.size()).c_str(), &how, sizeof how));
    close(input);
    if (fd < 0)
        return "";
    char target[PATH_MAX];
    ssize_t got = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    struct stat opened = {};
    bool known = fstat(fd, &opened) == 0;
    close(fd);
    if (got <= 0 || !known || !S_ISCHR(opened.st_mode))
        return "";
    std::string full(target, static_cast<size_t>(got));
    if (full.compare(0, testRoot.size(), testRoot) != 0)
        return "";
    full = full.substr(testRoot.size());
    struct stat named = {};
    if (!matches(full, "/dev/input/event[0-9]+") || lstat(sys(full).c_str(), &named) != 0 || !S_ISCHR(named.st_mode) ||
        named.st_ino != opened.st_ino || named.st_dev != opened.st_dev || named.st_rdev != opened.st_rdev)
        return "";
    return full;
}

[[noreturn]] void setUp(const std::string &device, bool allowKeyboard)
{
    std::string text;
    checkRule(text);
    readPadKeys();
    std::vector<std::string> nodes = eventNodes();
    std::string node;
    if (!device.empty()) {
        node = eventNodeOf(device);
        if (node.empty())
            die(1, escaped(device) + " is not an input event node: give one of /dev/input/eventN (see ls -l "
                   "/dev/input/by-id/)");
        Child keys = readKey({"0", padKeys.names.empty() ? "letters" : padKeysMode(), node}, 10);
        if (keys.status == 2 && !padKeys.names.empty())
            die(1, escaped(device) + " does not have the keys that padKeys names in " + padKeys.config + ", so it is "
                   "not that pad; nothing was changed");
        if (keys.status == 2)
            die(1, escaped(device) + " does not have the keys A to T, so it is not a pad quillDeck can use as it is: a "
                   "pad that sends other keys needs them named as padKeys in " + padKeys.config + " first; nothing "
                   "was changed");
        if (keys.status != 0)
            die(1, "cannot run " + readKeyPath() + ": reinstall quilldeck; nothing was changed");
        if (!allowKeyboard) {
            if (isatty(STDIN_FILENO)) {
                say(node + " is " + description(node) + ".");
                askEnter(node, nodes);
            } else {
                // Without a terminal to ask at, what marks a keyboard one
                // types with: one built in (no USB parent), or the only one.
                std::string bypass = "if " + node + " is a pad all the same, run " + pad.again + " --device " + node +
                                     " --allow-keyboard";
                if (propertyOf(node, "ID_BUS") != "usb")
                    die(1, escaped(device) + " is " + description(node) + ", which is not a USB device: it looks like this "
                           "machine's own keyboard, and quillDeck would take it away from you; nothing was changed. Run " +
                           pad.again + " in a terminal to pick the pad by a key press, or, " + bypass);
                std::vector<std::string> arguments = {"0", "enter"};
                arguments.insert(arguments.end(), nodes.begin(), nodes.end());
                if (trimmed(readKey(arguments, 10).output) == node)
                    die(1, escaped(device) + " is " + description(node) + ", the only keyboard plugged in: quillDeck would take "
                           "it away from you; nothing was changed. Plug in the pad and run " + pad.again + " in a "
                           "terminal, or, " + bypass);
            }
        }
    } else {
        stopForTheWait();
        say("Press and release a key on the pad (" + padKeysTold() + ") within " + std::to_string(pad.timeout) +
            " seconds.");
        testStop("key-prompt");
        std::vector<std::string> arguments = {std::to_string(pad.timeout), padKeysMode()};
        arguments.insert(arguments.end(), nodes.begin(), nodes.end());
        Child key = readKey(arguments, pad.timeout + 5);
        checkpoint();
        std::string keys = padKeys.names.empty() ? "keys" : "the keys that padKeys names in " + padKeys.config;
        if (key.status == 2)
            die(1, "no input device with " + keys + " is plugged in: plug the pad in and run " + pad.again +
                   " again; nothing was changed");
        if (key.status == 1)
            die(1, "no key came from a device with " + keys + " within " + std::to_string(pad.timeout) + " seconds; "
                   "nothing was changed. Run " + pad.again + " again and press a key on the pad, or name its node "
                   "with --device /dev/input/eventN");
        if (key.status != 0)
            die(1, "cannot run " + readKeyPath() + ": reinstall quilldeck; nothing was changed");
        std::vector<std::string> said = split(key.output, '\n');
        node = said.empty() ? "" : trimmed(said[0]);
        sayKeySeen(node, said.size() > 1 ? trimmed(said[1]) : "");
        askEnter(node, nodes);
        startOthersAgain();
    }
    checkOneName(node);
    std::string told;
    std::string rule = ruleText(node, told);
    checkpoint();
    // The checks that decide the write are made again right before it.
    RuleKind kind = checkRule(text);
    checkOneName(node);
    bool changed = false;
    if (kind == RuleKind::Own && text == rule) {
        say("The udev rule " + pad.rule + " is already there for this pad.");
    } else {
        if (committed && !openJournal())
            die(1, "cannot write the journal in " + kStateDir + ": nothing was changed");
        writeRule(rule, kind, kind == RuleKind::Own ? whatRuleWasFor(text) : "");
        changed = true;
    }
    checkpoint();
    // A change event can start the unit that the rule wants: none is sent
    // when the rule was there already and names the pad.
    if (changed || linkTarget(pad.link) != node) {
        std::string failed = applyRules();
        testStop("applied");
        if (!failed.empty())
            die(1, "udev did not apply the rule: " + failed + ". Is udev running (systemctl status systemd-udevd)?");
    }
    if (!linkBecomes(pad.link, node))
        die(1, "the rule did not take: /dev/" + pad.link + " does not point at " + node + ". See udevadm test /sys/class/input/" +
               node.substr(node.rfind('/') + 1));
    for (std::string other : split(propertyOf(node, "DEVLINKS"), ' ')) {
        if (other.compare(0, testRoot.size(), testRoot) == 0)
            other = other.substr(testRoot.size());
        if ((other == "/dev/input/quilldeck" || other.rfind("/dev/input/quilldeck-", 0) == 0) && other != "/dev/" + pad.link)
            die(1, "another rule names " + node + " " + other + " as well: one pad can have one name only. See grep -l "
                   "quilldeck " + kRulesDir + "/*.rules");
    }
    checkpoint();
    if (!committed && !commitJournal(!stopped.empty()))
        die(1, "cannot write the journal in " + kStateDir + " (" + strerror(errno) + ")");
    pastCommit = true;
    testStop("committed");
    if (changed)
        say("Wrote the udev rule " + pad.rule + ".");
    say("/dev/" + pad.link + " is the pad.");
    // Whether the user can open it, tried as the user.
    if (asUser({"sh", "-c", "exec <\"$1\"", "sh", sys("/dev/" + pad.link)}, false, false).status == 0)
        say(pad.user + " can read it.");
    else
        say(pad.user + " cannot read it yet: udev gives it to the user logged in at this machine's own screen and "
            "keyboard, so it becomes " + pad.user + "'s when " + pad.user + " logs in there.");
    std::string words;
    bool userDone = runUserPart(false, words);
    // This pad's quilldeck is started by the user part or not at all: the
    // way out must not start it behind a message that says it is not.
    stopped.clear();
    if (inodeOf(stateDir, kJournal) != 0 && (unlinkat(stateDir, kJournal, 0) != 0 || !syncFolder(stateDir)))
        tell(std::string("cannot remove the journal ") + kStateDir + "/" + kJournal + " (" + strerror(errno) + "): the "
             "next run starts " + pad.unit + " of " + pad.user + " if it is not running");
    if (!userDone)
        finish(1);
    if (!changed && words.find("Nothing changed in " + pad.user + "'s configuration and services.") != std::string::npos)
        say("Nothing changed: this pad was already set up for " + pad.user + ".");
    offerSendKeys();
    finish(0);
}

// --- keys from the pad: /dev/uinput for the user at the seat -----------------

// quillDeck sends a cell's keys through a keyboard of its own, made on
// /dev/uinput, which Debian gives to root alone. --send-keys gives it to the
// user at the seat as udev gives the pad: a tag that 73-seat-late.rules
// turns into an ACL for that user, so the rule's name sorts before it. The
// module is loaded now and at every boot. Any process of that user may then
// make a keyboard and type into the session in front: it is asked for, never
// given by the set-up of a pad alone.
const std::string kKeysRuleName = "60-quilldeck-uinput.rules";
const std::string kModulesDir = "/etc/modules-load.d";
const std::string kModulesName = "quilldeck-uinput.conf";
const std::string kKeysHeader = "# Written by quilldeck-setup --send-keys: ";
const std::string kKeysUndo = "# Undo with: sudo quilldeck-setup --send-keys --remove\n";
const std::string kKeysRuleText = kKeysHeader + "/dev/uinput for the user at the seat, so that quillDeck can send\n"
                                  "# keys from the pad. Any process of that user may then make a keyboard.\n" + kKeysUndo +
                                  "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"\n";
const std::string kModulesText = kKeysHeader + "the uinput module at boot, for quillDeck's keys.\n" + kKeysUndo + "uinput\n";
const std::string kUinput = "/dev/uinput";
const std::string kKeysAgain = "quilldeck-setup --send-keys";

int modulesDir = -1;
std::string readLink(const std::string &path, int &error);

// The folder a keys- record names: "rules" or "modules".
int keysFolder(const std::string &which) { return which == "rules" ? rulesDir : modulesDir; }
std::string keysPath(const std::string &which, const std::string &name)
{
    return (which == "rules" ? kRulesDir : kModulesDir) + "/" + name;
}

void openModulesDir()
{
    if (modulesDir >= 0)
        return;
    mkdir(sys(kModulesDir).c_str(), 0755);
    modulesDir = open(sys(kModulesDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (modulesDir < 0)
        die(1, "cannot open " + kModulesDir + " (" + strerror(errno) + "): nothing was changed");
}

// A file of the keys: not there, this tool's, or another's (a link or
// anything but a plain file included).
enum class KeysFile { Absent, Own, Other };
KeysFile keysFile(const std::string &which, const std::string &name)
{
    struct stat status = {};
    if (fstatat(keysFolder(which), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return KeysFile::Absent;
    std::string text;
    return S_ISREG(status.st_mode) && readFile(sys(keysPath(which, name)), text) && text.rfind(kKeysHeader, 0) == 0
               ? KeysFile::Own : KeysFile::Other;
}
// Whether a file of the keys is there and this tool's; another's is
// refused, and left alone.
bool keysFileThere(const std::string &which, const std::string &name, const std::string &again)
{
    KeysFile kind = keysFile(which, name);
    if (kind != KeysFile::Other)
        return kind == KeysFile::Own;
    std::string path = keysPath(which, name);
    struct stat status = {};
    fstatat(keysFolder(which), name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
    die(1, path + " was not written by quilldeck-setup" + (S_ISREG(status.st_mode) ? "" : " (it is not a plain file)") +
           ": it is left alone. Move it away yourself (sudo mv " + path + " /root/) and run " + again +
           " again; nothing was changed");
}

// Temporary files of this tool that a run killed before its record left in
// the modules' folder (those of the rules' folder go at every start).
void removeKeysLeftovers()
{
    DIR *dir = opendir(sys(kModulesDir).c_str());
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        struct stat status = {};
        if (name.rfind(".quilldeck-setup.", 0) == 0 &&
            fstatat(modulesDir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == 0 && unlinkat(modulesDir, name.c_str(), 0) == 0)
            say("Removed " + kModulesDir + "/" + printable(name) + ", a temporary file that an earlier run left.");
    }
    if (dir)
        closedir(dir);
    syncFolder(modulesDir);
}

// Puts TEXT in place as NAME where nothing is: a temporary file, synced,
// its intent journalled, then renamed and the folder synced.
void putKeysFile(const std::string &which, const std::string &name, const std::string &text)
{
    int folder = keysFolder(which);
    std::string path = keysPath(which, name);
    std::string pattern = sys((which == "rules" ? kRulesDir : kModulesDir) + "/.quilldeck-setup.XXXXXX");
    std::vector<char> temporary(pattern.begin(), pattern.end());
    temporary.push_back('\0');
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        die(1, "cannot write in " + path.substr(0, path.rfind('/')) + " (" + strerror(errno) + ")");
    std::string base = std::string(temporary.data()).substr(std::string(temporary.data()).rfind('/') + 1);
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, 0644) == 0 &&
                   fsync(fd) == 0;
    close(fd);
    const std::string identity = identityOf(folder, base);
    if (!written || identity.empty() || !record("keys-new " + which + " " + name + " " + base + " " + identity)) {
        unlinkat(folder, base.c_str(), 0);
        die(1, "cannot write " + path + " or the journal in " + kStateDir);
    }
    testStop(("keys-" + which + "-intent").c_str());
    if (syscall(SYS_renameat2, folder, base.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        unlinkat(folder, base.c_str(), 0);
        die(1, "cannot write " + path + " (" + strerror(error) + ")" +
               (error == EEXIST ? ": another wrote it meanwhile; run " + kKeysAgain + " again" : ""));
    }
    syncFolder(folder);
    testStop(("keys-" + which + "-renamed").c_str());
}

// Has udev read the rules again and applied them to /dev/uinput? The empty
// string when it has, else what failed.
std::string applyKeysRules()
{
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"udevadm", "control", "--reload"},
          {"udevadm", "trigger", "--action=change", "--subsystem-match=misc", "--sysname-match=uinput"},
          {"udevadm", "settle", "--timeout=30"}}) {
        Child child = runChild(command, 40);
        if (child.status != 0)
            return udevadmFailure(child, command[1] + (command.size() > 2 ? " " + command[2] : ""));
    }
    return "";
}

bool uinputLoaded() { return access(sys("/sys/class/misc/uinput").c_str(), F_OK) == 0; }

// Whether udev, with the rules now in force, still tags /dev/uinput for the
// user at the seat: another package's rule, say. CURRENT_TAGS holds the tags
// of the device's last event, which applyKeysRules made; TAGS keeps every
// tag the device ever had, a removed rule's too. udev knows no device while
// the module is not loaded, and nothing is then said to hold the tag.
bool udevGivesUinput()
{
    if (!uinputLoaded())
        return false;
    Child child = runChild({"udevadm", "info", "--query=property", "--name=" + sys(kUinput)}, 30);
    if (child.status != 0)
        return false;
    for (const std::string &line : split(child.output, '\n'))
        if (line.rfind("CURRENT_TAGS=", 0) == 0)
            return line.find(":uaccess:") != std::string::npos;
    return false;
}
const std::string kOthersGiveUinput = "another udev rule still gives " + kUinput + " to the user at the seat";
const std::string kOthersSeeUinput = "udevadm info " + kUinput + " shows uaccess in its CURRENT_TAGS; grep -rl uinput "
                                     "/etc/udev/rules.d /run/udev/rules.d /usr/lib/udev/rules.d finds the rule";

// Takes out of the ACL that PATH leads to the entries of single users,
// which are what udev's uaccess gives; a group's entries, which only an
// admin gives, stay, with the mask made again to cover them (GROUPS is set
// to them, as setfacl names them). When no named entry is left the mask
// goes too, and what is set is the bare owner, group and other, which the
// kernel keeps as the plain mode (the group's bits back from the ACL's
// group entry, as setfacl -b leaves them).
std::string dropUserEntries(const std::string &path, std::string &groups)
{
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl)
        return errno == ENOTSUP ? "" : "cannot read the ACL of " + kUinput + " (" + strerror(errno) + ")";
    std::vector<acl_entry_t> users;
    acl_entry_t entry = nullptr, mask = nullptr;
    std::string named;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_get_tag_type(entry, &tag);
        if (tag == ACL_USER) {
            users.push_back(entry);
            if (uid_t *uid = static_cast<uid_t *>(acl_get_qualifier(entry))) {
                named += (named.empty() ? "u:" : ",u:") + std::to_string(*uid);
                acl_free(uid);
            }
        } else if (tag == ACL_GROUP) {
            gid_t *gid = static_cast<gid_t *>(acl_get_qualifier(entry));
            groups += (groups.empty() ? "g:" : ",g:") + (gid ? std::to_string(*gid) : "?");
            acl_free(gid);
        } else if (tag == ACL_MASK) {
            mask = entry;
        }
    }
    // Entries are deleted only once the walk is over: a deletion leaves the
    // other entries' descriptors as they were, not the walk's place.
    int error = 0;
    for (acl_entry_t user : users)
        if (!error && acl_delete_entry(acl, user) != 0)
            error = errno;
    if (!error && !users.empty() && (!groups.empty() ? acl_calc_mask(&acl) : mask ? acl_delete_entry(acl, mask) : 0) != 0)
        error = errno;
    if (!error && !users.empty() && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) != 0)
        error = errno;
    acl_free(acl);
    return !error ? "" : "cannot take the users' entries out of the ACL of " + kUinput + " (" + strerror(error) +
                             "): sudo setfacl -x " + named + " " + kUinput;
}

// udev gives the node with an ACL, and takes nothing back when the rule's
// tag goes: unless another rule still tags it (OTHERS is then set, and
// nothing is changed), the users' entries of the ACL are dropped here
// (GROUPS names the groups' entries kept), and the name udev keeps of the
// node for logind, which gives it again at each change of the seat's
// session otherwise. APPLIED says whether udev has applied the rules as
// they are now; until it has, its tags tell nothing. The empty string when
// it is done, else what failed.
std::string takeUinputAway(bool applied, bool &others, std::string &groups)
{
    others = applied && udevGivesUinput();
    if (others)
        return "";
    // The node is held by a descriptor that names it and opens nothing
    // (O_PATH: no driver runs, and no module is loaded for it), and its ACL
    // is read and set through /proc/self/fd/N, which leads to that very
    // inode: a link or another file put in its place meanwhile is never
    // reached. A link found here is refused, not followed.
    int fd = open(sys(kUinput).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? "" : kUinput + ": " + strerror(errno);
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        std::string failed = kUinput + ": " + strerror(errno);
        close(fd);
        return failed;
    }
    if (S_ISLNK(status.st_mode)) {
        close(fd);
        return kUinput + " is a link: see ls -l " + kUinput;
    }
    std::string failed = dropUserEntries("/proc/self/fd/" + std::to_string(fd), groups);
    close(fd);
    if (!failed.empty())
        return failed;
    std::string tag = sys("/run/udev/static_node-tags/uaccess/uinput");
    int error = 0;
    if (readLink(tag, error) == kUinput && unlink(tag.c_str()) != 0)
        return "cannot remove " + tag + " (" + strerror(errno) + ")";
    return "";
}

// Whether the user can open /dev/uinput for writing, tried as the user.
bool userOpensUinput() { return asUser({"sh", "-c", "exec 3<>\"$1\"", "sh", sys(kUinput)}).status == 0; }

// Why the uinput module, which a run cut short loaded, is not unloaded by
// the recovery, or the empty string: at boot (or since that run) it may be
// there for another, who asks for it in a modules-load.d file (systemd's
// folders, Debian's /etc/modules through its link there) or in a modprobe.d
// softdep, or who uses it (a program with /dev/uinput open counts in its
// reference count, as a module that needs it does). modprobe -r refuses a
// module in use anyway; the count is read only to say so. quillDeck's own
// file is not asked: the recovery takes it away.
std::string uinputNeeded()
{
    for (const std::string folder : {"/etc/modules-load.d", "/run/modules-load.d", "/usr/local/lib/modules-load.d",
                                      "/usr/lib/modules-load.d", "/lib/modules-load.d", "/etc/modprobe.d",
                                      "/run/modprobe.d", "/usr/local/lib/modprobe.d", "/usr/lib/modprobe.d",
                                      "/lib/modprobe.d"}) {
        bool modprobe = folder.find("modprobe.d") != std::string::npos;
        for (const std::string &name : folderNames(folder)) {
            if (name.size() < 6 || name.compare(name.size() - 5, 5, ".conf") != 0 ||
                (folder == kModulesDir && name == kModulesName))
                continue;
            char resolved[PATH_MAX];
            std::string text;
            if (!realpath(sys(folder + "/" + name).c_str(), resolved) || !readFile(resolved, text))
                continue;
            for (const std::string &line : split(text, '\n')) {
                std::vector<std::string> words;
                std::istringstream in(line);
                for (std::string word; in >> word;)
                    words.push_back(word);
                if (words.empty() || words[0][0] == '#' || words[0][0] == ';')
                    continue;
                if (!modprobe && words[0] == "uinput")
                    return folder + "/" + printable(name) + " loads it at boot";
                if (modprobe && words[0] == "softdep" && words.size() > 2 &&
                    std::find(words.begin() + 2, words.end(), "uinput") != words.end())
                    return folder + "/" + printable(name) + " loads it with " + escaped(words[1], 64);
            }
        }
    }
    std::string count = sysText("/sys/module/uinput/refcnt");
    if (!count.empty() && count != "0")
        return "it is in use (/sys/module/uinput/refcnt is " + escaped(count, 8) + ": a program holds " + kUinput +
               " open, or a module uses it)";
    return "";
}

bool recoverSendKeys(const std::vector<std::vector<std::string>> &records, bool commit, std::vector<std::string> &done,
                     std::vector<std::string> &left)
{
    if (commit || records.empty())
        return false;
    if (modulesDir < 0)
        modulesDir = open(sys(kModulesDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool removal = false, ruleGone = false, loaded = false;
    for (const std::vector<std::string> &words : records) {
        if (words[0] == "keys-load") {
            loaded = true;
            continue;
        }
        if (words.size() < 4 || (words[1] != "rules" && words[1] != "modules"))
            continue;
        int folder = keysFolder(words[1]);
        std::string path = keysPath(words[1], words[2]);
        auto isFile = [&](const std::string &name, const std::string &identity) {
            return !identity.empty() && identityOf(folder, name) == identity;
        };
        if (words[0] == "keys-new" && words.size() >= 5) {
            // keys-new FOLDER NAME TEMPORARY IDENTITY
            if (isFile(words[3], words[4]) && unlinkat(folder, words[3].c_str(), 0) == 0)
                syncFolder(folder);
            if (!isFile(words[2], words[4]))
                continue;
            if (unlinkat(folder, words[2].c_str(), 0) == 0 && syncFolder(folder)) {
                done.push_back("removed " + path + ", which that run had written");
                ruleGone = ruleGone || words[1] == "rules";
            } else {
                left.push_back(path + ", which that run wrote: sudo rm " + path);
            }
        } else if (words[0] == "keys-remove") {
            // keys-remove FOLDER NAME IDENTITY: a removal is finished, not undone.
            removal = true;
            if (isFile(words[2], words[3]) && unlinkat(folder, words[2].c_str(), 0) == 0)
                syncFolder(folder);
            if (inodeOf(folder, words[2]) == 0) {
                done.push_back("removed " + path);
                ruleGone = ruleGone || words[1] == "rules";
            } else {
                left.push_back(path + ": sudo rm " + path);
            }
        }
    }
    if (ruleGone) {
        std::string failed = applyKeysRules();
        bool applied = failed.empty(), others = false;
        std::string groups;
        if (!applied)
            left.push_back("udev did not apply the change: " + failed + "; once udev runs: sudo udevadm control --reload");
        failed = takeUinputAway(applied, others, groups);
        if (!failed.empty())
            left.push_back(failed);
        else if (others)
            done.push_back("left the ACL of " + kUinput + " as it is: " + kOthersGiveUinput + " (" + kOthersSeeUinput + ")");
        else
            done.push_back("took " + kUinput + " away from the user at the seat");
    }
    std::string needed = loaded && !removal && uinputLoaded() ? uinputNeeded() : "";
    if (!needed.empty()) {
        done.push_back("kept the uinput module loaded: " + needed);
    } else if (loaded && !removal && uinputLoaded()) {
        Child unload = runChild({"modprobe", "-r", "uinput"}, 30);
        if (unload.status == 0)
            done.push_back("unloaded the uinput module, which that run had loaded");
        else
            left.push_back("the uinput module, which that run loaded, is still loaded (modprobe -r uinput " +
                           statusText(unload) + "): sudo modprobe -r uinput");
    }
    return removal;
}

// Gives /dev/uinput to the user at the seat, journalled; returns once it is
// committed and said.
void giveSendKeys()
{
    openModulesDir();
    removeKeysLeftovers();
    bool modules = keysFileThere("modules", kModulesName, kKeysAgain);
    bool rule = keysFileThere("rules", kKeysRuleName, kKeysAgain);
    bool loaded = uinputLoaded();
    if ((!modules || !rule || !loaded) && committed && !openJournal())
        die(1, "cannot write the journal in " + kStateDir + ": nothing was changed");
    if (!modules)
        putKeysFile("modules", kModulesName, kModulesText);
    if (!rule)
        putKeysFile("rules", kKeysRuleName, kKeysRuleText);
    // udev has the rule before the module makes the node, whose first event
    // then gives it to the seat.
    if (!rule) {
        Child reload = runChild({"udevadm", "control", "--reload"}, 40);
        if (reload.status != 0)
            die(1, "udev did not apply the rule: " + udevadmFailure(reload, "control --reload") +
                       ". Is udev running (systemctl status systemd-udevd)?");
    }
    checkpoint();
    if (!loaded) {
        if (!record("keys-load"))
            die(1, "cannot write the journal in " + kStateDir);
        testStop("keys-load");
        Child load = runChild({"modprobe", "uinput"}, 30);
        if (load.status != 0 || !uinputLoaded())
            die(1, "cannot load the uinput module: modprobe uinput " + statusText(load) +
                       (trimmed(load.output).empty() ? "" : ": " + trimmed(printable(load.output, false))) +
                       ". This kernel may lack it (see ls /lib/modules/$(uname -r)/kernel/drivers/input/misc/)");
    }
    if (!rule || !loaded) {
        std::string failed = applyKeysRules();
        testStop("keys-applied");
        if (!failed.empty())
            die(1, "udev did not apply the rule: " + failed + ". Is udev running (systemctl status systemd-udevd)?");
    }
    checkpoint();
    if (!committed)
        commitJournal();
    if (!rule)
        say("Wrote the udev rule " + kRulesDir + "/" + kKeysRuleName + ": it gives " + kUinput + " to the user at the "
            "seat (the one logged in at this machine's own screen and keyboard).");
    if (!modules)
        say("Wrote " + kModulesDir + "/" + kModulesName + ": it loads the uinput module at boot.");
    if (!loaded)
        say("Loaded the uinput module.");
    if (rule && modules && loaded)
        say("Nothing changed: " + kUinput + " was already given to the user at the seat.");
    say("Any process of the user at the seat may now make a keyboard on " + kUinput + " and type into whatever is in "
        "front at this seat, also another user's session or a console that comes in front later, for as long as that "
        "process keeps it open; quillDeck holds it only while it holds the pad. sudo " + kKeysAgain +
        " --remove takes it away.");
    if (userOpensUinput())
        say(pad.user + " can open " + kUinput + " now: the pad's cells may send keys.");
    else
        say(pad.user + " cannot open " + kUinput + " yet: udev gives it to the user logged in at this machine's own "
            "screen and keyboard, so it becomes " + pad.user + "'s when " + pad.user + " logs in there.");
}

// Takes /dev/uinput away from the user at the seat again, journalled.
[[noreturn]] void takeSendKeysAway()
{
    std::string again = kKeysAgain + " --remove";
    openModulesDir();
    removeKeysLeftovers();
    bool rule = keysFileThere("rules", kKeysRuleName, again);
    bool modules = keysFileThere("modules", kModulesName, again);
    if (!rule && !modules) {
        say("Nothing to remove: " + kUinput + " was not given to the user at the seat by " + kKeysAgain + ".");
        finish(0);
    }
    if (!openJournal())
        die(1, "cannot write the journal in " + kStateDir + ": nothing was changed");
    // A removal, once begun, is finished, as the next run would finish it: a
    // signal meanwhile waits for its end.
    finishing = true;
    const std::vector<std::tuple<std::string, std::string, bool>> files = {{"rules", kKeysRuleName, rule},
                                                                          {"modules", kModulesName, modules}};
    for (const auto &[which, name, there] : files)
        if (there && !record("keys-remove " + which + " " + name + " " + identityOf(keysFolder(which), name)))
            die(1, "cannot write the journal in " + kStateDir + ": nothing was changed");
    testStop("keys-remove-intent");
    for (const auto &[which, name, there] : files) {
        if (!there)
            continue;
        int folder = keysFolder(which);
        if (unlinkat(folder, name.c_str(), 0) != 0)
            die(1, "cannot remove " + keysPath(which, name) + " (" + strerror(errno) + "): see ls -l " +
                       keysPath(which, name));
        syncFolder(folder);
    }
    testStop("keys-removed");
    std::vector<std::string> left;
    std::string failed = applyKeysRules();
    bool applied = failed.empty(), others = false;
    std::string groups;
    if (!applied)
        left.push_back("udev did not apply the removal: " + failed + ". Once udev runs: sudo udevadm control --reload");
    failed = takeUinputAway(applied, others, groups);
    if (!failed.empty())
        left.push_back(failed);
    testStop("keys-taken");
    commitJournal();
    if (rule)
        say("Removed the udev rule " + kRulesDir + "/" + kKeysRuleName + ".");
    if (modules)
        say("Removed " + kModulesDir + "/" + kModulesName + ": the uinput module is no longer loaded at boot (it stays "
            "loaded until then).");
    if (left.empty() && !others && userOpensUinput())
        left.push_back(pad.user + " can still open " + kUinput + ": see getfacl " + kUinput);
    if (!left.empty()) {
        tell("not everything of the keys could be taken away; what is left, and how to finish:");
        for (const std::string &line : left)
            writeAll(STDERR_FILENO, "  " + line + "\n");
        finish(1);
    }
    if (others)
        say("A" + kOthersGiveUinput.substr(1) + ", so its ACL is left as it is (" + kOthersSeeUinput + ").");
    else if (!groups.empty())
        say("The user at the seat has " + kUinput + " no more; its ACL keeps the entries of groups (" + groups +
            "), which udev does not give: see getfacl " + kUinput + ". A program that opened it before keeps it until "
            "it closes it; quillDeck closes it when it lets go of the pad.");
    else
        say(kUinput + " is root's alone again. A program that opened it before keeps it until it closes it; quillDeck "
            "closes it when it lets go of the pad.");
    finish(0);
}

// Offered at the end of a pad's set-up, in a terminal only, default no.
void offerSendKeys()
{
    if (!isatty(STDIN_FILENO))
        return;
    openModulesDir();
    KeysFile rule = keysFile("rules", kKeysRuleName), modules = keysFile("modules", kModulesName);
    if (rule == KeysFile::Own && modules == KeysFile::Own)
        return;
    if (rule == KeysFile::Other || modules == KeysFile::Other) {
        say("Not asked whether quillDeck may send keys: " + (rule == KeysFile::Other ? kRulesDir + "/" + kKeysRuleName
                                                                                     : kModulesDir + "/" + kModulesName) +
            " is not this tool's (sudo " + kKeysAgain + " says more).");
        return;
    }
    // The pad's key and the Enter reached this terminal too: they are no answer.
    tcflush(STDIN_FILENO, TCIFLUSH);
    say("quillDeck can also send keys from the pad's cells (send: in the configuration), through a keyboard of its own "
        "on " + kUinput + ". That needs " + kUinput + " given to the user at this machine's seat, and then any process "
        "of that user may make a keyboard and type into whatever is in front at this seat, also another user's session "
        "or a console that comes in front later, for as long as the program keeps it open: give it only where one "
        "person uses this seat. Give it? [y/N] (within " +
        std::to_string(pad.timeout) + " seconds)");
    testStop("keys-prompt");
    time_t asked = time(nullptr);
    std::string answer;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(pad.timeout);
    for (bool ended = false; !ended;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd polled[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
        poll(polled, 2, static_cast<int>(left.count()));
        checkpoint();
        if (!(polled[0].revents & (POLLIN | POLLHUP)))
            continue;
        char c = 0;
        ended = read(STDIN_FILENO, &c, 1) != 1 || c == '\n' || c == '\r';
        if (!ended && answer.size() < 16)
            answer += c;
    }
    // The wait for the answer is not the steps' time.
    deadline += time(nullptr) - asked;
    std::transform(answer.begin(), answer.end(), answer.begin(), ::tolower);
    if (trimmed(answer) == "y" || trimmed(answer) == "yes") {
        keysAfterAPad = true;
        giveSendKeys();
    }
    else
        say("Not given: the pad's cells cannot send keys. sudo " + kKeysAgain + " gives " + kUinput + " later.");
}

// A pad's --remove leaves the keys, which are not the pad's, and says so.
void noteSendKeys()
{
    openModulesDir();
    if (keysFileThere("rules", kKeysRuleName, kKeysAgain + " --remove"))
        say("Kept " + kRulesDir + "/" + kKeysRuleName + ", which gives " + kUinput + " to the user at the seat: sudo " +
            kKeysAgain + " --remove takes it away.");
}

// --- the user part -----------------------------------------------------------

struct UserNames {
    std::string home, user, config, link, unit, templ, pathUnit, wants, sessionWants, again;
};
const std::string kSessionUnit = "quilldeck-session.service";

[[noreturn]] void userDie(const std::string &message)
{
    tell(message);
    exit(1);
}

// Reads the user's configuration, whole, only if it is a regular file: a
// FIFO would hold the step up, and a device or socket is no configuration.
// Returns false when there is none.
bool readConfig(const UserNames &names, std::string &text)
{
    int fd = open(names.config.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        struct stat status = {};
        if (lstat(names.config.c_str(), &status) == 0)
            userDie(names.config + " is a link that leads nowhere: remove it (rm " + names.config + ") and run " +
                    names.again + " again");
        return false;
    }
    if (fd < 0)
        userDie("cannot read " + names.config + " (" + strerror(errno) + "): see ls -l " + names.config + ", then run " +
                names.again + " again");
    struct stat status = {};
    fstat(fd, &status);
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        std::string kind = S_ISFIFO(status.st_mode) ? "a FIFO" : S_ISSOCK(status.st_mode) ? "a socket"
                         : S_ISDIR(status.st_mode) ? "a folder" : "a device";
        userDie(names.config + " is " + kind + ", not a regular file: quilldeck reads its configuration from a file. "
                "Remove it (rm " + names.config + ") and run " + names.again + " again");
    }
    text.clear();
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int error = errno;
            close(fd);
            userDie("cannot read " + names.config + " (" + strerror(error) + ")");
        }
        if (got == 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}
// The devicePath the configuration names, as quilldeck would read a plain
// scalar: the value of the first top-level devicePath line.
std::string devicePathOf(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("devicePath:", 0) != 0)
            continue;
        std::string value = line.substr(11);
        size_t hash = value.find(" #");
        if (hash != std::string::npos)
            value = value.substr(0, hash);
        value.erase(0, value.find_first_not_of(" \t"));
        value = trimmed(value);
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return "";
}
std::string readLink(const std::string &path, int &error)
{
    char target[4096];
    ssize_t got = readlink(path.c_str(), target, sizeof target - 1);
    error = got < 0 ? errno : 0;
    return got < 0 ? "" : std::string(target, static_cast<size_t>(got));
}
Child systemctl(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {"systemctl", "--user"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runChild(argv, stepSeconds);
}
bool userActive(const std::string &unit) { return trimmed(systemctl({"is-active", unit}).output) == "active"; }
bool userManagerRuns()
{
    struct stat status = {};
    return stat(sys("/run/user/" + std::to_string(getuid()) + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}
// The main process holds the pad once it has opened and grabbed it.
bool holdsPad(const std::string &unit, const std::string &node)
{
    std::string pid = trimmed(systemctl({"show", "--value", "-p", "MainPID", unit}).output);
    if (!matches(pid, "[1-9][0-9]{0,9}"))
        return false;
    DIR *dir = opendir(("/proc/" + pid + "/fd").c_str());
    bool holds = false;
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        int error = 0;
        if (readLink("/proc/" + pid + "/fd/" + entry->d_name, error) == sys(node))
            holds = true;
    }
    if (dir)
        closedir(dir);
    return holds;
}

int userPart(const std::string &name, bool remove)
{
    struct passwd *entry = getpwuid(getuid());
    if (!entry)
        userDie("uid " + std::to_string(getuid()) + " has no entry in the user database");
    UserNames n;
    n.user = entry->pw_name;
    n.home = entry->pw_dir;
    n.config = n.home + "/.config/quillDeck" + (name.empty() ? "" : "-" + name) + ".yaml";
    n.link = "/dev/input/quilldeck" + (name.empty() ? "" : "-" + name);
    n.unit = name.empty() ? "quilldeck.service" : "quilldeck@" + name + ".service";
    n.templ = name.empty() ? "quilldeck.service" : "quilldeck@.service";
    n.pathUnit = name.empty() ? "quilldeck.path" : "quilldeck@" + name + ".path";
    n.wants = n.home + "/.config/systemd/user/default.target.wants";
    n.sessionWants = n.home + "/.config/systemd/user/graphical-session.target.wants";
    n.again = "quilldeck-setup --user" + (name.empty() ? "" : " --name " + name) + (remove ? " --remove" : "");
    bool manager = userManagerRuns();
    std::string unitLink = n.wants + "/" + n.unit, sessionLink = n.sessionWants + "/" + kSessionUnit;
    std::string unitTarget = unitsDir() + "/" + n.templ, sessionTarget = unitsDir() + "/" + kSessionUnit;

    if (remove) {
        std::vector<std::string> left;
        bool removed = false;
        if (manager) {
            systemctl({"stop", n.unit});
            systemctl({"reset-failed", n.unit});
            if (userActive(n.unit))
                left.push_back(n.unit + " still runs: systemctl --user stop " + n.unit);
        }
        auto removeLink = [&](const std::string &path, const std::string &target, const std::string &what,
                              const std::string &enabled) {
            int error = 0;
            std::string found = readLink(path, error);
            if (error == ENOENT || error == ENOTDIR || error == EINVAL || (error == 0 && found != target))
                return;
            if (error != 0) {
                left.push_back(path + " could not be looked at (" + strerror(error) + "), so it may still enable " +
                               enabled + ": once you can reach it, run " + n.again + " again");
                return;
            }
            if (unlink(path.c_str()) == 0) {
                removed = true;
                say(what);
            } else {
                left.push_back(path + ", which enables " + enabled + " (" + strerror(errno) + "): rm " + path);
            }
        };
        removeLink(unitLink, unitTarget, "Disabled " + n.unit + " for " + n.user + ".", n.unit);
        // The session helper serves every pad: it goes with the last of them.
        bool anotherPad = false;
        DIR *dir = opendir(n.wants.c_str());
        int listError = dir ? 0 : errno;
        while (dirent *item = dir ? readdir(dir) : nullptr) {
            std::string file = item->d_name;
            if (file == "quilldeck.service" || (file.rfind("quilldeck@", 0) == 0 && file.size() > 18))
                anotherPad = true;
        }
        if (dir)
            closedir(dir);
        if (listError != 0 && listError != ENOENT)
            left.push_back(sessionLink + " may still enable " + kSessionUnit + ": once you can reach " + n.wants +
                           ", run " + n.again + " again");
        else if (!anotherPad)
            removeLink(sessionLink, sessionTarget, "Disabled " + kSessionUnit + " for " + n.user + ": no pad is left.",
                       kSessionUnit);
        if (manager)
            systemctl({"daemon-reload"});
        struct stat status = {};
        if (lstat(n.config.c_str(), &status) == 0)
            say("Kept " + n.config + ": remove it yourself if you no longer want it.");
        if (!left.empty()) {
            tell("not everything of " + n.unit + " could be undone; what is left, and how to finish:");
            for (const std::string &line : left)
                writeAll(STDERR_FILENO, "  " + line + "\n");
            return 1;
        }
        if (!removed)
            say("Nothing to disable: " + n.unit + " was not enabled for " + n.user + ".");
        return 0;
    }

    bool changed = false;
    for (const std::string &folder : {n.home + "/.config", n.home + "/.config/systemd", n.home + "/.config/systemd/user",
                                      n.wants, n.sessionWants}) {
        struct stat status = {};
        if (stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        if (mkdir(folder.c_str(), 0755) != 0)
            userDie("cannot make the folder " + folder + " (" + strerror(errno) + "): see ls -ld " +
                    folder.substr(0, folder.rfind('/')) + ", then run " + n.again + " again");
    }
    std::string text;
    bool found = readConfig(n, text);
    if (!found) {
        std::string example;
        if (!readFile(examplePath(), example))
            userDie("the example configuration " + examplePath() + " is missing: reinstall quilldeck");
        std::string written;
        std::istringstream in(example);
        std::string line;
        while (std::getline(in, line))
            written += (line.rfind("devicePath:", 0) == 0 ? "devicePath: " + n.link : line) + "\n";
        // Made where nothing is: a hard link fails on any name that exists,
        // so a file saved meanwhile is kept. The file has no name until then
        // (O_TMPFILE), so that a kill leaves nothing; a file system without
        // unnamed files gets a temporary name.
        std::string folder = n.config.substr(0, n.config.rfind('/'));
        std::string pattern = n.config + ".XXXXXX";
        std::vector<char> temporary(pattern.begin(), pattern.end());
        temporary.push_back('\0');
        int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        bool unnamed = fd >= 0;
        if (!unnamed)
            fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
            userDie("cannot write in " + folder + " (" + strerror(errno) + "): see ls -ld " + folder + ", then run " +
                    n.again + " again");
        bool ok = write(fd, written.data(), written.size()) == static_cast<ssize_t>(written.size()) &&
                  fchmod(fd, 0644) == 0 && fsync(fd) == 0;
        testStop("config-temporary");
        int error = 0;
        if (ok && (unnamed ? linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD,
                                    n.config.c_str(), AT_SYMLINK_FOLLOW)
                           : link(temporary.data(), n.config.c_str())) != 0)
            error = errno;
        close(fd);
        if (!unnamed)
            unlink(temporary.data());
        if (!ok)
            userDie("cannot write " + n.config + ": see df " + folder + ", then run " + n.again + " again");
        if (error == EEXIST) {
            found = readConfig(n, text);
        } else if (error != 0) {
            userDie("cannot write " + n.config + " (" + strerror(error) + "): see ls -ld " + folder + ", then run " +
                    n.again + " again");
        } else {
            int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                fsync(dir);
                close(dir);
            }
            say("Wrote " + n.config + ": put your commands in it (the file says how).");
            changed = true;
            testStop("config-written");
        }
    }
    bool elsewhere = false;
    if (found) {
        std::string current = devicePathOf(text);
        if (current == n.link) {
            say("Kept " + n.config + ", which already names " + n.link + ".");
        } else {
            std::string shown = current.empty() ? "nothing" : quoted(printable(current.substr(0, 60)));
            if (current.size() > 60)
                shown += "...";
            say("Kept " + n.config + ", but it names devicePath " + shown + ": change that line to 'devicePath: " +
                n.link + "' to use this pad.");
            elsewhere = true;
        }
    }
    bool enabledNow = false;
    for (const auto &[target, path] : {std::pair<std::string, std::string>{unitTarget, unitLink}, {sessionTarget, sessionLink}}) {
        int error = 0;
        if (readLink(path, error) == target)
            continue;
        if (symlink(target.c_str(), path.c_str()) != 0)
            userDie("cannot enable " + n.unit + " for " + n.user + ": the link " + path + " was not made (" +
                    strerror(errno) + "). Let " + n.user + " write " + path.substr(0, path.rfind('/')) + " (see ls -ld " +
                    path.substr(0, path.rfind('/')) + "), then run " + n.again + " again");
        changed = enabledNow = true;
    }
    if (manager) {
        Child reload = systemctl({"daemon-reload"});
        if (reload.status != 0)
            userDie("systemctl --user daemon-reload " + statusText(reload) + ": " + trimmed(reload.output));
        std::string state = trimmed(systemctl({"is-enabled", n.unit}).output);
        if (state != "enabled")
            userDie("enabling " + n.unit + " did not take: systemctl --user is-enabled " + n.unit + " says '" +
                    printable(state) + "', not enabled. See systemctl --user status " + n.unit);
    }
    if (enabledNow)
        say("Enabled " + n.unit + " for " + n.user + ": it starts at login and whenever the pad is plugged in.");
    int fd = open(sys(n.link).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool readable = fd >= 0;
    if (fd >= 0)
        close(fd);
    if (elsewhere) {
        say(n.unit + (manager && userActive(n.unit) ? " runs with the device that " + n.config + " names, not with this pad"
                                                    : " is not started while " + n.config + " names another device") +
            ": once you have changed it, run: systemctl --user restart " + n.unit);
    } else if (!manager) {
        say(n.user + " is not logged in: quillDeck starts at " + n.user + "'s next login with the pad plugged in.");
    } else if (!readable) {
        std::string seat = "udev gives the pad only to the user at this machine's own screen and keyboard (its seat)";
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (userActive(n.unit))
            say(n.unit + " waits for " + n.user + "'s session at the seat: " + n.user + " cannot open the pad yet, since " +
                seat + ". Once " + n.user + " has logged in there, it takes the pad.");
        else
            say(n.unit + " is not started: " + n.user + " cannot open the pad, since " + seat + ". Once " + n.user +
                " has logged in there, the pad starts it when plugged in, or run: systemctl --user start " + n.unit);
    } else {
        std::string node;
        {
            char resolved[PATH_MAX];
            node = realpath(sys(n.link).c_str(), resolved) ? resolved : "";
            if (node.compare(0, testRoot.size(), testRoot) == 0)
                node = node.substr(testRoot.size());
        }
        bool running = userActive(n.unit) && holdsPad(n.unit, node);
        if (changed || !running) {
            systemctl({"reset-failed", n.unit});
            Child restart = systemctl({"restart", n.unit});
            if (restart.status != 0)
                userDie(n.unit + " did not start (systemctl --user restart " + statusText(restart) + "): see journalctl "
                        "--user -u " + n.unit + ", then run " + n.again + " again");
            changed = true;
        }
        bool held = false;
        for (int i = 0; i < 20 && !held; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            held = holdsPad(n.unit, node);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!held || !userActive(n.unit))
            userDie(n.unit + " did not stay running with the pad: see journalctl --user -u " + n.unit + ", then run " +
                    n.again + " again");
        say("quillDeck is running for " + n.user + " and holds the pad.");
    }
    if (!changed)
        say("Nothing changed in " + n.user + "'s configuration and services.");
    return 0;
}

// --- the command line ------------------------------------------------------

void usageLine(int fd)
{
    writeAll(fd, "usage: quilldeck-setup [--user USER] [--name NAME] [--device /dev/input/eventN [--allow-keyboard]]\n"
                 "                       [--timeout SECONDS] [--remove]\n"
                 "       quilldeck-setup --send-keys [--remove]\n"
                 "       quilldeck-setup --user [--name NAME] [--remove]\n"
                 "       quilldeck-setup --recover\n");
}
void usage()
{
    usageLine(STDOUT_FILENO);
    writeAll(STDOUT_FILENO, R"(Sets a key pad up for quilldeck, in two parts. Run as root (sudo
quilldeck-setup), it finds the pad by a key press and writes the one udev
rule that names it /dev/input/quilldeck and lets USER read it; then it runs
the user part as USER. The user part (quilldeck-setup --user, run as the
pad's user, needing no root, and changing nothing when run again) writes
~/.config/quillDeck.yaml from the example if there is none, and enables and
starts the user's quilldeck service. Root writes nothing in the user's home.

A run that fails before the rule is in place puts it back as it was; a run
that was killed is finished or rolled back by the next run, which says so.
After a power loss, the rule a run was writing may name the pad from boot
until that happens: quilldeck-setup-recover.service runs --recover at boot.
If the user part fails, the rule stays, and the message gives the one
command, run as the user, that finishes it.

  --user USER        the pad's user; by default the one sudo names (SUDO_USER)
  --user             without a user name: the user part, run as that user
  --name NAME        a further pad: /dev/input/quilldeck-NAME, its own
                     ~/.config/quillDeck-NAME.yaml and quilldeck@NAME.service
  --device /dev/input/eventN
                     take this event node as the pad, without a key press
  --allow-keyboard   with --device: take it even if it looks like the
                     keyboard you type with
  --timeout SECONDS  how long to wait for each key (60)
  --remove           take the rule away again, then (the user part) the
                     enablement, and stop the service; the configuration
                     is kept
  --send-keys        let quillDeck send keys from the pad's cells: give
                     /dev/uinput to the user at the seat (a udev rule) and
                     load the uinput module, now and at boot. Any process
                     of that user may then make a keyboard and type into
                     the session in front; quillDeck holds it only while it
                     holds the pad. Asked at the end of a set-up in a
                     terminal (default no); with --remove, taken away
  --recover          only finish or roll back a run that was cut short
  -h, --help         show this help

The manual: man quilldeck-setup
)");
}

// What the caller's process hands on through sudo must not end root's run
// at a step of its choosing: limits on the size of a file, on processor
// time, memory and descriptors; timers set before the exec; and the signals
// that end or stop a process by default, besides the four that are taken
// between changes. Returns what could not be reset.
std::string takeBackTheProcess()
{
    umask(022);
    // A hard limit that root may not raise (no CAP_SYS_RESOURCE) is refused.
    for (const auto &[resource, name] : {std::pair<int, const char *>{RLIMIT_FSIZE, "file size (ulimit -f)"},
                                         {RLIMIT_CPU, "processor time (ulimit -t)"},
                                         {RLIMIT_DATA, "data size (ulimit -d)"},
                                         {RLIMIT_AS, "virtual memory (ulimit -v)"}}) {
        rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(resource, &unlimited) != 0)
            return std::string("the limit of ") + name + " (" + strerror(errno) + ")";
    }
    rlimit stack = {}, files = {};
    getrlimit(RLIMIT_STACK, &stack);
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t kStack = 8u << 20, kFiles = 1024;
    stack.rlim_cur = std::max(stack.rlim_cur == RLIM_INFINITY ? kStack : stack.rlim_cur, kStack);
    stack.rlim_max = RLIM_INFINITY;
    files.rlim_cur = std::max(files.rlim_cur, kFiles);
    files.rlim_max = std::max(files.rlim_max, kFiles);
    if (setrlimit(RLIMIT_STACK, &stack) != 0 || setrlimit(RLIMIT_NOFILE, &files) != 0)
        return std::string("the limit of stack size or open files (ulimit -s, ulimit -n) (") + strerror(errno) + ")";
    itimerval none = {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        setitimer(timer, &none, nullptr);
    for (int number : {SIGXFSZ, SIGXCPU, SIGTSTP, SIGTTIN, SIGTTOU})
        signal(number, SIG_IGN);
    sigset_t quiet;
    sigemptyset(&quiet);
    for (int number : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT})
        sigaddset(&quiet, number);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        sigaddset(&quiet, number);
    sigprocmask(SIG_BLOCK, &quiet, nullptr);
    return "";
}

bool loginDefsUidMin(long &value)
{
    std::string text;
    if (!readFile("/etc/login.defs", text))
        return false;
    bool found = false;
    std::smatch got;
    for (const std::string &line : split(text, '\n'))
        if (std::regex_match(line, got, std::regex("^[ \t]*UID_MIN[ \t]+([0-9]{1,10})[ \t]*$"))) {
            value = std::stol(got[1]);
            found = true;
        }
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    // A standard descriptor the caller closed would be the next file opened,
    // and the messages would go into it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return 1;
    signal(SIGPIPE, SIG_IGN);
    sigemptyset(&terminating);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&terminating, number);
    sigprocmask(SIG_BLOCK, &terminating, nullptr);
    signalFd = signalfd(-1, &terminating, SFD_NONBLOCK | SFD_CLOEXEC);
#ifdef QUILLDECK_SETUP_TEST_HOOKS
    if (const char *root = getenv("QUILLDECK_SETUP_TEST_ROOT"))
        testRoot = root;
    if (const char *seconds = getenv("QUILLDECK_SETUP_TEST_STEP_SECONDS"))
        stepSeconds = atoi(seconds);
    if (const char *seconds = getenv("QUILLDECK_SETUP_TEST_RUN_SECONDS"))
        runSeconds = atoi(seconds);
    if (const char *seconds = getenv("QUILLDECK_SETUP_TEST_LOCK_SECONDS"))
        lockSeconds = atoi(seconds);
#endif

    std::vector<std::string> args(argv + 1, argv + argc);
    std::string shown;
    for (const std::string &arg : args)
        shown += " " + quoted(arg);
    std::string user, name, device;
    bool named = false, remove = false, allowKeyboard = false, userPartWanted = false, sendKeys = false,
         recoverOnly = false;
    std::string timeout = "60";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--user" && (i + 1 == args.size() || args[i + 1].rfind("-", 0) == 0)) {
            userPartWanted = true;
        } else if (arg == "--user" || arg == "--name" || arg == "--device" || arg == "--timeout") {
            if (i + 1 == args.size()) {
                tell(arg + " needs a value; see quilldeck-setup --help");
                return 2;
            }
            const std::string &value = args[++i];
            if (arg == "--user")
                user = value;
            else if (arg == "--name")
                name = value, named = true;
            else if (arg == "--device")
                device = value;
            else
                timeout = value;
        } else if (arg == "--remove") {
            remove = true;
        } else if (arg == "--recover") {
            recoverOnly = true;
        } else if (arg == "--allow-keyboard") {
            allowKeyboard = true;
        } else if (arg == "--send-keys") {
            sendKeys = true;
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else {
            usageLine(STDERR_FILENO);
            tell("unknown argument '" + printable(arg) + "'; see quilldeck-setup --help");
            return 2;
        }
    }
    // The name ends up in a path, a unit name and a udev rule.
    if (named && !matches(name, "[A-Za-z0-9_-]{1,32}")) {
        tell("'" + printable(name) + "' cannot be a pad's name: use up to 32 letters, digits, - and _ (ASCII only), for "
             "instance --name left");
        return 2;
    }
    if (!matches(timeout, "[0-9]{1,4}") || std::stoi(timeout) == 0) {
        tell("--timeout takes a number of seconds from 1 to 9999, not '" + printable(timeout) + "'");
        return 2;
    }
    pad.timeout = std::stoi(timeout);
    if (allowKeyboard && device.empty()) {
        tell("--allow-keyboard goes with --device /dev/input/eventN");
        return 2;
    }
    if (sendKeys && (named || !device.empty() || timeout != "60" || userPartWanted)) {
        tell("--send-keys concerns no pad: it takes only --remove (and --user USER, whose access it checks); see "
             "quilldeck-setup --help");
        return 2;
    }
    // Children are found on a fixed PATH; nothing of the caller's
    // environment reaches them.
    std::string caller = getenv("SUDO_USER") ? getenv("SUDO_USER") : "";
#ifdef QUILLDECK_SETUP_TEST_HOOKS
    if (const char *step = getenv("QUILLDECK_SETUP_TEST_STOP"))
        testStopAt = step;
#endif
    if (userPartWanted) {
        // The user's own process: its environment (the user manager's bus
        // for systemctl --user) is the user's.
        if (!testRoot.empty())
            setenv("PATH", (testRoot + "/bin:" + (getenv("PATH") ? getenv("PATH") : kUserPath)).c_str(), 1);
        if (!user.empty() || !device.empty() || allowKeyboard || timeout != "60") {
            tell("quilldeck-setup --user (the user part) takes only --name NAME and --remove; see quilldeck-setup --help");
            return 2;
        }
        sigprocmask(SIG_UNBLOCK, &terminating, nullptr);
        if (geteuid() == 0) {
            tell("quilldeck-setup --user is the part that runs as the pad's user, not as root: run it as that user, or "
                 "run sudo quilldeck-setup for the whole set-up");
            return 2;
        }
        return userPart(name, remove);
    }

    clearenv();
    setenv("PATH", testRoot.empty() ? kSafePath : (testRoot + "/bin:" + kSafePath).c_str(), 1);
    setenv("LC_ALL", "C", 1);
    if (geteuid() != 0) {
        tell("this changes udev's rules and needs root: run it as sudo quilldeck-setup" + shown);
        return 1;
    }
    openOutput();
    std::string kept = takeBackTheProcess();
    if (!kept.empty()) {
        tell("cannot reset " + kept + ", which the calling process set: run it from a shell without such limits; nothing "
             "was changed");
        return 1;
    }
    if (recoverOnly) {
        // At boot (quilldeck-setup-recover.service), or by hand: a run cut
        // short is finished or rolled back, and nothing else is done.
        if (!user.empty() || named || remove || !device.empty() || allowKeyboard || timeout != "60") {
            tell("--recover takes no other option; see quilldeck-setup --help");
            return 2;
        }
        pad.user = "root";
        pad.padname = "recovery";
        pad.again = "quilldeck-setup --recover";
        deadline = time(nullptr) + runSeconds + lockSeconds;
        lockRuns();
        openState();
        bool clean = recover(false);
        removeLeftovers();
        finish(clean ? 0 : 1);
    }
    sudoUser = caller;
    if (user.empty())
        user = caller;
    if (user.empty()) {
        tell("run as root without sudo, it needs the pad's user: quilldeck-setup --user NAME");
        return 2;
    }
    struct passwd *entry = getpwnam(user.c_str());
    if (!entry) {
        tell("there is no user '" + printable(user) + "': give the pad's user with --user NAME");
        return 2;
    }
    user = entry->pw_name;
    std::string home = entry->pw_dir, shell = entry->pw_shell;
    uid_t uid = entry->pw_uid;
    if (uid == 0) {
        tell("quillDeck runs every script with its user's rights and must not run as root (" + user + " has uid 0): give "
             "the pad's user with --user NAME");
        return 2;
    }
    // A system account has no session at a seat. Login users start at
    // UID_MIN; UID_MAX is only where useradd stops counting, and a
    // directory service gives uids far above it.
    long uidMin = 1000;
    loginDefsUidMin(uidMin);
    if (static_cast<long>(uid) < uidMin) {
        tell(user + " is a system account (uid " + std::to_string(uid) + ", below " + std::to_string(uidMin) + ", the "
             "first login user's uid, UID_MIN of /etc/login.defs): give the pad's user, a person who logs in, with "
             "--user NAME; nothing was changed");
        return 2;
    }
    if (uid == 65534) {
        tell(user + " is a system account (uid 65534, the one of nobody, which owns no files): give the pad's user, a "
             "person who logs in, with --user NAME; nothing was changed");
        return 2;
    }
    std::string shellName = shell.substr(shell.rfind('/') + 1);
    if (shellName == "nologin" || shellName == "false") {
        tell(user + " cannot log in (shell " + shell + "), so quillDeck could never run for " + user + ": give the "
             "pad's user with --user NAME; nothing was changed");
        return 2;
    }
    if (home.size() < 2 || home[0] != '/') {
        tell(user + " has no home folder ('" + printable(home) + "') for a configuration: give the pad's user with --user "
             "NAME; nothing was changed");
        return 2;
    }
    pad.user = user;
    pad.home = home;
    pad.uid = uid;
    pad.name = name;
    pad.padname = name.empty() ? "quilldeck" : "quilldeck-" + name;
    pad.link = "input/" + pad.padname;
    pad.unit = name.empty() ? "quilldeck.service" : "quilldeck@" + name + ".service";
    pad.ruleName = "70-" + pad.padname + ".rules";
    pad.rule = kRulesDir + "/" + pad.ruleName;
    pad.again = name.empty() ? "quilldeck-setup" : "quilldeck-setup --name " + name;
    // The rules of earlier versions of this tool end with this line.
    pad.earlierUndoLine = "# Undo with: " + pad.again + " --remove";
    if (user != caller)
        pad.again += " --user " + user;
    pad.header = "# Written by quilldeck-setup for the user " + user + " and the pad name " + pad.padname + ": the pad";
    pad.undoLine = "# Undo with: " + pad.again + " --remove";
    deadline = time(nullptr) + runSeconds + 2 * pad.timeout + lockSeconds;

    lockRuns();
    openState();
    // A run cut short is finished or rolled back before anything else.
    recover(false);
    removeLeftovers();
    checkpoint();
    if (sendKeys && remove)
        takeSendKeysAway();
    if (sendKeys) {
        giveSendKeys();
        finish(0);
    }
    if (remove)
        removePad();
    setUp(device, allowKeyboard);
}
