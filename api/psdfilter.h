/*
 * psdfilter: read Photoshop documents (PSD and large-document PSB files).
 *
 *     psdfilter_document* doc;
 *     if (psdfilter_open("poster.psd", &doc) == 0) {
 *         psdfilter_info info;
 *         psdfilter_get_info(doc, &info);
 *         uint8_t* rgba = malloc((size_t)info.width * info.height * 4);
 *         int rc = psdfilter_read_merged(doc, PSDFILTER_RGBA8, rgba, (size_t)info.width * 4);
 *         ...
 *         psdfilter_close(doc);
 *     }
 *
 * Opening reads the file's structure (header, resources, layer records) and
 * no pixel; pixels are decoded only by the read, stream and render calls, in
 * the format the caller asks for, every colour mode converted (indexed and
 * bitmap through their palettes, duotone as gray, CMYK and Lab to RGB).
 *
 * Results: 0 for success, a negative PSDFILTER_ERR_* code otherwise;
 * psdfilter_error_text gives its words. A failed call leaves the document
 * usable.
 *
 * Threads: a document is used by one thread at a time; any number of
 * documents may be used at once on different threads (also documents of the
 * same file). A read may itself decode on several threads
 * (psdfilter_set_threads); its callbacks are always called on the calling
 * thread, in row order.
 *
 * Limits: a read or render of an image or layer of more pixels than the
 * document's limit (psdfilter_set_max_pixels, default
 * PSDFILTER_DEFAULT_MAX_PIXELS) fails with PSDFILTER_ERR_TOO_LARGE before it
 * allocates, like a decompression-bomb guard. Each call also holds at most
 * the document's memory budget of live bytes at once
 * (psdfilter_set_call_budget, default PSDFILTER_DEFAULT_MEMORY_BUDGET), and
 * all calls of the process together at most the process's
 * (psdfilter_set_memory_budget); a call that would exceed either fails with
 * PSDFILTER_ERR_TOO_LARGE too.
 *
 * Memory: every block the library allocates for a document comes from the
 * allocator it was opened with (psdfilter_open_with: the caller's
 * functions, or calloc and free).
 */
#ifndef PSDFILTER_PSDFILTER_H
#define PSDFILTER_PSDFILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define PSDFILTER_API __declspec(dllexport)
#else
#define PSDFILTER_API __attribute__((visibility("default")))
#endif

/* An open document (psdfilter_open). */
typedef struct psdfilter_document psdfilter_document;

/* ------------------------------------------------------------------------ */
/* Results                                                                   */
/* ------------------------------------------------------------------------ */

enum psdfilter_result {
    PSDFILTER_OK = 0,
    PSDFILTER_ERR_NO_MEMORY = -1,     /* out of memory */
    PSDFILTER_ERR_WRITE = -5,         /* the output cannot be written (a full disk, a size limit) */
    PSDFILTER_ERR_READ = -7,          /* truncated or malformed file */
    PSDFILTER_ERR_FORMAT = -9,        /* not a PSD or PSB file, or a layout that cannot be read */
    PSDFILTER_ERR_OPEN = -10,         /* the file cannot be opened */
    PSDFILTER_ERR_UNSUPPORTED = -12,  /* colour mode, depth or channels that cannot be converted to the format */
    PSDFILTER_ERR_CREATE = -14,       /* an output file cannot be created */
    PSDFILTER_ERR_COMPRESSION = -15,  /* unknown compression of the image data */
    PSDFILTER_ERR_TOO_WIDE = -17,     /* an image too wide or too tall for the file format */
    PSDFILTER_ERR_TOO_LARGE = -18,    /* more pixels than the document's limit, or more memory than a read's budget */
    PSDFILTER_ERR_ARGUMENT = -40,     /* a null pointer, an unknown format, a stride too small */
    PSDFILTER_ERR_INDEX = -41,        /* no layer with that index */
    PSDFILTER_ERR_NO_PIXELS = -42,    /* the layer, or the thumbnail, holds no pixels */
    PSDFILTER_ERR_STOPPED = -43,      /* a row callback asked to stop */
    PSDFILTER_ERR_CHANGED = -44,      /* the file being edited changed since it was opened */
    PSDFILTER_ERR_VALUE = -45,        /* a value the format cannot store: a name, a blend mode, nesting too deep */
    PSDFILTER_ERR_NO_DATA = -50       /* the layer holds no such data (text of a layer that is not a text layer, ...) */
};

/* The code's words ("truncated or malformed file"); never NULL. */
PSDFILTER_API const char* psdfilter_error_text(int code);
/* The code's name ("PSDFILTER_ERR_READ"); never NULL. */
PSDFILTER_API const char* psdfilter_error_name(int code);

/*
 * What was wrong and where, in words, for the last call on `doc` that
 * failed ("not a Photoshop file: signature 'GIF8'", "layer 4, channel 2:
 * data ends at byte 81,920 of 96,000"); with NULL, for the calling thread's
 * last failed open (psdfilter_open and the others). An empty string when
 * that call succeeded or its code says all there is (then
 * psdfilter_error_text gives the words). Valid until the next call on `doc`
 * (NULL: the thread's next open); never NULL.
 */
