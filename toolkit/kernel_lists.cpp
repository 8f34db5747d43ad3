// Kernel bitmap lists: a host's list of layer bitmaps for a save. The list
// keeps copies of its own; krnListGetBitmap hands out further copies.
#include <new>
#include <vector>

#include "toolkit/kernel_internal.h"

struct BitmapList {
    std::vector<BitmapHandle> bitmaps;
};

extern "C" {

BitmapList* krnListCreate(void)
{
    return new (std::nothrow) BitmapList;
}

int32_t krnListAdd(BitmapList* list, const BitmapHandle* bitmap)
{
    if (!list || !bitmap)
        return FLT_ERR_FORMAT;
    BitmapHandle copy{};
    const int32_t result = krnBitmapCopy(&copy, bitmap, FLT_BITMAP_SIZE_TAG);
    if (result != FLT_SUCCESS)
        return result;
    try {
        list->bitmaps.push_back(copy);
    } catch (const std::bad_alloc&) {
        krnBitmapFree(&copy);  // the list could not grow: the copy is not kept
        return FLT_ERR_NO_MEMORY;
    }
    return FLT_SUCCESS;
}

void krnListFree(BitmapList* list)
{
    if (!list)
        return;
    for (BitmapHandle& bitmap : list->bitmaps)
        krnBitmapFree(&bitmap);
    delete list;
}

int32_t krnListCount(const BitmapList* list, int32_t* count)
{
    if (!list || !count)
        return FLT_ERR_FORMAT;
    *count = static_cast<int32_t>(list->bitmaps.size());
    return FLT_SUCCESS;
}

int32_t krnListGetBitmap(const BitmapList* list, int32_t index, BitmapHandle* destination, int32_t sizeTag)
{
    if (!list || !destination || index < 0 || static_cast<size_t>(index) >= list->bitmaps.size())
        return FLT_ERR_FORMAT;
    return krnBitmapCopy(destination, &list->bitmaps[static_cast<size_t>(index)], sizeTag);
}

}  // extern "C"
