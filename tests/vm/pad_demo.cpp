// Shows quilldeck at work without a key pad: inside the virtual machine it
// makes a virtual pad, runs quilldeck on it with a given configuration (its
// devicePath replaced by the pad's node), taps the keys given (letters; by
// default A B G T and W, which is not on the grid; a letter followed by :MS
// is held MS milliseconds) and unplugs the pad. With --monitor it first runs
// `quilldeck --monitor` on the pad for the same keys, so that its lines show
// what each key sends and what quilldeck would do, then ends it with SIGINT
// as Ctrl-C would. quilldeck's messages on standard error are shown when it
// ends; one that ends before it takes the pad is reported at once.
//
// usage: pad_demo [--monitor] QUILLDECK CONFIG [KEYS] [SHOWN_NAME]

#include <cctype>
#include <iostream>
#include <regex>

#include "virtual_pad.h"

namespace {

struct DemoKey {
    int code;
    std::string name;
    int holdMs; // 0 for a tap
};

// A quilldeck run that has not taken the pad within 20 seconds, or that
// ended before, is reported with what it said; false then.
bool waitUntilTaken(const VirtualPad &pad, pid_t child, const std::string &errors)
{
    int status = 0;
    bool ended = false, grabbed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && !(grabbed = waitForGrab(pad, 200)) && std::chrono::steady_clock::now() < deadline)
        ended = waitpid(child, &status, WNOHANG) == child;
    if (ended) {
        std::string said = readText(errors);
        if (!said.empty() && said.back() == '\n')
            said.pop_back();
        std::cerr << "demo: quilldeck did not start: "
                  << (said.empty() ? "it ended with status " + std::to_string(WEXITSTATUS(status)) : said) << "\n";
        return false;
    }
    if (!grabbed) {
        std::cerr << "demo: quilldeck did not take the pad within 20 seconds\n";
        kill(child, SIGTERM);
        return false;
    }
    return true;
}

void pressKeys(const VirtualPad &pad, const std::vector<DemoKey> &keys)
{
    for (const auto &key : keys) {
        if (key.holdMs == 0) {
            std::cout << "demo: tapping " << key.name << std::endl;
            tap(pad, key.code);
        } else {
            std::cout << "demo: holding " << key.name << " for " << key.holdMs << " ms" << std::endl;
            press(pad, key.code, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(key.holdMs));
            press(pad, key.code, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
}

pid_t startQuilldeck(const char *binary, const std::string &config, const std::string &errors, bool monitor)
{
    pid_t child = fork();
    if (child == 0) {
        int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            dup2(fd, 2);
        if (monitor)
            execl(binary, binary, "--monitor", "-c", config.c_str(), static_cast<char *>(nullptr));
        else
            execl(binary, binary, "-c", config.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

} // namespace

int main(int argc, char *argv[])
{
    bool monitor = argc > 1 && std::string(argv[1]) == "--monitor";
    if (monitor) {
        argv++;
        argc--;
    }
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: pad_demo [--monitor] QUILLDECK CONFIG [KEYS] [SHOWN_NAME]\n";
        return 2;
    }
    // The key codes do not follow the alphabet, so each letter is listed.
    static const int letterKeys[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                       KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                       KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    const std::string given = argc >= 4 ? argv[3] : "ABGTW";
    static const std::regex keyPattern("([A-Za-z])(:([0-9]{1,5}))?,?");
    std::vector<DemoKey> keys;
    size_t at = 0;
    for (std::smatch match; at < given.size() && std::regex_search(given.cbegin() + static_cast<long>(at),
                                                                   given.cend(), match, keyPattern,
                                                                   std::regex_constants::match_continuous);
         at += static_cast<size_t>(match.length())) {
        char upper = static_cast<char>(toupper(static_cast<unsigned char>(match.str(1)[0])));
        std::string name(1, upper);
        if (upper > 'T')
            name += ", which is not on the grid";
        int holdMs = match[3].matched ? std::stoi(match.str(3)) : 0;
        if (match[3].matched && (holdMs < 1 || holdMs > 10000)) {
            std::cerr << "demo: " << match.str(0) << " holds its key " << holdMs
                      << " ms: give a time from 1 to 10000 ms, such as A:900\n";
            return 2;
        }
        keys.push_back({letterKeys[upper - 'A'], name, holdMs});
    }
    if (at < given.size()) {
        std::cerr << "demo: " << given.substr(at)
                  << " is not a key: give the keys as letters, each held with :MS if you want, such as AB:900T\n";
        return 2;
    }
    try {
        VirtualPad pad = createPad("quillDeck demo pad");
        std::string yaml = std::regex_replace(readText(argv[2]), std::regex("(^|\n)devicePath:[^\n]*"),
                                              "$1devicePath: " + pad.eventNode);
        const char *tmp = getenv("TMPDIR");
        std::string config = std::string(tmp ? tmp : "/tmp") + "/quillDeck-demo.yaml";
        std::ofstream(config) << yaml;
        const std::string errors = config + ".stderr";
        const std::string shown = argc == 5 ? std::string(argv[4]) : argv[2];
        int status = 0;
        if (monitor) {
            std::cout << "demo: a virtual pad is at " << pad.eventNode << "; starting " << argv[1] << " --monitor -c "
                      << config << " (" << shown << " with devicePath set to the virtual pad), which runs nothing"
                      << std::endl;
            pid_t watcher = startQuilldeck(argv[1], config, errors, true);
            if (!waitUntilTaken(pad, watcher, errors))
                return 1;
            pressKeys(pad, keys);
            kill(watcher, SIGINT);
            waitpid(watcher, &status, 0);
            const std::string said = readText(errors);
            if (!said.empty())
                std::cerr << said;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::cerr << "demo: quilldeck --monitor ended with status " << WEXITSTATUS(status)
                          << " after SIGINT\n";
                return 1;
            }
            std::cout << "demo: quilldeck --monitor ended by SIGINT, as Ctrl-C ends it; now quilldeck itself, "
                         "on the same keys"
                      << std::endl;
        }
        std::cout << "demo: a virtual pad is at " << pad.eventNode << "; starting " << argv[1] << " -c " << config
                  << " (" << shown << " with devicePath set to the virtual pad)" << std::endl;
        pid_t daemon = startQuilldeck(argv[1], config, errors, false);
        if (!waitUntilTaken(pad, daemon, errors))
            return 1;
        pressKeys(pad, keys);
        std::cout << "demo: unplugging the pad" << std::endl;
        destroyPad(pad);
        waitpid(daemon, &status, 0);
        const std::string said = readText(errors);
        if (!said.empty())
            std::cerr << said;
        // The unplug ends quilldeck with status 1, as a pad's unplug does.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
            std::cerr << "demo: quilldeck ended with status " << WEXITSTATUS(status) << " after the unplug\n";
            return 1;
        }
        std::cout << "demo: the virtual pad is unplugged and quilldeck ended, as it does when its pad goes. "
                     "That is the end of the demo."
                  << std::endl;
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "demo: " << error.what() << "\n";
        return 1;
    }
}
