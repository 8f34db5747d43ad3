/*
 * Our stand-in for the imaging toolkit the filter runs on: the kernel
 * (files, memory, bitmaps, bitmap lists, save callbacks), the image library
 * (plane merge and split, invert), the colour library (CMYK and Lab to RGB)
 * and the operating-system services the loader's staging asks for.
 *
 * Conventions every caller relies on
 * ----------------------------------
 * Results: 1 for success, a negative FLT_ERR_* code (filter/filter.h) for a
 * failure, unless an operation says otherwise.
 *
 * Pixel storage of a BitmapHandle:
 *   - height rows of bytesPerLine = ((width * bitsPerPixel + 31) / 32) * 4
 *     bytes. Row indexes of the row operations address storage rows: storage
 *     row 0 is the image's top row when orientation is 1, its bottom row when
 *     orientation is 4; orientations 5 to 8 exchange rows and columns as in
 *     TIFF.
 *   - 1 bit: leftmost pixel in the most significant bit; 4 bits: leftmost in
 *     the high nibble; 8 bits: palette index (a gray level when the palette is
 *     gray); 16 bits: one gray sample, big-endian; 24 bits: red, green, blue;
 *     32 bits: red, green, blue, alpha; 48 bits: red, green, blue, 16 bits
 *     each, big-endian.
 *   - This is also the byte order of the rows fltLoad delivers.
 *   - Palette entries are 4 bytes: blue, green, red, 0.
 *
 * Files: handles are non-negative, -1 on failure. krnFileOpen(name, 0, 0x100)
 * opens read-only; krnFileOpen(name, 0x102, 0x80) opens read-write, creating
 * the file if it is missing and truncating it (a save leaves exactly the new
 * file). Reads and writes are buffered inside the kernel; positions are 32-bit
 * signed (krnFileSeek64, krnFileReadAt and krnFileWriteAt take 64-bit ones).
 * A seek to a negative position fails with -1.
 *
 * Memory: krnMemAlloc returns zero-filled blocks; a request of 0 bytes gives a
 * valid block; requests above the allocation limit (krnMemSetLimit) fail, and
 * so do requests that would take a load above its memory budget (memory
 * scopes, krnMemSetBudget).
 *
 * Accounting and fault injection (for tests): the kernel counts live memory
 * blocks, live bitmap storages and open files, and can make the Nth
 * allocation, read, write or seek of the calling thread fail. See the last
 * section of this header.
 */
#ifndef PSDFILTER_TOOLKIT_H
#define PSDFILTER_TOOLKIT_H

#include <stddef.h>
#include <stdint.h>

#include "../filter/filter.h" /* relative, so that the installed headers find each other */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KRN_API __declspec(dllexport)
#else
#define KRN_API __attribute__((visibility("default")))
#endif

/* ------------------------------------------------------------------------ */
/* Kernel: files                                                             */
/* ------------------------------------------------------------------------ */

enum {
    KRN_ACCESS_READ = 0,
    KRN_PERMISSION_READ = 0x100,
    KRN_ACCESS_READ_WRITE = 0x102,
    KRN_PERMISSION_CREATE = 0x80
};
enum { KRN_SEEK_SET = 0, KRN_SEEK_CUR = 1, KRN_SEEK_END = 2 };

KRN_API int32_t krnFileOpen(const char* name, int32_t access, int32_t permission);
KRN_API int32_t krnFileClose(int32_t file);
/* Bytes moved; anything but count is a failure. */
KRN_API int32_t krnFileRead(int32_t file, void* buffer, int32_t count);
KRN_API int32_t krnFileWrite(int32_t file, const void* buffer, int32_t count);
/* New position, or -1. Offset 0 from KRN_SEEK_CUR gives the position, from KRN_SEEK_END the size. */
KRN_API int32_t krnFileSeek(int32_t file, int32_t offset, int32_t origin);
/*
 * 64-bit positions, beside the 32-bit operations above (which stay as they
 * are, positions and all): krnFileSeek64 is krnFileSeek for files of any
 * size (a new position of 2 GiB and more is allowed; krnFileRead still reads
 * nothing past INT32_MAX). krnFileReadAt reads count bytes at offset without
 * using or moving the file's position, like pread, so that several threads
 * may read one file opened read-only at once. It returns -1 when the offset
 * cannot be reached (negative), else the bytes moved (fewer than count only
 * at the end of the file). For fault injection it counts as a seek and a
 * read: a planned seek fault makes it return -1, a planned read fault moves
 * one byte fewer.
 */
