// The text engine data parser over any bytes: a result code; on success a
// tree whose every value, walked and queried, is there; nothing left live.
#include "fuzz/harness.h"
#include "psd/engine_data.h"

using namespace robust;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

// Parses the input, then walks the tree and compares the number of values met with nodeCount().
// After a failed parse the tree must be empty, and the walk then sees nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LeakCheck leaks;
    {
        psd::EngineData tree;
        const psd::Result result = psd::parseEngineData({data, size}, &tree);
        if (!knownResult(result))
            finding("parseEngineData result is no code", static_cast<int64_t>(result));
        if (result != psd::Result::Ok && tree.nodeCount() != 0)
            finding("a failed parse kept values", int64_t(tree.nodeCount()));
        // Every value once, depth first, with an explicit stack.
        psd::EngineValue::Iterator next[psd::kMaxEngineDepth + 1];
        // open[d] is the container being walked at depth d and next[d] its next child; the extra
        // slot is for the root at depth 0.
        psd::EngineValue open[psd::kMaxEngineDepth + 1];
        size_t seen = 0;
        int depth = -1;
        // Without a root, depth stays -1 and seen stays 0, which must match an empty tree.
        if (tree.root()) {
            open[0] = tree.root();
            next[0] = open[0].begin();
            depth = 0;
            seen = 1;
        }
        while (depth >= 0) {
            if (next[depth] == open[depth].end()) {
                --depth;
                continue;
            }
            const psd::EngineValue v = *next[depth];
            // Advanced before descending, so that the walk resumes at the next sibling when it
            // comes back to this level.
            ++next[depth];
            ++seen;
            (void)v.number(), (void)v.integer(), (void)v.boolean(), (void)v.text(), (void)v.key();
            if (v.size() > 0) {
                // finding() aborts, so the arrays are not written past their last slot.
                if (depth + 1 > psd::kMaxEngineDepth)
                    finding("a tree deeper than the parser allows", depth);
                ++depth;
                open[depth] = v;
                next[depth] = v.begin();
            }
        }
        // The root counts too: a root holding a number and a list of two numbers gives 5.
        if (seen != tree.nodeCount())
            finding("the walk saw another number of values than the tree holds", int64_t(seen),
                    int64_t(tree.nodeCount()));
        (void)tree.root().find("EngineDict/StyleRun/RunArray/0/StyleSheet/StyleSheetData/Font");
    }
    leaks.check();
    return 0;
}
