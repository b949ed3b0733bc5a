// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "tests/platform/temp_runtime_dir.h"

extern char** environ;

namespace {

// Starts the helper with the given mode; *output receives its stdout pipe when asked for.
pid_t StartHelper(const char* name, const char* mode, int* output) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    char helper[] = CLAIM_HELPER_PATH;
    char* argv[] = {helper, const_cast<char*>(name), const_cast<char*>(mode), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, helper, &actions, nullptr, argv, environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (output != nullptr) {
        *output = pipeFds[0];
    } else {
        close(pipeFds[0]);
    }
    return pid;
}

int HelperExitCode(const char* name) {
    pid_t pid = StartHelper(name, "try", nullptr);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Kills and reaps a helper however the test ends.
struct HelperGuard {
    pid_t pid;
    ~HelperGuard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class NamedMutex : public ::testing::Test {
protected:
    TempRuntimeDir runtime_;
};

TEST_F(NamedMutex, SecondClaimInTheSameProcessSeesTheFirst) {
    bool existed = true;
    PlatHandle first = PlatCreateNamedMutex("TestClaim", &existed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_SUCCESS);

    PlatHandle second = PlatCreateNamedMutex("TestClaim", &existed);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(existed);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(PlatCloseHandle(second));

    EXPECT_TRUE(PlatCloseHandle(first));
    PlatHandle again = PlatCreateNamedMutex("TestClaim", &existed);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(existed);
    PlatCloseHandle(again);
}

TEST_F(NamedMutex, AnotherProcessSeesTheClaimUntilItIsClosed) {
    PlatHandle claim = PlatCreateNamedMutex("TestClaim", nullptr);
    ASSERT_NE(claim, nullptr);
    EXPECT_EQ(HelperExitCode("TestClaim"), 3);
    EXPECT_EQ(HelperExitCode("OtherClaim"), 0);
    PlatCloseHandle(claim);
    EXPECT_EQ(HelperExitCode("TestClaim"), 0);
}

TEST_F(NamedMutex, ClaimOfAKilledProcessIsReleased) {
    int output = -1;
    HelperGuard holder{StartHelper("TestClaim", "hold", &output)};
    ASSERT_GT(holder.pid, 0);
    char said[8] = {};
    ASSERT_EQ(read(output, said, 5), 5);
    close(output);
    EXPECT_STREQ(said, "held\n");

    bool existed = false;
    PlatHandle blocked = PlatCreateNamedMutex("TestClaim", &existed);
    ASSERT_NE(blocked, nullptr);
    EXPECT_TRUE(existed);
    PlatCloseHandle(blocked);

    kill(holder.pid, SIGKILL);
    waitpid(holder.pid, nullptr, 0);
    holder.pid = -1;
    PlatHandle after = PlatCreateNamedMutex("TestClaim", &existed);
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(existed);
    PlatCloseHandle(after);
}

TEST_F(NamedMutex, NamesThatWouldLeaveTheFolderAreRefused) {
    for (const char* name : {"", "a/b", "../x", "..", "x..y", "/etc/passwd"}) {
        bool existed = true;
        EXPECT_EQ(PlatCreateNamedMutex(name, &existed), nullptr) << name;
        EXPECT_FALSE(existed) << name;
    }
    EXPECT_EQ(PlatCreateNamedMutex(nullptr, nullptr), nullptr);
}

TEST(RuntimeDirectory, ASymlinkedRuntimeDirIsNotUsed) {
    TempRuntimeDir real;
    std::string link = real.File("link");
    std::string target = real.File("target");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
    PlatHandle claim = PlatCreateNamedMutex("TestSymlinkClaim", nullptr);
    ASSERT_NE(claim, nullptr);  // taken in the private fallback folder instead
    struct stat info;
    EXPECT_NE(stat((target + "/TestSymlinkClaim.mutex").c_str(), &info), 0);
    PlatCloseHandle(claim);
    std::string fallback = "/tmp/linebox-" + std::to_string(geteuid());
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
    unlink((fallback + "/TestSymlinkClaim.mutex").c_str());
}

TEST(Environment, CopiesWholeValuesOnly) {
    setenv("LINEBOX_TEST_VARIABLE", "12345", 1);
    char buffer[8];
    EXPECT_TRUE(PlatGetEnvironment("LINEBOX_TEST_VARIABLE", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "12345");
    EXPECT_TRUE(PlatGetEnvironment("LINEBOX_TEST_VARIABLE", buffer, 6));
    EXPECT_FALSE(PlatGetEnvironment("LINEBOX_TEST_VARIABLE", buffer, 5));  // no room for the 0
    unsetenv("LINEBOX_TEST_VARIABLE");
    EXPECT_FALSE(PlatGetEnvironment("LINEBOX_TEST_VARIABLE", buffer, sizeof buffer));
    EXPECT_FALSE(PlatGetEnvironment(nullptr, buffer, sizeof buffer));
    EXPECT_FALSE(PlatGetEnvironment("", buffer, sizeof buffer));
}

TEST(PathBesideExecutable, JoinsTheExecutableFolderAndTheName) {
    char executable[4096];
    ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    ASSERT_GT(length, 0);
    executable[length] = '\0';
    std::string folder(executable, std::string(executable).rfind('/') + 1);
    std::string expected = folder + "factory_setting.dat";

    char buffer[4096];
    ASSERT_TRUE(PlatPathBesideExecutable("factory_setting.dat", buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_TRUE(PlatPathBesideExecutable("factory_setting.dat", buffer, expected.size() + 1));
    EXPECT_FALSE(PlatPathBesideExecutable("factory_setting.dat", buffer, expected.size()));
    EXPECT_FALSE(PlatPathBesideExecutable("../x", buffer, sizeof buffer));
    EXPECT_FALSE(PlatPathBesideExecutable("..", buffer, sizeof buffer));
    EXPECT_FALSE(PlatPathBesideExecutable(nullptr, buffer, sizeof buffer));
}

}  // namespace
