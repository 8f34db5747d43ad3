/*
 * Supplies a render with the layer samples it reads, decoding only channels that visible nodes
 * need and only the part of them on the canvas. A layer comp is applied first to copies of the
 * records, because input hands out a view of those records. Prepare then walks the layer stack,
 * marks channels, opens them and chooses how each is held: decoded from the source on demand, kept
 * as a plain plane, or packed in bands. Read serves windows from whichever form was chosen, so it
 * needs a finished prepare. Every prepare starts by freeing what the last one held.
 */
#include "render/document_input.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "api/psdfilter.h"
#include "psd/guards.h"
#include "psd/try_result.h"
#include "render/layer_stack.h"
#include "render/renderer.h"

namespace render {

namespace {

// Rows decoded into a scratch block at a time, about this many bytes (at
// least one row): a band read of part of a wide layer, and the rows a ZIP
// plane passes over or crops.
constexpr size_t kScratchBytes = 256 * 1024;

// Channel ids whose samples cover a mask's rectangle and not the layer's.
constexpr int16_t kUserMask = -2;
constexpr int16_t kRealUserMask = -3;

// Gives the rectangle a channel's samples fill. Its width sets the length of a decoded row, so a
// mask read with the layer's rectangle would come out sheared or fail.
psd::Rect channelRect(const psd::LayerRecord& record, int16_t id)
{
    if (id == kUserMask)
        return record.mask.rect;
    if (id == kRealUserMask)
        return record.mask.realRect;
    return record.rect;
}

// The part of a rectangle on a canvas of width x height; empty (all 0) when
// none is.
psd::Rect onCanvas(const psd::Rect& rect, uint32_t width, uint32_t height)
{
    // Compared in 64 bits, since the edges are signed and the canvas size is unsigned. Columns -10
    // to 50 on a canvas 40 wide become 0 to 40. A rectangle wholly outside ends with crossed
    // edges, and so comes back as zeros.
    psd::Rect kept;
    kept.left = static_cast<int32_t>(std::max<int64_t>(rect.left, 0));
    kept.top = static_cast<int32_t>(std::max<int64_t>(rect.top, 0));
    kept.right = static_cast<int32_t>(std::min<int64_t>(rect.right, width));
    kept.bottom = static_cast<int32_t>(std::min<int64_t>(rect.bottom, height));
    return kept.empty() ? psd::Rect{} : kept;
}

// Rows for one scratch block: rows of 3000 bytes give 87, and a row longer than the whole block
// still gives 1. `wanted` must not be 0, because the callers' loops advance by this count and
// would never end.
uint32_t scratchRows(size_t rowBytes, uint32_t wanted)
{
    const size_t rows = std::max<size_t>(1, kScratchBytes / std::max<size_t>(rowBytes, 1));
    return static_cast<uint32_t>(std::min<size_t>(rows, wanted));
}

// The threads runTasks uses for `count` tasks.
int taskThreads(uint32_t count, int threads)
{
    // hardware_concurrency may return 0 when the count is unknown, so at least one thread is
    // assumed.
    if (threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // 8 threads for 3 tasks become 3, and no tasks still give 1, the calling thread.
    return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(static_cast<uint64_t>(threads), count)));
}

// Runs task(i, worker) for i in [0, count) on up to `threads` threads (the
// calling one among them, worker 0; the others 1, 2, ...), each joining
// `scope`. FLT_SUCCESS, or the first failure (the tasks not yet started
// then are not run).
template <typename Task>
int32_t runTasks(uint32_t count, int threads, KrnMemScope* scope, const Task& task)
{
    threads = taskThreads(count, threads);
    if (threads <= 1) {
        // With one thread the tasks run in order on the caller, and no thread is started.
        for (uint32_t i = 0; i < count; ++i)
            PSD_TRY(task(i, 0));
        return FLT_SUCCESS;
    }
    // Each fetch_add gives an index to exactly one thread, so no task runs twice and a fast thread
    // simply takes more of them.
    std::atomic<uint32_t> next{0};
    std::atomic<int32_t> result{FLT_SUCCESS};
    auto work = [&](int worker) {
        for (;;) {
            const uint32_t i = next.fetch_add(1);
            // After a failure a thread drops the index it has just taken. Tasks already running on
            // other threads still finish.
            if (i >= count || result.load() != FLT_SUCCESS)
                return;
            const int32_t done = task(i, worker);
            if (done != FLT_SUCCESS) {
                // The exchange succeeds only while the result is still success, so a later failure
                // does not replace the first one recorded.
                int32_t expected = FLT_SUCCESS;
                result.compare_exchange_strong(expected, done);
            }
        }
    };
    // Wraps the work of a started thread: it joins the scope before its first task and puts the
    // previous one back after its last.
    auto helper = [&](int worker) {
        KrnMemScope* const previous = scope ? krnMemScopeJoin(scope) : nullptr;
        work(worker);
        if (scope)
            krnMemScopeLeave(previous);
    };
    // Threads are built in place in this block, so the ones started have to be destroyed by hand
    // below.
    psd::KernelBlock<std::thread> pool;
    if (!pool.allocate(static_cast<size_t>(threads - 1)))
        return FLT_ERR_NO_MEMORY;
    int started = 0;
    for (; started < threads - 1; ++started) {
        try {
            // The thread's copy of `helper` refers to locals of this function, so it must be
            // joined before the function returns. Worker numbers begin at 1 here, as 0 is the
            // caller's.
            new (&pool[static_cast<size_t>(started)]) std::thread(helper, started + 1);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the calling thread still runs every task left
        }
    }
    work(0);
    // Only the first `started` slots hold a thread. Each is joined before its destructor runs,
    // because destroying a joinable std::thread ends the program.
    for (int t = 0; t < started; ++t) {
        pool[static_cast<size_t>(t)].join();
        pool[static_cast<size_t>(t)].~thread();
    }
    // Read after the joins, when no task can change it any more.
    return result.load();
}

}  // namespace

