#include "psd/group_tree.h"

#include "psd/memory.h"

namespace psd {

Result linkGroups(std::span<LayerRecord> layers)
{
    // `pending` holds, in file order, the records whose group is not known
    // yet; `open` holds for each divider not yet closed where its contents
    // start in `pending`. A properties record hands every pending record
    // since its divider to itself, then waits for its own group. Each record
    // enters and leaves `pending` once: linear in the records.
    Array<uint32_t> pending;
    Array<uint32_t> open;
    if (!pending.reserve(layers.size()))
        return Result::NoMemory;
    for (size_t i = 0; i < layers.size(); ++i) {
        LayerRecord& record = layers[i];
        record.parent = -1;
        if (record.kind == LayerKind::GroupStart && !open.empty()) {
            const uint32_t mark = open[open.size() - 1];
            open.shrink(open.size() - 1);
            for (size_t k = mark; k < pending.size(); ++k)
                layers[pending[k]].parent = static_cast<int32_t>(i);
            pending.shrink(mark);
        } else if (record.kind == LayerKind::GroupEnd) {
            if (!open.push(static_cast<uint32_t>(pending.size())))
                return Result::NoMemory;
        }
        // Capacity is the record count: this cannot fail.
        (void)pending.push(static_cast<uint32_t>(i));
    }
    // What is still pending lies in no group the file closes.
    return Result::Ok;
}

}  // namespace psd
