#include "api/process_budget.h"

#include "api/psdfilter.h"

#include <mutex>
#include <vector>

namespace api {
namespace {

// The process's scope and its budget. A read joins the scope it finds; a
// budget that changes opens a new scope, and the old ones are kept (a read
// may still be in one) until the process ends.
struct ProcessScopes {
    std::mutex mutex;
    KrnMemScope* current = nullptr;
    uint64_t budget = 0;
    std::vector<KrnMemScope*> retired;

    ~ProcessScopes()
    {
        krnMemScopeClose(current);
        for (KrnMemScope* scope : retired)
            krnMemScopeClose(scope);
    }
};

ProcessScopes& scopes()
{
    static ProcessScopes instance;
    return instance;
}

}  // namespace

uint64_t setProcessBudget(uint64_t bytes)
{
    ProcessScopes& all = scopes();
    std::lock_guard<std::mutex> lock(all.mutex);
    const uint64_t previous = all.budget;
    // The new scope is opened outside any other and left at once: it is
    // nobody's current scope until a read joins it.
    KrnMemScope* made = nullptr;
    if (bytes > 0) {
        KrnMemScope* const outside = krnMemScopeJoin(nullptr);
        made = krnMemScopeOpen(bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes));
        krnMemScopeLeave(outside);
        if (!made)
            return previous;  // no memory for the scope: the budget stays
    }
    if (all.current)
        all.retired.push_back(all.current);
    all.current = made;
    all.budget = bytes;
    return previous;
}

ProcessBudgetScope::ProcessBudgetScope()
{
    ProcessScopes& all = scopes();
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        process_ = all.current;
    }
    if (process_)
        previous_ = krnMemScopeJoin(process_);
}

ProcessBudgetScope::~ProcessBudgetScope()
{
    if (process_)
        krnMemScopeLeave(previous_);
}

}  // namespace api

extern "C" int psdfilter_set_memory_budget(uint64_t bytes)
{
    api::setProcessBudget(bytes);
    return PSDFILTER_OK;
}
