/*
 * psdfilter: the Photoshop (PSD, version 1) file-format filter.
 *
 * This header is what a host of the filter includes: the call records the
 * kernel passes to the entry points, the callbacks those records carry, the
 * result codes, and the four exported entry points.
 *
 * The records belong to the kernel. The fields named here are the ones the
 * filter reads or writes, in the order they stand in each record; the fields
 * after them are the kernel's own (see toolkit/toolkit.h).
 */
#ifndef PSDFILTER_FILTER_H
#define PSDFILTER_FILTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define FLT_EXPORT __declspec(dllexport)
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

/* ------------------------------------------------------------------------ */
/* Result codes                                                              */
/* ------------------------------------------------------------------------ */

/*
 * The one table of result codes: name, value, and the words a tool shows a
 * person for it. Everything below (the enum and fltResultName /
 * fltResultText) is generated from this list.
 */
#define FLT_RESULT_CODES(X)                                                        \
    X(FLT_SUCCESS, 1, "success")                                                   \
    X(FLT_ERR_NO_MEMORY, -1, "out of memory")                                      \
    X(FLT_ERR_SEEK, -4, "cannot seek in the file")                                 \
    X(FLT_ERR_WRITE, -5, "cannot write the file")                                  \
    X(FLT_ERR_READ, -7, "truncated or malformed file")                             \
    X(FLT_ERR_NO_FILE_NAME, -8, "no file name given")                              \
    X(FLT_ERR_FORMAT, -9, "not a Photoshop file, or a layout it cannot read")      \
    X(FLT_ERR_OPEN, -10, "cannot open the file")                                   \
    X(FLT_ERR_UNSUPPORTED, -12, "unsupported colour mode, depth or channel count") \
    X(FLT_ERR_LAYER_REQUEST, -13, "the layer request cannot be met")               \
    X(FLT_ERR_CREATE, -14, "cannot create the output file")                        \
    X(FLT_ERR_COMPRESSION, -15, "unsupported compression of the image data")       \
    X(FLT_ERR_FILE_NAME_TOO_LONG, -16, "file name too long")                       \
    X(FLT_ERR_TOO_WIDE, -17, "image too wide or too tall for a Photoshop file")    \
    X(FLT_ERR_TOO_LARGE, -18, "image or layer larger than the memory limit allows") \
    X(FLT_ERR_BITS_PER_PIXEL, -27, "unsupported bits per pixel")                   \
    X(FLT_ERR_LAYER_INDEX, -800, "no layer with that index")

enum FltResult {
#define FLT_RESULT_ENUM(name, value, text) name = (value),
    FLT_RESULT_CODES(FLT_RESULT_ENUM)
#undef FLT_RESULT_ENUM
};

/* The code's name ("FLT_ERR_READ"), or NULL for a code not in the table. */
static inline const char* fltResultName(int32_t code)
{
    switch (code) {
#define FLT_RESULT_NAME(name, value, text) \
    case (value):                          \
        return #name;
        FLT_RESULT_CODES(FLT_RESULT_NAME)
#undef FLT_RESULT_NAME
    }
    return (const char*)0;
}

/* The code's meaning in words, or NULL for a code not in the table. */
static inline const char* fltResultText(int32_t code)
{
    switch (code) {
#define FLT_RESULT_TEXT(name, value, text) \
    case (value):                          \
        return text;
        FLT_RESULT_CODES(FLT_RESULT_TEXT)
#undef FLT_RESULT_TEXT
    }
    return (const char*)0;
}

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

/* Size tags the kernel gives its records. */
enum {
    FLT_BITMAP_SIZE_TAG = 164,
    FLT_LAYER_INFO_SIZE_TAG = 282,
    FLT_FORMAT_PSD = 76
};

/* BitmapHandle.flags: the bitmap holds pixel storage. */
#define FLT_BITMAP_HAS_STORAGE 0x1u
/* SaveCall.flags: both the image and the requested depth are 24 bits. */
#define FLT_SAVE_FLAG_TRUE_COLOUR 0x400u
/* Row flags passed to a row callback. */
#define FLT_ROW_FLAGS 3
#define FLT_ROW_FIRST 4
#define FLT_ROW_LAST 8

/* Whether fltLoad delivers rows at that depth: 1, 4, 8, 16, 24, 32 or 48 bits a pixel. */
static inline int fltIsLoadDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
    case 48:
        return 1;
    default:
        return 0;
    }
}

/*
 * The kernel's bitmap descriptor. The named fields come first; pixels,
 * palette and the rest are the kernel's (toolkit/toolkit.h documents the
 * pixel layout).
 */
