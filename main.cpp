// quillDeck: turns a 20-key pad (keys A to T) into a bank of command buttons.
//
// It grabs one evdev node exclusively, maps every key release to a cell of a
// 5 by 4 grid and runs that cell's shell command, one at a time.

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

constexpr int kGridRows = 5;
constexpr int kGridColumns = 4;

struct KeyPosition {
    int32_t row;
    int32_t column;
};

constexpr KeyPosition noPosition{-1, -1};

struct ConfigKey {
    std::string script;
};

struct ConfigRow {
    std::vector<ConfigKey> keys;
};

struct KeyboardConfig {
    std::string devicePath;
    std::vector<ConfigRow> rows;
    std::string logLevel;
};

using KeyMap = std::unordered_map<int32_t, KeyPosition>;

// The pad's keys send the letters A to T; they fill the grid row by row.
constexpr int32_t kKeyCodes[kGridRows][kGridColumns] = {
    {KEY_A, KEY_B, KEY_C, KEY_D},
    {KEY_E, KEY_F, KEY_G, KEY_H},
    {KEY_I, KEY_J, KEY_K, KEY_L},
    {KEY_M, KEY_N, KEY_O, KEY_P},
    {KEY_Q, KEY_R, KEY_S, KEY_T},
};

// The loop reads the kernel's 64-bit record layout, one record per read.
constexpr size_t kRecordSize = 24;
static_assert(sizeof(input_event) == kRecordSize, "evdev records are 24 bytes on this platform");

// A read may hand over only part of a record (a pipe can); the bytes wait here
// for the rest, so a record is never torn, lost or handled twice.
struct RecordBuffer {
    unsigned char bytes[kRecordSize];
    size_t filled = 0;
};

static std::shared_ptr<spdlog::logger> logger;

KeyMap buildKeyMap()
{
    KeyMap keyMap;
    for (int row = 0; row < kGridRows; ++row)
        for (int column = 0; column < kGridColumns; ++column)
            keyMap[kKeyCodes[row][column]] = KeyPosition{row, column};
    return keyMap;
}

KeyPosition mapKeyEventToRowColumn(int32_t code, const KeyMap &keyMap)
{
    auto found = keyMap.find(code);
    return found == keyMap.end() ? noPosition : found->second;
}

void runScriptOfKey(const input_event &event, const KeyMap &keyMap, const KeyboardConfig &config)
{
    KeyPosition position = mapKeyEventToRowColumn(event.code, keyMap);
    if (position.row == -1 || position.column == -1) {
        logger->error("Key {} not found in key map", event.code);
        return;
    }
    std::string script = config.rows[position.row].keys[position.column].script;
    logger->debug("Pressed key: {}x{}", position.row, position.column);
    if (script.empty()) {
        logger->warn("No script found for key: {}x{}", position.row, position.column);
        return;
    }
    logger->info("Running script: {}", script);
    // The script's status is its own business: a failing script is not ours to report.
    (void)system(script.c_str());
}

// Returns the errno of the read that ended the loop; 0 stands for end of file.
int runEventLoop(int fd, const KeyMap &keyMap, const KeyboardConfig &config)
{
    RecordBuffer buffer;
    for (;;) {
        ssize_t got = read(fd, buffer.bytes + buffer.filled, kRecordSize - buffer.filled);
        if (got < 0) {
            if (errno == EINTR) {
                logger->warn("Interrupted system call");
                continue;
            }
            return errno;
        }
        // End of file: a pipe whose writer left, or a node that went away.
        // Reading on would spin, so it counts as a disconnected device.
        if (got == 0)
            return 0;
        buffer.filled += static_cast<size_t>(got);
        if (buffer.filled < kRecordSize)
            continue;
        buffer.filled = 0;
        input_event event;
        memcpy(&event, buffer.bytes, kRecordSize);
        if (event.type != EV_KEY || event.value != 0)
            continue;
        runScriptOfKey(event, keyMap, config);
    }
}

void reportEndOfLoop(int error)
{
    if (error == ENODEV || error == 0) {
        logger->error("Device disconnected. Exiting");
        return;
    }
    printf("Error reading from device: %s (%d)\n", strerror(error), error);
    fflush(stdout);
}

int openDevice(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        logger->error("Cannot open {}: {}.\n", path, strerror(errno));
        exit(1);
    }
    return fd;
}

void grabReleaseInputDevice(int fd)
{
    if (ioctl(fd, EVIOCGRAB, 1) < 0) {
        logger->error("Cannot grab input device: {}", strerror(errno));
        close(fd);
        exit(1);
    }
}

