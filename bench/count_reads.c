/* Preloaded into every contender of the virtual machine benchmark: counts the
 * key releases and the kernel's SYN_DROPPED notes that the process reads from
 * input event nodes, in the file that QUILLDECK_BENCH_COUNTS names (two
 * 64-bit counters, mapped shared), so that losses in a burst are counted the
 * same way for every contender, whether it logs or not. */
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/major.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

struct Counts {
    int64_t releases;
    int64_t dropped;
};

static struct Counts *counts;
/* Per descriptor: 0 not looked at yet, 1 an input event node, -1 not one. */
static signed char kinds[1024];

static ssize_t (*realRead)(int, void *, size_t);
static int (*realClose)(int);

__attribute__((constructor)) static void setUp(void)
{
    realRead = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
    const char *path = getenv("QUILLDECK_BENCH_COUNTS");
    int fd = path ? open(path, O_RDWR) : -1;
    if (fd >= 0) {
        void *map = mmap(NULL, sizeof *counts, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED)
            counts = (struct Counts *)map;
        realClose(fd);
    }
    /* The contender's scripts are not measured, and must not pay for this. */
    unsetenv("LD_PRELOAD");
}

static int isEventNode(int fd)
{
    if (fd < 0 || fd >= (int)sizeof kinds)
        return 0;
    if (kinds[fd] == 0) {
        struct stat status;
        kinds[fd] = fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) == INPUT_MAJOR ? 1 : -1;
    }
    return kinds[fd] == 1;
}

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
    ssize_t got = realRead(fd, buffer, size);
    if (got > 0 && counts && isEventNode(fd)) {
        const struct input_event *events = (const struct input_event *)buffer;
        for (ssize_t index = 0; index < got / (ssize_t)sizeof *events; ++index) {
            if (events[index].type == EV_KEY && events[index].value == 0)
                __atomic_add_fetch(&counts->releases, 1, __ATOMIC_RELAXED);
            else if (events[index].type == EV_SYN && events[index].code == SYN_DROPPED)
                __atomic_add_fetch(&counts->dropped, 1, __ATOMIC_RELAXED);
        }
    }
    return got;
}

/* What a program built with _FORTIFY_SOURCE calls instead of read. */
extern "C" ssize_t __read_chk(int fd, void *buffer, size_t size, size_t)
{
    return read(fd, buffer, size);
}

extern "C" int close(int fd)
{
    if (fd >= 0 && fd < (int)sizeof kinds)
        kinds[fd] = 0;
    return realClose(fd);
}
