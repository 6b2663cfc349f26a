// Unit tests of code that works on the appliance's fixed paths (services and steps). The suites
// run in a private mount namespace (kivo_private_mounts_main); this fixture puts fresh, empty tmpfs
// mounts over /etc, /var/run and /usr/share/zoneinfo for every test, so the code under test
// only ever sees files the test wrote, and the host's files are never touched.
//
// Applying a time zone also sets the kernel's time zone, which is host-wide state (and the
// first such call after boot shifts the system clock). The fixture makes that system call
// fail with EPERM for the whole test process before any test runs, and checks it does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::test {

class AppliancePaths : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Covers /etc with a fresh tmpfs of this size, for write failures on a full file system.
    void ShrinkEtc(const std::string& size);

    // A host zone file's content, read before the fixture's mounts cover the host's zone files.
    static std::string HostZone(const std::string& name);

  private:
    void MountTmpfs(const char* path, const std::string& options);
    std::vector<std::string> mounted_;
};

// True when settimeofday with a time zone is refused with EPERM in this process.
bool KernelZoneChangesBlocked();

}  // namespace kivo::test