PSDFILTER_API const char* psdfilter_last_error(const psdfilter_document* doc);

/* The library's version, "MAJOR.MINOR.PATCH". */
PSDFILTER_API const char* psdfilter_version(void);

/* ------------------------------------------------------------------------ */
/* Documents                                                                 */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Memory and sources                                                        */
/* ------------------------------------------------------------------------ */

/*
 * Where a document's memory comes from, in the manner of libspng's
 * spng_alloc: `allocate` gives `bytes` of zero-filled memory aligned for any
 * type, as calloc(bytes, 1) does, or NULL; `release` gives back a block it
 * gave (never NULL). Both are called from the threads of a read
 * (psdfilter_set_threads), several at once, and `release` also from
 * psdfilter_close; `user` is handed to each.
 */
typedef struct psdfilter_allocator {
    size_t size; /* sizeof(psdfilter_allocator) */
    void* (*allocate)(void* user, size_t bytes);
    void (*release)(void* user, void* block);
    void* user;
} psdfilter_allocator;

/* The default budget of one call: 4 GiB of live bytes. */
#define PSDFILTER_DEFAULT_MEMORY_BUDGET 4294967296ull

/* How a document is opened; NULL options are the defaults. */
typedef struct psdfilter_open_options {
    size_t size;                          /* sizeof(psdfilter_open_options) */
    const psdfilter_allocator* allocator; /* NULL: calloc and free; copied, its `user` must outlive the document */
    uint64_t memory_budget;               /* live bytes one call may hold; 0: PSDFILTER_DEFAULT_MEMORY_BUDGET */
} psdfilter_open_options;

/*
 * A document's bytes read through the caller's function: `read` copies
 * `count` bytes from `offset` (always inside `length`) into `buffer` and
 * returns 0, or anything else when it cannot (the call then fails with
 * PSDFILTER_ERR_READ). It may be called from several threads at once (a
 * read on more than one thread, psdfilter_set_threads). `close`, when not
 * NULL, is called once: when the document is closed, or when the open fails
 * (any source that has `size` and `read` is closed so).
 */
typedef struct psdfilter_source {
    size_t size; /* sizeof(psdfilter_source) */
    uint64_t length;
    int (*read)(void* user, uint64_t offset, void* buffer, size_t count);
    void (*close)(void* user);
    void* user;
} psdfilter_source;

/* Opens a file and reads its structure. On failure *doc is NULL. */
PSDFILTER_API int psdfilter_open(const char* path, psdfilter_document** doc);
PSDFILTER_API int psdfilter_open_with(const char* path, const psdfilter_open_options* options,
                                      psdfilter_document** doc);
/* The same over bytes in memory, which the caller keeps until the document is closed. */
PSDFILTER_API int psdfilter_open_memory(const void* data, size_t size, psdfilter_document** doc);
PSDFILTER_API int psdfilter_open_memory_with(const void* data, size_t size, const psdfilter_open_options* options,
                                             psdfilter_document** doc);
/* The same over the caller's source (copied; its `user` must outlive the document). */
PSDFILTER_API int psdfilter_open_source(const psdfilter_source* source, const psdfilter_open_options* options,
                                        psdfilter_document** doc);
/* Frees everything the document holds; NULL is allowed. */
PSDFILTER_API void psdfilter_close(psdfilter_document* doc);

/* The default pixel limit: 2^28 (16,384 x 16,384, a 1 GiB RGBA8 image). */
#define PSDFILTER_DEFAULT_MAX_PIXELS 268435456ull
/* Sets the largest image or layer (width x height) a read or render accepts; 0 removes the limit. */
PSDFILTER_API int psdfilter_set_max_pixels(psdfilter_document* doc, uint64_t max_pixels);
/* Threads a read or render may use: 0 (the default) every core, 1 the calling thread only. */
PSDFILTER_API int psdfilter_set_threads(psdfilter_document* doc, int threads);
/* The most live bytes one later call on the document may hold; 0 the default. */
PSDFILTER_API int psdfilter_set_call_budget(psdfilter_document* doc, uint64_t bytes);
/* The most live bytes the last call on the document that read held at once (0 before any). */
PSDFILTER_API uint64_t psdfilter_memory_peak(const psdfilter_document* doc);
/*
 * The memory every read, stream and render of the process may hold at once,
 * together, whatever document and thread they run on (0, the default: no
 * such limit; each call keeps its document's budget too). A call that would
 * take the total past it fails with PSDFILTER_ERR_TOO_LARGE, alone: the
 * others go on. Calls already running keep the budget they started with.
 */
PSDFILTER_API int psdfilter_set_memory_budget(uint64_t bytes);

/* ------------------------------------------------------------------------ */
/* What the file holds                                                       */
/* ------------------------------------------------------------------------ */

