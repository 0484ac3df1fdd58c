// Replacing a file whole: a name planted where the temporary file would go is never
// followed, the result has the umask's mode and nothing is left behind; and what may
// stand at a path that is replaced every second.
#include "platform/os/files.h"
#include "support/test_env.h"
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static std::string read_all(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return s;
    char buf[256];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
    fclose(f);
    return s;
}

static int entries(const std::string& dir)
{
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST(Files, ReplacingAFileNeverFollowsAPlantedLinkAndLeavesOnlyTheFile)
{
    std::string dir = test_path("replace");
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/status.json", victim = dir + "/victim";
    FILE* v = fopen(victim.c_str(), "we");
    fputs("precious", v);
    fclose(v);
    // The names a fixed scheme would pick: FILE.tmpPID and FILE.tmp.
    for (const char* suffix : {".tmp", ".tmpPID"}) {
        std::string planted = path + (std::string(suffix) == ".tmpPID" ? ".tmp" + std::to_string(getpid()) : suffix);
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    }
    int why = 0;
    ASSERT_TRUE(plat_replace_file(path.c_str(), "first\n", 6, &why)) << why;
    ASSERT_TRUE(plat_replace_file(path.c_str(), "second\n", 7, &why)) << why;
    EXPECT_EQ(read_all(path), "second\n");
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_EQ(entries(dir), 4) << "the file, the victim and the two planted links: no temporary left";

    mode_t old = umask(027);
    ASSERT_TRUE(plat_replace_file(path.c_str(), "x", 1, &why));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The umask is read once per process: the one the console started with.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~old);

    EXPECT_FALSE(plat_replace_file((dir + "/no-such-folder/f").c_str(), "x", 1, &why));
    EXPECT_EQ(why, ENOENT);
}

TEST(Files, OnlyARegularFileOrNothingMayStandWhereAFileIsReplaced)
{
    std::string dir = test_path("kinds");
    mkdir(dir.c_str(), 0755);
    std::string reg = dir + "/reg", link = dir + "/link", fifo = dir + "/fifo", sub = dir + "/sub";
    fclose(fopen(reg.c_str(), "we"));
    ASSERT_EQ(symlink(reg.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    mkdir(sub.c_str(), 0755);
    const struct {
        std::string path;
        bool ok;
    } cases[] = {{dir + "/absent", true}, {reg, true},  {link, false},
                 {fifo, false},           {sub, false}, {"/dev/null", false}};
    for (const auto& c : cases) {
        char err[80] = "";
        EXPECT_EQ(plat_regular_or_absent(c.path.c_str(), err, sizeof err), c.ok) << c.path;
        if (!c.ok) {
            EXPECT_NE(err[0], 0) << c.path;
        }
    }
}

// A log past 2 GiB (a 32-bit off_t ends there; armhf is built with 64-bit offsets for
// this): opened for appending, its size, a piece of a line cut off its end, what is
// appended and the cut after a partial write all land past 2 GiB. The file is sparse.
TEST(Files, ALogPast2GiBIsSizedCutAndAppendedWhereItEnds)
{
    const std::string path = test_dir() + "/big.log";
    const int64_t gib2 = 2147483648LL;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)(gib2 + 10)), 0) << "no sparse file of 2 GiB here";
    const char tail[] = "12:00:00 whole\n12:00:01 cut sh";
    ASSERT_EQ(pwrite(fd, tail, sizeof tail - 1, (off_t)(gib2 + 10)), (ssize_t)(sizeof tail - 1));
    close(fd);
    const int64_t whole = gib2 + 10 + 15; // up to the last newline

    FILE* f = fopen(path.c_str(), "a+e"); // as the log opens it
    ASSERT_NE(f, nullptr) << "a log past 2 GiB cannot be opened: " << strerror(errno);
    EXPECT_EQ(plat_file_size(f), gib2 + 10 + (int64_t)sizeof tail - 1);
    plat_cut_partial_line(f);
    EXPECT_EQ(plat_file_size(f), whole);
    fputs("12:00:02 next\n", f);
    fflush(f);
    EXPECT_EQ(plat_file_size(f), whole + 14);
    plat_cut_file(f, whole);
    EXPECT_EQ(plat_file_size(f), whole);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ((int64_t)st.st_size, whole);
    unlink(path.c_str());
}
