// Segments with real POSIX shared memory, under unique names removed afterwards.
#include "child_process.h"
#include "poolbay.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using poolbay_test::runChild;

// Each name combines the process id and the test name. Any leftover object is unlinked before the
// test, and the object is unlinked again afterwards.
class Segment : public ::testing::Test {
protected:
    void SetUp() override
    {
        name_ = "poolbay_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        shm_unlink(("/" + name_).c_str());
    }
    void TearDown() override { shm_unlink(("/" + name_).c_str()); }

    // True when a shared memory object of this name can be opened read-only.
    bool exists() const
    {
        struct stat st;
        int fd = shm_open(("/" + name_).c_str(), O_RDONLY, 0);
        if (fd < 0)
            return false;
        fstat(fd, &st);
        close(fd);
        return true;
    }

    std::string name_;
};

// The object's size must equal the request exactly, and every byte of the fresh mapping must read
// 0.
TEST_F(Segment, CreatesZeroFilledSegmentOfTheRequestedSize)
{
    poolbay_id *id = poolbay_memopen(name_.c_str(), 3872);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->size, 3872u);
    EXPECT_EQ(poolbay_membase(id), id->membase);
    struct stat st;
    ASSERT_EQ(fstat(id->fd, &st), 0);
    EXPECT_EQ(st.st_size, 3872);
    const auto *bytes = static_cast<const unsigned char *>(poolbay_membase(id));
    for (uint32_t i = 0; i < id->size; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    poolbay_memclose(id);
}