// A sample takes 2 bytes at depth 16 and 4 at depth 32. A `maxPixels` of 0 means no limit on what
// a channel may decode.
DocumentLayers::DocumentLayers(psd::ByteSource& source, const psd::Document& document, uint64_t maxPixels)
    : source_(source), document_(document), maxPixels_(maxPixels), sampleBytes_(document.header.depth / 8u)
{
}

DocumentLayers::~DocumentLayers()
{
    release();
}

// Frees the memory each channel owns before the list is cleared, since the pointers are kept
// nowhere else. It also cleans up after a prepare that failed half way, from the next prepare or
// the destructor.
void DocumentLayers::release()
{
    for (Channel& channel : channels_) {
        krnMemFree(channel.plane);
        freePackedPlane(&channel.packed);
    }
    channels_.clear();
    index_.clear();
    planes_.clear();
}

// The comp's changed copies once setComp has filled them, otherwise the document's own records.
// Both have the same order, so a node's record index fits either.
std::span<const psd::LayerRecord> DocumentLayers::records() const
{
    return compRecords_.empty() ? document_.layers.span() : compRecords_.span();
}

// Starts from fresh copies of the document's records each time, so choosing a second comp does not
// build on the first one's changes.
int32_t DocumentLayers::setComp(const LayerComps& comps, uint32_t id)
{
    compRecords_.clear();
    // A failed grow counts only when there are layers to copy; a document without layers succeeds
    // with an empty list.
    if (!compRecords_.grow(document_.layers.size()) && !document_.layers.empty())
        return FLT_ERR_NO_MEMORY;
    for (size_t r = 0; r < document_.layers.size(); ++r) {
        psd::LayerRecord& record = compRecords_[r];
        record = document_.layers[r];
        CompLayerState state;
        // A layer the comp says nothing of keeps its plain copy.
        if (!comps.stateOf(id, r, &state))
            continue;
        // Bit 0x02 set means hidden, so showing a layer clears it: flags 0x0A become 0x08. The
        // other flags stay.
        if (state.hasVisibility)
            record.flags = static_cast<uint8_t>(state.visible ? record.flags & ~0x02 : record.flags | 0x02);
        // When the layer's own rectangle is empty its masks are not moved either.
        if (state.hasOffset && !record.rect.empty()) {
            // The layer and its masks where the comp puts them.
            for (psd::Rect* rect : {&record.rect, &record.mask.rect, &record.mask.realRect}) {
                // Added in 64 bits and clamped, because a signed 32-bit sum of a large edge and
                // offset could overflow.
                rect->left = static_cast<int32_t>(std::clamp<int64_t>(int64_t{rect->left} + state.dx, INT32_MIN, INT32_MAX));
                rect->right = static_cast<int32_t>(std::clamp<int64_t>(int64_t{rect->right} + state.dx, INT32_MIN, INT32_MAX));
                rect->top = static_cast<int32_t>(std::clamp<int64_t>(int64_t{rect->top} + state.dy, INT32_MIN, INT32_MAX));
                rect->bottom = static_cast<int32_t>(std::clamp<int64_t>(int64_t{rect->bottom} + state.dy, INT32_MIN, INT32_MAX));
            }
        }
        // Opacity, fill and blend mode are replaced one by one; whatever the comp does not hold
        // stays as the document has it.
        if (state.hasOpacity)
            record.opacity = state.opacity;
        if (state.hasFill)
            record.fillOpacity = state.fill;
        if (state.hasBlend)
            std::memcpy(record.blendKey, state.blendKey, 4);
    }
    return FLT_SUCCESS;
}