/* Colour modes, as the file numbers them. */
enum psdfilter_mode {
    PSDFILTER_MODE_BITMAP = 0,
    PSDFILTER_MODE_GRAYSCALE = 1,
    PSDFILTER_MODE_INDEXED = 2,
    PSDFILTER_MODE_RGB = 3,
    PSDFILTER_MODE_CMYK = 4,
    PSDFILTER_MODE_MULTICHANNEL = 7,
    PSDFILTER_MODE_DUOTONE = 8,
    PSDFILTER_MODE_LAB = 9
};

/* Compression of stored image data. */
enum psdfilter_compression {
    PSDFILTER_COMPRESSION_RAW = 0,
    PSDFILTER_COMPRESSION_RLE = 1,
    PSDFILTER_COMPRESSION_ZIP = 2,
    PSDFILTER_COMPRESSION_ZIP_PREDICTED = 3
};

typedef struct psdfilter_info {
    uint32_t width;
    uint32_t height;
    int depth;                 /* bits per sample: 1, 8, 16 or 32 */
    int mode;                  /* enum psdfilter_mode */
    int channels;              /* stored channels of the merged image */
    int version;               /* 1 PSD, 2 PSB */
    int layer_count;           /* layer records, group markers included */
    int compression;           /* of the merged image; -1 when the file holds none */
    int has_merged_data;       /* 0 when the file says its merged image is only a placeholder */
    int merged_has_transparency; /* the merged image's first extra channel is its transparency */
    int has_resolution;
    double x_resolution;       /* pixels per inch, when has_resolution */
    double y_resolution;
    const uint8_t* icc_profile; /* the embedded ICC profile, or NULL; valid until the document is closed */
    size_t icc_profile_length;
    int has_thumbnail;
    uint32_t thumbnail_width;
    uint32_t thumbnail_height;
} psdfilter_info;

PSDFILTER_API int psdfilter_get_info(psdfilter_document* doc, psdfilter_info* info);

/* The palette of an indexed file (and black and white for bitmap mode): count entries of red, green, blue. */
PSDFILTER_API int psdfilter_get_palette(psdfilter_document* doc, uint8_t rgb[768], int* count);

enum psdfilter_layer_kind {
    PSDFILTER_LAYER_PIXEL = 0,
    PSDFILTER_LAYER_GROUP_START = 1, /* the record that holds a group's name and blending */
    PSDFILTER_LAYER_GROUP_END = 2,   /* the marker that closes a group */
    PSDFILTER_LAYER_ADJUSTMENT = 3,
    PSDFILTER_LAYER_FILL = 4,        /* solid colour, gradient or pattern fill */
    PSDFILTER_LAYER_TEXT = 5,
    PSDFILTER_LAYER_SMART_OBJECT = 6,
    PSDFILTER_LAYER_SHAPE = 7
};

/* psdfilter_layer.mask_flags */
#define PSDFILTER_MASK_RELATIVE 0x01u /* position relative to the layer */
#define PSDFILTER_MASK_DISABLED 0x02u
#define PSDFILTER_MASK_INVERTED 0x04u
#define PSDFILTER_MASK_FROM_VECTOR 0x08u

typedef struct psdfilter_layer {
    const char* name;          /* UTF-8 (the Unicode name where the file has one); valid until close */
    int kind;                  /* enum psdfilter_layer_kind */
    int visible;
    int opacity;               /* 0..255 */
    int fill_opacity;          /* 0..255 */
    char blend[5];             /* the blend-mode key and a NUL, e.g. "norm", "mul " */
    int clipping;              /* 1: clipped to the layer below */
    int32_t left, top, right, bottom;
    int parent;                /* index of the enclosing group's GROUP_START record, or -1 */
    int has_pixels;            /* a non-empty rectangle with colour channels */
    int has_mask;
    int32_t mask_left, mask_top, mask_right, mask_bottom;
    int mask_default_colour;   /* 0 or 255 */
    unsigned mask_flags;       /* PSDFILTER_MASK_* */
    uint32_t layer_id;         /* 0 when the file gives none */
} psdfilter_layer;

/* Layer index is 0 for the bottom record, as the file stores them. */
PSDFILTER_API int psdfilter_get_layer(psdfilter_document* doc, int index, psdfilter_layer* layer);
/*
 * The layer's name (the same text as psdfilter_layer.name) and its length in
 * bytes: a name may hold NUL characters, which end the C string early. The
 * text stays NUL-terminated and valid until close.
 */
PSDFILTER_API int psdfilter_get_layer_name(psdfilter_document* doc, int index, const char** name, size_t* length);

/* ------------------------------------------------------------------------ */
/* Text layers                                                               */
/* ------------------------------------------------------------------------ */

