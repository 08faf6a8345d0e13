// Fuzzes the configuration loader: bytes in, written to a file and loaded
// with the real loader. A clean load error is fine; a crash, a sanitizer
// report, an exception of another kind or a record of the wrong shape is not.

#define main quilldeckMain
#include "main.cpp"
#undef main

#include <unistd.h>

static std::string fuzzFile()
{
    char name[] = "/tmp/quilldeck-config-fuzz.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        abort();
    close(fd);
    static std::string path = name;
    atexit([] { unlink(path.c_str()); });
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzzFile();
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        abort();
    try {
        KeyboardConfig config = loadConfigYAML(path);
        if (config.rows.size() != static_cast<size_t>(kGridRows))
            abort();
        for (const ConfigRow &row : config.rows)
            if (row.keys.size() != static_cast<size_t>(kGridColumns))
                abort();
    } catch (const std::exception &) {
    }
    // As --check loads it: what ends the listing must be a fault of the file.
    std::vector<std::string> warnings, faults;
    try {
        loadConfigYAML(path, &warnings, &faults);
    } catch (const ConfigFault &) {
    } catch (const std::exception &) {
        abort();
    }
    return 0;
}
