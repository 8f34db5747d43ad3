// psdfilter extract: every layer and the merged image of each file as PNG
// files in a folder, with manifest.json and index.html. The items of all
// files are decoded in parallel; each file's folder appears only when all of
// its items were written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "cli/commands.h"
#include "cli/decode_image.h"
#include "cli/extract_page.h"
#include "cli/failure.h"
#include "cli/output_files.h"
#include "cli/parallel.h"

namespace cli {
namespace {

constexpr const char* kMergedName = "merged.png";

struct FileJob {
    std::string input;
    std::string target;
    FileDescription file;
    std::unique_ptr<OutputFolder> folder;
    std::vector<ExtractedLayer> layers;
    std::mutex mutex;
    std::string failure;  // the first failure line, when any

    bool failed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !failure.empty();
    }
    void fail(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty())
            failure = line;
    }
};

// A new file in the staging folder, created exclusively.
std::FILE* createStaged(const std::string& path, const std::string& shownName)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throw Failure(shownName, std::string("cannot create the file: ") + std::strerror(errno), FLT_ERR_CREATE);
    std::FILE* stream = ::fdopen(fd, "wb");
    if (!stream) {
        ::close(fd);
        throw Failure(shownName, "cannot open the file", FLT_ERR_CREATE);
    }
    return stream;
}

void closeStaged(std::FILE* stream, const std::string& shownName)
{
    const bool flushed = std::fflush(stream) == 0;
    const bool closed = std::fclose(stream) == 0;
    if (!flushed || !closed)
        throw Failure(shownName, std::string("cannot write the file: ") + std::strerror(errno), FLT_ERR_WRITE);
}

void writeText(const std::string& path, const std::string& shownName, const std::string& text)
{
    std::FILE* stream = createStaged(path, shownName);
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    closeStaged(stream, shownName);
    if (!written)
        throw Failure(shownName, "cannot write the file", FLT_ERR_WRITE);
}

// The names of the files an extract writes into a file's folder.
std::vector<std::string> outputNames(const FileJob& job)
{
    std::vector<std::string> names = {kMergedName, "manifest.json", "index.html"};
    for (int32_t i = 0; i < job.file.info.layers; ++i)
        names.push_back(layerFileName(i, job.file.info.layers));
    return names;
}

// Decodes item `item` of a file (-1 the merged image, else a layer) into its
// staging folder.
void extractItem(FileJob& job, int32_t item, const PngOutput& png, uint64_t maxPixels)
{
    const bool merged = item < 0;
    const std::string name = merged ? kMergedName : layerFileName(item, job.file.info.layers);
    const std::string shown = job.target + "/" + name;
    const std::string path = job.folder->add(name);
    std::FILE* stream = createStaged(path, shown);
    DecodeRequest request;
    request.layerIndex = item;
    request.png = png;
    request.maxPixels = maxPixels;
    LayerDescription layer;
    bool written = false;
    try {
        written = decodeToPng(job.file, request, stream, shown, &layer, nullptr);
    } catch (...) {
        std::fclose(stream);
        throw;
    }
    closeStaged(stream, shown);
    if (!merged) {
        job.layers[static_cast<size_t>(item)].layer = layer;
        job.layers[static_cast<size_t>(item)].file = written ? name : std::string();
        if (!written)
            ::unlink(path.c_str());
    }
}

}  // namespace

int runExtract(const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor("extract", args, options);
    std::vector<std::string> operands;
    PngOutput png;
    while (cursor.next()) {
        if (cursor.isOperand()) {
            operands.push_back(cursor.current());
        } else if (cursor.is("--compression")) {
            const std::string text = cursor.value();
            if (!compressionNamed(text, &png.compression))
                throw UsageError("extract", "--compression must be fast, default or small, not '" + text + "'");
        } else {
            cursor.unknown();
        }
    }
    if (options.help) {
        std::fputs(commandHelp("extract"), stdout);
        return 0;
    }
    if (operands.size() < 2)
        throw UsageError("extract", "needs one or more PSD files and an output folder");
    const std::string folder = operands.back();
    operands.pop_back();

    std::vector<std::unique_ptr<FileJob>> jobs;
    std::set<std::string> targets;
    for (const std::string& input : operands) {
        auto job = std::make_unique<FileJob>();
        job->input = input;
        job->target = operands.size() == 1 ? folder : folder + "/" + fileStem(input);
        if (!targets.insert(job->target).second)
            throw UsageError("extract", "two input files would share the folder '" + job->target + "'");
        jobs.push_back(std::move(job));
    }
    if (operands.size() > 1) {
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            reportFailure(Failure(folder, std::string("cannot create the folder: ") + std::strerror(errno),
                                  FLT_ERR_CREATE).line());
            return 1;
        }
    }
    const int threads = options.jobs > 0 ? options.jobs : defaultJobs();
    png.threads = threads;

    // Each file: what it is, and a staging folder.
    runParallel(jobs.size(), threads, [&](size_t i) {
        FileJob& job = *jobs[i];
        try {
            job.file = describeFile(job.input);
            job.layers.resize(static_cast<size_t>(job.file.info.layers > 0 ? job.file.info.layers : 0));
            for (const std::string& name : outputNames(job))
                refuseOutputOntoInput(job.target + "/" + name, operands);
            job.folder = std::make_unique<OutputFolder>(job.target);
        } catch (const Failure& failure) {
            job.fail(failure.line());
        }
    });

    // Every item of every file.
    struct Item {
        FileJob* job;
        int32_t index;
    };
    std::vector<Item> items;
    for (auto& job : jobs) {
        if (!job->failure.empty())
            continue;
        items.push_back({job.get(), -1});
        for (int32_t i = 0; i < job->file.info.layers; ++i)
            items.push_back({job.get(), i});
    }
    {
        Progress progress("extracting", items.size());
        runParallel(items.size(), threads, [&](size_t i) {
            FileJob& job = *items[i].job;
            if (!job.failed()) {
                try {
                    extractItem(job, items[i].index, png, options.maxPixels);
                } catch (const Failure& failure) {
                    job.fail(failure.line());
                } catch (const std::exception& error) {
                    job.fail(job.input + ": " + error.what());
                }
            }
            progress.step(items[i].index < 0 ? job.input + " merged image"
                                             : job.input + " layer " + std::to_string(items[i].index));
        });
    }

    int status = 0;
    for (auto& job : jobs) {
        if (job->failure.empty()) {
            try {
                writeText(job->folder->add("manifest.json"), job->target + "/manifest.json",
                          manifestJson(job->file, kMergedName, job->layers));
                writeText(job->folder->add("index.html"), job->target + "/index.html",
                          indexHtml(job->file, kMergedName, job->layers));
                job->folder->commit();
            } catch (const Failure& failure) {
                job->fail(failure.line());
            }
        }
        job->folder.reset();
        if (!job->failure.empty()) {
            reportFailure(job->failure);
            status = 1;
        }
    }
    return status;
}

}  // namespace cli