int32_t DocumentLayers::input(RenderInput* out)
{
    // Fills and adjustments are read into members because the input only points to them. The input
    // is therefore usable only while this object lives.
    PSD_TRY(readFills(source_, document_, &fills_));
    PSD_TRY(readAdjustments(source_, document_, &adjustments_));
    RenderInput& in = *out;
    in = RenderInput{};
    in.width = document_.header.width;
    in.height = document_.header.height;
    in.depth = document_.header.depth;
    in.mode = document_.header.mode;
    // A view of the current records: a later setComp rebuilds the list under it, so the comp has
    // to be set before this call.
    in.layers = records();
    in.channels = document_.channels.span();
    in.tags = document_.tags.span();
    in.rows = this;
    in.fills = &fills_;
    in.adjustments = &adjustments_;
    return FLT_SUCCESS;
}

// Marks a channel for decoding and notes where it lies and which part is on the canvas. An index
// without a channel is ignored, so callers pass optional channels unchecked. A channel wholly off
// the canvas stays unmarked and is never opened. Marking one twice does no harm.
void DocumentLayers::want(const psd::LayerRecord& record, int32_t index)
{
    if (index == kNoChannel || static_cast<size_t>(index) >= channels_.size())
        return;
    Channel& channel = channels_[static_cast<size_t>(index)];
    channel.rect = channelRect(record, document_.channels[static_cast<size_t>(index)].id);
    channel.kept = onCanvas(channel.rect, document_.header.width, document_.header.height);
    channel.wanted = !channel.kept.empty();
}

// What BandCompositor reads for a node: a layer's colour, transparency and
// mask when it draws, a group's mask and its members.
void DocumentLayers::wantNode(const LayerStack& stack, uint32_t index)
{
    const StackNode& node = stack.nodes[index];
    const psd::LayerRecord* record =
        node.record >= 0 ? &records()[static_cast<size_t>(node.record)] : nullptr;
    // A group's own record gives only its masks; the samples come from its members, through a
    // recursion between this method and wantMembers.
    if (node.type == StackNode::Type::Group) {
        if (record && node.hasMask) {
            want(*record, node.maskChannel);
            want(*record, node.vectorMaskChannel);
        }
        wantMembers(stack, index);
        return;
    }
    // An adjustment has no samples of its own to read, but its masks limit where it acts.
    if (node.adjusts && record && node.hasMask) {
        want(*record, node.maskChannel);
        want(*record, node.vectorMaskChannel);
    }
    if (!node.draws || !record)
        return;
    // Entries for colours the layer lacks are filtered out by `want`.
    for (int32_t colour : node.colourChannel)
        want(*record, colour);
    want(*record, node.alphaChannel);
    if (node.hasMask) {
        want(*record, node.maskChannel);
        want(*record, node.vectorMaskChannel);
    }
}

