#include <filter/filter.h>
#include <toolkit/toolkit.h>

#include <cstdio>

int main()
{
    // Anything that touches both libraries: a result name and a kernel call.
    void* block = krnMemAlloc(16);
    krnMemFree(block);
    std::printf("%s %d\n", fltResultName(FLT_ERR_READ), DllMain(nullptr, 0, nullptr));
    return krnLiveMemoryBlocks() == 0 ? 0 : 1;
}
