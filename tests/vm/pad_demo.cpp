// Shows quilldeck at work without a key pad: inside the virtual machine it
// makes a virtual pad, runs quilldeck on it with a given configuration (its
// devicePath replaced by the pad's node), taps a few keys and unplugs the pad.
//
// usage: pad_demo QUILLDECK CONFIG

#include <iostream>
#include <regex>

#include "virtual_pad.h"

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " QUILLDECK CONFIG\n";
        return 2;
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
        const std::vector<std::pair<int, const char *>> keys = {
            {KEY_A, "A"}, {KEY_B, "B"}, {KEY_G, "G"}, {KEY_T, "T"}, {KEY_W, "W, which is not on the grid"}};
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