// Walks one parent's run of children. A base is followed directly by its clipped members: for
// base, a, b, next with a clipped count of 2, the step at base marks a and b, the outer loop then
// passes over both as clipped, and goes on with next. These skips must match what the compositor
// reads, because a channel left unmarked here fails when read.
void DocumentLayers::wantMembers(const LayerStack& stack, uint32_t parentIndex)
{
    const StackNode& parent = stack.nodes[parentIndex];
    for (uint32_t i = 0; i < parent.childCount; ++i) {
        const uint32_t index = stack.children[parent.firstChild + i];
        const StackNode& node = stack.nodes[index];
        if (node.clipped || !node.visible)
            continue;  // clipped members go with their base; a hidden base hides them
        if (node.clippedCount > 0 && node.type == StackNode::Type::Layer && !node.draws && !node.adjusts)
            continue;  // a base without pixels shows nothing of its clipping group
        wantNode(stack, index);
        for (uint32_t k = 1; k <= node.clippedCount; ++k) {
            const uint32_t member = stack.children[parent.firstChild + i + k];
            if (stack.nodes[member].visible)
                wantNode(stack, member);
        }
    }
}

// Opens a channel the render reads. A channel that decodes only from its
// first row gets its plane once prepare knows which planes are held as
// they are.
int32_t DocumentLayers::open(Channel& channel, const psd::ChannelEntry& entry)
{
    // The shape is that of the whole channel, not of the kept part, since the stored data covers
    // all its rows and columns.
    psd::PlaneShape shape;
    shape.width = static_cast<uint32_t>(channel.rect.width());
    shape.height = static_cast<uint32_t>(channel.rect.height());
    shape.depth = document_.header.depth;
    shape.version = document_.header.version;
    // The row index is shared by all opened channels; read passes it back together with the
    // channel's rows.
    PSD_TRY(psd::openChannelRows(source_, entry, shape, &index_, &channel.rows));
    // When every channel is to be decoded up front, row access is not used even where the
    // compression allows it.
    const bool rows = psd::hasRowAccess(channel.rows.compression) && !decodeEvery_;
    // The rows a decode passes through: the kept ones read band by band, or
    // every row down to the kept ones' last from a stream.
    const uint64_t decodedRows = static_cast<uint64_t>(rows ? channel.kept.height()
                                                            : int64_t{channel.kept.bottom} - channel.rect.top);
    // Counted over full rows, as a row is decoded whole even when cropped. With rows from -100 and
    // a kept part of 0 to 500, row access counts 500 rows and a stream 600.
    if (maxPixels_ != 0 && decodedRows * shape.width > maxPixels_)
        return PSDFILTER_ERR_TOO_LARGE;
    if (rows) {
        channel.access = Channel::Access::Rows;
        return FLT_SUCCESS;
    }
    size_t bytes = 0;
    // Only the overflow test matters here: prepare multiplies the same numbers again without a
    // check.
    if (!psd::checkedMul(static_cast<size_t>(channel.kept.width()) * static_cast<size_t>(channel.kept.height()),
                         size_t{sampleBytes_}, &bytes))
        return FLT_ERR_NO_MEMORY;
    // Provisional: prepare may still turn this into a packed channel.
    channel.access = Channel::Access::Plane;
    return FLT_SUCCESS;
}

