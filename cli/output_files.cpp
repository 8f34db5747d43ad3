#include "cli/output_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <vector>

#include "api/psdfilter.h"
#include "cli/failure.h"

namespace cli {
namespace {

// Paths to remove on an interrupt. A slot holds a heap copy of the path made
// before the slot is published, so the handler only reads finished strings.
constexpr int kSlots = 4096;
// Static storage starts the slots as null, which marks a free one. A non-null pointer belongs to
// its slot until retract() frees it.
std::atomic<char*> pendingFiles[kSlots];
std::atomic<char*> pendingFolders[kSlots];

// Claims the first free slot by compare-and-exchange, so two threads cannot take the same one.
// Returns its index for retract(), or -1 when the copy fails or the table is full; the output then
// goes on without an entry for the handler.
int publish(std::atomic<char*> (&slots)[kSlots], const std::string& path)
{
    char* copy = ::strdup(path.c_str());
    if (!copy)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        char* expected = nullptr;
        if (slots[i].compare_exchange_strong(expected, copy))
            return i;
    }
    std::free(copy);
    return -1;
}

// Takes -1 as "nothing published". The slot is emptied before the string is freed, so a handler
// that starts afterwards finds null and not a freed pointer.
void retract(std::atomic<char*> (&slots)[kSlots], int slot)
{
    if (slot >= 0)
        std::free(slots[slot].exchange(nullptr));
}

// Clears one level only: unlink does not remove a subfolder, and rmdir then leaves the folder
// standing. It allocates strings and reads the directory, which a signal handler must not do.
void removeFolderFiles(const char* folder)
{
    // Only called outside the signal handler.
    DIR* dir = ::opendir(folder);
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string path = std::string(folder) + "/" + entry->d_name;
        ::unlink(path.c_str());
    }
    ::closedir(dir);
    ::rmdir(folder);
}

// Part files and folders (".NAME.part-XXXXXX") are locked (flock) by the
// run that makes them for as long as it lives, and the kernel lets go of a
// lock when its process ends however it ends. A part whose lock can be
// taken was left by a run that is gone (SIGKILL, the kernel's OOM killer, a
// crash): the next run that writes the same target removes it.
constexpr size_t kPartSuffix = 6;  // the XXXXXX of mkstemp and mkdtemp

enum class PartLock {
    Held,
    Gone,         // a run clearing stale parts removed it between its creation and the lock
    Unavailable,  // a file system without locks: the part goes on unlocked
};

// Takes the lock of the part at `path`, opened as `fd`.
PartLock lockPart(int fd, const std::string& path)
{
    if (::flock(fd, LOCK_EX) != 0)
        return PartLock::Unavailable;
    struct stat opened {}, named {};
    const bool same = ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    return same ? PartLock::Held : PartLock::Gone;
}

// The regular files of a stale part folder, and of the folders in it
// (OutputFolder::addFolder makes them one level deep; deeper ones are not
// the tool's and stay), then the folder.
void removeStaleFolder(int parent, const char* name, int folder, bool inner = true)
{
    const int listed = ::dup(folder);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        struct stat status {};
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(status.st_mode)) {
            ::unlinkat(folder, entry->d_name, 0);
        } else if (inner && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            const int sub = ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                removeStaleFolder(folder, entry->d_name, sub, false);
                ::close(sub);
            }
        }
    }
    ::closedir(dir);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Removes the parts `prefix`XXXXXX in `folder` that no live run holds: files