enum psdfilter_text_alignment {
    PSDFILTER_ALIGN_LEFT = 0,
    PSDFILTER_ALIGN_RIGHT = 1,
    PSDFILTER_ALIGN_CENTER = 2,
    PSDFILTER_ALIGN_JUSTIFY_LEFT = 3,   /* justified, the last line to the left */
    PSDFILTER_ALIGN_JUSTIFY_RIGHT = 4,
    PSDFILTER_ALIGN_JUSTIFY_CENTER = 5,
    PSDFILTER_ALIGN_JUSTIFY_ALL = 6
};

/* A style run: characters are Unicode code points of the content. */
typedef struct psdfilter_text_run {
    uint32_t start;
    uint32_t length;
    const char* font;          /* the PostScript name as the file stores it (UTF-8); "" when the run names none */
    double size;               /* points, before the layer's transform */
    int has_color;
    double color[4];           /* red, green, blue, alpha, 0..1, when has_color */
    double tracking;           /* thousandths of an em */
    int auto_leading;
    double leading;            /* points, when not auto_leading */
    int faux_bold;
    int faux_italic;
    int underline;
    int strikethrough;
} psdfilter_text_run;

typedef struct psdfilter_text_paragraph {
    uint32_t start;            /* characters, as the runs' */
    uint32_t length;
    int alignment;             /* enum psdfilter_text_alignment */
} psdfilter_text_paragraph;

typedef struct psdfilter_text {
    const char* content;       /* UTF-8; paragraph ends and line breaks as "\n" */
    size_t content_length;     /* bytes */
    uint32_t characters;       /* code points */
    const psdfilter_text_run* runs;
    size_t run_count;
    const psdfilter_text_paragraph* paragraphs;
    size_t paragraph_count;
    double transform[6];       /* xx, xy, yx, yy, tx, ty: the text's space onto the canvas */
    int has_box;
    double box[4];             /* left, top, right, bottom of the text's bounds, before the transform */
    int vertical;              /* vertical text */
    const char* anti_alias;    /* the stored key: "antiAliasSharp", "AnCr" (crisp), "Anno" (none), ... */
    const char* warp_style;    /* "warpNone", "warpArc", ... */
    double warp_value;         /* bend, percent */
    double warp_perspective;   /* horizontal distortion, percent */
    double warp_perspective_other; /* vertical distortion, percent */
    int warp_vertical;
} psdfilter_text;

/*
 * A text layer's text, read from its settings (no pixel is read). The
 * record and every string it points to stay valid until close.
 * PSDFILTER_ERR_NO_DATA for a layer that is not a text layer;
 * PSDFILTER_ERR_FORMAT when its settings or text engine data cannot be
 * read (the layer's stored pixels are still there).
 */
PSDFILTER_API int psdfilter_get_layer_text(psdfilter_document* doc, int index, const psdfilter_text** text);

/* ------------------------------------------------------------------------ */
/* Smart objects: placed layers and the files they show                      */
/* ------------------------------------------------------------------------ */

enum psdfilter_link {
    PSDFILTER_LINK_EMBEDDED = 0,  /* the file's bytes are in the document */
    PSDFILTER_LINK_EXTERNAL = 1,  /* the file is elsewhere; its path is given */
    PSDFILTER_LINK_ALIAS = 2
};

/* One of the document's linked files. Strings are UTF-8 and, with the
 * record, valid until close. */
typedef struct psdfilter_linked_file {
    const char* unique_id;
    const char* file_name;     /* as stored; "" when none */
    const char* file_type;     /* from the bytes' signature: "psd", "psb", "png", "jpeg", "tiff", "gif",
                                  "bmp", "pdf", "svg", "webp", "heif" or "unknown" */
    char stored_type[5];       /* the four characters the file stores, and a NUL */
    int link;                  /* enum psdfilter_link */
    uint64_t length;           /* bytes embedded in the document (0 for none) */
    const char* path;          /* an external file's path as the link stores it; "" */
    uint64_t file_size;        /* an external file's size as the link gives it */
} psdfilter_linked_file;

/* The document's linked files (0 when it holds none). */
PSDFILTER_API int psdfilter_get_linked_file_count(psdfilter_document* doc, int* count);
PSDFILTER_API int psdfilter_get_linked_file(psdfilter_document* doc, int index, const psdfilter_linked_file** file);
/*
 * Bytes [offset, offset + size) of linked file `index`'s embedded bytes into
 * `buffer` (a large file may be read in parts): PSDFILTER_ERR_ARGUMENT for a
 * part beyond its length, PSDFILTER_ERR_NO_DATA for a file that is not
 * embedded.
 */
PSDFILTER_API int psdfilter_read_linked_file(psdfilter_document* doc, int index, uint64_t offset, void* buffer,
                                             size_t size);

/* A placed layer's placement. Corners are canvas positions (x, y) of the
 * placed picture's top-left, top-right, bottom-right and bottom-left
 * corners; mesh points (x, y) lie in the picture's own space (warp_bounds),
 * row by row, mesh_columns a row. */
