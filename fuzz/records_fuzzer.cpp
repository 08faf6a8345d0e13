// Fuzzes the event loop with arbitrary bytes as the device's stream, sent
// through a pipe. Every cell is empty, so nothing is run; the log messages
// are caught and compared with what a plain reading of the same records
// says they must be, which shows that no byte past the input is handled and
// no cell outside the grid is looked at.

#define main quilldeckMain
#include "main.cpp"
#undef main

#include <spdlog/sinks/base_sink.h>

struct CaptureSink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    std::vector<std::string> messages;
    void sink_it_(const spdlog::details::log_msg &message) override
    {
        messages.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}
};

// The letter keys A to T in grid order, as the kernel numbers them.
static const int kLetterCodes[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31, 20};

static std::vector<std::string> expectedMessages(const uint8_t *data, size_t size)
{
    std::vector<std::string> messages;
    for (size_t offset = 0; offset + 24 <= size; offset += 24) {
        uint16_t type, code;
        int32_t value;
        memcpy(&type, data + offset + 16, 2);
        memcpy(&code, data + offset + 18, 2);
        memcpy(&value, data + offset + 20, 4);
        // A SYN_DROPPED that comes first is the queue that setting the
        // device's clock emptied, not lost keys: it is passed over.
        if (type == 0 && code == 3) {
            if (offset != 0)
                messages.push_back("Key events were lost: the device's queue overflowed");
            continue;
        }
        if (type != 1 || value != 0)
            continue;
        std::string cell;
        for (size_t index = 0; index < sizeof kLetterCodes / sizeof kLetterCodes[0]; ++index)
            if (kLetterCodes[index] == code)
                cell = std::to_string(index / 4) + "x" + std::to_string(index % 4);
        if (cell.empty()) {
            messages.push_back("Key " + std::to_string(code) + " not found in key map");
            continue;
        }
        messages.push_back("Pressed key: " + cell);
        messages.push_back("No script found for key: " + cell);
    }
    return messages;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const KeyMap keyMap = buildKeyMap();
    static KeyboardConfig config = [] {
        KeyboardConfig empty;
        empty.rows.resize(kGridRows);
        for (ConfigRow &row : empty.rows)
            row.keys.resize(kGridColumns);
        return empty;
    }();
    // A pipe holds 64 KiB, more than the fuzzer's inputs, so the whole
    // input is written before the loop reads it.
    if (size > 65536)
        return 0;
    auto sink = std::make_shared<CaptureSink>();
    logger = std::make_shared<spdlog::logger>("logger", sink);
    logger->set_level(spdlog::level::debug);
    int ends[2];
    if (pipe(ends) != 0 || write(ends[1], data, size) != static_cast<ssize_t>(size))
        abort();
    close(ends[1]);
    static ConfigWatch unwatched;
    int end = runEventLoop(ends[0], keyMap, config, unwatched);
    close(ends[0]);
    if (end != 0 || sink->messages != expectedMessages(data, size))
        abort();
    return 0;
}
