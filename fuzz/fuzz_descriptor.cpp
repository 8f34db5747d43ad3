// The descriptor parser over any bytes (a version word, then a descriptor):
// a result code; on success a tree whose every value, walked and queried,
// stays inside the input; nothing left live afterwards.
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "psd/byte_source.h"
#include "psd/descriptor.h"
#include "psd/field_reader.h"

using namespace robust;

namespace {

// Every value once, through every getter; an explicit stack, as deep as the
// parser allows.
void walk(const psd::DescriptorValue& root, uint64_t size, size_t nodes)
{
    psd::DescriptorValue stack[psd::kMaxDescriptorDepth + 1];
    psd::DescriptorValue::Iterator next[psd::kMaxDescriptorDepth + 1];
    stack[0] = root;
    next[0] = root.begin();
    int depth = 0;
    size_t seen = 1;
    while (depth >= 0) {
        if (next[depth] == stack[depth].end()) {
            --depth;
            continue;
        }
        const psd::DescriptorValue v = *next[depth];
        ++next[depth];
        ++seen;
        const psd::Region data = v.data();
        if (data.offset > size || data.length > size - data.offset)
            finding("raw data outside the input", int64_t(data.offset), int64_t(data.length));
        (void)v.number(), (void)v.integer(), (void)v.boolean(), (void)v.text(), (void)v.enumType();
        (void)v.enumValue(), (void)v.classId(), (void)v.name(), (void)v.unit(), (void)v.third(), (void)v.fourth();
        (void)v.key(), (void)v.code(), (void)v.objectCount();
        double sum = 0;
        for (double x : v.numbers())
            sum += x;
        (void)sum;
        if (v.size() > 0) {
            if (depth + 1 > psd::kMaxDescriptorDepth)
                finding("a tree deeper than the parser allows", depth);
            ++depth;
            stack[depth] = v;
            next[depth] = v.begin();
        }
    }
    if (seen != nodes)
        finding("the walk saw another number of values than the tree holds", int64_t(seen), int64_t(nodes));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harnessInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LeakCheck leaks;
    {
        psd::MemorySource source(data, size);
        psd::FieldReader in(source, {0, size});
        psd::Descriptor descriptor;
        const int32_t result = psd::readVersionedDescriptor(in, &descriptor);
        if (!resultIsCode(result) || result == 0)
            finding("readVersionedDescriptor result is no code", result);
        if (result == FLT_SUCCESS) {
            if (in.position() > size)
                finding("the reader passed the input's end", int64_t(in.position()));
            walk(descriptor.root(), size, descriptor.nodeCount());
            // Queries by path: the input's first key and a list position.
            const psd::DescriptorValue first = descriptor.root().at(0);
            (void)descriptor.root().find(std::string(first.key()) + "/0/" + std::string(first.key()));
        } else if (descriptor.nodeCount() != 0) {
            finding("a failed parse kept values", int64_t(descriptor.nodeCount()));
        }
    }
    leaks.check();
    return 0;
}
