// The channel's file beside its queues: its lock serializes calls across
// processes and is let go when its holder dies, its count of owed replies
// stays in it for the pair of queues it was kept for, a file nobody trusted
// made is refused, and one truncated under its mapping faults nothing.
// The judgement of owners and modes that the queues share is a table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "call/channel_file.h"
#include "call/queues.h"
#include "call/trust.h"

namespace {

// Gives each test a channel file of its own, absent at the start and removed at the end. file_ is
// the handle the test process locks with, and why_ receives the reason for a refusal.
class MqChannelFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        channel_ = "zorovudi_unit_" + std::to_string(getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = std::string(kMqShmDirectory) + kChannelFilePrefix + channel_;
        unlink(path_.c_str());
        // SIGALRM's default action ends the process, so a lock or a read that never returns stops
        // the run after 30 s; TearDown cancels it.
        alarm(30);
    }
    void TearDown() override
    {
        alarm(0);
        mqCloseChannel(&file_);
        unlink(path_.c_str());
    }

    MqAccess lock(MqChannelFile *file)
    {
        return mqLockChannel(channel_.c_str(), 0660, static_cast<gid_t>(-1), file, why_);
    }

    MqChannelFile file_ = kMqNoChannelFile;

    std::string channel_;
    std::string path_;
    char why_[kMqWhySize] = {};
};

TEST_F(MqChannelFileTest, OneHolderAtATimeAndTheKernelLetsGoOfADeadOne)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The child locks through a handle of its own and reports over the pipe. The parent's read
        // blocks until then, so its first attempt meets a lock already held.
        MqChannelFile file = kMqNoChannelFile;
        const bool locked = lock(&file) == MqAccess::granted;
        (void) write(ready[1], &locked, 1);
        pause();
        _exit(0);
    }
    bool locked = false;
    ASSERT_EQ(read(ready[0], &locked, 1), 1);
    ASSERT_TRUE(locked);
    EXPECT_EQ(lock(&file_), MqAccess::notYet);
    kill(holder, SIGKILL);
    // SIGKILL leaves the child no chance to unlock. It is reaped before the next attempt, so that
    // the process is surely gone by then.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(lock(&file_), MqAccess::granted);
    mqUnlockChannel(&file_);
    struct stat status;
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0660u) << "the mode asked for, whatever the umask";
    close(ready[0]);
    close(ready[1]);
}

TEST_F(MqChannelFileTest, TheCountStaysInTheFileForItsPair)
{
    // Made-up identities serve here, since the count is matched against the pair's numbers and the
    // test opens no queue.
    const MqChannelPair pair{MqIdentity{1, 2, 3, 4}, MqIdentity{1, 5, 3, 4}};
    ASSERT_EQ(lock(&file_), MqAccess::granted);
    mqSetOwed(file_.record, pair, 3);
    mqUnlockChannel(&file_);
    MqOwedRecord seen;
    MqServerBlock server;
    bool trusted = false;
    ASSERT_TRUE(mqPeekChannelFile(channel_.c_str(), &seen, &server, &trusted));
    EXPECT_TRUE(trusted);
    uint32_t owed = 0;
    ASSERT_TRUE(mqPeekOwed(seen, pair, &owed));
    EXPECT_EQ(owed, 3u) << "in the file, for whoever opens it next";
    const MqChannelPair remade{pair.request, MqIdentity{1, 5, 3, 5}}; // the inode used again, born later
    EXPECT_FALSE(mqPeekOwed(seen, remade, &owed)) << "replies are owed, and not known to be the new pair's";
}

TEST_F(MqChannelFileTest, AFileTruncatedUnderItsMappingFaultsNothing)
{
    const MqChannelPair pair{MqIdentity{1, 2, 3, 4}, MqIdentity{1, 5, 3, 4}};
    ASSERT_EQ(lock(&file_), MqAccess::granted);
    mqSetOwed(file_.record, pair, 2);
    ASSERT_EQ(truncate(path_.c_str(), 0), 0);
    // Shrinking the file raises nothing by itself; the fault shows at the first access to the page
    // that is gone, which the write below makes.
    EXPECT_FALSE(mqChannelFileFaulted(file_));
    mqSetOwed(file_.record, pair, 1); // would raise SIGBUS unguarded
    EXPECT_TRUE(mqChannelFileFaulted(file_));
    mqUnlockChannel(&file_);
    ASSERT_EQ(lock(&file_), MqAccess::granted) << "the next lock maps the file again, grown to its size";
    EXPECT_FALSE(mqChannelFileFaulted(file_));
    uint32_t owed = 0;
    EXPECT_FALSE(mqPeekOwed(*file_.record, pair, &owed)) << "the count went with the truncation";
    mqUnlockChannel(&file_);
}

TEST_F(MqChannelFileTest, AFileAnyoneMayWriteIsRefused)
{
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Set after the open because the umask is taken from a mode given to open: under 022, 0666
    // would become 0644, which others cannot write.
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    EXPECT_EQ(lock(&file_), MqAccess::refused);
    EXPECT_NE(std::string(why_).find(path_ + " refused: "), std::string::npos) << "it names the file: " << why_;
    EXPECT_NE(std::string(why_).find("with mode 0666, and any user may write to it"), std::string::npos) << why_;
    MqOwedRecord seen;
    MqServerBlock server;
    bool trusted = true;
    // Peeking succeeds where locking was refused: it reads the file and reports the trust apart.
    EXPECT_TRUE(mqPeekChannelFile(channel_.c_str(), &seen, &server, &trusted));
    EXPECT_FALSE(trusted) << "a listing shows it as not trusted";
}

TEST(MqTrust, OwnersAndModesAreJudged)
{
    const uid_t me = geteuid();
    // Each id steps aside if the tests run under it, so neither named nor stranger equals the
    // process's own user: running as 4242, named becomes 4243.
    const uid_t named = me == 4242 ? 4243 : 4242;
    const uid_t stranger = me == 5151 ? 5152 : 5151;
    mqSetTrustedOwners(&named, 1);
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
        MqTrust expected;
    };
    // Group write passes where write by others fails: 0660 lacks the 0002 bit and 0602 has it. The
    // directory and the fifo fail on their type, though their owner and permissions would pass.
    const Case cases[] = {
        {"the server's own user", me, S_IFREG | 0600, MqTrust::trusted},
        {"root", 0, S_IFREG | 0600, MqTrust::trusted},
        {"a named owner, group-writable", named, S_IFREG | 0660, MqTrust::trusted},
        {"anyone else", stranger, S_IFREG | 0600, MqTrust::foreignOwner},
        {"writable by others", me, S_IFREG | 0602, MqTrust::writableByOthers},
        {"a directory", me, S_IFDIR | 0700, MqTrust::notAFile},
        {"a fifo", me, S_IFIFO | 0600, MqTrust::notAFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mqJudge(c.owner, c.mode), c.expected);
    }
    // The setting outlives the call that made it, so it is cleared here, which also lets the same
    // owner be judged without it.
    mqSetTrustedOwners(nullptr, 0);
    EXPECT_EQ(mqJudge(named, S_IFREG | 0600), MqTrust::foreignOwner) << "once the setting no longer names it";
}

} // namespace
