// Opening a file that must be a regular file, whatever someone left at its name: each kind of
// file is opened for reading and for writing, with links followed and refused. The suite runs in
// its own mount namespace (private tmpfs over /tmp).
#include "corelib/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "private_mounts.h"

namespace {

using kivo::LinkPolicy;
using kivo::OpenRegularFile;
using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

constexpr char kDir[] = "/tmp/rf";

std::string At(const std::string& name) {
    return std::string(kDir) + "/" + name;
}

class RegularFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kDir, 0755), 0);
        WriteFile(At("file"), "content\n");
        ASSERT_EQ(symlink(At("file").c_str(), At("link").c_str()), 0);
        ASSERT_EQ(symlink(At("nowhere").c_str(), At("dangling").c_str()), 0);
        ASSERT_EQ(symlink("/dev/null", At("device link").c_str()), 0);
        ASSERT_EQ(mkdir(At("folder").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
    }
    void TearDown() override { std::filesystem::remove_all(kDir); }
};

TEST_F(RegularFile, OnlyARegularFileIsOpenedAndNothingWaits) {
    struct Case {
        const char* name;
        int flags;
        LinkPolicy links;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {"file", O_RDONLY, LinkPolicy::kRefuse, 0},
        {"file", O_WRONLY | O_APPEND, LinkPolicy::kRefuse, 0},
        {"link", O_RDONLY, LinkPolicy::kFollow, 0},
        {"link", O_RDONLY, LinkPolicy::kRefuse, ELOOP},
        {"link", O_WRONLY, LinkPolicy::kRefuse, ELOOP},
        {"dangling", O_RDONLY, LinkPolicy::kFollow, ENOENT},
        {"folder", O_RDONLY, LinkPolicy::kFollow, EISDIR},
        // A FIFO without a reader would block an open for writing (or fail it with ENXIO
        // under O_NONBLOCK): it is refused before it is opened.
        {"fifo", O_RDONLY, LinkPolicy::kFollow, EINVAL},
        {"fifo", O_WRONLY, LinkPolicy::kFollow, EINVAL},
        {"device link", O_RDONLY, LinkPolicy::kFollow, EINVAL},
        {"device link", O_RDONLY, LinkPolicy::kRefuse, ELOOP},
        {"missing", O_RDONLY, LinkPolicy::kFollow, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == LinkPolicy::kRefuse ? ", no link" : ""));
        alarm(10);  // an open that waits ends the test program instead of hanging it
        errno = 0;
        const kivo::Fd fd = OpenRegularFile(At(c.name).c_str(), c.flags, c.links);
        const int error = errno;
        alarm(0);
        EXPECT_EQ(static_cast<bool>(fd), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(error, c.error);
        }
        if (fd) {
            EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_EQ(ReadFile(At("file")), "content\n");
}

TEST_F(RegularFile, CreatingMakesAFileButNeverThroughALink) {
    const mode_t mask = umask(022);
    {
        const kivo::Fd fd = OpenRegularFile(At("new").c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                            LinkPolicy::kRefuse, 0666);
        ASSERT_TRUE(fd);
        struct stat status {};
        ASSERT_EQ(fstat(fd.get(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
    for (const LinkPolicy links : {LinkPolicy::kRefuse, LinkPolicy::kFollow}) {
        errno = 0;
        EXPECT_FALSE(OpenRegularFile(At("dangling").c_str(), O_WRONLY | O_CREAT, links));
        EXPECT_EQ(errno, ELOOP);
        EXPECT_FALSE(PathExists(At("nowhere")));
    }
    // A FIFO at the name is no file to create or truncate.
    EXPECT_FALSE(
        OpenRegularFile(At("fifo").c_str(), O_WRONLY | O_CREAT | O_TRUNC, LinkPolicy::kRefuse));
    EXPECT_EQ(kivo::CreationMode(0640), 0640u);
    EXPECT_EQ(kivo::CreationMode(0777), 0755u);
    umask(mask);
}

}  // namespace
