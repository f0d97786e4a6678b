// The channel's file beside its queues: its lock serializes calls across
// processes and is let go when its holder dies, its count of owed replies
// belongs to one response queue, and a file nobody trusted made is refused.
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

#include "mq_channel_file.h"
#include "mq_queues.h"
#include "mq_trust.h"

namespace {

// Gives each test its own channel, named after the process id and the test, so that test processes
// running side by side do not share a file.
class MqChannelFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        channel_ = "zorovudi_unit_" + std::to_string(getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = std::string(kMqShmDirectory) + kChannelFilePrefix + channel_;
        // A killed run can leave a file behind, and process ids are used again.
        unlink(path_.c_str());
        // A lock or read that hangs ends the process by SIGALRM after 30 seconds instead of
        // stalling the run.
        alarm(30);
    }
    void TearDown() override
    {
        // Cancelled first, or the pending alarm could strike a later test.
        alarm(0);
        unlink(path_.c_str());
    }

    MqChannelLock lock(MqChannelFile **file) { return mqLockChannel(channel_.c_str(), 0660, file, why_); }

    std::string channel_;
    std::string path_;
    char why_[kMqWhySize] = {};
};

TEST_F(MqChannelFileTest, OneHolderAtATimeAndTheKernelLetsGoOfADeadOne)
{
    // Carries one byte from the child once its attempt at the lock is over, so the parent does not
    // try too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        MqChannelFile *file = nullptr;
        const bool locked = lock(&file) == MqChannelLock::locked;
        (void) write(ready[1], &locked, 1);
        // Keeps the lock held until the parent's SIGKILL, which leaves the child no chance to
        // unlock by itself.
        pause();
        _exit(0);
    }
    bool locked = false;
    // Blocks until the child has reported.
    ASSERT_EQ(read(ready[0], &locked, 1), 1);
    ASSERT_TRUE(locked);
    MqChannelFile *file = nullptr;
    EXPECT_EQ(lock(&file), MqChannelLock::busy);
    kill(holder, SIGKILL);
    // Waits until the holder is really gone; kill only sends the signal, and the lock could still
    // be held when the next line tries it.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(lock(&file), MqChannelLock::locked);
    mqUnlockChannel(file);
    struct stat status;
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0660u) << "the mode asked for, whatever the umask";
    close(ready[0]);
    close(ready[1]);
}

TEST_F(MqChannelFileTest, TheOwedCountBelongsToOneResponseQueue)
{
    const MqIdentity first{1, 2, 3, 4};
    // Differs from first in the last number alone, which must be enough to tell the two queues
    // apart.
    const MqIdentity remade{1, 2, 3, 5}; // the inode used again, born later
    MqChannelFile *file = nullptr;
    ASSERT_EQ(lock(&file), MqChannelLock::locked);
    EXPECT_EQ(mqOwedReplies(file, first), 0u) << "a new file owes nothing";
    mqSetOwedReplies(file, first, 3);
    EXPECT_EQ(mqOwedReplies(file, first), 3u);
    EXPECT_EQ(mqOwedReplies(file, remade), 0u);
    mqUnlockChannel(file);
    // A value neither check expects, so a peek that leaves it unset cannot pass.
    uint32_t seen = 99;
    // Peeks by channel name after the unlock, so the count must have outlived the handle it was
    // set through.
    ASSERT_TRUE(mqPeekOwedReplies(channel_.c_str(), first, &seen));
    EXPECT_EQ(seen, 3u) << "in the file, for whoever opens it next";
    ASSERT_TRUE(mqPeekOwedReplies(channel_.c_str(), remade, &seen));
    EXPECT_EQ(seen, 0u);

    ASSERT_EQ(lock(&file), MqChannelLock::locked);
    // The file keeps one queue's count at a time: storing 1 for remade makes first read 0 instead
    // of 3.
    mqSetOwedReplies(file, remade, 1);
    EXPECT_EQ(mqOwedReplies(file, first), 0u) << "the old queue's count is gone with it";
    EXPECT_EQ(mqOwedReplies(file, remade), 1u);
    mqUnlockChannel(file);
}

TEST_F(MqChannelFileTest, AFileAnyoneMayWriteIsRefused)
{
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The mode given to open is cut down by the umask, so the write bit for others has to be set
    // afterwards.
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    MqChannelFile *file = nullptr;
    EXPECT_EQ(lock(&file), MqChannelLock::refused);
    EXPECT_NE(std::string(why_).find("with mode 0666, and any user may write to it"), std::string::npos) << why_;
    uint32_t seen = 0;
    // Peeking refuses the file as locking does, rather than reporting a count of 0.
    EXPECT_FALSE(mqPeekOwedReplies(channel_.c_str(), MqIdentity{1, 2, 3, 4}, &seen));
}

TEST(MqTrust, OwnersAndModesAreJudged)
{
    const uid_t me = geteuid();
    // Each fallback steps aside if the test runs under that very id. The two pairs have no number
    // in common, so me, named and stranger always differ.
    const uid_t named = me == 4242 ? 4243 : 4242;
    const uid_t stranger = me == 5151 ? 5152 : 5151;
    mqSetTrustedOwners(&named, 1);
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
        MqTrust expected;
    };
    // The rows with type or mode at fault belong to the server's own user, so the owner cannot be
    // what turns them down.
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
    // The list of owners outlasts a single call, so it is emptied here both for the check below
    // and for tests that run later.
    mqSetTrustedOwners(nullptr, 0);
    EXPECT_EQ(mqJudge(named, S_IFREG | 0600), MqTrust::foreignOwner) << "once the setting no longer names it";
}

} // namespace
