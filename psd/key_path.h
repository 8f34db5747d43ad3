// Paths of keys through the trees of descriptors and text engine data:
// segments separated by '/', a segment of digits picking a list's item.
#pragma once

#include <cstdint>
#include <string_view>

namespace psd {

// The first segment of `path`, which keeps the rest.
inline std::string_view takeSegment(std::string_view* path)
{
    const size_t slash = path->find('/');
    const std::string_view segment = path->substr(0, slash);
    *path = slash == std::string_view::npos ? std::string_view() : path->substr(slash + 1);
    return segment;
}

// The position a segment of up to nine digits gives; false for another one.
inline bool segmentIndex(std::string_view segment, uint32_t* index)
{
    if (segment.empty() || segment.size() > 9)
        return false;
    uint32_t v = 0;
    for (char c : segment) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    *index = v;
    return true;
}

// Follows `path` from `start`: keyed(value) says whether a value is looked
// into by key (value[segment]) or by position (value.at(index)).
template <typename Value, typename Keyed>
Value followPath(Value start, std::string_view path, Keyed keyed)
{
    Value at = start;
    while (at.present() && !path.empty()) {
        const std::string_view segment = takeSegment(&path);
        uint32_t index = 0;
        if (keyed(at))
            at = at[segment];
        else
            at = segmentIndex(segment, &index) ? at.at(index) : Value();
    }
    return at;
}

}  // namespace psd
