// gtest main of the end-to-end suite: the test process gets a private /tmp, so the scratch
// databases it builds and fetches vanish with it even when it dies. The simulated appliance
// brings its own namespaces.
#include <gtest/gtest.h>

#include "private_mounts.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) kivo::test::EnterPrivateMounts({"/tmp"});
    return RUN_ALL_TESTS();
}
