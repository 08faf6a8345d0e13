// A chain of processes that forks and exits, the child going on: always a
// step ahead of whoever reads /proc to end it. It ends by itself after 20 s.

#include <ctime>
#include <unistd.h>

int main()
{
    const time_t start = time(nullptr);
    while (time(nullptr) - start < 20) {
        usleep(2000);
        pid_t child = fork();
        if (child != 0)
            _exit(child < 0 ? 1 : 0);
    }
    return 0;
}
