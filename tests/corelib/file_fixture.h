// A private temporary directory per test, with the path of one file in it and a count of the
// other names in it (what a rewrite left behind).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace kivo::test {

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivo-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/settings.conf";
    }
    void TearDown() override {
        chmod(dir_.c_str(), 0755);
        std::filesystem::remove_all(dir_);
    }
    // Names in the directory other than the file: leftovers of a rewrite.
    [[nodiscard]] int StrayFiles() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path() != path_) ++count;
        }
        return count;
    }
    std::string dir_;
    std::string path_;
};

}  // namespace kivo::test
