/*
 * Passes awkward strings through kivo::ShellQuote to a real shell and compares what printf returns
 * with the input. A canary file shows whether any embedded command ran, and a second test pins the
 * exact quoted form.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "corelib/shell_quote.h"

namespace {

// What /bin/sh makes of "printf %s <quoted value>": the value must come back byte for byte.
std::string ThroughTheShell(const std::string& value) {
    const std::string command = "printf %s " + kivo::ShellQuote(value);
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0);
    return output;
}

TEST(ShellQuote, HostileValuesReachTheCommandUnchangedAndRunNothing) {
    const std::string canary = "/tmp/kivo-quote-canary";
    // A canary left by an earlier run would look like a command that ran.
    std::remove(canary.c_str());
    const std::string values[] = {
        "plain",
        "with space",
        "it's",
        "'",
        "''",
        "\"double\"",
        "a;touch " + canary,
        "$(touch " + canary + ")",
        "`touch " + canary + "`",
        "x\ntouch " + canary,
        "back\\slash",
        "$HOME ${PATH} *",
        "",
        "-n",
    };
    for (const auto& value : values) {
        EXPECT_EQ(ThroughTheShell(value), value) << kivo::ShellQuote(value);
    }
    FILE* created = std::fopen(canary.c_str(), "r");
    EXPECT_EQ(created, nullptr) << "a quoted value ran a command";
    if (created != nullptr) std::fclose(created);
}

TEST(ShellQuote, Form) {
    EXPECT_EQ(kivo::ShellQuote("a b"), "'a b'");
    // A single quote cannot be escaped inside single quotes, so the quoting closes after "it",
    // adds \' and opens again for "s".
    EXPECT_EQ(kivo::ShellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(kivo::ShellQuote(""), "''");
}

}  // namespace
