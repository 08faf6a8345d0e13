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
    struct input_event event;
    while (read(fd, &event, sizeof event) == sizeof event)
        if (event.type == EV_KEY && event.value == 0 && event.code == code)
            system(argv[3]);
    return 1;
}