// and folders of this user, nothing else.
void removeStaleParts(const std::string& folder, const std::string& prefix)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int parent = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kPartSuffix || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const int fd = ::openat(parent, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat status {};
        const bool ours = ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() &&
                          (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode));
        if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (S_ISDIR(status.st_mode))
                removeStaleFolder(parent, entry->d_name, fd);
            else
                ::unlinkat(parent, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

void onSignal(int signal)
{
    for (auto& slot : pendingFiles) {
        if (char* path = slot.load())
            ::unlink(path);
    }
    // The files of a staging folder are in pendingFiles too (OutputFolder::add),
    // so the folders are empty by now. A folder inside a staging folder
    // (OutputFolder::addFolder) is published after it, in a later slot:
    // the latest go first.
    for (int i = kSlots; i-- > 0;) {
        if (char* path = pendingFolders[i].load())
            ::rmdir(path);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Used both to install the handler and to block signals in DeferSignals; a signal added here is
// covered in both places.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Holds back the cleanup signals on the calling thread while a temporary
// output is created and published, so that an interrupt in between cannot
// miss it: the signal arrives once the path is where the handler looks.
class DeferSignals {
public:
    DeferSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kCleanupSignals)
            sigaddset(&set, signal);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    // Puts back the saved mask instead of unblocking the signals, so one the caller had already
    // blocked stays blocked.
    ~DeferSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    DeferSignals(const DeferSignals&) = delete;
    DeferSignals& operator=(const DeferSignals&) = delete;

private:
    sigset_t previous_;
};

// umask() reports the mask only by replacing it, so it is set to 0 for a moment and put back at
// once.
mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string folderWords(int error, const std::string& folder)
{
    return "cannot create the output in " + folder + ": " + std::strerror(error);
}

// The file a path names once every symbolic link on its last part is
// followed (a link to a name that does not exist yet gives that name).
std::string followLinks(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return current;
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t length = ::readlink(current.c_str(), link.data(), PATH_MAX);
        if (length <= 0)
            return current;
        const std::string to(link.data(), static_cast<size_t>(length));
        current = to[0] == '/' ? to : folderOf(current) + "/" + to;
    }
    throw Failure(path, "cannot follow the link: too many levels of links", PSDFILTER_ERR_CREATE);
}

bool isDirectNode(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

// A connected stream on a Unix-domain socket.
int connectSocket(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence >=: with the 108 bytes Linux has here, the longest
    // path accepted is 107.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may change errno, and the caller builds its message from the error of connect().
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return folder && *folder ? folder : "/tmp";
}

// Only `text` is lowered, so `end` has to be given in lower case: "A.PSD" matches ".psd", but
// nothing matches ".PSD".
bool endsWithIgnoringCase(const std::string& text, const std::string& end)
{
    if (text.size() < end.size())
        return false;
    for (size_t i = 0; i < end.size(); ++i) {
        const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])));
        if (a != end[i])
            return false;
    }
    return true;
}

}  // namespace