TEST_F(Segment, IsCreatedForOwnerAndGroupOnly)
{
    // With umask 0, the file mode shows exactly the bits poolbay_memopen asks for, expected to be
    // 0660.
    mode_t old = umask(0);
    poolbay_id *id = poolbay_memopen(name_.c_str(), 416);
    umask(old);
    ASSERT_NE(id, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(id->fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    poolbay_memclose(id);
}

TEST_F(Segment, LeadingSlashesNameTheSameObject)
{
    // Leading slashes are dropped, so all three open one object: the byte written through a shows
    // up through b and c.
    poolbay_id *a = poolbay_memopen(name_.c_str(), 288);
    poolbay_id *b = poolbay_memopen(("/" + name_).c_str(), 288);
    poolbay_id *c = poolbay_memopen(("///" + name_).c_str(), 288);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    static_cast<unsigned char *>(poolbay_membase(a))[17] = 0x5a;
    EXPECT_EQ(static_cast<unsigned char *>(poolbay_membase(b))[17], 0x5a);
    EXPECT_EQ(static_cast<unsigned char *>(poolbay_membase(c))[17], 0x5a);
    poolbay_memclose(a);
    poolbay_memclose(b);
    poolbay_memclose(c);
}

// Closing unmaps without unlinking, so a same-size reopen sees the 0xab bytes left behind.
TEST_F(Segment, ReopenWithSameSizeKeepsContentsAndCloseNeverRemoves)
{
    poolbay_id *a = poolbay_memopen(name_.c_str(), 416);
    ASSERT_NE(a, nullptr);
    std::memset(poolbay_membase(a), 0xab, 416);
    poolbay_memclose(a);
    ASSERT_TRUE(exists());

    poolbay_id *b = poolbay_memopen(name_.c_str(), 416);
    ASSERT_NE(b, nullptr);
    const auto *bytes = static_cast<const unsigned char *>(poolbay_membase(b));
    EXPECT_EQ(bytes[0], 0xab);
    EXPECT_EQ(bytes[415], 0xab);
    poolbay_memclose(b);
    EXPECT_TRUE(exists());
}

TEST_F(Segment, OtherSizeIsRefusedAndLeavesTheObjectAsItWas)
{
    poolbay_id *a = poolbay_memopen(name_.c_str(), 416);
    ASSERT_NE(a, nullptr);
    static_cast<unsigned char *>(poolbay_membase(a))[3] = 7;

    // Both a larger and a smaller size return nullptr. The checks below show the object was
    // neither resized nor overwritten.
    EXPECT_EQ(poolbay_memopen(name_.c_str(), 944), nullptr);
    EXPECT_EQ(poolbay_memopen(name_.c_str(), 415), nullptr);

    struct stat st;
    ASSERT_EQ(fstat(a->fd, &st), 0);
    EXPECT_EQ(st.st_size, 416);
    EXPECT_EQ(static_cast<unsigned char *>(poolbay_membase(a))[3], 7);
    poolbay_memclose(a);
}

TEST_F(Segment, SegmentIsSharedBetweenProcesses)
{
    poolbay_id *a = poolbay_memopen(name_.c_str(), 168);
    ASSERT_NE(a, nullptr);
    // The child opens its own handle by name. Its write at offset 100 must reach the parent's
    // mapping.
    auto r = runChild([&] {
        poolbay_id *b = poolbay_memopen(name_.c_str(), 168);
        if (!b)
            return 2;
        static_cast<unsigned char *>(poolbay_membase(b))[100] = 42;
        poolbay_memclose(b);
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(static_cast<unsigned char *>(poolbay_membase(a))[100], 42);
    poolbay_memclose(a);
}

TEST_F(Segment, OverlongNameIsRefusedNotTruncated)
{
    // POOLBAY_MEMNAME_MAX characters are accepted. One more is refused with ENAMETOOLONG instead
    // of being cut to the limit.
    const std::string longest(POOLBAY_MEMNAME_MAX, 'q');
    const std::string tooLong = longest + "r";
    shm_unlink(("/" + longest).c_str());

    errno = 0;
    EXPECT_EQ(poolbay_memopen(tooLong.c_str(), 64), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Neither the full name nor its cut prefix was created.
    int fd = shm_open(("/" + longest).c_str(), O_RDONLY, 0);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        close(fd);

    // Slashes in front do not count against the limit.
    poolbay_id *id = poolbay_memopen(("//" + longest).c_str(), 64);
    EXPECT_NE(id, nullptr);
    poolbay_memclose(id);
    shm_unlink(("/" + longest).c_str());
}

TEST_F(Segment, CloseOfNullDoesNothing)
{
    poolbay_memclose(nullptr);
}

TEST_F(Segment, BrokenArgumentsStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(poolbay_memopen(nullptr, 16), "NULL != name && 0 != size");
    EXPECT_DEATH(poolbay_memopen(name_.c_str(), 0), "NULL != name && 0 != size");
    EXPECT_DEATH(poolbay_membase(nullptr), "poolbay_mem.c:.*poolbay_membase.*NULL != id");
}

// The forked child holds the exclusive lock, and the pipes step it through lock, close and exit.
// The lock is non-blocking: a second handle gets -1 with EWOULDBLOCK, closing the holder's handle
// frees the lock, and afterwards a third process is refused while the parent holds it.
TEST_F(Segment, SecondSubscriberIsRefusedTheLockUntilTheFirstCloses)
{
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // First subscriber: take the lock, report, hold it until told.
        poolbay_id *id = poolbay_memopen(name_.c_str(), 3872);
        char ok = (id && poolbay_memlock_exclusive(id) == 0) ? 'L' : 'F';
        (void)!write(toParent[1], &ok, 1);
        char go;
        (void)!read(toChild[0], &go, 1);
        poolbay_memclose(id);
        ok = 'C';
        (void)!write(toParent[1], &ok, 1);
        (void)!read(toChild[0], &go, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    poolbay_id *second = poolbay_memopen(name_.c_str(), 3872);
    ASSERT_NE(second, nullptr);
    errno = 0;
    EXPECT_EQ(poolbay_memlock_exclusive(second), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    // The first subscriber closes its handle: the lock is free.
    char go = 'g';
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'C');
    EXPECT_EQ(poolbay_memlock_exclusive(second), 0);

    // Now the child cannot take it.
    auto r = runChild([&] {
        poolbay_id *third = poolbay_memopen(name_.c_str(), 3872);
        return third && poolbay_memlock_exclusive(third) == -1 && errno == EWOULDBLOCK ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0);

    // The last byte lets the child leave its final read and exit before it is reaped.
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    poolbay_memclose(second);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

TEST_F(Segment, LockIsReleasedWhenTheHolderDies)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        poolbay_id *id = poolbay_memopen(name_.c_str(), 64);
        if (!id || poolbay_memlock_exclusive(id) != 0)
            _exit(1);
        // Killed while holding the lock, with no chance to close. The test expects the lock to be
        // freed with the process, so the parent can then take it.
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    poolbay_id *id = poolbay_memopen(name_.c_str(), 64);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(poolbay_memlock_exclusive(id), 0);
    poolbay_memclose(id);
}

}  // namespace
