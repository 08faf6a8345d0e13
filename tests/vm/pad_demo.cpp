// Shows quilldeck at work without a key pad: inside the virtual machine it
// makes a virtual pad, runs quilldeck on it with a given configuration (its
// devicePath replaced by the pad's node), taps the keys given (letters; by
// default A B G T and W, which is not on the grid) and unplugs the pad.
// quilldeck's messages on standard error are shown when it ends; one that
// ends before it takes the pad is reported at once.
//
// usage: pad_demo QUILLDECK CONFIG [KEYS] [SHOWN_NAME]

#include <cctype>
#include <iostream>
#include <regex>

#include "virtual_pad.h"

int main(int argc, char *argv[])
{
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: " << argv[0] << " QUILLDECK CONFIG [KEYS] [SHOWN_NAME]\n";
        return 2;
    }
    // The key codes do not follow the alphabet, so each letter is listed.
    static const int letterKeys[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                       KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                       KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    std::vector<std::pair<int, std::string>> keys;
    for (char letter : std::string(argc >= 4 ? argv[3] : "ABGTW")) {
        char upper = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
        if (upper < 'A' || upper > 'Z') {
            std::cerr << "demo: " << letter << " is not a letter: give the keys to tap as letters, such as ABT\n";
            return 2;
        }
        std::string name(1, upper);
        if (upper > 'T')
            name += ", which is not on the grid";
        keys.emplace_back(letterKeys[upper - 'A'], name);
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
        std::cout << "demo: a virtual pad is at " << pad.eventNode << "; starting " << argv[1] << " -c " << config
                  << " (" << shown << " with devicePath set to the virtual pad)" << std::endl;
        pid_t daemon = fork();
        if (daemon == 0) {
            int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0)
                dup2(fd, 2);
            execl(argv[1], argv[1], "-c", config.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // A quilldeck that ends before it takes the pad is reported at once,
        // with what it said.
        int status = 0;
        bool ended = false, grabbed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ended && !(grabbed = waitForGrab(pad, 200)) && std::chrono::steady_clock::now() < deadline)
            ended = waitpid(daemon, &status, WNOHANG) == daemon;
        if (ended) {
            std::string said = readText(errors);
            if (!said.empty() && said.back() == '\n')
                said.pop_back();
            std::cerr << "demo: quilldeck did not start: "
                      << (said.empty() ? "it ended with status " + std::to_string(WEXITSTATUS(status)) : said) << "\n";
            return 1;
        }
        if (!grabbed) {
            std::cerr << "demo: quilldeck did not take the pad within 20 seconds\n";
            kill(daemon, SIGTERM);
            return 1;
        }
        for (const auto &[code, name] : keys) {
            std::cout << "demo: tapping " << name << std::endl;
            tap(pad, code);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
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
