// What every public pixel read does around its work: the caller's buffer or
// callback as a read target, a kernel memory scope for the call
// (filter::LoadScope), and the result in the public form.
#pragma once

#include <cstddef>

#include "api/banded_read.h"
#include "api/process_budget.h"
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

// Runs read(scope) in a memory scope of its own, inside the process's
// budget when there is one (api/process_budget.h): 0 or a PSDFILTER_ERR_*
// code; PSDFILTER_ERR_NO_MEMORY when the scope cannot be opened, and a
// refusal of memory, by either budget, reported as too large.
template <typename Read>
int readInScope(Read&& read)
{
    const ProcessBudgetScope process;  // the read's scope opens inside the process's budget
    const filter::LoadScope scope;
    if (!scope.isOpen())
        return PSDFILTER_ERR_NO_MEMORY;
    return publicResult(scope.result(read(scope.get())));
}

}  // namespace api
