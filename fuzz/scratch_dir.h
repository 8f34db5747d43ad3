// A fresh, empty temporary directory made the process's TMPDIR while the
// object lives, so that every temporary file an entry point makes (a staged
// copy of a source file) lands there and can be counted. It is made in
// memory (/dev/shm) when the machine has that: staging copies are made and
// removed on every load of a file that is not on a fixed disk, and on a
// journalled disk file system that creation costs more than the load.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace robust {

inline std::vector<std::string> directoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// A new directory under /dev/shm when it is there and writable, else under
// $TMPDIR (or /tmp).
inline std::string makeScratchDirectory(const char* prefix)
{
    std::string base = "/dev/shm";
    struct stat info {};
    if (::stat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || ::access(base.c_str(), W_OK | X_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
        throw std::runtime_error("cannot make a scratch directory");
    return name.data();
}

inline void removeDirectory(const std::string& path)
{
    for (const std::string& name : directoryEntries(path))
        std::remove((path + "/" + name).c_str());
    ::rmdir(path.c_str());
}

class ScratchTmpdir {
public:
    ScratchTmpdir() : path_(makeScratchDirectory("psdtmp"))
    {
        if (const char* previous = std::getenv("TMPDIR")) {
            previous_ = previous;
            hadPrevious_ = true;
        }
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~ScratchTmpdir()
    {
        if (hadPrevious_)
            ::setenv("TMPDIR", previous_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        removeDirectory(path_);
    }
    ScratchTmpdir(const ScratchTmpdir&) = delete;
    ScratchTmpdir& operator=(const ScratchTmpdir&) = delete;

    std::vector<std::string> entries() const { return directoryEntries(path_); }
    // Removes whatever is left and tells how many files that was.
    size_t clear() const
    {
        const std::vector<std::string> left = entries();
        for (const std::string& name : left)
            std::remove((path_ + "/" + name).c_str());
        return left.size();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_, previous_;
    bool hadPrevious_ = false;
};

}  // namespace robust
