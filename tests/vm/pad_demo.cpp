// Shows quilldeck at work without a key pad: inside the virtual machine it
// makes a virtual pad, runs quilldeck on it with a given configuration (its
// devicePath replaced by the pad's node), taps the keys given (letters; by
// default A B G T and W, which is not on the grid) and unplugs the pad.
//
// usage: pad_demo QUILLDECK CONFIG [KEYS]

#include <cctype>
#include <iostream>
#include <regex>

#include "virtual_pad.h"

int main(int argc, char *argv[])
{
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: " << argv[0] << " QUILLDECK CONFIG [KEYS]\n";
        return 2;
    }
    // The key codes do not follow the alphabet, so each letter is listed.
    static const int letterKeys[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                       KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                       KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    std::vector<std::pair<int, std::string>> keys;
    for (char letter : std::string(argc == 4 ? argv[3] : "ABGTW")) {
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
        std::cout << "demo: a virtual pad is at " << pad.eventNode << "; starting " << argv[1] << " -c " << config
                  << std::endl;
        pid_t daemon = fork();
        if (daemon == 0) {
            execl(argv[1], argv[1], "-c", config.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (!waitForGrab(pad)) {
            std::cerr << "demo: quilldeck did not take the pad\n";
            return 1;
        }
        for (const auto &[code, name] : keys) {
            std::cout << "demo: tapping " << name << std::endl;
            tap(pad, code);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        std::cout << "demo: unplugging the pad" << std::endl;
        destroyPad(pad);
        int status = 0;
        waitpid(daemon, &status, 0);
        std::cout << "demo: quilldeck exited with status " << WEXITSTATUS(status) << std::endl;
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "demo: " << error.what() << "\n";
        return 1;
    }
}