// The kept part of a channel decoded from its first row, packed a band of
// the render's rows at a time as it comes.
int32_t DocumentLayers::decodePacked(Channel& channel, const psd::ChannelEntry& entry, BandPacker& packer) const
{
    const psd::PlaneShape& shape = channel.rows.shape;
    const size_t rowBytes = static_cast<size_t>(shape.rowBytes());
    const auto keptWidth = static_cast<uint32_t>(channel.kept.width());
    const size_t keptBytes = size_t{keptWidth} * sampleBytes_;
    // Rows and bytes between the channel's corner and the kept part's. A left edge of -30 with
    // 16-bit samples gives a column offset of 60 bytes.
    const auto skipRows = static_cast<uint32_t>(int64_t{channel.kept.top} - channel.rect.top);
    const size_t columnFrom = static_cast<size_t>(int64_t{channel.kept.left} - channel.rect.left) * sampleBytes_;
    psd::ChannelReader reader;
    PSD_TRY(reader.open(source_, entry, shape));
    // Sized for the larger of the two uses, passing over rows and cropping a band.
    const uint32_t chunk = scratchRows(rowBytes, std::max(skipRows, bandRows_));
    psd::KernelBlock<uint8_t> scratch, band;
    if (!scratch.allocate(size_t{chunk} * rowBytes) || !band.allocate(size_t{bandRows_} * keptBytes))
        return FLT_ERR_NO_MEMORY;
    // The stream decodes only in order, so the rows above the canvas are decoded and thrown away.
    for (uint32_t done = 0; done < skipRows;) {
        const uint32_t n = std::min(chunk, skipRows - done);
        PSD_TRY(reader.read(scratch.get(), rowBytes, n));
        done += n;
    }
    packer.begin(keptWidth, shape.depth);
    // Bands of the canvas, as the render composites them.
    for (auto y = static_cast<uint32_t>(channel.kept.top); y < static_cast<uint32_t>(channel.kept.bottom);) {
        // Bands end at multiples of the band height on the canvas, not counted from the channel's
        // top. Kept rows 70 to 200 with bands of 64 are cut at 128 and 192, giving 58, 64 and 8
        // rows. readPacked finds a band by the same division, so both must cut alike.
        const uint32_t end = std::min((y / bandRows_ + 1) * bandRows_, static_cast<uint32_t>(channel.kept.bottom));
        const uint32_t rows = end - y;
        // Rows with no columns to drop go straight into the band, without the scratch copy.
        if (keptBytes == rowBytes) {
            PSD_TRY(reader.read(band.get(), rowBytes, rows));
        } else {
            for (uint32_t done = 0; done < rows;) {
                const uint32_t n = std::min(chunk, rows - done);
                PSD_TRY(reader.read(scratch.get(), rowBytes, n));
                for (uint32_t k = 0; k < n; ++k)
                    std::memcpy(band.get() + size_t{done + k} * keptBytes,
                                scratch.get() + size_t{k} * rowBytes + columnFrom, keptBytes);
                done += n;
            }
        }
        PSD_TRY(packer.add(band.get(), rows));
        y = end;
    }
    return packer.finish(&channel.packed);
}

