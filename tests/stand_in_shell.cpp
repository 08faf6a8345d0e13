// Stands in for /bin/sh where a unit test mounts it over the shell: started
// as "sh -c FILE", it writes the signal lines of its own /proc/self/status to
// FILE. A real shell changes its signal state before a test could see it
// (dash catches SIGCHLD and SIGINT, and clears the mask of what it runs);
// this shows the state that quilldeck's child gave the exec.

#include <fstream>
#include <string>

int main(int argc, char *argv[])
{
    if (argc != 3 || std::string(argv[1]) != "-c")
        return 2;
    std::ifstream status("/proc/self/status");
    std::ofstream out(argv[2]);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Sig", 0) == 0)
            out << line << "\n";
    return out.good() ? 0 : 1;
}
