// What every public call that reads does around its work: the caller's
// buffer or callback as a read target, the call's operation (the
// document's allocator within the budget of one call, its failure's
// detail), and the result in the public form.
#pragma once

#include <cstddef>

#include "api/banded_read.h"
#include "api/process_budget.h"
#include "api/psdfilter.h"
#include "api/result_codes.h"
#include "psd/operation.h"

namespace api {

// Rows into the caller's memory, `stride` bytes apart.
inline ReadTarget bufferTarget(void* buffer, size_t stride)
{
    ReadTarget target;
    target.buffer = buffer;
    target.stride = stride;
    return target;
}

// Rows handed to the caller's callback.
inline ReadTarget callbackTarget(psdfilter_rows_callback callback, void* user)
{
    ReadTarget target;
    target.callback = callback;
    target.user = user;
    return target;
}

// Runs read(operation) as one call on the document, within the process's
// budget when there is one (api/process_budget.h): 0 or a PSDFILTER_ERR_*
// code; PSDFILTER_ERR_NO_MEMORY when the operation cannot be made, and a
// failure after either budget refused memory reported as too large.
template <typename Read>
int readInScope(psdfilter_document& doc, Read&& read)
{
    psd::MemoryAccount* process = processAccount();
    psd::Operation operation(doc.allocator, doc.memoryBudget, process);
    if (process)
        process->release();  // the operation's account holds its own reference
    if (!operation.ready())
        return finishCall(&doc, operation, psd::Result::NoMemory);
    const psd::OperationScope current(&operation);
    psd::Result result = read(operation);
    if (result != psd::Result::Ok && operation.refused())
        result = tooLarge(operation);
    doc.lastPeak = operation.peak();
    return finishCall(&doc, operation, result);
}

}  // namespace api