typedef struct psdfilter_smart_object {
    const char* unique_id;     /* of the linked file it shows */
    int linked_file;           /* its index for psdfilter_get_linked_file; -1 when the document holds none of that id */
    int linked_outside;        /* the layer links a file from outside the document */
    double corners[8];
    int has_perspective;       /* the picture is placed through a perspective (non-affine) transform: */
    double perspective[8];     /* its corners then */
    int has_size;
    double width, height;      /* the picture's size, pixels */
    double resolution;         /* pixels per inch; 0 when not given */
    int page, pages;           /* of a multi-page file (PDF) */
    const char* warp_style;    /* "warpNone", "warpCustom" (a mesh), "warpArc", ... */
    double warp_value, warp_perspective, warp_perspective_other;
    int warp_vertical;
    double warp_bounds[4];     /* left, top, right, bottom of the picture's space */
    const double* mesh;        /* mesh_columns x mesh_rows (x, y) pairs; NULL for none */
    uint32_t mesh_columns, mesh_rows;
} psdfilter_smart_object;

/*
 * A placed layer's placement (no pixel is read), valid until close.
 * PSDFILTER_ERR_NO_DATA for a layer that is not placed; PSDFILTER_ERR_FORMAT
 * for settings that do not parse.
 */
PSDFILTER_API int psdfilter_get_smart_object(psdfilter_document* doc, int index,
                                             const psdfilter_smart_object** smart_object);

/*
 * A placed layer drawn from the file it shows rather than from its stored
 * pixels: the picture decoded (PNG, JPEG, or a PSD or PSB through this
 * library), placed through the layer's corners (affine or perspective) and
 * its mesh warp, resampled with a bicubic filter that follows the transform
 * (reductions averaged, edges anti-aliased), into the layer's rectangle as
 * psdfilter_get_layer gives it, row by row as psdfilter_read_layer gives
 * the stored pixels. Formats RGBA8, RGBA16 and RGBA32F, in the picture's own
 * RGB; the layer's masks and effects are not applied. No more than the
 * document's pixel limit is decoded.
 * PSDFILTER_ERR_NO_DATA for a layer that is not placed or whose file the
 * document does not embed; PSDFILTER_ERR_UNSUPPORTED for a file of another
 * type (PDF, SVG, ...) or a warp other than a mesh; PSDFILTER_ERR_FORMAT
 * for a placement that cannot be drawn (corners that fold or go to
 * infinity, a mesh with a point that is not a number); PSDFILTER_ERR_READ
 * for a file that cannot be decoded. The layer's stored pixels are there
 * whatever this gives.
 */
PSDFILTER_API int psdfilter_render_smart_object(psdfilter_document* doc, int index, int format, void* buffer,
                                                size_t stride);

/* ------------------------------------------------------------------------ */
/* Pixels                                                                    */
/* ------------------------------------------------------------------------ */

/*
 * Pixel formats: samples interleaved in the order the name gives, 16-bit
 * samples in the machine's byte order, 32-bit samples as floats (0..1; the
 * file's linear values for 32-bit documents, as stored). INDEX8 is the
 * palette index of indexed and bitmap files.
 *
 * Conversions: bitmap (a set bit is black), grayscale, duotone and
 * multichannel (its first channel) give gray; indexed goes through its
 * palette; CMYK and Lab go through the colour library from 8-bit samples;
 * gray formats of colour take the Rec. 601 luminance. Samples narrow
 * 16 to 8 bits as v * 255 / 65535 and widen 8 to 16 bits as v * 257; floats
 * of 32-bit documents go into integer formats clamped to 0..1, without a
 * gamma curve.
 *
 * Transparency: the alpha of a merged image is its transparency channel
 * when the file has one (psdfilter_info.merged_has_transparency), else the
 * image is opaque; other extra channels are not read. Photoshop stores such
 * an image over white: formats with alpha give the colours recovered from
 * that white, formats without alpha the image over white as stored. A
 * layer's alpha is its transparency channel; with PSDFILTER_WITH_MASK also
 * its user mask (the real user mask where the layer has one; a disabled
 * mask is not applied), its default colour outside the mask's rectangle.
 */
enum psdfilter_format {
    PSDFILTER_GRAY8 = 1,
    PSDFILTER_GRAYA8 = 2,
    PSDFILTER_RGB8 = 3,
    PSDFILTER_RGBA8 = 4,
    PSDFILTER_RGBA16 = 5,
    PSDFILTER_GRAY16 = 6,
    PSDFILTER_GRAYA16 = 7,
    PSDFILTER_RGB16 = 8,
    PSDFILTER_RGBA32F = 9,
    PSDFILTER_INDEX8 = 10
};
/* OR-ed into the format of a layer read: apply the layer's user mask to its transparency. */
#define PSDFILTER_WITH_MASK 0x100

/* Bytes of one pixel of the format, or 0 for an unknown format. */
PSDFILTER_API size_t psdfilter_format_bytes(int format);

