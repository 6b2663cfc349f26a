// The share service on a share database of its own (its named lock lives in the private /tmp).
#include "services/sharing/share_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::ElementsAreArray;

class ShareDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivo-shares-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        database_ = dir_ + "/shares.conf";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The names the flags select, or a failure marker.
    std::vector<std::string> Enum(int flags) {
        kivo::SzListOwner list(KVLIBCSzListAlloc(512));
        const int count = kivo::ShareEnum(database_.c_str(), list.address(), flags);
        if (count < 0) return {"<failed>"};
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.emplace_back(KVLIBCSzListGet(list.get(), i));
        return names;
    }

    std::string dir_;
    std::string database_;
};

TEST_F(ShareDatabase, EnumerationSelectsByKindAndVisibility) {
    WriteFile(database_,
              "[music]\n\tpath=\"/volume1/music\"\n"
              "[usb]\n\tpath=\"/volumeUSB1/usbshare\"\n"
              "[sata]\n\tpath=\"/volumeSATA1/satashare\"\n"
              "[hidden]\n\tpath=\"/volume1/h\"\n\thidden=\"yes\"\n"
              "[crypt]\n\tpath=\"/volume2/c\"\n\tencrypted=\"YES\"\n"
              "[both]\n\tpath=\"/volumeUSB2/b\"\n\thidden=\"yes\"\n\tencrypted=\"yes\"\n"
              "[nopath]\n\tcomment=\"no folder\"\n"
              "[music]\n\tpath=\"/volume9/again\"\n");
    const struct {
        int flags;
        std::vector<std::string> names;
    } cases[] = {
        {0x307, {"music", "usb", "sata", "hidden", "crypt", "both", "nopath"}},
        {SHARE_ENUM_INTERNAL, {"music", "nopath"}},
        {SHARE_ENUM_USB, {"usb"}},
        {SHARE_ENUM_SATA, {"sata"}},
        {SHARE_ENUM_INTERNAL | SHARE_ENUM_HIDDEN, {"music", "hidden", "nopath"}},
        {SHARE_ENUM_INTERNAL | SHARE_ENUM_ENCRYPTED, {"music", "crypt", "nopath"}},
        {SHARE_ENUM_USB | SHARE_ENUM_HIDDEN, {"usb"}},
        {SHARE_ENUM_USB | SHARE_ENUM_HIDDEN | SHARE_ENUM_ENCRYPTED, {"usb", "both"}},
        {SHARE_ENUM_HIDDEN | SHARE_ENUM_ENCRYPTED, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_THAT(Enum(c.flags), ElementsAreArray(c.names));
    }
}

TEST_F(ShareDatabase, WithoutADatabaseThereAreNoShares) {
    EXPECT_THAT(Enum(0x307), ElementsAreArray(std::vector<std::string>{}));
    std::filesystem::create_directory(database_);
    EXPECT_THAT(Enum(0x307), ElementsAreArray({"<failed>"}));
}

TEST_F(ShareDatabase, RecycleBinSwitchKeepsTheRestOfTheRecord) {
    const std::string photo = "[photo]\n\tpath=\"/volume1/photo\"\n\trecyclebin=\"no\"\n";
    WriteFile(database_,
              "[music]\n\tpath=\"/volume1/music\"\n\tcomment=\"My \\\"best\\\" music\"\n"
              "\tguest_ok=\"yes\"\n" +
                  photo);
    ASSERT_EQ(kivo::ShareSetRecycleBin(database_.c_str(), "music", true), 0);
    kivo::SzHashOwner record(KVLIBCSzHashAlloc(512));
    ASSERT_EQ(kivo::ShareGet(database_.c_str(), "music", record.address()), 1);
    EXPECT_STREQ(kivo::LookupValue(record.get(), "recyclebin"), "yes");
    EXPECT_STREQ(kivo::LookupValue(record.get(), "path"), "/volume1/music");
    EXPECT_STREQ(kivo::LookupValue(record.get(), "comment"), "My \\\"best\\\" music");
    EXPECT_STREQ(kivo::LookupValue(record.get(), "guest_ok"), "yes");
    EXPECT_EQ(record.get()->nPair, 4u);
    EXPECT_THAT(ReadFile(database_), ::testing::EndsWith(photo));

    ASSERT_EQ(kivo::ShareSetRecycleBin(database_.c_str(), "music", false), 0);
    kivo::SzHashOwner again(KVLIBCSzHashAlloc(512));
    ASSERT_EQ(kivo::ShareGet(database_.c_str(), "music", again.address()), 1);
    EXPECT_STREQ(kivo::LookupValue(again.get(), "recyclebin"), "no");
}

// Switching one share's recycle bin rewrites that share's record and nothing else: a share
// after it whose header has a comment or is indented is kept with its record, and a second
// section of the same name (the first is the share) stays as it is.
TEST_F(ShareDatabase, RecycleBinSwitchKeepsEveryOtherLineOfTheDatabase) {
    const std::string rest =
        "[photo] ; holiday pictures\n\tpath=\"/volume1/photo\"\n"
        "  [video]\n\tpath=\"/volume1/video\"\n"
        "[music]\n\tpath=\"/volume1/old\"\n\trecyclebin=\"no\"\n";
    WriteFile(database_, "[music]\n\tpath=\"/volume1/music\"\n" + rest);
    ASSERT_EQ(kivo::ShareSetRecycleBin(database_.c_str(), "music", true), 0);
    // The record's pairs in the hash's slot order.
    EXPECT_EQ(ReadFile(database_),
              "[music]\n\trecyclebin=\"yes\"\n\tpath=\"/volume1/music\"\n" + rest);
    EXPECT_THAT(Enum(0x307), ElementsAreArray({"music"}));
}

TEST_F(ShareDatabase, AShareThatDoesNotExistIsNeitherReadNorWritten) {
    const std::string content = "[music]\n\tpath=\"/volume1/music\"\n";
    WriteFile(database_, content);
    kivo::SzHashOwner record(KVLIBCSzHashAlloc(512));
    EXPECT_EQ(kivo::ShareGet(database_.c_str(), "video", record.address()), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NO_SUCH_SHARE);
    EXPECT_EQ(kivo::ShareSetRecycleBin(database_.c_str(), "video", true), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NO_SUCH_SHARE);
    EXPECT_EQ(kivo::ShareSet(database_.c_str(), "video", record.get()), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NO_SUCH_SHARE);
    EXPECT_EQ(ReadFile(database_), content);
}

}  // namespace
