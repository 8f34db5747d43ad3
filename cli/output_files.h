// Outputs that appear whole or not at all. A file is written under a
// temporary name in its target folder, created exclusively, and renamed
// into place only when everything has been written; a folder of outputs is
// built the same way in a temporary folder beside it. Anything not committed
// is removed, also when the tool is interrupted.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace cli {

class OutputFile {
public:
    // Creates the temporary file beside `target`. Throws Failure when the
    // folder cannot take it.
    explicit OutputFile(std::string target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& target() const { return target_; }
    const std::string& temporaryPath() const { return temporary_; }

    // An open stream on the temporary file (for writers that stream into it).
    std::FILE* stream();
    // Closes the stream without committing (for writers that open the file by
    // name themselves).
    void closeStream();

    // Flushes, syncs and renames the file into place. Throws Failure.
    void commit();

private:
    std::string target_;
    std::string temporary_;
    std::FILE* stream_ = nullptr;
    int slot_ = -1;
    bool committed_ = false;
};

class OutputFolder {
public:
    // Prepares a temporary folder beside `target`, or inside it when it is
    // an existing folder. Throws Failure.
    explicit OutputFolder(std::string target);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    const std::string& target() const { return target_; }
    // Path of a file inside the temporary folder.
    std::string stagingPath(const std::string& name) const { return staging_ + "/" + name; }
    // A file that will be part of the output; returns its staging path.
    // Safe to call from several threads.
    std::string add(const std::string& name);

    // Moves the folder into place: renamed as a whole when the target did
    // not exist, else file by file into the folder it resolves to, each
    // replacing the file of the same name. Files of the target the tool did
    // not write stay.
    void commit();

private:
    std::string target_;
    std::string existing_;  // the resolved path of a target that already was a folder
    std::string staging_;
    std::mutex mutex_;  // guards names_ and fileSlots_
    std::vector<std::string> names_;
    std::vector<int> fileSlots_;
    int slot_ = -1;
    bool committed_ = false;
};

// Removes uncommitted outputs when the tool is stopped by SIGINT, SIGTERM,
// SIGHUP or SIGQUIT, then ends with the signal; and ignores SIGXFSZ, so that
// a write beyond the file-size limit fails with EFBIG like any other.
void installInterruptCleanup();

// Throws Failure when `output` names the same file as one of `inputs` (the
// same device and inode, links and ".." resolved), which writing it would
// destroy. An output that does not exist yet is no input.
void refuseOutputOntoInput(const std::string& output, const std::vector<std::string>& inputs);

// The folder part of a path ("." when there is none).
std::string folderOf(const std::string& path);

// The file name of a path, without its folder.
std::string baseName(const std::string& path);

// The file name of a path without its folder and its extension ("poster"
// for "samples/poster.psd"; a leading dot is part of the name).
std::string fileStem(const std::string& path);

}  // namespace cli
