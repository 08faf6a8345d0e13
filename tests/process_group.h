// Shared by the host's unit tests and the tests that run in the virtual
// machines.
#pragma once

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

// Processes of the group that have not ended: the zombies of ended ones
// wait for whoever took them in, which need not reap them at once.
inline std::vector<pid_t> livingMembers(pid_t group)
{
    std::vector<pid_t> members;
    DIR *processes = opendir("/proc");
    while (dirent *entry = processes ? readdir(processes) : nullptr) {
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::stringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(end + 1));
        char state = 0;
        pid_t parent = 0, pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z')
            members.push_back(std::stoi(entry->d_name));
    }
    if (processes)
        closedir(processes);
    return members;
}