KRN_API int64_t krnFileSeek64(int32_t file, int64_t offset, int32_t origin);
KRN_API int32_t krnFileReadAt(int32_t file, int64_t offset, void* buffer, int32_t count);
/*
 * krnFileWriteAt writes count bytes at any 64-bit offset (krnFileWrite writes
 * nothing that would end past INT32_MAX), without using or moving the file's
 * position, through the same write buffer as krnFileWrite. It returns
 * -1 when the offset cannot be reached (negative, or the end beyond 64 bits)
 * or the file cannot be written, else the bytes moved; anything but count is
 * a failure. For fault injection it counts as a seek and a write, as
 * krnFileReadAt does as a seek and a read.
 */
KRN_API int32_t krnFileWriteAt(int32_t file, int64_t offset, const void* buffer, int32_t count);

/*
 * In-memory files: registers a read-only file under a name that krnFileOpen
 * then opens without touching the file system (the bytes are not copied and
 * must outlive every handle). Unregister before freeing them. For harnesses
 * and tests.
 */
KRN_API int32_t krnMemFileRegister(const char* name, const uint8_t* data, size_t size);
KRN_API void krnMemFileUnregister(const char* name);

/* ------------------------------------------------------------------------ */
/* Kernel: memory                                                            */
/* ------------------------------------------------------------------------ */

KRN_API void* krnMemAlloc(size_t size);
KRN_API void krnMemFree(void* block);
/* The largest single allocation the kernel grants (default 1 GiB); returns the previous limit. */
KRN_API size_t krnMemSetLimit(size_t limit);
KRN_API size_t krnMemLimit(void);

/*
 * Memory scopes: a budget of live bytes for one load.
 *
 * krnMemScopeOpen makes a scope the calling thread's current one. Until it is
 * closed, every memory block and bitmap storage the thread allocates is
 * charged to it, and to each scope it was opened in, for as long as the
 * block lives (a block freed later, on any thread, gives its bytes back to
 * the scopes it was charged to). An allocation that would take the live
 * bytes of one of those scopes above its budget fails like any other, and
 * the scope records the refusal (krnMemScopeRefused), as it does for a
 * request above the allocation limit; an allocation fault planned by the
 * tests is not a refusal.
 *
 * fltLoad and fltInfo each run in a scope of their own with the budget
 * krnMemBudget gives (default 4 GiB: four times the allocation limit, what
 * the largest layer the limit admits needs with its planes), and turn a
 * failure after a refusal into FLT_ERR_TOO_LARGE. Worker threads of a load
 * charge the load's scope by joining it; they leave before it is closed.
 * A scope is closed on the thread that opened it, innermost first.
 */
typedef struct KrnMemScope KrnMemScope;
/* The budget of each load's scope; returns the previous one. */
KRN_API size_t krnMemSetBudget(size_t budget);
KRN_API size_t krnMemBudget(void);
/* Opens a scope with that budget inside the thread's current one; NULL when it cannot be made. */
KRN_API KrnMemScope* krnMemScopeOpen(size_t budget);
/* Closes the scope; the scope it was opened in becomes current again. NULL is allowed. */
KRN_API void krnMemScopeClose(KrnMemScope* scope);
/* Makes the scope the calling thread's current one; returns the one to give to krnMemScopeLeave. */
KRN_API KrnMemScope* krnMemScopeJoin(KrnMemScope* scope);
KRN_API void krnMemScopeLeave(KrnMemScope* previous);
/* Live bytes charged to an open scope, the most there were at once, and whether one was refused. */
KRN_API size_t krnMemScopeLive(const KrnMemScope* scope);
KRN_API size_t krnMemScopePeak(const KrnMemScope* scope);
KRN_API int32_t krnMemScopeRefused(const KrnMemScope* scope);
/* The peak live bytes of the last scope closed on the calling thread (the last load's, after fltLoad). */
KRN_API size_t krnMemLastScopePeak(void);

