/*
 * Ends a document's kept entries and makes one slot per layer for texts and placements, both
 * arrays or neither.
 */
#include "api/layer_data.h"

namespace api {

LayerDataCache::~LayerDataCache()
{
    for (LayerText* text : texts_)
        endText(text);
    for (LayerPlacement* placement : placements_)
        endPlacement(placement);
    endLinks(links_);
}

bool LayerDataCache::prepare(size_t count)
{
    if (texts_.size() == count && placements_.size() == count)
        return true;
    if (texts_.size() != 0 || placements_.size() != 0)
        return false;
    if (count == 0)
        return true;
    if (!texts_.grow(count))
        return false;
    if (!placements_.grow(count)) {
        // Otherwise a retry would find arrays of different sizes and be refused for good.
        texts_.clear();
        return false;
    }
    return true;
}

}  // namespace api
