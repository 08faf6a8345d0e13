// Shared by the host's unit tests and the tests that run in the virtual
// machines.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until check() holds or the time is up; returns whether it held.
inline bool waitUntil(const std::function<bool()> &check, int timeoutMs = 20000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