/* The merged image, width x height pixels, rows `stride` bytes apart. */
PSDFILTER_API int psdfilter_read_merged(psdfilter_document* doc, int format, void* buffer, size_t stride);
/*
 * Layer `index`, its rectangle's pixels (right - left by bottom - top), with
 * its transparency in the alpha sample of formats that have one.
 */
PSDFILTER_API int psdfilter_read_layer(psdfilter_document* doc, int index, int format, void* buffer, size_t stride);

/*
 * Receives rows in order: `count` rows starting at `row`, `stride` bytes apart.
 * Returns 0 to go on; anything else stops the read with PSDFILTER_ERR_STOPPED.
 */
typedef int (*psdfilter_rows_callback)(void* user, uint32_t row, uint32_t count, const void* pixels, size_t stride);

/*
 * The same reads handed to a callback a band of rows at a time: memory stays
 * a few bands. A ZIP merged image (one stream of every channel) is the
 * exception where the read's memory budget holds its planes: it is then
 * inflated in one pass into them, as psdfilter_read_merged does, and streamed
 * with bounded memory otherwise.
 */
PSDFILTER_API int psdfilter_stream_merged(psdfilter_document* doc, int format, psdfilter_rows_callback callback,
                                          void* user);
PSDFILTER_API int psdfilter_stream_layer(psdfilter_document* doc, int index, int format,
                                         psdfilter_rows_callback callback, void* user);

/* The thumbnail resource, thumbnail_width x thumbnail_height, in PSDFILTER_RGB8 or PSDFILTER_RGBA8. */
PSDFILTER_API int psdfilter_read_thumbnail(psdfilter_document* doc, int format, void* buffer, size_t stride);

/* ------------------------------------------------------------------------ */
/* Rendering the layers                                                      */
/* ------------------------------------------------------------------------ */

/*
 * The visible layers flattened in order, in the document's size: every
 * blend mode, opacity and fill, transparency, user masks, clipping groups,
 * groups (pass-through or isolated), visibility and blending ranges, in the
 * document's colour space (grayscale, RGB, CMYK; 8, 16 and 32 bits), then
 * converted into the format as psdfilter_read_merged converts (any format
 * but PSDFILTER_INDEX8). Fill and shape layers stored without pixels are
 * drawn from their solid colour or gradient, held to their vector mask;
 * adjustment layers change what lies below them within their group;
 * masks take their density and feather, layers may knock out. What cannot
 * be drawn (layer effects the renderer does not draw, pattern fills
 * without pixels, adjustments whose settings cannot be read) is left out
 * and reported by psdfilter_render_skipped.
 * A document without layer records renders as its merged image (what
 * psdfilter_read_merged gives, in every colour mode). Layer modes the
 * compositor does not blend in (indexed, Lab, multichannel, bitmap), and
 * groups nested deeper than PSDFILTER_MAX_GROUP_DEPTH, give
 * PSDFILTER_ERR_UNSUPPORTED; damaged channels of a layer the render shows,
 * the reader's code. Only the part of each layer on the canvas is decoded;
 * memory is a few bands of rows per thread, plus the part on the canvas of
 * each ZIP-compressed layer channel.
 */
#define PSDFILTER_SKIPPED_EFFECTS 0x01u     /* layer effects (shadows, strokes, ...) */
#define PSDFILTER_SKIPPED_ADJUSTMENTS 0x02u /* adjustment layers */
#define PSDFILTER_SKIPPED_FILLS 0x04u       /* gradient and pattern fills without stored pixels */
#define PSDFILTER_SKIPPED_SHAPES 0x08u      /* vector shapes without stored pixels or a solid colour */
#define PSDFILTER_SKIPPED_OTHER 0x10u

/* The deepest nesting of groups a render draws (each level of isolation holds a band of pixels). */
#define PSDFILTER_MAX_GROUP_DEPTH 64

PSDFILTER_API int psdfilter_render(psdfilter_document* doc, int format, void* buffer, size_t stride);
PSDFILTER_API int psdfilter_stream_render(psdfilter_document* doc, int format, psdfilter_rows_callback callback,
                                          void* user);
/* PSDFILTER_SKIPPED_* flags of the document's last render (0 after a failed one). */
PSDFILTER_API unsigned psdfilter_render_skipped(const psdfilter_document* doc);

/*
 * Layer comps: states of the layers (visibility, position, appearance) the
 * document keeps by name. psdfilter_set_render_comp makes later renders draw
 * the layers as comp `index` has them (what it captured of their visibility,
 * their position, and their opacity, fill opacity and blend mode); -1 draws
 * them as the file has them. A fill or shape drawn from its settings keeps
 * its place.
 */
#define PSDFILTER_COMP_VISIBILITY 0x01u
#define PSDFILTER_COMP_POSITION 0x02u
#define PSDFILTER_COMP_APPEARANCE 0x04u

typedef struct psdfilter_layer_comp {
    size_t size;               /* sizeof(psdfilter_layer_comp), set by the caller */
    uint32_t id;
    const char* name;          /* UTF-8 and NUL-terminated; valid until close */
    size_t name_length;        /* bytes, without the NUL */
    unsigned captured;         /* PSDFILTER_COMP_* */
} psdfilter_layer_comp;