// The kept part of a channel decoded from its first row: rows above it are
// passed over, columns beside it dropped.
int32_t DocumentLayers::decodePlane(const Channel& channel, const psd::ChannelEntry& entry) const
{
    const psd::PlaneShape& shape = channel.rows.shape;
    const size_t rowBytes = static_cast<size_t>(shape.rowBytes());
    const auto keptRows = static_cast<uint32_t>(channel.kept.height());
    const size_t keptBytes = static_cast<size_t>(channel.kept.width()) * sampleBytes_;
    const auto skipRows = static_cast<uint32_t>(int64_t{channel.kept.top} - channel.rect.top);
    const size_t columnFrom = static_cast<size_t>(int64_t{channel.kept.left} - channel.rect.left) * sampleBytes_;
    psd::ChannelReader reader;
    PSD_TRY(reader.open(source_, entry, shape));
    if (keptBytes == rowBytes && skipRows == 0)
        return reader.read(channel.plane, rowBytes, keptRows);  // the whole channel at once when it is all kept

    psd::KernelBlock<uint8_t> scratch;
    // One block serves both loops below, so it is sized for the longer.
    const uint32_t chunk = scratchRows(rowBytes, std::max(skipRows, keptRows));
    if (!scratch.allocate(size_t{chunk} * rowBytes))
        return FLT_ERR_NO_MEMORY;
    for (uint32_t done = 0; done < skipRows;) {
        const uint32_t n = std::min(chunk, skipRows - done);
        PSD_TRY(reader.read(scratch.get(), rowBytes, n));
        done += n;
    }
    // The reader now stands at the first kept row, and uncropped rows can go directly into the
    // plane.
    if (keptBytes == rowBytes)
        return reader.read(channel.plane, rowBytes, keptRows);
    for (uint32_t done = 0; done < keptRows;) {
        const uint32_t n = std::min(chunk, keptRows - done);
        PSD_TRY(reader.read(scratch.get(), rowBytes, n));
        for (uint32_t k = 0; k < n; ++k)
            std::memcpy(channel.plane + size_t{done + k} * keptBytes, scratch.get() + size_t{k} * rowBytes + columnFrom,
                        keptBytes);
        done += n;
    }
    return FLT_SUCCESS;
}

int32_t DocumentLayers::decodePlanes(const RenderSettings& settings)
{
    if (planes_.empty())
        return FLT_SUCCESS;
    const auto count = static_cast<uint32_t>(planes_.size());
    // A packer for each thread, made when it first packs.
    psd::KernelBlock<BandPacker> packers;
    // The count is fixed here because each worker number picks a packer. runTasks limits it again
    // by the same task count and gets the same number, so no worker goes beyond the packers.
    const int threads = taskThreads(count, settings.threads);
    if (!packers.allocate(static_cast<size_t>(threads)))
        return FLT_ERR_NO_MEMORY;
    for (int t = 0; t < threads; ++t)
        new (&packers[static_cast<size_t>(t)]) BandPacker();
    // Each task writes only its own channel, and a worker's packer is used by one thread, so
    // neither needs a lock. All tasks read the one source, possibly at the same time.
    const int32_t result = runTasks(count, threads, settings.scope, [&](uint32_t i, int worker) {
        const uint32_t index = planes_[i];
        Channel& channel = channels_[index];
        return channel.access == Channel::Access::Packed
                   ? decodePacked(channel, document_.channels[index], packers[static_cast<size_t>(worker)])
                   : decodePlane(channel, document_.channels[index]);
    });
    // Runs after success and failure alike, once runTasks has joined its threads and no packer is
    // in use.
    for (int t = 0; t < threads; ++t)
        packers[static_cast<size_t>(t)].~BandPacker();
    return result;
}

int32_t DocumentLayers::prepare(const LayerStack& stack, const RenderSettings& settings)
{
    release();
    const size_t count = document_.channels.size();
    if (count == 0)
        return FLT_SUCCESS;
    if (!channels_.grow(count))
        return FLT_ERR_NO_MEMORY;
    for (Channel& channel : channels_)
        channel = Channel{};
    // Node 0 is the root of the stack, so this reaches every node that can show.
    wantMembers(stack, 0);
    for (size_t c = 0; c < count; ++c) {
        Channel& channel = channels_[c];
        if (!channel.wanted)
            continue;
        PSD_TRY(open(channel, document_.channels[c]));
        // Only channels decoded up front are listed; those with row access wait for read.
        if (channel.access == Channel::Access::Plane && !planes_.push(static_cast<uint32_t>(c)))
            return FLT_ERR_NO_MEMORY;
    }
    // Planes as they are up to heldPlaneBytes_ of them; the rest packed, in
    // streams of the render's bands.
    bandRows_ = std::max<uint32_t>(settings.bandRows, 1);
    uint64_t held = 0;
    for (const uint32_t index : planes_) {
        Channel& channel = channels_[index];
        const size_t bytes = static_cast<size_t>(channel.kept.width()) * static_cast<size_t>(channel.kept.height()) *
                             sampleBytes_;
        // Decided in channel order, and a plane that does not fit does not stop later smaller
        // ones. With a limit of 100, planes of 60, 50 and 30 leave the first and third held and
        // the second packed.
        if (held + bytes > heldPlaneBytes_ && !decodeEvery_) {
            channel.access = Channel::Access::Packed;
            continue;
        }
        held += bytes;
        channel.plane = static_cast<uint8_t*>(krnMemAlloc(bytes));
        if (!channel.plane)
            return FLT_ERR_NO_MEMORY;
    }
    return decodePlanes(settings);
}

