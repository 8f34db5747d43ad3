// What every public call that reads does around its work: the caller's
// buffer or callback as a read target, the call's operation (its failure's
// detail), a kernel memory scope for the call (filter::LoadScope), and the
// result in the public form.
#pragma once

#include <cstddef>

#include "api/banded_read.h"
#include "api/psdfilter.h"
#include "api/result_codes.h"
#include "filter/load_scope.h"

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

// Runs read(scope) as one call on the document, in a memory scope of its
// own: 0 or a PSDFILTER_ERR_* code; PSDFILTER_ERR_NO_MEMORY when the scope
// cannot be opened, and the scope's refusal of memory reported as too large.
template <typename Read>
int readInScope(psdfilter_document& doc, Read&& read)
{
    psd::Operation operation;
    const psd::OperationScope current(&operation);
    const filter::LoadScope scope;
    if (!scope.isOpen())
        return finishCall(&doc, operation, psd::Result::NoMemory);
    psd::Result result = read(scope.get());
    if (result != psd::Result::Ok && krnMemScopeRefused(scope.get()))
        result = psd::fail(psd::Result::TooLarge, "the read needs more memory than its budget of %s bytes",
                           psd::Grouped(krnMemBudget()).text);
    return finishCall(&doc, operation, result);
}

}  // namespace api
