// Staging of source files that do not lie on a fixed local disk: the file is
// copied whole into a private temporary file and the load reads the copy.
#pragma once

#include <cstddef>

// A name buffer and what staging did with it.
struct StagedSource {
    char* name;       // NUL-terminated; replaced by the copy's path when staged
    size_t capacity;  // bytes of `name`
    bool staged;      // true while `name` holds a temporary copy to be removed
};

// Copies the file named in source->name when it is not on a fixed disk. The
// copy is created exclusively with owner-only permissions by the system,
// filled in bounded chunks, and named in source->name with staged set. Any
// failure removes what was made and leaves the original name: the load then
// reads the source itself.
void psdStageSource(StagedSource* source);

// Removes the temporary copy when there is one. Safe to call more than once.
void psdUnstageSource(StagedSource* source);