// Copies a window of one channel to `out`, rows close together. The row and column count from the
// channel's own corner, which may lie off the canvas. The first argument is not used.
int32_t DocumentLayers::read(uint32_t, uint32_t index, uint32_t firstRow, uint32_t rowCount, uint32_t firstColumn,
                             uint32_t columnCount, std::span<uint8_t> out)
{
    if (index >= channels_.size())
        return FLT_ERR_READ;
    const Channel& channel = channels_[index];
    // The window, in document coordinates, must lie in what was prepared.
    const int64_t top = int64_t{channel.rect.top} + firstRow, left = int64_t{channel.rect.left} + firstColumn;
    const size_t outRow = size_t{columnCount} * sampleBytes_;
    // The room in `out` is tested by division, which cannot overflow as a product of rows and row
    // bytes could. The divisor is raised to 1 for a window without columns.
    if (channel.access == Channel::Access::Unread || top < channel.kept.top ||
        top + rowCount > channel.kept.bottom || left < channel.kept.left || left + columnCount > channel.kept.right ||
        out.size() / std::max<size_t>(outRow, 1) < rowCount)
        return FLT_ERR_READ;
    // An empty window ends here, so the block sizes below are never worked out from 0 rows.
    if (rowCount == 0 || columnCount == 0)
        return FLT_SUCCESS;

    if (channel.access == Channel::Access::Packed)
        return readPacked(channel, top, left, rowCount, columnCount, out);
    if (channel.access == Channel::Access::Plane) {
        // A plane holds only the kept part, so offsets are taken from its corner and not from the
        // channel's.
        const size_t keptRow = static_cast<size_t>(channel.kept.width()) * sampleBytes_;
        const uint8_t* from = channel.plane + static_cast<size_t>(top - channel.kept.top) * keptRow +
                              static_cast<size_t>(left - channel.kept.left) * sampleBytes_;
        for (uint32_t r = 0; r < rowCount; ++r)
            std::memcpy(out.data() + r * outRow, from + r * keptRow, outRow);
        return FLT_SUCCESS;
    }

    const std::span<const uint64_t> rowIndex = index_.span();
    const size_t rowBytes = static_cast<size_t>(channel.rows.shape.rowBytes());
    // Full rows are decoded straight into `out`. The row number stays relative to the channel, as
    // the row index covers all its rows.
    if (outRow == rowBytes)
        return psd::readChannelRows(source_, channel.rows, rowIndex, firstRow, rowCount, out.data(), outRow);
    // Part of each row: whole rows into a scratch block, then the columns.
    const uint32_t chunk = scratchRows(rowBytes, rowCount);
    psd::KernelBlock<uint8_t> scratch;
    if (!scratch.allocate(size_t{chunk} * rowBytes))
        return FLT_ERR_NO_MEMORY;
    // Measured from the channel's left edge, unlike in a plane, because these rows are decoded at
    // full width.
    const size_t columnFrom = size_t{firstColumn} * sampleBytes_;
    for (uint32_t done = 0; done < rowCount;) {
        const uint32_t n = std::min(chunk, rowCount - done);
        PSD_TRY(psd::readChannelRows(source_, channel.rows, rowIndex, firstRow + done, n, scratch.get(), rowBytes));
        for (uint32_t k = 0; k < n; ++k)
            std::memcpy(out.data() + size_t{done + k} * outRow, scratch.get() + size_t{k} * rowBytes + columnFrom,
                        outRow);
        done += n;
    }
    return FLT_SUCCESS;
}

