/* A script's first act: note the monotonic clock, in nanoseconds, as one
 * line on the FIFO (or file) it is given.
 * usage: stamp PATH */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (argc != 2)
        return 2;
    char line[32];
    int length = snprintf(line, sizeof line, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    int fd = open(argv[1], O_WRONLY | O_APPEND);
    return fd >= 0 && write(fd, line, (size_t)length) == length ? 0 : 1;
}
