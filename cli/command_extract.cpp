// psdfilter extract: every layer and the merged image of each file as PNG
// files in a folder, with manifest.json and index.html. The items of all
// files are decoded in parallel, each on a document of its own thread.
//
// Each picture stands on its own: a layer whose pixels cannot be read gets
// a line on standard error, an "error" in the manifest and a placeholder on
// the page, and the others are written; the exit status is then 1. So does
// the merged image (of a file cut short, say), with the layers rendered in
// its place. A file whose structure cannot be read, or whose outputs cannot
// be written, leaves no folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "api/psdfilter.h"
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/decode_image.h"
#include "cli/document.h"
#include "cli/extract_page.h"
#include "cli/failure.h"
#include "cli/output_files.h"
#include "cli/parallel.h"
#include "cli/standard_output.h"
#include "cli/smart_object_files.h"

namespace cli {
namespace {

constexpr const char* kMergedName = "merged.png";
constexpr const char* kRenderName = "render.png";
constexpr int kMergedItem = -1;
constexpr int kRenderItem = -2;

// Documents of one input, one per thread that reads it at a time.
class DocumentPool {
public:
    DocumentPool(const InputFile& input, ReadSettings settings) : input_(input), settings_(settings) {}

    std::unique_ptr<Document> take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Document> document = std::move(free_.back());
                free_.pop_back();
                return document;
            }
        }
        return std::make_unique<Document>(input_, settings_);
    }
    void give(std::unique_ptr<Document> document)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(document));
    }

private:
    const InputFile& input_;
    ReadSettings settings_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Document>> free_;
};

struct FileJob {
    std::string input;
    std::string target;
    std::unique_ptr<InputFile> source;
    std::unique_ptr<DocumentPool> documents;
    ExtractedFile extracted;
    std::unique_ptr<OutputFolder> folder;
    std::mutex mutex;
    std::string failure;                  // the first failure that fails the whole file
    std::string failureWords;             // its words, and its code, for the report
    int32_t failureCode = 0;
    // Failures of single items (a layer, the render), by item, reported in
    // the file's order at the end.
    std::vector<std::pair<int, std::string>> layerLines;
    bool skipped = false;  // --skip-existing: the folder is there already
    double seconds = 0;    // the time spent on the file, by every thread

    void spent(const Stopwatch& stopwatch)
    {
        const double elapsed = stopwatch.seconds();
        std::lock_guard<std::mutex> lock(mutex);
        seconds += elapsed;
    }

    bool failed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !failure.empty();
    }
    void fail(const Failure& failed)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty()) {
            failure = failed.line();
            failureWords = failed.file() + ": " + failed.what();
            failureCode = failed.code();
        }
    }
};

// A new file in the staging folder, created exclusively.
std::FILE* createStaged(const std::string& path, const std::string& shownName)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throw Failure(shownName, std::string("cannot create the file: ") + std::strerror(errno), PSDFILTER_ERR_CREATE);
    std::FILE* stream = ::fdopen(fd, "wb");
    if (!stream) {
        ::close(fd);
        throw Failure(shownName, "cannot open the file", PSDFILTER_ERR_CREATE);
    }
    return stream;
}

void closeStaged(std::FILE* stream, const std::string& shownName)
{
    const bool flushed = std::fflush(stream) == 0;
    const bool closed = std::fclose(stream) == 0;
    if (!flushed || !closed)
        throw Failure(shownName, std::string("cannot write the file: ") + std::strerror(errno), PSDFILTER_ERR_WRITE);
}

// A staged file made by `write`, which writes into the stream as it goes;
// closeStaged reports a write that failed on the way.
void writeStaged(const std::string& path, const std::string& shownName,
                 void (*write)(std::FILE*, const ExtractedFile&), const ExtractedFile& file)
{
    std::FILE* stream = createStaged(path, shownName);
    write(stream, file);
    const bool written = !std::ferror(stream);
    const int error = errno;
    closeStaged(stream, shownName);
    if (!written)
        throw Failure(shownName, std::string("cannot write the file: ") + std::strerror(error), PSDFILTER_ERR_WRITE);
}