PSDFILTER_API int psdfilter_get_comp_count(psdfilter_document* doc, int* count);
PSDFILTER_API int psdfilter_get_comp(psdfilter_document* doc, int index, psdfilter_layer_comp* comp);
PSDFILTER_API int psdfilter_set_render_comp(psdfilter_document* doc, int index);

/*
 * The four-character key of a blend mode given by its key ("mul ", or "mul"
 * padded with spaces) or its name in any case ("multiply", "color-burn",
 * "pass-through"), into `key` with a NUL: 0, or PSDFILTER_ERR_VALUE for a
 * mode layer records do not store.
 */
PSDFILTER_API int psdfilter_blend_key(const char* mode, char key[5]);

/* ------------------------------------------------------------------------ */
/* Writing: new documents, and files opened for editing                     */
/* ------------------------------------------------------------------------ */

/*
 * A psdfilter_writer holds a document being written: a new one
 * (psdfilter_writer_new) or a file opened for editing
 * (psdfilter_writer_open). Layers are addressed as in psdfilter_get_layer:
 * index 0 is the bottom record; a group is its closing record (kind
 * PSDFILTER_LAYER_GROUP_END) below its layers and its own record above them.
 * Every change applies to the writer; psdfilter_writer_save (or _save_fd,
 * _save_to) writes the file.
 *
 * An edited file keeps everything the writer does not model (effects, text,
 * smart objects, resources, unknown blocks) byte for byte, and saved without
 * a change it is its own bytes. When its layers change, the merged image is
 * rendered again from them (as psdfilter_render draws them, in the
 * document's own colour space: grayscale, RGB or CMYK) and the file says it
 * holds real data; otherwise it is copied as stored. A new document's merged
 * image is the render of its layers, unless one is given
 * (psdfilter_writer_set_merged).
 *
 * Pixels given to psdfilter_writer_add_layer, psdfilter_writer_set_pixels
 * and psdfilter_writer_set_merged are not copied: the caller keeps them
 * unchanged until the writer is saved or closed. Their format matches the
 * document: PSDFILTER_GRAY8 or PSDFILTER_GRAYA8 for 8-bit grayscale,
 * PSDFILTER_RGB8 or PSDFILTER_RGBA8 for 8-bit RGB, the 16-bit forms for
 * 16-bit documents, PSDFILTER_RGBA32F for 32-bit RGB, PSDFILTER_INDEX8 for
 * the merged image of an indexed document (palette indices) or a bitmap
 * one (0 white, 1 black); the alpha sample becomes the layer's transparency,
 * or the merged image's transparency channel.
 *
 * Names are UTF-8 (stored as the Unicode name, with a Mac Roman name beside
 * it); blend modes a four-character key ("mul ") or a name ("multiply").
 * Values the format cannot store are refused with PSDFILTER_ERR_VALUE: a name
 * with NUL or that is not UTF-8, an unknown blend mode, more than 32,767
 * records, and groups nested deeper than PSDFILTER_MAX_WRITTEN_GROUP_DEPTH
 * (psd-tools, which walks the tree recursively, reads 987 levels and no
 * more) unless the file opened for editing already nested them so deep: a
 * document is always saved as deep as it came. Layers may lie partly or
 * wholly outside the canvas.
 */
typedef struct psdfilter_writer psdfilter_writer;

#define PSDFILTER_MAX_WRITTEN_GROUP_DEPTH 900

typedef struct psdfilter_new_options {
    size_t size;               /* sizeof(psdfilter_new_options) */
    uint32_t width, height;    /* 1..300,000; beyond 30,000 a side the file is a PSB */
    int mode;                  /* PSDFILTER_MODE_RGB, _GRAYSCALE or _CMYK; _BITMAP or _INDEXED (a merged image only) */
    int depth;                 /* 8, 16 or 32 (32 not for CMYK); 1 for bitmap, 8 for indexed */
    double resolution;         /* pixels per inch; 0 for 72 */
    const void* icc_profile;   /* an ICC profile to embed, or NULL */
    size_t icc_profile_bytes;
    int compression;           /* -1: as Photoshop (PackBits at 8 bits, else ZIP with prediction), or a psdfilter_compression */
    const uint8_t* palette;    /* indexed: 256 entries of red, green, blue (as psdfilter_get_palette gives them) */
} psdfilter_new_options;

PSDFILTER_API int psdfilter_writer_new(const psdfilter_new_options* options, psdfilter_writer** writer);
PSDFILTER_API int psdfilter_writer_open(const char* path, psdfilter_writer** writer);
PSDFILTER_API void psdfilter_writer_close(psdfilter_writer* writer);

