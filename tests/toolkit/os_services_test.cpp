// The operating-system services behind the loader's staging: the fixed-disk
// question and private temporary files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/psd_builder.h"
#include "toolkit/toolkit.h"

namespace {

// The process id keeps the names of two test runs apart, so a later directory scan counts only
// files this process made. With id 1234, "cap" gives "PSDcap1234_".
std::string uniquePrefix(const char* what)
{
    return std::string("PSD") + what + std::to_string(::getpid()) + "_";
}

// Names in `directory` that start with `prefix`.
std::vector<std::string> filesWithPrefix(const std::string& directory, const std::string& prefix)
{
    // A directory that cannot be opened gives an empty list, the same result as one without a
    // match.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        // A name shorter than the prefix simply compares unequal: compare() clips its range to the
        // name's length and throws only for a start past the end.
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0)
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

std::string systemTemporaryDirectory()
{
    // An unset and an empty TMPDIR both mean /tmp.
    const char* fromEnvironment = std::getenv("TMPDIR");
    std::string directory = fromEnvironment && *fromEnvironment ? fromEnvironment : "/tmp";
    // Trailing slashes go so that callers can append exactly one: "/tmp//" becomes "/tmp". The
    // size check keeps the root directory "/" from being stripped to nothing.
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory;
}

// Holds the process-wide "not fixed" switch on for one scope, so a test that returns early from a
// failed ASSERT still switches it off. The end of the scope sets 0 rather than an earlier value,
// so an inner object would end the effect of an outer one.
struct ForcedNotFixed {
    ForcedNotFixed() { osForceNotFixedDisk(1); }
    ~ForcedNotFixed() { osForceNotFixedDisk(0); }
};

// Restores TMPDIR as it was when the scope ends.
class TmpdirOverride {
public:
    // A null value removes TMPDIR for the scope. The environment belongs to the whole process, so
    // use this only while no other thread reads it.
    explicit TmpdirOverride(const char* value)
    {
        // The old value is copied into a string before setenv() runs, because the pointer from
        // getenv() may not outlive a change to the variable.
        if (const char* old = std::getenv("TMPDIR")) {
            had_ = true;
            old_ = old;
        }
        if (value)
            ::setenv("TMPDIR", value, 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~TmpdirOverride()
    {
        // had_ tells a variable that was unset from one that was set but empty, which old_ alone
        // could not.
        if (had_)
            ::setenv("TMPDIR", old_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    bool had_ = false;
    std::string old_;
};

// ---------------------------------------------------------------------------
// Fixed disk

TEST(OsFixedDisk, FilesInTheTemporaryDirectoryAndTheSourceTreeAreOnAFixedDisk)
{
    // The machines we build on keep both on a local disk (or a container's
    // overlay / tmpfs, which are local too); if either counted as not fixed,
    // every load would be staged.
    fixture::TempFile file(fixture::Bytes{1, 2, 3});
    EXPECT_EQ(osIsOnFixedDisk(file.c_str()), 1) << file.path();
    EXPECT_EQ(osIsOnFixedDisk(PSDFILTER_SOURCE_DIR "/CMakeLists.txt"), 1);
    EXPECT_EQ(osIsOnFixedDisk(PSDFILTER_SOURCE_DIR), 1) << "a directory is answered for too";
    EXPECT_EQ(osIsOnFixedDisk("/tmp"), 1);
}

TEST(OsFixedDisk, MemoryFileSystemsAreLocal)
{
    struct stat info;
    if (::stat("/dev/shm", &info) != 0 || !S_ISDIR(info.st_mode))
        GTEST_SKIP() << "no /dev/shm here";
    const std::string path = "/dev/shm/" + uniquePrefix("shm") + "probe";
    // O_EXCL makes the open fail if the name exists, so the test never takes over and then unlinks
    // somebody else's file.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        GTEST_SKIP() << "cannot create a file in /dev/shm";
    ::close(fd);
    EXPECT_EQ(osIsOnFixedDisk(path.c_str()), 1);
    ::unlink(path.c_str());
}

TEST(OsFixedDisk, RegisteredMemoryFilesAreLocalUnlessForced)
{
    const uint8_t bytes[4] = {'8', 'B', 'P', 'S'};
    // The registered name belongs to no file on disk, so the answer 1 has to come from the
    // registration.
    ASSERT_EQ(krnMemFileRegister("memory:fixed-disk-probe", bytes, sizeof bytes), FLT_SUCCESS);
    EXPECT_EQ(osIsOnFixedDisk("memory:fixed-disk-probe"), 1);
    osForceNotFixedDisk(1);
    EXPECT_EQ(osIsOnFixedDisk("memory:fixed-disk-probe"), 0);
    // The switch is cleared before the name is unregistered. The last 0 therefore comes from the
    // vanished registration and not from the forced answer.
    osForceNotFixedDisk(0);
    krnMemFileUnregister("memory:fixed-disk-probe");
    EXPECT_EQ(osIsOnFixedDisk("memory:fixed-disk-probe"), 0) << "no longer registered: a path that cannot be examined";
}

TEST(OsFixedDisk, RelativePathsAreResolved)
{
    fixture::TempFile file(fixture::Bytes{9});
    const std::string path = file.path();
    const size_t slash = path.rfind('/');
    ASSERT_NE(slash, std::string::npos);
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // The substring keeps its slash, so a file directly under the root would still give "/" and
    // not an empty path.
    ASSERT_EQ(::chdir(path.substr(0, slash + 1).c_str()), 0);
    const int32_t answer = osIsOnFixedDisk(path.substr(slash + 1).c_str());
    // The working directory is shared by the whole process, so it is put back before the stored
    // answer is judged and before later tests run.
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(answer, 1);
}

TEST(OsFixedDisk, PathsThatCannotBeExaminedAreNotFixed)
{
    EXPECT_EQ(osIsOnFixedDisk(nullptr), 0);
    EXPECT_EQ(osIsOnFixedDisk(""), 0);
    EXPECT_EQ(osIsOnFixedDisk("/nonexistent/psdfilter/no-such-file.psd"), 0);
    fixture::TempFile missing;  // a path that does not exist yet
    EXPECT_EQ(osIsOnFixedDisk(missing.c_str()), 0);
    EXPECT_EQ(osIsOnFixedDisk("\\\\server\\share\\file.psd"), 0) << "a Windows network name is no file here";
}

TEST(OsFixedDisk, TestsCanForceTheNotFixedAnswerAndRestoreIt)
{
    fixture::TempFile file(fixture::Bytes{1});
    // Establishes that the file counts as fixed without the switch; otherwise the 0 below would
    // prove nothing.
    ASSERT_EQ(osIsOnFixedDisk(file.c_str()), 1);
    {
        ForcedNotFixed forced;
        EXPECT_EQ(osIsOnFixedDisk(file.c_str()), 0);
        EXPECT_EQ(osIsOnFixedDisk(PSDFILTER_SOURCE_DIR "/CMakeLists.txt"), 0);
    }
    EXPECT_EQ(osIsOnFixedDisk(file.c_str()), 1);
}

TEST(OsFixedDisk, TheForcedAnswerHoldsForEveryThread)
{
    fixture::TempFile file(fixture::Bytes{1});
    ForcedNotFixed forced;
    // Starts at a value that is neither expected answer, so a call that never stored its result
    // cannot pass for 0.
    int32_t answer = -1;
    // join() comes before answer is read, so the two threads need no lock. The switch was set on
    // the main thread, and the call on the new thread must see it.
    std::thread([&] { answer = osIsOnFixedDisk(file.c_str()); }).join();
    EXPECT_EQ(answer, 0);
}

// ---------------------------------------------------------------------------
// Temporary files

TEST(OsTempFile, CreatesAnEmptyOwnerOnlyFileInTheTemporaryDirectoryWithThePrefix)
{
    const std::string prefix = uniquePrefix("make");
    char path[512];
    ASSERT_EQ(osCreateTempFile(prefix.c_str(), path, sizeof path), FLT_SUCCESS);
    const std::string name(path);
    const std::string directory = systemTemporaryDirectory();
    // The comparison takes in the slash, so a sibling such as "/tmpfoo" does not pass for "/tmp".
    EXPECT_EQ(name.compare(0, directory.size() + 1, directory + "/"), 0) << name;
    const std::string base = name.substr(name.rfind('/') + 1);
    EXPECT_EQ(base.compare(0, prefix.size(), prefix), 0) << base;
    EXPECT_GT(base.size(), prefix.size()) << "the system adds a unique part";

    struct stat info;
    ASSERT_EQ(::stat(path, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask covers the set-id and sticky bits as well as the nine permission bits, so none of
    // those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_uid, ::getuid());

    // Exclusive: the name is taken, so nobody else can create it afresh.
    const int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EEXIST);
    // Only reached with a descriptor if the exclusive open wrongly succeeded; closing it keeps the
    // failure from leaking one.
    if (fd >= 0)
        ::close(fd);

    EXPECT_EQ(osRemoveFile(path), FLT_SUCCESS);
    EXPECT_NE(::stat(path, &info), 0);
}

TEST(OsTempFile, TheKernelCanWriteTheFileAndReadItBack)
{
    // This is how the loader fills the copy: open read-write (truncating),
    // write, close, then open read-only.
    char path[512];
    ASSERT_EQ(osCreateTempFile("PSD", path, sizeof path), FLT_SUCCESS);
    const int32_t out = krnFileOpen(path, KRN_ACCESS_READ_WRITE, KRN_PERMISSION_CREATE);
    ASSERT_GE(out, 0);
    const uint8_t bytes[] = {'8', 'B', 'P', 'S', 0, 1};
    EXPECT_EQ(krnFileWrite(out, bytes, sizeof bytes), static_cast<int32_t>(sizeof bytes));
    krnFileClose(out);
    struct stat info;
    ASSERT_EQ(::stat(path, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "reopening keeps the owner-only mode";
    EXPECT_EQ(fixture::readFile(path), fixture::Bytes(bytes, bytes + sizeof bytes));
    EXPECT_EQ(osRemoveFile(path), FLT_SUCCESS);
}

TEST(OsTempFile, NamesAreUniqueAcrossManyCallsAndThreads)
{
    const std::string prefix = uniquePrefix("many");
    constexpr int threads = 8;
    constexpr int perThread = 64;
    std::mutex lock;
    std::set<std::string> names;
    int failures = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                char path[512];
                // Called outside the lock so that the eight threads can really overlap here. The
                // lock guards only the shared set and the failure counter.
                const int32_t result = osCreateTempFile(prefix.c_str(), path, sizeof path);
                std::lock_guard<std::mutex> guard(lock);
                if (result == FLT_SUCCESS)
                    names.insert(path);
                else
                    ++failures;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(failures, 0);
    // The set merges equal names, so one repeated name would leave fewer than 8 * 64 = 512
    // entries.
    EXPECT_EQ(names.size(), static_cast<size_t>(threads * perThread));
    for (const std::string& name : names)
        EXPECT_EQ(osRemoveFile(name.c_str()), FLT_SUCCESS) << name;
    // The scan also finds files whose names never reached the set, such as one left by a call that
    // reported failure.
    EXPECT_TRUE(filesWithPrefix(systemTemporaryDirectory(), prefix).empty());
}

TEST(OsTempFile, ACapacityTooSmallIsRefusedAndLeavesNothingBehind)
{
    const std::string prefix = uniquePrefix("cap");
    const std::string directory = systemTemporaryDirectory();
    // The full name is directory + "/" + prefix + six unique characters.
    const size_t needed = directory.size() + 1 + prefix.size() + 6 + 1;
    // The last + 1 in needed is the terminator. With "/tmp" and "PSDcap1234_" that is 4 + 1 + 11 +
    // 6 + 1 = 23, so 22 must fail and 23 must do. The eight spare bytes keep buffer[capacity]
    // inside the vector.
    std::vector<char> buffer(needed + 8, 'x');
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{8}, needed - 1}) {
        // Refilled on each round, because the previous call left a terminator in the first byte.
        buffer.assign(buffer.size(), 'x');
        EXPECT_LT(osCreateTempFile(prefix.c_str(), buffer.data(), capacity), 0) << capacity;
        // With capacity 0 not even a terminator may be written; the check after this one then
        // looks at buffer[0] and expects it untouched.
        if (capacity > 0) {
            EXPECT_EQ(buffer[0], '\0') << "no partial name is handed back";
        }
        EXPECT_EQ(buffer[capacity], 'x') << "nothing is written past the capacity";
    }
    EXPECT_EQ(osCreateTempFile(prefix.c_str(), nullptr, 512), FLT_ERR_FILE_NAME_TOO_LONG);
    EXPECT_TRUE(filesWithPrefix(directory, prefix).empty());

    ASSERT_EQ(osCreateTempFile(prefix.c_str(), buffer.data(), needed), FLT_SUCCESS) << "exactly enough is enough";
    EXPECT_EQ(std::string(buffer.data()).size(), needed - 1);
    EXPECT_EQ(osRemoveFile(buffer.data()), FLT_SUCCESS);
}

TEST(OsTempFile, HonoursTmpdirAndFallsBackToTmp)
{
    char made[512];
    ASSERT_EQ(osCreateTempFile("PSD", made, sizeof made), FLT_SUCCESS);
    // Only the name is wanted. Removing the file does not matter to the directory below, which
    // gets a suffix of its own.
    ASSERT_EQ(osRemoveFile(made), FLT_SUCCESS);
    // A private directory, made from a temporary file's unique name.
    const std::string directory = std::string(made) + ".d";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    {
        // The value ends in a slash on purpose. The comparison below spans the directory plus the
        // four characters "/PSD", so a doubled slash in the result would fail it.
        TmpdirOverride tmpdir((directory + "/").c_str());
        char path[512];
        ASSERT_EQ(osCreateTempFile("PSD", path, sizeof path), FLT_SUCCESS);
        EXPECT_EQ(std::string(path).compare(0, directory.size() + 4, directory + "/PSD"), 0) << path;
        EXPECT_EQ(osRemoveFile(path), FLT_SUCCESS);
    }
    {
        // TMPDIR names a directory that does not exist. The call has to succeed in /tmp instead of
        // reporting an error.
        TmpdirOverride tmpdir((directory + "/missing").c_str());
        char path[512];
        ASSERT_EQ(osCreateTempFile("PSD", path, sizeof path), FLT_SUCCESS);
        EXPECT_EQ(std::string(path).compare(0, 8, "/tmp/PSD"), 0) << path;
        EXPECT_EQ(osRemoveFile(path), FLT_SUCCESS);
    }
    // rmdir() succeeds only on an empty directory, so this also shows that no temporary file
    // stayed in it.
    EXPECT_EQ(::rmdir(directory.c_str()), 0);
}

TEST(OsTempFile, APrefixCannotLeaveTheTemporaryDirectory)
{
    char path[512];
    // A prefix with a slash is refused outright, whether it climbs out or names a subdirectory.
    EXPECT_LT(osCreateTempFile("../PSD", path, sizeof path), 0);
    EXPECT_LT(osCreateTempFile("a/b", path, sizeof path), 0);
}

TEST(OsRemoveFile, RemovesAFileAndReportsAFailure)
{
    char path[512];
    ASSERT_EQ(osCreateTempFile("PSD", path, sizeof path), FLT_SUCCESS);
    EXPECT_EQ(osRemoveFile(path), FLT_SUCCESS);
    EXPECT_LT(osRemoveFile(path), 0) << "already gone";
    EXPECT_LT(osRemoveFile(nullptr), 0);
    EXPECT_LT(osRemoveFile(""), 0);
}

}  // namespace