/* ------------------------------------------------------------------------ */
/* Kernel: bitmaps                                                           */
/* ------------------------------------------------------------------------ */

/* An empty bitmap of that shape (no storage). Expects a zeroed or freed handle. */
KRN_API int32_t krnBitmapInit(BitmapHandle* bitmap, int32_t sizeTag, int32_t width, int32_t height,
                              int32_t bitsPerPixel);
/* Makes zero-filled pixel storage (mode 1). */
KRN_API int32_t krnBitmapAllocate(BitmapHandle* bitmap, int32_t mode);
KRN_API int32_t krnBitmapAccess(BitmapHandle* bitmap);
KRN_API int32_t krnBitmapRelease(BitmapHandle* bitmap);
/* Releases the storage; safe on a bitmap without storage and on a second call. */
KRN_API int32_t krnBitmapFree(BitmapHandle* bitmap);
/* Palette entry i := gray level i (levels spread over 0..255 below 8 bits). */
KRN_API int32_t krnBitmapGrayPalette(BitmapHandle* bitmap);
/* Palette from count 4-byte entries: blue, green, red, 0. */
KRN_API int32_t krnBitmapSetPalette(BitmapHandle* bitmap, const uint8_t* entries, int32_t count);
/* Every pixel := colour 0xRRGGBB (nearest palette entry at paletted depths). */
KRN_API int32_t krnBitmapFill(BitmapHandle* bitmap, uint32_t colour);
/* Copies min(byteCount, bytesPerLine) bytes of storage row `row`; returns the bytes moved. */
KRN_API int32_t krnBitmapGetRow(const BitmapHandle* bitmap, uint8_t* buffer, int32_t row, int32_t byteCount);
/* Bytes moved, from the byte at `column` pixels into the row (byte-aligned columns only). */
KRN_API int32_t krnBitmapGetRowSegment(const BitmapHandle* bitmap, uint8_t* buffer, int32_t row, int32_t column,
                                       int32_t byteCount);
KRN_API int32_t krnBitmapPutRowSegment(BitmapHandle* bitmap, const uint8_t* buffer, int32_t row, int32_t column,
                                       int32_t byteCount);
/* destination := a copy of source with storage of its own (destination's old storage is freed). */
KRN_API int32_t krnBitmapCopy(BitmapHandle* destination, const BitmapHandle* source, int32_t sizeTag);
/* 1 when the bitmap's palette is gray (8 bits and below), or it is a 16-bit gray bitmap; else 0. */
KRN_API int32_t krnBitmapIsGray(const BitmapHandle* bitmap);
/*
 * Converts the bitmap in place to bitsPerPixel (1, 4, 8, 16, 24, 32, 48).
 * Called as krnBitmapConvertDepth(b, b, b->sizeTag, bpp, 6, 0, 0, 0, 0, 0).
 */
KRN_API int32_t krnBitmapConvertDepth(BitmapHandle* destination, BitmapHandle* source, int32_t sizeTag,
                                      int32_t bitsPerPixel, int32_t method, int32_t reserved1, int32_t reserved2,
                                      int32_t reserved3, int32_t reserved4, int32_t reserved5);
/* Rearranges the storage in place so that it has `orientation` (1: row 0 is the top row). */
KRN_API int32_t krnBitmapReorient(BitmapHandle* destination, BitmapHandle* source, int32_t sizeTag,
                                  int32_t orientation);
/* Address of storage row `row`, or NULL (convenience for hosts and tests). */
KRN_API uint8_t* krnBitmapRow(const BitmapHandle* bitmap, int32_t row);

/* ------------------------------------------------------------------------ */
/* Kernel: bitmap lists                                                      */
/* ------------------------------------------------------------------------ */

KRN_API BitmapList* krnListCreate(void);
/* Appends a copy of the bitmap (with storage of its own). */
KRN_API int32_t krnListAdd(BitmapList* list, const BitmapHandle* bitmap);
KRN_API void krnListFree(BitmapList* list);
KRN_API int32_t krnListCount(const BitmapList* list, int32_t* count);
/* destination := a copy of bitmap `index`, which the caller frees with krnBitmapFree. */
KRN_API int32_t krnListGetBitmap(const BitmapList* list, int32_t index, BitmapHandle* destination,
                                 int32_t sizeTag);

