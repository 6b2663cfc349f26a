// simtool: small probes the tests run inside the simulated appliance (/.sim/bin/simtool). Each
// makes one system call the way the appliance's programs make it and prints what came back.
//
//   simtool mtd info <device>                      size, erase size, type, flags
//   simtool mtd erase|lock|unlock <device> [<start> <length>]   (default: the whole device)
//   simtool mtd geometry <device> <flash base> <size>
//   simtool mtd fisentry <device> <name> <flash base> <size> <data length>
//   simtool mtd write <device> <offset>            one write of standard input at the offset
//   simtool link <interface>                       speed, duplex and MTU
//   simtool syscall <number> <argument>            result and errno of a raw system call
//
// Exit status 0 on success; 1 with "error <ERRNO> <text>" on standard output when the call
// failed; 2 for a wrong call.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "flash/mtd_requests.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: simtool mtd info|erase|lock|unlock|geometry|fisentry|write ...\n"
                 "       simtool link <interface>\n"
                 "       simtool syscall <number> <argument>\n");
    return 2;
}

int Failed() {
    const int error = errno;
    std::printf("error %s %s\n", strerrorname_np(error), std::strerror(error));
    return 1;
}

unsigned long Number(const char* text) {
    return std::strtoul(text, nullptr, 0);
}

int Mtd(const std::vector<std::string>& args) {
    if (args.size() < 2) return Usage();
    const std::string& what = args[0];
    const std::string& device = args[1];
    const int fd = open(device.c_str(), what == "info" ? O_RDONLY : O_RDWR);
    if (fd < 0) return Failed();
    mtd_info_user info{};
    if (what == "info") {
        if (ioctl(fd, MEMGETINFO, &info) != 0) return Failed();
        std::printf("size=0x%08X erasesize=0x%08X writesize=%u type=%u flags=0x%X\n", info.size,
                    info.erasesize, info.writesize, info.type, info.flags);
        return 0;
    }
    if (what == "erase" || what == "lock" || what == "unlock") {
        erase_info_user range{};
        if (args.size() == 4) {
            range.start = static_cast<std::uint32_t>(Number(args[2].c_str()));
            range.length = static_cast<std::uint32_t>(Number(args[3].c_str()));
        } else if (args.size() == 2) {
            if (ioctl(fd, MEMGETINFO, &info) != 0) return Failed();
            range.length = info.size;
        } else {
            return Usage();
        }
        const unsigned long request = what == "erase"  ? MEMERASE
                                      : what == "lock" ? MEMLOCK
                                                       : MEMUNLOCK;
        if (ioctl(fd, request, &range) != 0) return Failed();
        std::printf("ok\n");
        return 0;
    }
    if (what == "geometry" && args.size() == 4) {
        KIVO_MTD_GEOMETRY geometry{static_cast<std::uint32_t>(Number(args[2].c_str())),
                                   static_cast<std::uint32_t>(Number(args[3].c_str()))};
        if (ioctl(fd, KIVO_MTD_SET_GEOMETRY, &geometry) != 0) return Failed();
        std::printf("ok\n");
        return 0;
    }
    if (what == "fisentry" && args.size() == 6) {
        KIVO_FIS_ENTRY_UPDATE update{};
        std::snprintf(update.name, sizeof update.name, "%s", args[2].c_str());
        update.flashBase = static_cast<std::uint32_t>(Number(args[3].c_str()));
        update.size = static_cast<std::uint32_t>(Number(args[4].c_str()));
        update.dataLength = static_cast<std::uint32_t>(Number(args[5].c_str()));
        if (ioctl(fd, KIVO_MTD_SET_FIS_ENTRY, &update) != 0) return Failed();
        std::printf("ok\n");
        return 0;
    }
    if (what == "write" && args.size() == 3) {
        const std::string data{std::istreambuf_iterator<char>(std::cin.rdbuf()),
                               std::istreambuf_iterator<char>()};
        const ssize_t n =
            pwrite(fd, data.data(), data.size(), static_cast<off_t>(Number(args[2].c_str())));
        if (n < 0) return Failed();
        std::printf("wrote %zd\n", n);
        return 0;
    }
    return Usage();
}

int Link(const std::string& name) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return Failed();
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    if (ioctl(fd, SIOCGIFMTU, &request) != 0) return Failed();
    const int mtu = request.ifr_mtu;
    ethtool_cmd settings{};
    settings.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char*>(&settings);
    if (ioctl(fd, SIOCETHTOOL, &request) != 0) {
        if (errno != EOPNOTSUPP) return Failed();
        std::printf("speed=unsupported mtu=%d\n", mtu);
        return 0;
    }
    const char* duplex = settings.duplex == DUPLEX_FULL   ? "full"
                         : settings.duplex == DUPLEX_HALF ? "half"
                                                          : "unknown";
    std::printf("speed=%u duplex=%s mtu=%d\n", ethtool_cmd_speed(&settings), duplex, mtu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    if (args[0] == "mtd") return Mtd({args.begin() + 1, args.end()});
    if (args[0] == "link" && args.size() == 2) return Link(args[1]);
    if (args[0] == "syscall" && args.size() == 3) {
        errno = 0;
        // The other five arguments are given as 0, never left to chance.
        const long result = syscall(static_cast<long>(Number(args[1].c_str())),
                                    static_cast<long>(Number(args[2].c_str())), 0L, 0L, 0L, 0L, 0L);
        if (result < 0) return Failed();
        std::printf("result %ld\n", result);
        return 0;
    }
    return Usage();
}