// A window of a packed channel: each band it reaches inflated, and its
// rows and columns copied out.
int32_t DocumentLayers::readPacked(const Channel& channel, int64_t top, int64_t left, uint32_t rowCount,
                                   uint32_t columnCount, std::span<uint8_t> out) const
{
    const auto keptWidth = static_cast<uint32_t>(channel.kept.width());
    const size_t keptBytes = size_t{keptWidth} * sampleBytes_;
    const size_t outRow = size_t{columnCount} * sampleBytes_;
    const size_t columnFrom = static_cast<size_t>(left - channel.kept.left) * sampleBytes_;
    // The canvas band that the first packed stream belongs to. A part kept from row 70 with bands
    // of 64 starts in band 1, so canvas band 2 is stream 1.
    const uint32_t firstBand = static_cast<uint32_t>(channel.kept.top) / bandRows_;
    const uint16_t depth = channel.rows.shape.depth;
    // Working room of one row of 4-byte samples, asked for only at depth 32.
    const size_t predictionBytes = depth == 32 ? 4 * size_t{keptWidth} : 0;
    // A window that is one whole band, every column (the band of a layer
    // that covers the canvas): inflated where it goes.
    const auto index = static_cast<uint32_t>(top) / bandRows_;
    // The first and last bands may be shorter than the rest, since the kept part can begin or end
    // inside one.
    const int64_t bandTop = std::max<int64_t>(int64_t{index} * bandRows_, channel.kept.top);
    const int64_t bandBottom = std::min<int64_t>(int64_t{index + 1} * bandRows_, channel.kept.bottom);
    if (top == bandTop && top + rowCount == bandBottom && outRow == keptBytes) {
        psd::KernelBlock<uint8_t> prediction;
        if (predictionBytes > 0 && !prediction.allocate(predictionBytes))
            return FLT_ERR_NO_MEMORY;
        return unpackBand(channel.packed, index - firstBand, keptWidth, depth, out.first(rowCount * outRow),
                          prediction.get());
    }
    psd::KernelBlock<uint8_t> scratch;
    const size_t bandBytes = size_t{bandRows_} * keptBytes;
    // One allocation holds a full band, followed by the working row.
    if (!scratch.allocate(bandBytes + predictionBytes))
        return FLT_ERR_NO_MEMORY;
    uint8_t* band = scratch.get();
    const int64_t end = top + rowCount;
    // Goes band by band. For kept rows 70 to 200, bands of 64 and a window of 100 to 150, the
    // first turn inflates rows 70 to 127 and copies 100 to 127; the second inflates 128 to 191 and
    // copies 128 to 149.
    for (int64_t y = top; y < end;) {
        const auto at = static_cast<uint32_t>(y) / bandRows_;
        const int64_t from = std::max<int64_t>(int64_t{at} * bandRows_, channel.kept.top);
        const int64_t to = std::min<int64_t>(int64_t{at + 1} * bandRows_, channel.kept.bottom);
        const size_t bytes = static_cast<size_t>(to - from) * keptBytes;
        // The band is inflated whole even for a single row, and at its true size, which is less
        // than the block for a short band.
        PSD_TRY(unpackBand(channel.packed, at - firstBand, keptWidth, depth, {band, bytes}, band + bandBytes));
        const int64_t last = std::min(end, to);
        for (int64_t row = y; row < last; ++row)
            std::memcpy(out.data() + static_cast<size_t>(row - top) * outRow,
                        band + static_cast<size_t>(row - from) * keptBytes + columnFrom, outRow);
        y = last;
    }
    return FLT_SUCCESS;
}

}  // namespace render