/* ------------------------------------------------------------------------ */
/* Kernel: the callbacks a host passes to fltSave                            */
/* ------------------------------------------------------------------------ */

/* Makes a 1-, 8- or 24-bit readable copy of the bitmap, a row buffer and a palette. */
KRN_API int32_t krnSavePrepare(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel,
                               uint32_t* flags, uint8_t** rowBuffer, int32_t one, uint32_t passThroughA,
                               uint32_t passThroughB, SavePalette** palette);
/* Fills the row buffer with storage row `rowNumber` of the prepared bitmap (24 bits: red, green, blue). */
KRN_API int32_t krnSaveRow(BitmapHandle* bitmap, BitmapHandle* prepared, uint8_t* rowBuffer, int32_t rowNumber,
                           int32_t one, uint32_t flags, uint32_t passThroughA, uint32_t passThroughB,
                           SavePalette* palette);
KRN_API void krnSaveRelease(BitmapHandle* bitmap, BitmapHandle** prepared, uint32_t* flags, uint8_t** rowBuffer,
                            SavePalette** palette);

/* ------------------------------------------------------------------------ */
/* Image library                                                             */
/* ------------------------------------------------------------------------ */

enum { IMG_MERGE_RGB = 0, IMG_MERGE_CMYK_INK = 1 };

/*
 * destination := a 24-bit bitmap merged from 8-bit planes of one size.
 * IMG_MERGE_RGB: slots 0, 1, 2 carry red, green, blue.
 * IMG_MERGE_CMYK_INK: slots 0, 1, 2, 3 carry yellow, magenta, cyan and black
 * ink amounts (0 no ink, 255 full ink); each colour is
 * (255 - ink)(255 - black) / 255.
 */
KRN_API int32_t imgMergePlanes(BitmapHandle* destination, BitmapHandle* const* slots, int32_t sizeTag,
                               int32_t mode);
/* planes[0..2] := 8-bit gray planes of a source of any supported depth, in the order blue, green, red. */
KRN_API int32_t imgSplitPlanes(const BitmapHandle* source, BitmapHandle* planes, int32_t sizeTag, int32_t mode);
/* Every sample := its complement (255 - v at 8 bits); at 32 bits the alpha byte is kept. */
KRN_API int32_t imgInvert(BitmapHandle* bitmap);

/* ------------------------------------------------------------------------ */
/* Colour library                                                            */
/* ------------------------------------------------------------------------ */

enum { CLR_SPACE_RGB = 0, CLR_SPACE_CMYK = 2, CLR_SPACE_LAB = 7 };
enum { CLR_KIND_LAB = 1, CLR_KIND_CMYK = 2 };

typedef struct ClrConverter ClrConverter;

/* The first parameter block: its first field is 50. */
typedef struct ClrGeneralBlock {
    int32_t version; /* 50 */
    int32_t reserved[4];
} ClrGeneralBlock;

/* CMYK block: 12, 250, 1 (record size, total ink limit in percent, black generation on). */
typedef struct ClrCmykBlock {
    int32_t size;
    int32_t totalInkLimit;
    int32_t blackGeneration;
} ClrCmykBlock;

/* Lab block: 32, 16, 0, 100, 130, 260, 130, 260 (size, bits, L range, a and b offset/range). */
typedef struct ClrLabBlock {
    int32_t size;
    int32_t bits;
    int32_t lightnessMin, lightnessMax;
    int32_t aOffset, aRange;
    int32_t bOffset, bRange;
} ClrLabBlock;

/* The 820-byte parameter record of clrConverterCreate; every field not named is zero. */
#pragma pack(push, 4)
typedef struct ClrParameters {
    int32_t size;       /* 820 */
    int32_t sourceKind; /* CLR_KIND_CMYK or CLR_KIND_LAB */
    ClrGeneralBlock* general;
    uint8_t reserved[776];
    ClrCmykBlock* cmyk; /* CMYK only */
    ClrLabBlock* lab;   /* Lab only */
    int32_t sourceKindAgain;
    int32_t bitsPerSample; /* 8 */
    int32_t reservedTail;
} ClrParameters;
#pragma pack(pop)

/*
 * Creates a converter from sourceSpace (CLR_SPACE_CMYK or CLR_SPACE_LAB) to
 * targetSpace CLR_SPACE_RGB.
 */
