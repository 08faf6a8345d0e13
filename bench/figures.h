// What both benchmarks measure with and print: the clock, the stamps that
// scripts leave, a process's CPU time, percentiles and table cells.
#pragma once

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

inline int64_t monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One line from the stamps' FIFO (read without blocking): the monotonic
// clock when a script began, or nothing after ten seconds.
inline std::optional<int64_t> nextStamp(int fifo)
{
    std::string line;
    char byte;
    auto deadline = monotonicNs() + 10'000'000'000;
    while (monotonicNs() < deadline) {
        pollfd wait = {fifo, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0)
            continue;
        while (read(fifo, &byte, 1) == 1) {
            if (byte == '\n')
                return std::stoll(line);
            line += byte;
        }
    }
    return std::nullopt;
}

// Time the process has spent on a CPU, in nanoseconds (its children apart).
inline int64_t cpuNs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    int64_t ns = -1;
    in >> ns;
    return ns;
}

inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

inline std::string cell(double value, int precision = 0)
{
    if (value < 0)
        return "n/a";
    char text[32];
    snprintf(text, sizeof text, "%.*f", precision, value);
    return text;
}

inline std::string ratio(double mine, double other)
{
    return mine < 0 || other <= 0 ? "n/a" : cell(mine / other, 2);
}