// "a/b.psd" gives "a", "b.psd" gives "." and "/b.psd" gives "/", so the result can be used as a
// folder in each case.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A path that ends in a slash gives an empty name, which is why OutputFolder strips trailing
// slashes first.
std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string fileStem(const std::string& path)
{
    std::string name = baseName(path);
    const size_t dot = name.find_last_of('.');
    // Only the last extension goes: "a.b.psd" becomes "a.b", while ".psd" stays whole because its
    // dot comes first.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

OutputKind outputKind(const std::string& target)
{
    if (target == "-")
        return OutputKind::StandardOutput;
    struct stat status {};
    // stat follows links, so a link to a pipe is Direct too. A folder comes out as File and is
    // refused by the OutputFile constructor.
    if (::stat(target.c_str(), &status) == 0 && isDirectNode(status.st_mode))
        return OutputKind::Direct;
    return OutputKind::File;
}

void requireExtension(const std::string& target, const std::string& extension, const std::string& why)
{
    if (outputKind(target) != OutputKind::File || endsWithIgnoringCase(target, extension))
        return;
    throw Failure(target, why + "the output must be a " + extension + " file (or '-' for standard output)",
                  PSDFILTER_ERR_CREATE);
}

namespace {

// The file an output names, when it exists: false when it does not yet (and
// so can be no input). Standard output counts when it is a file.
bool existingOutput(const std::string& output, struct stat* target)
{
    if (output == "-")
        return ::fstat(STDOUT_FILENO, target) == 0 && S_ISREG(target->st_mode);
    return ::stat(output.c_str(), target) == 0;
}

[[noreturn]] void refuseOutputThatIsInput(const std::string& output, const std::string& input)
{
    throw Failure(output, "is the input file " + input + "; writing it would destroy the input", PSDFILTER_ERR_CREATE);
}

}  // namespace

void refuseOutputOntoInput(const std::string& output, const std::vector<std::string>& inputs)
{
    struct stat target {};
    if (!existingOutput(output, &target))
        return;
    for (const std::string& input : inputs) {
        if (input == "-")
            continue;
        struct stat source {};
        if (::stat(input.c_str(), &source) == 0 && source.st_dev == target.st_dev && source.st_ino == target.st_ino)
            refuseOutputThatIsInput(output, input);
    }
}

void InputIdentities::refuseOutput(const std::string& output)
{
    struct stat target {};
    if (!existingOutput(output, &target))
        return;
    std::call_once(looked_, [this] {
        files_.reserve(inputs_.size());
        for (size_t i = 0; i < inputs_.size(); ++i) {
            struct stat source {};
            if (inputs_[i] != "-" && ::stat(inputs_[i].c_str(), &source) == 0)
                files_.emplace(Identity{source.st_dev, source.st_ino}, i);
        }
    });
    const auto found = files_.find(Identity{target.st_dev, target.st_ino});
    if (found != files_.end())
        refuseOutputThatIsInput(output, inputs_[found->second]);
}

void installInterruptCleanup()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kCleanupSignals)
        ::sigaction(signal, &action, nullptr);
    // A write past the file-size limit (ulimit -f) then fails with EFBIG and
    // is reported like any failed write, instead of killing the tool with
    // its outputs half made.
    std::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::OutputFile(std::string target) : target_(std::move(target))
{
    kind_ = outputKind(target_);
    if (kind_ == OutputKind::StandardOutput) {
        if (::isatty(STDOUT_FILENO) == 1)
            throw Failure("standard output", "is a terminal; redirect it to a file or a pipe, or give a file name",
                          PSDFILTER_ERR_CREATE);
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        stream_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (!stream_) {
            if (fd >= 0)
                ::close(fd);
            throw Failure("standard output", std::string("cannot write to it: ") + std::strerror(errno),
                          PSDFILTER_ERR_CREATE);
        }
        return;
    }
    if (kind_ == OutputKind::Direct) {
        struct stat status {};
        ::stat(target_.c_str(), &status);
        int fd = -1;
        if (S_ISSOCK(status.st_mode)) {
            fd = connectSocket(target_);
        } else {
            // No O_TRUNC and no O_CREAT: a pipe or device is written
            // through as it is.
            fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        }
        if (fd < 0)
            throw Failure(target_, std::string("cannot write to it: ") + std::strerror(errno), PSDFILTER_ERR_CREATE);
        stream_ = ::fdopen(fd, "wb");
        if (!stream_) {
            ::close(fd);
            throw Failure(target_, "cannot open the output", PSDFILTER_ERR_CREATE);
        }
        return;
    }
    final_ = followLinks(target_);
    struct stat status {};
    if (::stat(final_.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        throw Failure(target_, "is a folder, not a file name", PSDFILTER_ERR_CREATE);
    const std::string prefix = "." + baseName(final_) + ".part-";
    removeStaleParts(folderOf(final_), prefix);
    const int fd = createTemporary(folderOf(final_), prefix);
    stream_ = ::fdopen(fd, "wb");
    if (!stream_) {
        ::close(fd);
        ::unlink(temporary_.c_str());
        retract(pendingFiles, slot_);
        throw Failure(target_, "cannot open the output file", PSDFILTER_ERR_CREATE);
    }
}

int OutputFile::createTemporary(const std::string& folder, const std::string& prefix)
{
    for (;;) {
        std::string pattern = folder + "/" + prefix + "XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = -1;
        int error = 0;
        {
            const DeferSignals deferred;
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            error = errno;
            if (fd >= 0)
                slot_ = publish(pendingFiles, name.data());
        }
        if (fd < 0)
            throw Failure(target_, folderWords(error, folder), PSDFILTER_ERR_CREATE);
        // The lock lives on a second descriptor of the same open file, so
        // that it outlasts the stream (namedPath closes it).
        if (lockPart(fd, name.data()) != PartLock::Gone) {
            lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            temporary_ = name.data();
            return fd;
        }
        // Removed as stale before it was locked: made again.
        ::close(fd);
        retract(pendingFiles, slot_);
        slot_ = -1;
    }
}

OutputFile::~OutputFile()
{
    if (stream_)
        std::fclose(stream_);
    if (!temporary_.empty() && (!committed_ || direct()))
        ::unlink(temporary_.c_str());
    if (lock_ >= 0)
        ::close(lock_);
    retract(pendingFiles, slot_);
}

std::FILE* OutputFile::stream()
{
    return stream_;
}

std::string OutputFile::namedPath()
{
    if (!direct()) {
        // The caller will open the file by name, so the stream is closed here; stream() returns
        // null from then on, and commit() takes its branch for a file without a stream.
        if (stream_)
            std::fclose(stream_);
        stream_ = nullptr;
        return temporary_;
    }
    // The spool file is made once and later calls return the same path. Its descriptor is closed
    // at once because only the name is needed; the stream to the real target stays open for
    // commit().
    if (temporary_.empty())
        ::close(createTemporary(temporaryFolder(), "psdfilter-spool-"));
    return temporary_;
}

void OutputFile::spoolThrough()
{
    const int fd = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(target_, std::string("cannot read the spooled output: ") + std::strerror(errno), PSDFILTER_ERR_WRITE);
    std::vector<uint8_t> buffer(1 << 16);
    bool written = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            written = got == 0;
            break;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stream_) != static_cast<size_t>(got)) {
            written = false;
            break;
        }
    }
    const int error = errno;
    ::close(fd);
    if (!written)
        throw Failure(target_, std::string("cannot write to it: ") + std::strerror(error), PSDFILTER_ERR_WRITE);
}