KRN_API int32_t clrConverterCreate(ClrConverter** converter, int32_t sourceSpace, int32_t targetSpace,
                                   const ClrParameters* parameters);
/*
 * Converts pixelCount pixels of one row. Source pixels: CMYK 4 bytes of ink
 * (0 no ink, 255 full), Lab 3 bytes (L 0..255 for 0..100, a and b offset by
 * 128). Destination: pixelCount pixels of red, green, blue, packed.
 */
KRN_API int32_t clrConvert(ClrConverter* converter, const uint8_t* source, uint8_t* destination,
                           int32_t pixelCount, int32_t rows, int32_t reserved1, int32_t reserved2);
KRN_API void clrConverterFree(ClrConverter* converter);

/* ------------------------------------------------------------------------ */
/* Operating-system services                                                 */
/* ------------------------------------------------------------------------ */

/* 1 when the file lies on a fixed local disk, 0 otherwise (network, removable, optical, FUSE, unknown). */
KRN_API int32_t osIsOnFixedDisk(const char* path);
/* Makes the fixed-disk answer "not fixed" for every path (1) or restores the real answer (0). For tests. */
KRN_API void osForceNotFixedDisk(int32_t force);
/*
 * Creates an empty temporary file, exclusively and readable only by its
 * owner, in the system's temporary directory ($TMPDIR, else /tmp), with a
 * name the system makes from the prefix. Writes its path into `path`
 * (capacity bytes). Returns 1, or a negative code.
 */
KRN_API int32_t osCreateTempFile(const char* prefix, char* path, size_t capacity);
/* Removes a file. Returns 1, or a negative code. */
KRN_API int32_t osRemoveFile(const char* path);

/* ------------------------------------------------------------------------ */
/* Worker threads                                                            */
/* ------------------------------------------------------------------------ */

/*
 * How many threads the filter may use for one call, for the whole process.
 * 1, the default, keeps every call on the calling thread alone, for hosts
 * that do not expect a library to start threads; a host that welcomes them
 * sets more (the psdfilter tool sets its -j). fltSave packs bands of rows on
 * them, fltLoad decodes bands of the merged image's rows and a layer's
 * channels on them; what they write and deliver is the same for any count.
 * Callbacks are still called on the calling thread only (helper threads of
 * a load read its file with krnFileReadAt and charge its memory scope).
 * Returns the previous count; a count below 1 means 1.
 */
KRN_API int32_t krnSetWorkerThreads(int32_t count);
KRN_API int32_t krnWorkerThreads(void);

/* ------------------------------------------------------------------------ */
/* Accounting and fault injection (tests)                                    */
/* ------------------------------------------------------------------------ */

/* Live counts, over all threads. */
KRN_API int32_t krnLiveMemoryBlocks(void);
KRN_API int32_t krnLiveBitmapStorages(void);
KRN_API int32_t krnOpenFiles(void);

enum KrnFaultKind { KRN_FAULT_ALLOC = 0, KRN_FAULT_READ = 1, KRN_FAULT_WRITE = 2, KRN_FAULT_SEEK = 3, KRN_FAULT_KINDS = 4 };

/*
 * Counts, for the calling thread, the operations of each kind since the last
 * krnFaultReset (allocations include bitmap storage and list copies).
 */
KRN_API int64_t krnFaultCount(int32_t kind);
/*
 * Makes the nth operation of that kind (1-based, counted from the last
 * krnFaultReset) of the calling thread fail: an allocation returns NULL, a
 * read or write moves one byte fewer than asked, a seek returns -1.
 * n = 0 clears it.
 */
KRN_API void krnFaultSet(int32_t kind, int64_t n);
/* Clears every planned fault and the counts of the calling thread. */
KRN_API void krnFaultReset(void);
/*
 * Counts one operation of that kind for the calling thread, as the kernel's
 * own operations do, and returns 1 when a planned fault makes it fail (0
 * otherwise, and for an unknown kind). Code outside the kernel that reads or
 * allocates by other means (memory, a descriptor) calls it so that the
 * tests' fault sweeps reach it too.
 */
KRN_API int32_t krnFaultPoint(int32_t kind);

#ifdef __cplusplus
}
#endif

#endif
