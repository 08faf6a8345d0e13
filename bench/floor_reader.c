/* The floor: the least a reader can do to run a script on a key release.
 * usage: floor_reader DEVICE KEY_CODE SCRIPT */
#include <fcntl.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    int code = atoi(argv[2]);
    if (fd < 0 || ioctl(fd, EVIOCGRAB, 1) < 0)
        return 1;
    /* As many records per read as quilldeck takes. */
    struct input_event events[64];
    ssize_t got;
    while ((got = read(fd, events, sizeof events)) >= (ssize_t)sizeof events[0])
        for (ssize_t index = 0; index < got / (ssize_t)sizeof events[0]; ++index)
            if (events[index].type == EV_KEY && events[index].value == 0 && events[index].code == code)
                system(argv[3]);
    return 1;
}