typedef struct BitmapHandle {
    int32_t sizeTag;        /* FLT_BITMAP_SIZE_TAG */
    int32_t width;          /* pixels per row */
    int32_t height;         /* rows */
    int32_t bitsPerPixel;   /* 1, 4, 8, 16, 24, 32 or 48 */
    int32_t bytesPerLine;   /* bytes of one stored row */
    uint32_t flags;         /* FLT_BITMAP_HAS_STORAGE */
    int32_t paletteColours; /* palette entries in use: 0, 2 or 256 */
    int32_t orientation;    /* TIFF orientation: 1 top row first, 4 bottom row first, 5..8 transposed */
    int32_t order;
    int32_t xResolution;    /* pixels per inch */
    int32_t yResolution;
    int32_t lowBit, highBit;
    int32_t lowValue, highValue;

    /* The kernel's own fields. */
    uint8_t* pixels;           /* height rows of bytesPerLine bytes, storage row 0 first */
    uint8_t palette[256][4];   /* blue, green, red, 0 */
    int32_t accessCount;       /* krnBitmapAccess / krnBitmapRelease nesting */
} BitmapHandle;

/* The kernel's list of bitmaps (layers of a save). Opaque. */
typedef struct BitmapList BitmapList;

typedef struct FileInfo {
    int32_t format;           /* FLT_FORMAT_PSD */
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    uint32_t imageSize;       /* rows padded to 4 bytes, times height */
    char compression[32];     /* "Run Length", "ZIP" or "ZIP with prediction" for compressed image data */
    int32_t infoFlagA;
    int32_t sixteenBitMarker; /* 2 for 16 bits per pixel */
    int32_t infoFlagB;
    int32_t xResolution;      /* pixels per inch */
    int32_t yResolution;
    int32_t layers;
    int32_t colourSpace;      /* 2 CMYK, 3 Lab, 0 otherwise */
} FileInfo;

typedef struct LayerInfo {
    int32_t sizeTag; /* FLT_LAYER_INFO_SIZE_TAG */
    int32_t left;
    int32_t top;
    uint8_t opacity;
    uint8_t clipping;
    char blendKey[4]; /* not terminated, e.g. "norm" */
    BitmapHandle* alphaBitmap;
    char name[256];   /* NUL-terminated, at most 255 characters */
} LayerInfo;

/*
 * Receives one decoded row. Returns 1 to go on; anything else ends the load
 * with that result. rowFlags is FLT_ROW_FLAGS, plus FLT_ROW_FIRST on row 0 and
 * FLT_ROW_LAST on the last row; rowCount is always 1.
 */
typedef int32_t (*FltRowCallback)(void* callbackInfo, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags,
                                  int32_t rowNumber, int32_t rowCount, void* callbackData);

typedef struct LoadCall {
    const char* fileName;
    BitmapHandle* bitmap; /* target: its bitsPerPixel says the depth wanted */
    FltRowCallback rowCallback;
    void* callbackData;
    void* callbackInfo;
    int32_t layerIndex;
    LayerInfo* layerInfo; /* NULL loads the merged image */
} LoadCall;

typedef struct FileInfoCall {
    int32_t file; /* kernel file handle, opened by the caller */
    FileInfo* fileInfo;
    LoadCall* loadCall; /* may be NULL; only its layer request is used */
} FileInfoCall;

/*
 * The palette a save's prepareCallback hands back: a header the filter does
 * not read, then 256 entries of blue, green, red and an unused byte.
 */
typedef struct SavePalette {
    uint32_t header[2];
    uint8_t entries[256][4];
} SavePalette;

typedef int32_t (*FltPrepareCallback)(BitmapHandle* bitmap, BitmapHandle** prepared, int32_t bitsPerPixel,
                                      uint32_t* flags, uint8_t** rowBuffer, int32_t one, uint32_t passThroughA,
                                      uint32_t passThroughB, SavePalette** palette);
typedef int32_t (*FltSaveRowCallback)(BitmapHandle* bitmap, BitmapHandle* prepared, uint8_t* rowBuffer,
                                      int32_t rowNumber, int32_t one, uint32_t flags, uint32_t passThroughA,
                                      uint32_t passThroughB, SavePalette* palette);
typedef void (*FltReleaseCallback)(BitmapHandle* bitmap, BitmapHandle** prepared, uint32_t* flags,
                                   uint8_t** rowBuffer, SavePalette** palette);

typedef struct SaveCall {
    const char* fileName;
    BitmapHandle* bitmap;
    int32_t bitsPerPixel; /* 1, 8 or 24 */
    uint32_t flags;
    uint32_t passThroughA, passThroughB;
    FltPrepareCallback prepareCallback;
    FltReleaseCallback releaseCallback;
    FltSaveRowCallback saveRowCallback;
    BitmapList* layerList; /* may be NULL */
    LayerInfo* layerInfos; /* may be NULL; layerCount entries */
    int32_t layerCount;
} SaveCall;

/* ------------------------------------------------------------------------ */
/* Entry points                                                              */
/* ------------------------------------------------------------------------ */

FLT_EXPORT int32_t fltInfo(FileInfoCall* call);
FLT_EXPORT int32_t fltLoad(LoadCall* call);
FLT_EXPORT int32_t fltSave(SaveCall* call);
/* The loader's entry point: does nothing, returns 1. */
FLT_EXPORT int32_t DllMain(void* instance, uint32_t reason, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