// The embedded files of --smart-objects into the staging folder, each read
// and written a part at a time.
void writeSmartObjects(FileJob& job)
{
    if (job.extracted.smartObjects.empty())
        return;
    job.folder->addFolder(kSmartObjectFolder);
    std::unique_ptr<Document> document = job.documents->take();
    std::vector<uint8_t> part(size_t{1} << 20);
    for (const ExtractedSmartObject& object : job.extracted.smartObjects) {
        const std::string shown = job.target + "/" + object.file;
        std::FILE* stream = createStaged(job.folder->add(object.file), shown);
        try {
            for (uint64_t at = 0; at < object.length; at += part.size()) {
                const size_t size = static_cast<size_t>(std::min<uint64_t>(part.size(), object.length - at));
                const int read = psdfilter_read_linked_file(document->handle(), object.linkedFile, at, part.data(), size);
                if (read != PSDFILTER_OK)
                    throw document->failure(read, "smart object " + object.uniqueId);
                if (std::fwrite(part.data(), 1, size, stream) != size)
                    throw Failure(shown, std::string("cannot write the file: ") + std::strerror(errno), PSDFILTER_ERR_WRITE);
            }
        } catch (...) {
            std::fclose(stream);
            job.documents->give(std::move(document));
            throw;
        }
        closeStaged(stream, shown);
    }
    job.documents->give(std::move(document));
}

bool needsRender(const psdfilter_info& info)
{
    return info.layer_count > 0 && (!info.has_merged_data || info.compression < 0);
}

// The names of the files an extract writes into a file's folder.
std::vector<std::string> outputNames(const FileJob& job)
{
    std::vector<std::string> names = {kMergedName, kRenderName, "manifest.json", "index.html"};
    const int count = job.extracted.description.info.layer_count;
    for (int i = 0; i < count; ++i)
        names.push_back(layerFileName(i, count));
    for (const ExtractedSmartObject& object : job.extracted.smartObjects)
        names.push_back(object.file);
    return names;
}

// The reason of a failed layer read, without the "layer N: " the decoder
// puts first.
std::string reasonOf(const Failure& failure, const std::string& what)
{
    const std::string words = failure.what();
    const std::string prefix = what + ": ";
    return words.compare(0, prefix.size(), prefix) == 0 ? words.substr(prefix.size()) : words;
}

// Decodes one item of a file (kMergedItem, kRenderItem, or a layer) into
// its staging folder.
void extractItem(FileJob& job, int item, const PngOutput& png, uint64_t maxPixels)
{
    const int count = job.extracted.description.info.layer_count;
    const std::string name = item == kMergedItem ? kMergedName
                             : item == kRenderItem ? kRenderName
                                                   : layerFileName(item, count);
    const std::string shown = job.target + "/" + name;
    const std::string path = job.folder->add(name);
    DecodeRequest request;
    request.picture = item == kMergedItem ? Picture::Merged : item == kRenderItem ? Picture::Render : Picture::Layer;
    request.layerIndex = item;
    request.png = png;
    request.maxPixels = maxPixels;
    std::unique_ptr<Document> document = job.documents->take();
    std::FILE* stream = createStaged(path, shown);
    DecodeOutcome outcome;
    try {
        outcome = decodeToPng(*document, request, stream, shown, nullptr);
    } catch (const Failure& failure) {
        std::fclose(stream);
        ::unlink(path.c_str());
        job.documents->give(std::move(document));
        // A failure of the output is the whole file's; a picture that cannot
        // be read is that picture's.
        if (failure.file() != job.input)
            throw;
        if (item == kMergedItem) {
            // Stored last, the merged image is what a file cut short loses
            // first: the layers stand in for it, rendered, where they read.
            const std::string reason = reasonOf(failure, pictureName(request));
            {
                std::lock_guard<std::mutex> lock(job.mutex);
                job.extracted.mergedError = reason;
                job.extracted.mergedCode = failure.code();
                job.layerLines.emplace_back(item, failure.line());
            }
            // (A canvas above the pixel or memory limits is too large to render as well.)
            if (job.extracted.description.info.layer_count > 0 && !needsRender(job.extracted.description.info) &&
                failure.code() != PSDFILTER_ERR_TOO_LARGE)
                extractItem(job, kRenderItem, png, maxPixels);
            return;
        }
        if (item == kRenderItem) {
            if (failure.code() == PSDFILTER_ERR_UNSUPPORTED) {
                reportNotice(job.input, "the layers cannot be rendered (" + reasonOf(failure, "render") +
                                            "), so there is no " + kRenderName);
            } else {
                std::lock_guard<std::mutex> lock(job.mutex);
                job.layerLines.emplace_back(item, failure.line());
            }
            return;
        }
        ExtractedLayer& layer = job.extracted.layers[static_cast<size_t>(item)];
        const std::string reason = reasonOf(failure, pictureName(request));
        layer.entry.error = reason;
        layer.entry.code = failure.code();
        std::lock_guard<std::mutex> lock(job.mutex);
        job.layerLines.emplace_back(item, Failure(job.input,
                                                  "layer " + std::to_string(item) + " \"" + layer.entry.name +
                                                      "\": " + reason,
                                                  failure.code())
                                              .line());
        return;
    } catch (...) {
        std::fclose(stream);
        job.documents->give(std::move(document));
        throw;
    }
    job.documents->give(std::move(document));
    closeStaged(stream, shown);
    if (item == kRenderItem) {
        job.extracted.render = name;
        const std::string skipped = skippedWords(outcome.skipped);
        if (!skipped.empty())
            reportNotice(job.input, skipped);
    } else if (item == kMergedItem) {
        job.extracted.merged = name;
    } else {
        job.extracted.layers[static_cast<size_t>(item)].file = name;
    }
}

}  // namespace