// Entry names carry their index after three bytes that are not looked at
// (row2, key3). The rest reads like strtol: blanks, a sign, digits, and
// anything after the digits is ignored.
int entryNumber(const std::string &name, const char *what, int limit)
{
    if (name.size() < 3)
        throw std::runtime_error(std::string(what) + " entry name \"" + name +
                                 "\" is too short: it needs three characters before its number");
    const char *text = name.c_str() + 3;
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (end == text)
        throw std::runtime_error(std::string(what) + " entry name \"" + name + "\" has no number after its first three characters");
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        throw std::runtime_error(std::string(what) + " entry name \"" + name + "\" holds a number out of range");
    if (number < 0 || number >= limit)
        throw std::runtime_error(std::string(what) + " entry \"" + name + "\" is number " + std::to_string(number) +
                                 ", which is not in 0 to " + std::to_string(limit - 1));
    return static_cast<int>(number);
}

// A configuration is a few hundred bytes; anything past this is not one.
constexpr off_t kMaxConfigSize = 1 << 20;

// yaml-cpp opens a directory or a FIFO without complaint and then reads
// nothing (or blocks for a writer), so the file is looked at first.
void checkConfigFile(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) < 0)
        throw std::runtime_error(strerror(errno));
    if (S_ISDIR(status.st_mode))
        throw std::runtime_error("it is a directory");
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("it is not a regular file");
    if (status.st_size > kMaxConfigSize)
        throw std::runtime_error("it is larger than " + std::to_string(kMaxConfigSize) + " bytes");
    if (access(path.c_str(), R_OK) < 0)
        throw std::runtime_error(strerror(errno));
}

// yaml-cpp behaviour relied on: the const operator[] yields an invalid node
// for a missing key (and throws on a scalar), as<std::string>() gives "null"
// for a null node and throws on an invalid node, a sequence or a map, and
// iterating a null or scalar node visits nothing. Iterating a sequence yields
// items without names, whose first is invalid, so a listed layout fails.
KeyboardConfig parseConfigYAML(const std::string &path)
{
    try {
        checkConfigFile(path);
        KeyboardConfig config;
        const YAML::Node root = YAML::LoadFile(path);
        config.devicePath = root["devicePath"].as<std::string>();
        config.logLevel = root["logLevel"].as<std::string>();
        config.rows.resize(kGridRows);
        for (ConfigRow &row : config.rows)
            row.keys.resize(kGridColumns);
        const YAML::Node layout = root["keyboard_layout"];
        for (const auto &rowEntry : layout) {
            int row = entryNumber(rowEntry.first.as<std::string>(), "row", kGridRows);
            const YAML::Node rowValue = rowEntry.second;
            const YAML::Node keys = rowValue["keys"];
            for (const auto &keyEntry : keys) {
                int column = entryNumber(keyEntry.first.as<std::string>(), "key", kGridColumns);
                const YAML::Node keyValue = keyEntry.second;
                config.rows[row].keys[column].script = keyValue["script"].as<std::string>();
            }
        }
        return config;
    } catch (const std::exception &error) {
        fprintf(stderr, "quilldeck: cannot load configuration %s: %s\n", path.c_str(), error.what());
        exit(1);
    }
}

std::string getConfigPathFromCliArguments(int argc, char *argv[])
{
    std::string path;
    int option;
    while ((option = getopt(argc, argv, "c:")) != -1) {
        if (option != 'c') {
            fprintf(stderr, "Usage: %s [-c config_file_path]\n", argv[0]);
            exit(1);
        }
        path = optarg;
    }
    if (!path.empty())
        return path;
    const char *home = getenv("HOME");
    if (home == nullptr) {
        fprintf(stderr, "HOME environment variable is not set. Exiting.\n");
        exit(1);
    }
    return std::string(home) + "/.config/quillDeck.yaml";
}

spdlog::level::level_enum convertLogLevelToSpdLog(const std::string &name)
{
    static const std::unordered_map<std::string, spdlog::level::level_enum> levels = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
    };
    auto found = levels.find(name);
    return found == levels.end() ? spdlog::level::info : found->second;
}

void initLogger(spdlog::level::level_enum level)
{
    const std::string pattern = "[%Y-%m-%d %H:%M:%S.%e] [%L] %v";
    // The plain stdout sink writes without colours and flushes after every line.
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    logger = std::make_shared<spdlog::logger>("logger", sink);
    logger->set_level(level);
    spdlog::set_pattern(pattern);
    logger->set_pattern(pattern);
    spdlog::register_logger(logger);
}

int main(int argc, char *argv[])
{
    const KeyMap keyMap = buildKeyMap();
    KeyboardConfig config;
    {
        const std::string path = getConfigPathFromCliArguments(argc, argv);
        config = parseConfigYAML(path);
    }
    initLogger(convertLogLevelToSpdLog(config.logLevel));
    int fd = openDevice(config.devicePath);
    grabReleaseInputDevice(fd);
    reportEndOfLoop(runEventLoop(fd, keyMap, config));
    close(fd);
    return 1;
}
