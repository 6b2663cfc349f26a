// Sleeps for the seconds its first argument gives, whatever its own name (argv[0]): the
// process-list tests start it under the command lines they look for. A system's sleep may be an
// applet of a multi-call program, which would take that name for the applet to run.
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    unsigned left = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 0;
    while (left > 0) left = sleep(left);
    return 0;
}