int runExtract(const std::vector<std::string>& args, Options& options)
{
    ArgCursor cursor("extract", args, options);
    std::vector<std::string> operands;
    PngOutput png;
    bool smartObjects = false;
    BatchOptions batch;
    while (cursor.next()) {
        if (cursor.isOperand()) {
            operands.push_back(cursor.current());
        } else if (batch.take(cursor)) {
            continue;
        } else if (cursor.is("--smart-objects")) {
            smartObjects = true;
        } else if (cursor.is("--compression")) {
            const std::string text = cursor.value();
            if (!compressionNamed(text, &png.compression))
                throw UsageError("extract", "--compression must be fast, default or small, not '" + text + "'");
        } else {
            cursor.unknown();
        }
    }
    if (options.help) {
        writeStandardOutput(commandHelp("extract"));
        return 0;
    }
    if (operands.empty() || (operands.size() < 2 && batch.filesFrom.empty()))
        throw UsageError("extract", "needs one or more PSD files (or --files-from LIST) and an output folder");
    const std::string folder = operands.back();
    operands.pop_back();
    batch.check("extract", operands);
    refuseStandardInputTwice("extract", operands);

    std::unique_ptr<BatchReport> report;
    try {
        report = std::make_unique<BatchReport>(batch.report);
        appendListedInputs(batch, operands);
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        return 1;
    }
    // One input given alone goes into the folder itself; a batch's inputs
    // each into a folder of their own in it.
    const bool intoFolder = operands.size() == 1 && batch.filesFrom.empty();
    std::vector<std::string> collisions;
    const std::vector<std::string> names = intoFolder ? std::vector<std::string>{}
                                                      : batchNames(operands, folder, "", &collisions);
    for (const std::string& line : collisions)
        reportNotice("extract", line);
    std::vector<std::unique_ptr<FileJob>> jobs;
    for (size_t i = 0; i < operands.size(); ++i) {
        auto job = std::make_unique<FileJob>();
        job->input = operands[i];
        job->target = intoFolder ? folder : folder + "/" + names[i];
        jobs.push_back(std::move(job));
    }
    if (!intoFolder) {
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            reportFailure(Failure(folder, std::string("cannot create the folder: ") + std::strerror(errno),
                                  PSDFILTER_ERR_CREATE).line());
            return 1;
        }
    }
    const int threads = options.jobs > 0 ? options.jobs : defaultJobs();
    InputIdentities identities(operands);

    // Each file: its structure and layers (no pixel yet), and a staging folder.
    runParallel(jobs.size(), threads, [&](size_t i) {
        FileJob& job = *jobs[i];
        const Stopwatch stopwatch;
        struct stat status {};
        if (batch.skipExisting && ::stat((job.target + "/manifest.json").c_str(), &status) == 0) {
            job.skipped = true;
            return;
        }
        try {
            job.source = std::make_unique<InputFile>(job.input);
            job.documents = std::make_unique<DocumentPool>(*job.source, ReadSettings{options.maxPixels, 1});
            std::unique_ptr<Document> document = job.documents->take();
            job.extracted.description = describeFile(*document, true);
            if (smartObjects) {
                job.extracted.smartObjectsWritten = true;
                job.extracted.smartObjects = embeddedFiles(*document);
            }
            job.documents->give(std::move(document));
            for (LayerEntry& entry : job.extracted.description.layers)
                job.extracted.layers.push_back({entry, std::string()});
            for (const std::string& name : outputNames(job))
                identities.refuseOutput(job.target + "/" + name);
            job.folder = std::make_unique<OutputFolder>(job.target);
            writeSmartObjects(job);
        } catch (const Failure& failure) {
            job.fail(failure);
        } catch (const std::exception& error) {
            job.fail(Failure(job.input, error.what()));
        }
        job.spent(stopwatch);
    });

    // Every item of every file.
    struct Item {
        FileJob* job;
        int index;
    };
    std::vector<Item> items;
    for (auto& job : jobs) {
        if (!job->failure.empty() || job->skipped)
            continue;
        // A file that stores no merged image at all has only its render.
        if (job->extracted.description.info.compression >= 0)
            items.push_back({job.get(), kMergedItem});
        if (needsRender(job->extracted.description.info))
            items.push_back({job.get(), kRenderItem});
        for (const ExtractedLayer& layer : job->extracted.layers) {
            if (layer.entry.described && layer.entry.record.has_pixels)
                items.push_back({job.get(), layer.entry.index});
            else if (!layer.entry.described)
                job->layerLines.emplace_back(
                    layer.entry.index,
                    Failure(job->input, "layer " + std::to_string(layer.entry.index) + ": " + layer.entry.error,
                            layer.entry.code)
                        .line());
        }
    }
    {
        // Within -j threads in all: as many items at once as there are
        // threads (or items), each compressed on its share of them.
        const size_t atOnce = std::min(items.size(), static_cast<size_t>(std::max(threads, 1)));
        png.threads = std::max(1, threads / static_cast<int>(std::max<size_t>(atOnce, 1)));
        Progress progress("extracting", items.size());
        runParallel(items.size(), threads, [&](size_t i) {
            FileJob& job = *items[i].job;
            if (!job.failed()) {
                const Stopwatch stopwatch;
                try {
                    extractItem(job, items[i].index, png, options.maxPixels);
                } catch (const Failure& failure) {
                    job.fail(failure);
                } catch (const std::exception& error) {
                    job.fail(Failure(job.input, error.what()));
                }
                job.spent(stopwatch);
            }
            const int index = items[i].index;
            progress.step(index == kMergedItem   ? job.input + " merged image"
                          : index == kRenderItem ? job.input + " render"
                                                 : job.input + " layer " + std::to_string(index));
        });
    }

    int status = 0;
    for (auto& job : jobs) {
        InputOutcome outcome;
        if (job->skipped) {
            outcome.status = InputStatus::Skipped;
            outcome.outputs = {job->target};
            report->record(job->input, outcome);
            continue;
        }
        if (job->failure.empty()) {
            const Stopwatch stopwatch;
            try {
                writeStaged(job->folder->add("manifest.json"), job->target + "/manifest.json", writeManifest,
                            job->extracted);
                writeStaged(job->folder->add("index.html"), job->target + "/index.html", writeIndexPage,
                            job->extracted);
                job->folder->commit();
            } catch (const Failure& failure) {
                job->fail(failure);
            }
            job->spent(stopwatch);
        }
        job->folder.reset();
        outcome.seconds = job->seconds;
        if (!job->failure.empty()) {
            reportFailure(job->failure);
            status = 1;
            outcome.status = InputStatus::Failed;
            outcome.error = job->failureWords;
            outcome.code = job->failureCode;
            report->record(job->input, outcome);
            continue;
        }
        // The pictures that could not be read, in the order of the file (the
        // merged image, the render, then the layers): the folder is written,
        // and the report gives the first of them.
        outcome.outputs = {job->target};
        std::sort(job->layerLines.begin(), job->layerLines.end(), [](const auto& a, const auto& b) {
            const auto order = [](int item) { return item == kMergedItem ? -2 : item == kRenderItem ? -1 : item; };
            return order(a.first) < order(b.first);
        });
        for (const auto& [item, line] : job->layerLines) {
            reportFailure(line);
            status = 1;
            if (outcome.status != InputStatus::Failed) {
                outcome.status = InputStatus::Failed;
                outcome.error = line;
            }
        }
        report->record(job->input, outcome);
    }
    try {
        report->commit();
    } catch (const Failure& failure) {
        reportFailure(failure.line());
        status = 1;
    }
    return status;
}

}  // namespace cli