/* Records, group records and their closing records included. */
PSDFILTER_API int psdfilter_writer_layer_count(const psdfilter_writer* writer);
/* The index of the topmost record named `utf8`, or PSDFILTER_ERR_INDEX. */
PSDFILTER_API int psdfilter_writer_find_layer(const psdfilter_writer* writer, const char* utf8);

PSDFILTER_API int psdfilter_writer_set_name(psdfilter_writer* writer, int index, const char* utf8);
PSDFILTER_API int psdfilter_writer_set_visible(psdfilter_writer* writer, int index, int visible);
PSDFILTER_API int psdfilter_writer_set_opacity(psdfilter_writer* writer, int index, int opacity);      /* 0..255 */
PSDFILTER_API int psdfilter_writer_set_fill_opacity(psdfilter_writer* writer, int index, int opacity); /* 0..255 */
PSDFILTER_API int psdfilter_writer_set_blend(psdfilter_writer* writer, int index, const char* blend);
PSDFILTER_API int psdfilter_writer_set_clipping(psdfilter_writer* writer, int index, int clipped);
/* Moves the layer (and its mask) by dx, dy pixels. */
PSDFILTER_API int psdfilter_writer_move_by(psdfilter_writer* writer, int index, int dx, int dy);
/* New pixels for a layer, at left, top; its user mask stays. */
PSDFILTER_API int psdfilter_writer_set_pixels(psdfilter_writer* writer, int index, int left, int top, uint32_t width,
                                              uint32_t height, int format, const void* pixels, size_t stride);
/* A new pixel layer whose record gets index `index` (the count: on top). */
PSDFILTER_API int psdfilter_writer_add_layer(psdfilter_writer* writer, int index, const char* name, int left, int top,
                                             uint32_t width, uint32_t height, int format, const void* pixels,
                                             size_t stride);
/*
 * A new empty group: its closing record at `index`, its own record above
 * it, whose index goes to *group (may be NULL). Open or closed in the
 * layers panel; blend "pass-through" or a mode of its own.
 */
PSDFILTER_API int psdfilter_writer_add_group(psdfilter_writer* writer, int index, const char* name, int open,
                                             const char* blend, int* group);
/* Removes a record; a group's record takes the whole group with it. */
PSDFILTER_API int psdfilter_writer_delete_layer(psdfilter_writer* writer, int index);
/* Moves a record (a group's record: the whole group) to stand at `to` among the records without it. */
PSDFILTER_API int psdfilter_writer_move_layer(psdfilter_writer* writer, int from, int to);
/* Replaces the data of one of a layer's tagged blocks (key: four characters), or adds the block. */
PSDFILTER_API int psdfilter_writer_set_layer_block(psdfilter_writer* writer, int index, const char* key,
                                                   const void* data, size_t size);

/*
 * The merged image, given rather than rendered: the document's width x
 * height pixels in a format of the document (above), its alpha (when the
 * format has one) kept as the merged image's transparency channel and its
 * colours stored over white, as Photoshop stores them.
 */
PSDFILTER_API int psdfilter_writer_set_merged(psdfilter_writer* writer, int format, const void* pixels,
                                              size_t stride);
/*
 * The file version a save writes as the document stands: 2 (a large
 * document, PSB) when a side is beyond 30,000 pixels or the file might pass
 * 2 GiB (its samples counted as if nothing compressed them), else 1 (PSD);
 * a file opened for editing keeps its version. Negative for a NULL writer.
 */
PSDFILTER_API int psdfilter_writer_version(const psdfilter_writer* writer);
/* Threads a save may use (to render and to compress): 0 (the default) every core, 1 the calling thread only. */
PSDFILTER_API int psdfilter_writer_set_threads(psdfilter_writer* writer, int threads);

/*
 * Writes the document to `path`, under a temporary name beside it that is
 * renamed into place when complete: a failure leaves any file at `path` as
 * it was. Saving onto the file being edited is safe. A file opened for
 * editing that has changed since (its size or modification time) is not
 * read again: PSDFILTER_ERR_CHANGED.
 */
PSDFILTER_API int psdfilter_writer_save(psdfilter_writer* writer, const char* path);
/*
 * Writes the document into an open descriptor, from where it stands, and
 * leaves it after the last byte written. A regular file open for reading
 * and writing (not for appending) is written in place; any other output (a
 * pipe, a socket, a file open for writing only) gets the bytes in order,
 * through a temporary file that is removed as soon as it is made. On
 * failure part of the document may have been written.
 */
PSDFILTER_API int psdfilter_writer_save_fd(psdfilter_writer* writer, int fd);
/*
 * Hands the document's bytes in order to `write` (pieces of at most 1 MiB),
 * through a temporary file as above; `write` returns 0 to go on, anything
 * else stops the save with PSDFILTER_ERR_STOPPED.
 */
typedef int (*psdfilter_write_callback)(void* user, const void* data, size_t size);
PSDFILTER_API int psdfilter_writer_save_to(psdfilter_writer* writer, psdfilter_write_callback write, void* user);

#ifdef __cplusplus
}
#endif

#endif
