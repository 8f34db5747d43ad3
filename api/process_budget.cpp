#include "api/process_budget.h"

#include <cstddef>
#include <mutex>

#include "api/psdfilter.h"

namespace api {
namespace {

// The process's account and its budget. A call takes a reference to the
// account it finds; a budget that changes makes a new account, and the old
// one lives on until the last call in it ends.
struct ProcessAccount {
    std::mutex mutex;
    psd::MemoryAccount* current = nullptr;
    uint64_t budget = 0;
};

ProcessAccount& process()
{
    static ProcessAccount instance;
    return instance;
}

}  // namespace

uint64_t setProcessBudget(uint64_t bytes)
{
    ProcessAccount& all = process();
    std::lock_guard<std::mutex> lock(all.mutex);
    const uint64_t previous = all.budget;
    psd::MemoryAccount* made = nullptr;
    if (bytes > 0) {
        made = psd::MemoryAccount::make(psd::systemAllocator(), bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes));
        if (!made)
            return previous;  // no memory for the account: the budget stays
    }
    if (all.current)
        all.current->release();
    all.current = made;
    all.budget = bytes;
    return previous;
}

psd::MemoryAccount* processAccount()
{
    ProcessAccount& all = process();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (all.current)
        all.current->retain();
    return all.current;
}

}  // namespace api

extern "C" int psdfilter_set_memory_budget(uint64_t bytes)
{
    api::setProcessBudget(bytes);
    return PSDFILTER_OK;
}
