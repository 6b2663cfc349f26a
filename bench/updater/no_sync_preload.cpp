// Preloaded into a program (LD_PRELOAD), turns its syncs into calls that do nothing: the other
// side of the sync cost comparison, the same program with every sync taken out. Never shipped.
#include <unistd.h>

extern "C" {

int fsync(int) {
    return 0;
}
int fdatasync(int) {
    return 0;
}
int syncfs(int) {
    return 0;
}
void sync() {}

}  // extern "C"