void OutputFile::commit()
{
    if (direct()) {
        if (!temporary_.empty())
            spoolThrough();
        const bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
        const int error = errno;
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (!written || !closed)
            throw Failure(target_, std::string("cannot write to it: ") + std::strerror(written ? errno : error),
                          PSDFILTER_ERR_WRITE);
        committed_ = true;
        return;
    }
    if (stream_) {
        const bool written = std::fflush(stream_) == 0 && ::fsync(::fileno(stream_)) == 0;
        const int error = errno;
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (!written || !closed)
            throw Failure(target_, std::string("cannot write the file: ") + std::strerror(written ? errno : error),
                          PSDFILTER_ERR_WRITE);
    } else {
        const int fd = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    // The temporary file was made readable only by its owner; the output
    // gets the permissions a new file normally gets.
    ::chmod(temporary_.c_str(), 0666 & ~currentUmask());
    if (::rename(temporary_.c_str(), final_.c_str()) != 0)
        throw Failure(target_, std::string("cannot put the file in place: ") + std::strerror(errno),
                      PSDFILTER_ERR_CREATE);
    committed_ = true;
}

OutputFolder::OutputFolder(std::string target) : target_(std::move(target))
{
    while (target_.size() > 1 && target_.back() == '/')
        target_.pop_back();
    struct stat status {};
    std::string place;  // the folder the staging folder is made in
    if (::stat(target_.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode))
            throw Failure(target_, "exists and is not a folder", PSDFILTER_ERR_CREATE);
        // An existing folder (".", "..", a link to a folder) is resolved and
        // filled file by file, never replaced: the staging folder is made
        // inside it, so that every file moves within one file system.
        char* resolved = ::realpath(target_.c_str(), nullptr);
        if (!resolved)
            throw Failure(target_, folderWords(errno, target_), PSDFILTER_ERR_CREATE);
        existing_ = resolved;
        std::free(resolved);
        place = existing_;
    } else {
        place = folderOf(target_);
    }
    const std::string stem = existing_.empty() ? baseName(target_) : std::string("psdfilter");
    const std::string prefix = "." + stem + ".part-";
    removeStaleParts(place, prefix);
    for (;;) {
        std::string pattern = place + "/" + prefix + "XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        bool made = false;
        int error = 0;
        {
            const DeferSignals deferred;
            made = ::mkdtemp(name.data()) != nullptr;
            error = errno;
            if (made)
                slot_ = publish(pendingFolders, name.data());
        }
        if (!made)
            throw Failure(target_, folderWords(error, place), PSDFILTER_ERR_CREATE);
        lock_ = ::open(name.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_ < 0 || lockPart(lock_, name.data()) != PartLock::Gone) {
            staging_ = name.data();
            return;
        }
        // Removed as stale before it was locked: made again.
        ::close(lock_);
        lock_ = -1;
        retract(pendingFolders, slot_);
        slot_ = -1;
    }
}

