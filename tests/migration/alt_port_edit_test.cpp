// The alternate-port edit made in the process gives the bytes the stream editor gave when the
// step ran it (busybox sed -i with the step's script), on every shape of file that matters: lines
// with and without the directive, the directive twice in a line, an inherit line already there
// (with blanks or a carriage return around it), adjacent directives, the directive on the last
// line, a last line without a newline, an empty file. Each case is edited by both and compared.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/process_exec.h"
#include "migration/web_server_steps.h"

namespace {

// The script the step gave the stream editor before the edit moved into the process.
constexpr char kStreamEditScript[] =
    ":top\n"
    "s/RewriteEngine on/RewriteEngine on\\nRewriteOptions Inherit/g\n"
    "/RewriteEngine on/{\n"
    "n\n"
    "/^[[:space:]]*RewriteOptions Inherit[[:space:]]*$/d\n"
    "b top\n"
    "}";
constexpr char kBusybox[] = "/bin/busybox";

std::string ByStreamEditor(const std::string& text) {
    char name[] = "/tmp/alt_port_edit.XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const char* const argv[] = {kBusybox, "sed", "-i", kStreamEditScript, name, nullptr};
    const kivo::ChildOutcome outcome = kivo::RunToEnd(kBusybox, argv, kivo::ChildSetup{});
    EXPECT_TRUE(outcome.waited && kivo::ExitCodeOf(outcome.status) == 0);
    std::ifstream in(name, std::ios::binary);
    std::ostringstream edited;
    edited << in.rdbuf();
    std::filesystem::remove(name);
    return edited.str();
}

std::string InProcess(const std::string& text) {
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (text.empty()) in = fopen("/dev/null", "r");  // fmemopen takes no empty buffer
    std::string out;
    EXPECT_TRUE(kivo::AddRewriteInherit(
        in, [&out](std::string_view bytes) { return out.append(bytes), true; }));
    std::fclose(in);
    return out;
}

TEST(AltPortEdit, GivesTheStreamEditorsBytes) {
    if (access(kBusybox, X_OK) != 0) GTEST_SKIP() << "no " << kBusybox;
    const std::string pieces[] = {
        "RewriteEngine on\n",
        "<VirtualHost *:8080>\n",
        "RewriteOptions Inherit\n",
        "  RewriteOptions Inherit \t\n",
        "RewriteOptions Inherit\r\n",
        "RewriteOptions Inherit extra\n",
        "x RewriteEngine on y RewriteEngine on\n",
        "    RewriteEngine on\r\n",
        "RewriteEngine off\n",
        "\n",
    };
    // Every sequence of up to three pieces, each also without its last newline.
    std::vector<std::string> texts = {""};
    const size_t n = std::size(pieces);
    for (size_t a = 0; a < n; ++a) {
        texts.push_back(pieces[a]);
        for (size_t b = 0; b < n; ++b) {
            texts.push_back(pieces[a] + pieces[b]);
            for (size_t c = 0; c < n; ++c) texts.push_back(pieces[a] + pieces[b] + pieces[c]);
        }
    }
    const size_t whole = texts.size();
    for (size_t i = 0; i < whole; ++i) {
        if (!texts[i].empty()) texts.push_back(texts[i].substr(0, texts[i].size() - 1));
    }
    texts.push_back(
        "<VirtualHost *:8443>\n  RewriteEngine on\n  RewriteRule ^/$ /web [R]\n</VirtualHost>\n");
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        ASSERT_EQ(InProcess(text), ByStreamEditor(text));
    }
}

}  // namespace
