// gtest main for tests of code with the appliance's fixed paths: the whole test process runs in
// a private mount namespace with its own /tmp, /var/log, /var/run (the update lock) and /dev.
#include <gtest/gtest.h>

#include "private_mounts.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        kivo::test::EnterPrivateMounts({"/tmp", "/var/log", "/var/run", "/dev"});
    }
    return RUN_ALL_TESTS();
}