OutputFolder::~OutputFolder()
{
    if (!committed_) {
        for (const std::string& name : names_)
            ::unlink(stagingPath(name).c_str());
        for (size_t i = folders_.size(); i-- > 0;)
            removeFolderFiles(stagingPath(folders_[i]).c_str());
        removeFolderFiles(staging_.c_str());
    } else {
        for (size_t i = folders_.size(); i-- > 0;)
            ::rmdir(stagingPath(folders_[i]).c_str());
        ::rmdir(staging_.c_str());
    }
    for (int slot : fileSlots_)
        retract(pendingFiles, slot);
    for (int slot : folderSlots_)
        retract(pendingFolders, slot);
    if (lock_ >= 0)
        ::close(lock_);
    retract(pendingFolders, slot_);
}

void OutputFolder::addFolder(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = stagingPath(name);
    const DeferSignals deferred;
    if (::mkdir(path.c_str(), 0777) != 0)
        throw Failure(target_ + "/" + name, std::string("cannot create the folder: ") + std::strerror(errno),
                      PSDFILTER_ERR_CREATE);
    folders_.push_back(name);
    folderSlots_.push_back(publish(pendingFolders, path));
}

std::string OutputFolder::add(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
    // Published before the caller creates the file, so an interrupt finds it at any moment;
    // unlinking a name that does not exist yet does no harm.
    fileSlots_.push_back(publish(pendingFiles, stagingPath(name)));
    return stagingPath(name);
}

void OutputFolder::commit()
{
    for (const std::string& name : names_) {
        const int fd = ::open(stagingPath(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    std::string destination = existing_;
    if (destination.empty()) {
        ::chmod(staging_.c_str(), 0777 & ~currentUmask());
        if (::rename(staging_.c_str(), target_.c_str()) == 0) {
            committed_ = true;
            return;
        }
        // Made by someone else in the meantime: filled like any existing folder.
        if (errno != ENOTEMPTY && errno != EEXIST)
            throw Failure(target_, std::string("cannot put the folder in place: ") + std::strerror(errno),
                          PSDFILTER_ERR_CREATE);
        destination = target_;
    }
    for (const std::string& name : folders_) {
        const std::string path = destination + "/" + name;
        struct stat status {};
        if (::mkdir(path.c_str(), 0777) != 0 && (errno != EEXIST || ::stat(path.c_str(), &status) != 0 ||
                                                 !S_ISDIR(status.st_mode)))
            throw Failure(target_ + "/" + name, "cannot create the folder (a file of that name is there?)",
                          PSDFILTER_ERR_CREATE);
    }
    for (const std::string& name : names_) {
        const std::string path = destination + "/" + name;
        if (::rename(stagingPath(name).c_str(), path.c_str()) != 0 && errno != ENOENT)
            throw Failure(target_ + "/" + name, std::string("cannot put the file in place: ") + std::strerror(errno),
                          PSDFILTER_ERR_CREATE);
    }
    committed_ = true;
}

}  // namespace cli
