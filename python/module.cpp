// The extension module `psdfilter._psdfilter` under the Python package
// `psdfilter` (python/psdfilter/__init__.py, which chooses how a source is
// opened): Photoshop documents as NumPy arrays, over the public C library.
//
//     import psdfilter
//     with psdfilter.open("poster.psd") as doc:
//         rgba = doc.merged()                  # (height, width, 4) uint8
//         for layer in doc.layers:
//             print(layer.name, layer.blend, layer.left, layer.top)
//             pixels = layer.pixels()          # None for groups and empty layers
//
// Pixels are decoded straight into the memory of the array returned, with
// the interpreter's lock released. A document is guarded by a lock of its
// own, so threads may share one (they take turns, and wait for it without
// holding the interpreter's lock); separate documents decode in parallel.
// Documents pickle as what they were opened from (a path, or the bytes of
// one opened from memory) and their settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/psdfilter.h"
#include "cli/batch.h"
#include "cli/decode_image.h"
#include "cli/failure.h"
#include "cli/output_files.h"

namespace py = pybind11;

namespace {

// A failure of the C library, raised in Python as the psdfilter.Error
// subclass named after its code, with the library's words (or `words`), the
// code and the code's name.
struct LibraryError {
    int code;
    // What the failed call was about, such as "layer 3" or a path; the exception translator puts
    // it before the words with ": " between, and leaves it out when empty.
    std::string context;
    std::string words;  // empty: the library's words for the code
};

// Held by the module (Error, and its subclasses by code in _error_classes):
// handles, so that nothing is released after the interpreter has ended.
py::handle errorClass;
py::handle errorClasses;

// The Error subclass of each code: the code's name in words ("FORMAT" ->
// FormatError); a few also derive from the built-in exception that says the
// same, so that `except IndexError` catches a layer index the file has not.
struct ErrorClass {
    int code;
    const char* name;
    const char* builtin;  // also derived from, or nullptr
};
// A code without a row here is raised as plain Error, because the translator falls back to
// errorClass; PSDFILTER_ERR_NO_DATA is one such code. Each row becomes a class, an attribute of
// the module and an entry of _error_classes at import.
constexpr ErrorClass kErrorClasses[] = {
    {PSDFILTER_ERR_NO_MEMORY, "NoMemoryError", "MemoryError"},
    {PSDFILTER_ERR_READ, "ReadError", nullptr},
    {PSDFILTER_ERR_FORMAT, "FormatError", nullptr},
    {PSDFILTER_ERR_OPEN, "OpenError", nullptr},
    {PSDFILTER_ERR_UNSUPPORTED, "UnsupportedError", nullptr},
    {PSDFILTER_ERR_COMPRESSION, "CompressionError", nullptr},
    {PSDFILTER_ERR_TOO_LARGE, "TooLargeError", nullptr},
    {PSDFILTER_ERR_ARGUMENT, "ArgumentError", "ValueError"},
    {PSDFILTER_ERR_INDEX, "IndexError", "IndexError"},
    {PSDFILTER_ERR_NO_PIXELS, "NoPixelsError", nullptr},
    {PSDFILTER_ERR_STOPPED, "StoppedError", nullptr},
};

// Text from the library as str: names as UTF-8 (a byte that is not is
// replaced, never raised), four-character keys byte for byte (Latin-1).
py::str utf8Text(const std::string& text)
{
    // With "replace" bad bytes become U+FFFD instead of failing, so a null result means another
    // Python error, such as no memory, which is already set and only has to be thrown on.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!decoded)
        throw py::error_already_set();
    // The decoder returned a new reference; stealing takes it over without counting it again, so
    // it is neither leaked nor dropped twice.
    return py::reinterpret_steal<py::str>(decoded);
}

py::str keyText(const std::string& key)
{
    // Latin-1 gives each of the 256 byte values the character of the same number, so a key of any
    // bytes decodes and its length and trailing spaces stay, as in 'mul '.
    PyObject* decoded = PyUnicode_DecodeLatin1(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
    if (!decoded)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// A failed call of the library: the words are what it said was wrong and
// where (psdfilter_last_error of `doc`, or of the thread's last open with
// null). `call` false: a refusal of the module's own, with the code's words.
void check(int code, const std::string& context = {}, const psdfilter_document* doc = nullptr, bool call = true)
{
    // The library's words are copied into the exception here, while a caller that holds the
    // document's lock still holds it, so that a later call on the document cannot replace them
    // first.
    if (code != PSDFILTER_OK)
        throw LibraryError{code, context, call ? psdfilter_last_error(doc) : ""};
}

struct FormatName {
    const char* name;
    int format;
};
// Read in two ways: formatFromName looks names up in it, and the module publishes the names, in
// this order, as FORMATS.
constexpr FormatName kFormats[] = {
    {"GRAY8", PSDFILTER_GRAY8},   {"GRAYA8", PSDFILTER_GRAYA8},   {"RGB8", PSDFILTER_RGB8},
    {"RGBA8", PSDFILTER_RGBA8},   {"RGBA16", PSDFILTER_RGBA16},   {"GRAY16", PSDFILTER_GRAY16},
    {"GRAYA16", PSDFILTER_GRAYA16}, {"RGB16", PSDFILTER_RGB16},   {"RGBA32F", PSDFILTER_RGBA32F},
    {"INDEX8", PSDFILTER_INDEX8},
};

// Matches the name exactly, case included, and raises ValueError otherwise. Callers resolve the
// name before they take the document's lock, so a misspelt one costs no waiting. The names in the
// message are written out by hand and must be kept in step with kFormats.
int formatFromName(const std::string& name)
{
    for (const FormatName& f : kFormats)
        if (name == f.name)
            return f.format;
    throw py::value_error("unknown pixel format '" + name + "' (GRAY8, GRAYA8, RGB8, RGBA8, GRAY16, GRAYA16, "
                          "RGB16, RGBA16, RGBA32F or INDEX8)");
}

// An uninitialised array for `height` rows of `width` pixels of the format:
// 2-D for one sample a pixel, 3-D otherwise; uint8, uint16 or float32.
py::array makeArray(int format, uint32_t width, uint32_t height, size_t* stride)
{
    const size_t pixelBytes = psdfilter_format_bytes(format);
    // Any format not named below counts as one byte a sample. A new 16-bit or float format has to
    // be added here, or its array would get uint8 elements and too many samples a pixel.
    size_t sampleBytes = 1;
    if (format == PSDFILTER_RGBA16 || format == PSDFILTER_GRAY16 || format == PSDFILTER_GRAYA16 ||
        format == PSDFILTER_RGB16)
        sampleBytes = 2;
    else if (format == PSDFILTER_RGBA32F)
        sampleBytes = 4;
    // Samples per pixel follow from the two sizes: RGBA16 at 8 bytes a pixel and 2 a sample gives
    // 4, so the shape is (height, width, 4); GRAY16 at 2 and 2 gives 1, so the last axis is left
    // out.
    const auto samples = static_cast<py::ssize_t>(pixelBytes / sampleBytes);
    *stride = pixelBytes * width;
    py::dtype dtype = sampleBytes == 1 ? py::dtype::of<uint8_t>()
                      : sampleBytes == 2 ? py::dtype::of<uint16_t>()
                                         : py::dtype::of<float>();
    // Rows come first, as NumPy images have them: 640 wide and 480 high is the shape (480, 640).
    std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)};
    if (samples > 1)
        shape.push_back(samples);
    // Made without strides, the array is C-ordered and packed, which is what makes the stride of
    // pixelBytes * width given to the caller right: 640 pixels of RGBA8 are 2,560 bytes a row with
    // no padding.
    return py::array(dtype, shape);
}

// Returns string literals, so callers need not free or copy them. A kind this switch does not know
// reads as "unknown" instead of raising, so the layer can still be listed.
const char* kindName(int kind)
{
    switch (kind) {
    case PSDFILTER_LAYER_PIXEL:
        return "pixel";
    case PSDFILTER_LAYER_GROUP_START:
        return "group";
    case PSDFILTER_LAYER_GROUP_END:
        return "group_end";
    case PSDFILTER_LAYER_ADJUSTMENT:
        return "adjustment";
    case PSDFILTER_LAYER_FILL:
        return "fill";
    case PSDFILTER_LAYER_TEXT:
        return "text";
    case PSDFILTER_LAYER_SMART_OBJECT:
        return "smart_object";
    case PSDFILTER_LAYER_SHAPE:
        return "shape";
    default:
        return "unknown";
    }
}

// Declared ahead because Layer and Document refer to each other: Layer holds a pointer to its
// document, and Document's methods take a Layer. Layer's methods are therefore defined after
// Document is complete.
class Document;

// A layer's properties, read once when the document's layers are first asked
// for; pixels() decodes through the document.
struct Layer {
    std::shared_ptr<Document> document;
    // The position in the library's own layer order, which the library's layer calls take;
    // pickling a layer stores it together with the document.
    int index = 0;
    // A copy of the library's record. layerPixels sizes its array from the rectangle in it,
    // without another call to the library.
    psdfilter_layer fields{};
    // Kept as the library's bytes and turned into str by utf8Text on each access, so a name with
    // invalid UTF-8 can still be read.
    std::string name;

    py::object pixels(const std::string& format, bool mask) const;
    // The text of a text layer (None for other layers), its runs, paragraphs
    // and layout.
    py::object text() const;
    py::object textRuns() const;
    py::object textParagraphs() const;
    py::object textDetails() const;
    // A placed layer's placement (None for other layers), and the bytes of
    // the file it shows when they are embedded.
    py::object smartObject() const;
    py::object smartObjectData() const;
    py::object smartObjectPixels(const std::string& format) const;
};

// Only the two outside kinds are tested for; any other value, including one this module does not
// know, reads as "embedded".
const char* linkName(int link)
{
    switch (link) {
    case PSDFILTER_LINK_EXTERNAL:
        return "external";
    case PSDFILTER_LINK_ALIAS:
        return "alias";
    default:
        return "embedded";
    }
}

py::tuple numbers(const double* values, size_t count)
{
    py::tuple t(count);
    for (size_t i = 0; i < count; ++i)
        t[i] = values[i];
    return t;
}

py::dict linkedFileDict(const psdfilter_linked_file& f)
{
    py::dict d;
    d["unique_id"] = py::str(f.unique_id);
    d["file_name"] = py::str(f.file_name);
    d["file_type"] = py::str(f.file_type);
    // Handed over as exactly four raw bytes, not as text, so NUL and non-ASCII bytes in the stored
    // type survive.
    d["stored_type"] = py::bytes(f.stored_type, 4);
    d["link"] = linkName(f.link);
    d["length"] = f.length;
    // An empty path becomes None. The py::object around the str gives both arms of the conditional
    // one type, which C++ needs; the same wrapping recurs in the dicts below.
    d["path"] = f.path[0] ? py::object(py::str(f.path)) : py::none();
    d["file_size"] = f.file_size;
    return d;
}

// Copies the placement into Python objects, so the dict does not depend on the library's record
// once it is built. Optional parts are None when the record lacks them, so callers can test for
// them without knowing the library's flags.
py::dict smartObjectDict(const psdfilter_smart_object& o)
{
    py::dict d;
    d["unique_id"] = py::str(o.unique_id);
    // A negative number means that no linked file of the document belongs to the placement; from 0
    // up it is an index into linked_files.
    d["linked_file"] = o.linked_file >= 0 ? py::object(py::int_(o.linked_file)) : py::none();
    d["linked_outside"] = o.linked_outside != 0;
    d["corners"] = numbers(o.corners, 8);
    d["perspective"] = o.has_perspective ? py::object(numbers(o.perspective, 8)) : py::none();
    d["size"] = o.has_size ? py::object(py::make_tuple(o.width, o.height)) : py::none();
    // Zero or less stands for no resolution and becomes None.
    d["resolution"] = o.resolution > 0 ? py::object(py::float_(o.resolution)) : py::none();
    d["page"] = o.page;
    d["pages"] = o.pages;
    py::dict warp;
    warp["style"] = py::str(o.warp_style);
    warp["value"] = o.warp_value;
    warp["perspective"] = o.warp_perspective;
    warp["perspective_other"] = o.warp_perspective_other;
    warp["vertical"] = o.warp_vertical != 0;
    warp["bounds"] = numbers(o.warp_bounds, 4);
    if (o.mesh) {
        py::list mesh;
        // The mesh is one flat run of numbers, two for each point: point i is at 2 * i and 2 * i +
        // 1. A mesh of 4 columns and 4 rows gives 16 tuples from 32 numbers.
        for (uint32_t i = 0; i < o.mesh_columns * o.mesh_rows; ++i)
            mesh.append(py::make_tuple(o.mesh[2 * i], o.mesh[2 * i + 1]));
        warp["mesh"] = mesh;
        warp["mesh_columns"] = o.mesh_columns;
        warp["mesh_rows"] = o.mesh_rows;
    } else {
        // Without a mesh only this key is set; "mesh_columns" and "mesh_rows" are absent, so
        // readers must look at "mesh" first.
        warp["mesh"] = py::none();
    }
    d["warp"] = warp;
    return d;
}

// Left is the answer for PSDFILTER_ALIGN_LEFT and equally for a value this switch does not know.
const char* alignmentName(int alignment)
{
    switch (alignment) {
    case PSDFILTER_ALIGN_RIGHT:
        return "right";
    case PSDFILTER_ALIGN_CENTER:
        return "center";
    case PSDFILTER_ALIGN_JUSTIFY_LEFT:
        return "justify-left";
    case PSDFILTER_ALIGN_JUSTIFY_RIGHT:
        return "justify-right";
    case PSDFILTER_ALIGN_JUSTIFY_CENTER:
        return "justify-center";
    case PSDFILTER_ALIGN_JUSTIFY_ALL:
        return "justify-all";
    default:
        return "left";
    }
}

py::dict runDict(const psdfilter_text_run& r)
{
    py::dict d;
    d["start"] = r.start;
    d["length"] = r.length;
    d["font"] = py::str(r.font);
    d["size"] = r.size;
    // None says that the run has no colour of its own in the record, which differs from black, (0,
    // 0, 0, 1).
    d["color"] = r.has_color ? py::object(py::make_tuple(r.color[0], r.color[1], r.color[2], r.color[3])) : py::none();
    d["tracking"] = r.tracking;
    // None stands for automatic leading; r.leading is left unread then, so a number in the dict is
    // one that was set.
    d["leading"] = r.auto_leading ? py::object(py::none()) : py::object(py::float_(r.leading));
    d["faux_bold"] = r.faux_bold != 0;
    d["faux_italic"] = r.faux_italic != 0;
    d["underline"] = r.underline != 0;
    d["strikethrough"] = r.strikethrough != 0;
    return d;
}

// Waits for a document's lock with the interpreter's lock released, so that
// other Python threads run while one thread decodes; holds it until the end
// of the scope. Take it with the interpreter's lock held.
class DocumentLock {
public:
    explicit DocumentLock(std::mutex& mutex)
    {
        // The interpreter's lock must be given up before waiting. A thread that already has the
        // mutex may need the interpreter's lock to go on, and if this one waited for the mutex
        // while keeping it, neither could move.
        py::gil_scoped_release unlocked;
        // The mutex goes into the member, which outlives `unlocked`: when the constructor returns,
        // the thread has both the mutex and the interpreter's lock.
        lock_ = std::unique_lock<std::mutex>(mutex);
    }

private:
    // Starts empty and is filled in the constructor's body, because the waiting has to happen
    // inside the scope of gil_scoped_release.
    std::unique_lock<std::mutex> lock_;
};

// Owns one library handle and the mutex that lets one thread at a time use it. Short queries take
// DocumentLock and keep the interpreter's lock while they build Python objects; decode,
// linkedFileData and savePng drop it for the long work. A null handle means closed. It must live
// in a shared_ptr, since layers() calls shared_from_this.
class Document : public std::enable_shared_from_this<Document> {
public:
    // `path` (bytes) for a document opened from a file, else `bytes`, the
    // object whose memory it reads (kept alive, its buffer held, until the
    // document is closed).
    Document(psdfilter_document* handle, py::object path, py::object bytes, std::shared_ptr<Py_buffer> buffer)
        : handle_(handle), path_(std::move(path)), bytes_(std::move(bytes)), buffer_(std::move(buffer))
    {
        // The constructor owns the handle from its first line, so it also closes it on failure: a
        // destructor does not run for an object whose constructor threw, and the caller has no
        // other reason to close it.
        if (const int result = psdfilter_get_info(handle_, &info_); result != PSDFILTER_OK) {
            // The words are copied before the handle they are asked from is closed.
            const LibraryError error{result, {}, psdfilter_last_error(handle_)};
            psdfilter_close(handle_);
            handle_ = nullptr;
            throw error;
        }
    }
    // The last reference is gone, so no thread uses the document: nothing to
    // wait for (nor an interpreter's lock to give up, also while the
    // interpreter shuts down).
    ~Document()
    {
        // The handle is closed before the buffer is released, because a document opened from
        // memory reads from that buffer.
        psdfilter_close(handle_);
        buffer_.reset();
    }

    void close()
    {
        {
            // Waits for a decode that another thread has in progress, so the handle is not closed
            // under it. Threads that get the mutex later find the null handle and raise
            // ValueError.
            DocumentLock guard(mutex_);
            psdfilter_close(handle_);
            handle_ = nullptr;
        }
        // Only now that no handle reads the memory is the buffer let go; a bytearray, for
        // instance, can be resized again from here on. bytes_ still refers to the object, but its
        // memory is no longer held.
        buffer_.reset();
    }

    // What the document was opened from, for pickling.
    const py::object& path() const { return path_; }
    // Copies the held memory into a new bytes object, so a document opened from a bytearray or
    // memoryview pickles as plain bytes with the contents at that moment.
    py::object bytes() const
    {
        // The buffer is also null for a document opened from a path, so callers must test path()
        // first, as __reduce__ does.
        if (!buffer_)
            throw py::value_error("the document is closed");
        return py::bytes(static_cast<const char*>(buffer_->buf), static_cast<size_t>(buffer_->len));
    }

    // Filled once by the constructor and not changed after, so reading the sizes and counts takes
    // no lock.
    const psdfilter_info& info() const { return info_; }

    void setMaxPixels(uint64_t maxPixels)
    {
        DocumentLock guard(mutex_);
        // The words asked for are the code's own (`call` false), not the library's last message.
        check(psdfilter_set_max_pixels(open(), maxPixels), {}, nullptr, false);
        // Remembered only after the library accepted it, so this copy and the library's setting
        // agree. The copy serves decode's early check, savePng's request and pickling.
        maxPixels_ = maxPixels;
    }
    uint64_t maxPixels() const { return maxPixels_; }
    void setThreads(int threads)
    {
        DocumentLock guard(mutex_);
        check(psdfilter_set_threads(open(), threads), {}, nullptr, false);
        // Remembered for the `threads` property and for pickling; the library has its own setting
        // from the call above.
        threads_ = threads;
    }
    int threads() const { return threads_; }

    py::list layers()
    {
        if (!layers_) {
            py::list list;
            DocumentLock guard(mutex_);
            for (int i = 0; i < info_.layer_count; ++i) {
                Layer layer;
                // Works only because a shared_ptr already owns the document; both open functions
                // create it with make_shared.
                layer.document = shared_from_this();
                layer.index = i;
                // When a layer cannot be read, the exception leaves layers_ unset, so the next
                // access starts again from layer 0 and a partial list is never kept.
                check(psdfilter_get_layer(open(), i, &layer.fields), {}, handle_);
                const char* name = nullptr;
                size_t length = 0;
                check(psdfilter_get_layer_name(open(), i, &name, &length), {}, handle_);
                // Assigned with the library's length, so a NUL inside a name does not cut it
                // short.
                layer.name.assign(name, length);
                list.append(py::cast(std::move(layer)));
            }
            layers_ = list;
        }
        return py::list(*layers_);
    }

    py::object palette()
    {
        // Room for 256 colours of three bytes, 256 * 3 = 768, the most an 8-bit index can address.
        uint8_t rgb[768];
        int count = 0;
        {
            DocumentLock guard(mutex_);
            const int result = psdfilter_get_palette(open(), rgb, &count);
            // This code is an answer, not a failure, here: the document has no palette to give,
            // and Python sees None.
            if (result == PSDFILTER_ERR_UNSUPPORTED)
                return py::none();
            check(result, {}, handle_);
        }
        // Built after the lock is released, from the local copy: `count` rows of red, green and
        // blue, so 16 colours give the shape (16, 3) and a copy of 48 bytes.
        py::array_t<uint8_t> array({static_cast<py::ssize_t>(count), py::ssize_t{3}});
        std::memcpy(array.mutable_data(), rgb, static_cast<size_t>(count) * 3);
        return array;
    }

    // Decodes into a fresh array of width x height pixels: `read` does the
    // decoding into (buffer, stride) with the interpreter's lock released.
    template <typename Read>
    py::array decode(int format, uint32_t width, uint32_t height, Read read)
    {
        // Refused before makeArray, which divides by the sample size and would otherwise build an
        // array with no samples a pixel.
        if (psdfilter_format_bytes(format) == 0)
            check(PSDFILTER_ERR_ARGUMENT, {}, nullptr, false);
        // The limit holds before the array is made, as it does in the library.
        if (maxPixels_ != 0 && uint64_t{width} * height > maxPixels_)
            check(PSDFILTER_ERR_TOO_LARGE, {}, nullptr, false);
        size_t stride = 0;
        py::array array = makeArray(format, width, height, &stride);
        // Taken while the interpreter's lock is still held; from here the decoder works on the
        // bare pointer, and `array` keeps the memory alive.
        void* buffer = array.mutable_data();
        int result = PSDFILTER_OK;
        // Filled under the mutex, because another thread's call on the same handle could replace
        // the library's message as soon as the mutex is free.
        std::string detail;
        {
            // The order of these two matters. The interpreter's lock goes first, so waiting for
            // the mutex stops nobody; destruction runs in reverse, so the mutex is free before
            // this thread queues for the interpreter's lock again.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> guard(mutex_);
            // The handle is tested only with the mutex held, since close() may have run while this
            // thread waited. The code given for a closed document does not reach Python: the test
            // of handle_ below raises ValueError instead.
            result = handle_ ? read(handle_, buffer, stride) : PSDFILTER_ERR_ARGUMENT;
            if (result != PSDFILTER_OK && handle_)
                detail = psdfilter_last_error(handle_);
        }
        if (!handle_)
            throw py::value_error("the document is closed");
        if (result != PSDFILTER_OK)
            throw LibraryError{result, {}, detail};
        return array;
    }

    py::array merged(const std::string& format)
    {
        const int code = formatFromName(format);
        // `read` runs without the interpreter's lock, so these lambdas capture plain numbers by
        // value and touch no Python object; a new one must do the same.
        return decode(code, info_.width, info_.height, [code](psdfilter_document* doc, void* buffer, size_t stride) {
            return psdfilter_read_merged(doc, code, buffer, stride);
        });
    }

    // The layer comps: a dict each (id, name, and whether it keeps the
    // layers' visibility, position and appearance).
    py::list comps()
    {
        DocumentLock guard(mutex_);
        psdfilter_document* doc = open();
        int count = 0;
        check(psdfilter_get_comp_count(doc, &count));
        py::list out;
        for (int i = 0; i < count; ++i) {
            psdfilter_layer_comp comp{};
            // The struct goes in zeroed and carrying its own size; both must come before the call
            // that fills it.
            comp.size = sizeof comp;
            check(psdfilter_get_comp(doc, i, &comp));
            py::dict entry;
            entry["id"] = comp.id;
            // The name comes with a length, which is used instead of a search for a NUL, and the
            // string is a copy of its own.
            entry["name"] = utf8Text(std::string(comp.name, comp.name_length));
            // `captured` is a set of bits; each of the three flags is tested by itself, so a comp
            // may keep any combination of them.
            entry["visibility"] = (comp.captured & PSDFILTER_COMP_VISIBILITY) != 0;
            entry["position"] = (comp.captured & PSDFILTER_COMP_POSITION) != 0;
            entry["appearance"] = (comp.captured & PSDFILTER_COMP_APPEARANCE) != 0;
            out.append(entry);
        }
        return out;
    }

    // The index of the comp of that name; KeyError when there is none.
    int compNamed(const std::string& name)
    {
        DocumentLock guard(mutex_);
        psdfilter_document* doc = open();
        int count = 0;
        check(psdfilter_get_comp_count(doc, &count));
        for (int i = 0; i < count; ++i) {
            psdfilter_layer_comp comp{};
            comp.size = sizeof comp;
            check(psdfilter_get_comp(doc, i, &comp));
            // Compares the UTF-8 bytes exactly, without folding case or normalising. When several
            // comps share a name, the lowest index wins and the others cannot be reached by name.
            if (std::string(comp.name, comp.name_length) == name)
                return i;
        }
        throw py::key_error("no layer comp is named '" + name + "'");
    }

    py::array render(const std::string& format, const std::optional<std::string>& comp)
    {
        const int code = formatFromName(format);
        // Looked up before decode and not inside it: compNamed takes the mutex itself, and
        // std::mutex cannot be locked twice by one thread. -1 means the document as saved, without
        // a comp.
        const int index = comp ? compNamed(*comp) : -1;
        return decode(code, info_.width, info_.height, [code, index](psdfilter_document* doc, void* buffer, size_t stride) {
            // Choosing the comp and rendering happen under one hold of the mutex, so a render by
            // another thread cannot change the choice in between.
            int result = psdfilter_set_render_comp(doc, index);
            if (result == PSDFILTER_OK)
                result = psdfilter_render(doc, code, buffer, stride);
            // Put back also when the render failed, because the choice stays with the handle, and
            // savePng with render=True uses the same handle without choosing a comp. The result of
            // this call is dropped, so the render's own result is the one reported.
            if (index >= 0)
                psdfilter_set_render_comp(doc, -1);
            return result;
        });
    }

    // What the last render could not draw: SKIPPED_* flags.
    unsigned renderSkipped()
    {
        DocumentLock guard(mutex_);
        return psdfilter_render_skipped(open());
    }

    py::object thumbnail(const std::string& format)
    {
        if (!info_.has_thumbnail)
            return py::none();
        const int code = formatFromName(format);
        // The array has the thumbnail's own size, not the document's, and passes the same
        // max_pixels check as every decode.
        return decode(code, info_.thumbnail_width, info_.thumbnail_height,
                      [code](psdfilter_document* doc, void* buffer, size_t stride) {
                          return psdfilter_read_thumbnail(doc, code, buffer, stride);
                      });
    }

    py::object layerPixels(const Layer& layer, const std::string& format, bool mask)
    {
        const int code = formatFromName(format);
        // Widened before subtracting: edges of -2,000,000,000 and 2,000,000,000 are 4,000,000,000
        // apart, which a 32-bit int cannot hold.
        const int64_t width = int64_t{layer.fields.right} - layer.fields.left;
        const int64_t height = int64_t{layer.fields.bottom} - layer.fields.top;
        // Also catches a rectangle whose edges are equal or reversed, so the casts to uint32_t
        // below see only positive sizes.
        if (!layer.fields.has_pixels || width <= 0 || height <= 0)
            return py::none();
        const int index = layer.index;
        // The mask flag goes only to the library. decode gets the plain code, because
        // psdfilter_format_bytes and makeArray compare whole format codes and the array has the
        // same shape with or without the mask.
        const int requested = code | (mask ? PSDFILTER_WITH_MASK : 0);
        return decode(code, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                      [index, requested](psdfilter_document* doc, void* buffer, size_t stride) {
                          return psdfilter_read_layer(doc, index, requested, buffer, stride);
                      });
    }

    // A placed layer drawn from its picture (psdfilter_render_smart_object).
    py::object smartObjectPixels(const Layer& layer, const std::string& format)
    {
        // has_pixels is not asked here, unlike in layerPixels: the picture comes from the linked
        // file, and the layer's rectangle only sets the size of the array.
        const int code = formatFromName(format);
        const int64_t width = int64_t{layer.fields.right} - layer.fields.left;
        const int64_t height = int64_t{layer.fields.bottom} - layer.fields.top;
        if (width <= 0 || height <= 0)
            return py::none();
        const int index = layer.index;
        return decode(code, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                      [index, code](psdfilter_document* doc, void* buffer, size_t stride) {
                          return psdfilter_render_smart_object(doc, index, code, buffer, stride);
                      });
    }

    py::object icc() const
    {
        if (!info_.icc_profile)
            return py::none();
        return py::bytes(reinterpret_cast<const char*>(info_.icc_profile), info_.icc_profile_length);
    }

    // The layer's text record, or null for a layer that is not a text layer.
    const psdfilter_text* layerText(int index)
    {
        DocumentLock guard(mutex_);
        const psdfilter_text* text = nullptr;
        const int result = psdfilter_get_layer_text(open(), index, &text);
        // No data is an ordinary answer, not an error, so Layer's methods can turn the null into
        // None for layers of other kinds.
        if (result == PSDFILTER_ERR_NO_DATA)
            return nullptr;
        check(result, "layer " + std::to_string(index));
        // The record belongs to the library, not to the caller, and must not be freed; Layer's
        // methods copy what they need into Python objects and do not keep the pointer.
        return text;
    }

    // The layer's placement, or null for a layer that is not placed.
    const psdfilter_smart_object* layerSmartObject(int index)
    {
        DocumentLock guard(mutex_);
        const psdfilter_smart_object* object = nullptr;
        const int result = psdfilter_get_smart_object(open(), index, &object);
        // Handled as in layerText: null says that the layer is not placed, and other failures
        // raise.
        if (result == PSDFILTER_ERR_NO_DATA)
            return nullptr;
        check(result, "layer " + std::to_string(index));
        return object;
    }

    // The order of the list is the library's, so the "linked_file" number of a smart object's dict
    // is an index into it and the argument that linked_file_data takes.
    py::list linkedFiles()
    {
        DocumentLock guard(mutex_);
        int count = 0;
        check(psdfilter_get_linked_file_count(open(), &count));
        py::list files;
        for (int i = 0; i < count; ++i) {
            const psdfilter_linked_file* file = nullptr;
            check(psdfilter_get_linked_file(open(), i, &file));
            files.append(linkedFileDict(*file));
        }
        return files;
    }

    // The embedded bytes of linked file `index`; None for a file that is not embedded.
    py::object linkedFileData(int index)
    {
        // Works in two holds of the lock: the first learns the length, then the bytes object is
        // made with the interpreter's lock held, and the second reads into it with that lock
        // released.
        uint64_t length = 0;
        {
            DocumentLock guard(mutex_);
            const psdfilter_linked_file* file = nullptr;
            check(psdfilter_get_linked_file(open(), index, &file));
            length = file->length;
        }
        // A length of 0 is how a file without embedded data shows here, so an embedded file that
        // is empty gives None too.
        if (length == 0)
            return py::none();
        // A null pointer asks Python for a bytes object of this length with its contents unset.
        // Writing into it is allowed only because no other code has seen it yet; it is returned
        // after the read has succeeded.
        py::bytes bytes(nullptr, static_cast<size_t>(length));
        char* buffer = PyBytes_AsString(bytes.ptr());
        int result = PSDFILTER_OK;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> guard(mutex_);
            // The handle is tested again, because the document may have been closed between the
            // two holds of the lock.
            result = handle_ ? psdfilter_read_linked_file(handle_, index, 0, buffer, static_cast<size_t>(length))
                             : PSDFILTER_ERR_ARGUMENT;
        }
        check(result, "linked file " + std::to_string(index));
        return bytes;
    }

    bool closed() const { return handle_ == nullptr; }

    // Writes a PNG file as `psdfilter decode` (or, with render, `psdfilter
    // render`) writes it: the merged image, or layer `layer`, decoded straight
    // into the PNG encoder, the file appearing whole or not at all.
    void savePng(const py::object& target, std::optional<int> layer, bool render, int depth,
                 const std::string& compression, int threads)
    {
        cli::DecodeRequest request;
        // With both `render` and `layer` given, render wins and the composited picture is written.
        request.picture = render ? cli::Picture::Render : layer ? cli::Picture::Layer : cli::Picture::Merged;
        request.layerIndex = layer.value_or(-1);
        request.outputDepth = depth;
        request.maxPixels = maxPixels_;
        // Zero and negative counts become 1, so the encoder is not asked for fewer than one
        // thread.
        request.png.threads = threads > 0 ? threads : 1;
        // Looks the name up and stores the setting in the request in one step; false means an
        // unknown name.
        if (!cli::compressionNamed(compression, &request.png.compression))
            throw py::value_error("compression must be 'fast', 'default' or 'small', not '" + compression + "'");
        // 0, the default, means that the caller asked for no depth, so it passes without the test.
        if (depth != 0 && !cli::isOutputDepth(depth))
            throw py::value_error("depth must be 1, 8, 16, 24, 32 or 48");
        // os.fsencode takes str, bytes and path objects and gives the bytes the system uses for
        // the name, so names that are not valid UTF-8 work as well.
        const std::string output = py::bytes(py::module_::import("os").attr("fsencode")(target));
        // The source's name for messages only; nothing is opened by it.
        const std::string shown = path_.is_none() ? std::string("<bytes>") : std::string(py::bytes(path_));
        std::optional<cli::Failure> failure;
        {
            // Here the document's lock comes first, the reverse of decode, because DocumentLock
            // must be taken with the interpreter's lock held and releases that by itself while it
            // waits. At the end of the scope the interpreter's lock comes back before the mutex is
            // freed.
            DocumentLock guard(mutex_);
            py::gil_scoped_release unlocked;
            if (!handle_)
                failure = cli::Failure(shown, "the document is closed", PSDFILTER_ERR_READ);
            else
                try {
                    // Tested before the output file is made, so a wrong extension leaves nothing
                    // behind.
                    cli::requireExtension(output, ".png");
                    cli::Document document(handle_, shown);
                    cli::OutputFile out(output);
                    cli::decodeToPng(document, request, out.stream(), output, nullptr);
                    // Reached only when the whole picture has been encoded; an exception above
                    // skips it, and the output is then not put in place.
                    out.commit();
                } catch (const cli::Failure& failed) {
                    // Kept as a value and raised below, when the interpreter's lock is held again
                    // and both scopes have ended.
                    failure = failed;
                }
        }
        if (!handle_)
            throw py::value_error("the document is closed");
        // The message reads "file: what went wrong". It goes in as the words, with the context
        // empty, so the translator adds nothing before it.
        if (failure)
            throw LibraryError{libraryCode(failure->code()), {}, failure->file() + ": " + failure->what()};
    }

private:
    // The handle for a library call, or ValueError once the document is closed. Call it with
    // mutex_ held: otherwise close() could invalidate the handle between this test and its use.
    psdfilter_document* open() const
    {
        if (!handle_)
            throw py::value_error("the document is closed");
        return handle_;
    }

    // The code an Error of the tool's code takes (the tool's failures carry
    // the library's codes): a failure to write the PNG is an OpenError.
    static int libraryCode(int32_t toolCode)
    {
        // Both codes have no row in kErrorClasses and would be raised as plain Error; mapped, they
        // reach Python as OpenError. Other codes pass unchanged.
        return toolCode == PSDFILTER_ERR_CREATE || toolCode == PSDFILTER_ERR_WRITE ? PSDFILTER_ERR_OPEN : toolCode;
    }

    // Null once closed. close() changes it with mutex_ held, so a test made under the mutex stays
    // true until the mutex is released.
    psdfilter_document* handle_;
    py::object path_;                  // bytes, or None for a document read from memory
    py::object bytes_;                 // the object a document from memory reads
    std::shared_ptr<Py_buffer> buffer_;  // its memory, held while the document is open
    psdfilter_info info_{};
    // Guards the handle and what the library keeps with it. It is not recursive: a method that
    // holds it must not call another that takes it.
    std::mutex mutex_;
    // Starts at the library's default. 0 switches off decode's early check, which multiplies in 64
    // bits: 70,000 x 70,000 is 4,900,000,000 pixels and would wrap in 32.
    uint64_t maxPixels_ = PSDFILTER_DEFAULT_MAX_PIXELS;
    // 0 until a count is set, and pickled as such.
    int threads_ = 0;
    // Empty until the first access, which tells "not read yet" apart from a document that has no
    // layers, whose list is empty.
    std::optional<py::list> layers_;
};

py::object Layer::pixels(const std::string& format, bool mask) const
{
    return document->layerPixels(*this, format, mask);
}

py::object Layer::text() const
{
    const psdfilter_text* t = document->layerText(index);
    if (!t)
        return py::none();
    // The length is passed along, so text that contains NUL characters is not cut at the first
    // one.
    return py::str(t->content, t->content_length);
}

py::object Layer::textRuns() const
{
    const psdfilter_text* t = document->layerText(index);
    if (!t)
        return py::none();
    py::list runs;
    for (size_t i = 0; i < t->run_count; ++i)
        runs.append(runDict(t->runs[i]));
    return runs;
}

py::object Layer::textParagraphs() const
{
    const psdfilter_text* t = document->layerText(index);
    if (!t)
        return py::none();
    py::list paragraphs;
    for (size_t i = 0; i < t->paragraph_count; ++i) {
        py::dict d;
        // Start and length are passed on as the library counts them, in the same units as those of
        // the style runs.
        d["start"] = t->paragraphs[i].start;
        d["length"] = t->paragraphs[i].length;
        d["alignment"] = alignmentName(t->paragraphs[i].alignment);
        paragraphs.append(d);
    }
    return paragraphs;
}

py::object Layer::smartObject() const
{
    const psdfilter_smart_object* o = document->layerSmartObject(index);
    return o ? py::object(smartObjectDict(*o)) : py::none();
}

py::object Layer::smartObjectPixels(const std::string& format) const
{
    // Asked first so that a layer that is not placed gives None; the drawing call would report it
    // as a failure.
    if (!document->layerSmartObject(index))
        return py::none();
    return document->smartObjectPixels(*this, format);
}

py::object Layer::smartObjectData() const
{
    const psdfilter_smart_object* o = document->layerSmartObject(index);
    // Two different cases end in None here: the layer is not placed, or its placement names no
    // linked file. linkedFileData adds a third, a file whose data is not embedded.
    if (!o || o->linked_file < 0)
        return py::none();
    return document->linkedFileData(o->linked_file);
}

py::object Layer::textDetails() const
{
    const psdfilter_text* t = document->layerText(index);
    if (!t)
        return py::none();
    py::dict d;
    // Six numbers in the library's order, as a flat tuple.
    d["transform"] = py::make_tuple(t->transform[0], t->transform[1], t->transform[2], t->transform[3],
                                    t->transform[4], t->transform[5]);
    d["box"] = t->has_box ? py::object(py::make_tuple(t->box[0], t->box[1], t->box[2], t->box[3])) : py::none();
    d["vertical"] = t->vertical != 0;
    d["anti_alias"] = py::str(t->anti_alias);
    py::dict warp;
    warp["style"] = py::str(t->warp_style);
    warp["value"] = t->warp_value;
    warp["perspective"] = t->warp_perspective;
    warp["perspective_other"] = t->warp_perspective_other;
    warp["vertical"] = t->warp_vertical != 0;
    d["warp"] = warp;
    return d;
}

// The document's settings, given at open.
void applySettings(Document& document, std::optional<uint64_t> maxPixels, std::optional<int> threads)
{
    // A setting that was not given leaves the library's default in place. When one is refused, the
    // exception leaves the open function, whose shared_ptr is the only owner, and so the document
    // is closed again.
    if (maxPixels)
        document.setMaxPixels(*maxPixels);
    if (threads)
        document.setThreads(*threads);
}

// Raises the OSError (FileNotFoundError, PermissionError, IsADirectoryError,
// ...) that says why a path cannot be opened, when the system says so.
void raiseWhyNotOpened(const std::string& path, const py::object& shown)
{
    int error = 0;
    // The library's code says only that opening failed, so the path is opened once more to get
    // errno. When this attempt succeeds on something other than a directory, the function returns
    // normally and the caller raises the library's own error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        // A directory can be opened for reading without an error, so it has to be recognised by
        // its type and given the code that a read would have met.
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
            error = EISDIR;
        ::close(fd);
    }
    if (error != 0) {
        // Set again just before the call that reads it, because calls in between may change errno.
        // Python picks the subclass from it: ENOENT gives FileNotFoundError, EACCES
        // PermissionError.
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
        throw py::error_already_set();
    }
}

std::shared_ptr<Document> openPath(const py::bytes& path, std::optional<uint64_t> maxPixels, std::optional<int> threads)
{
    const std::string name = path;
    // The library takes a C string, which ends at the first NUL: "a.psd", a NUL and "b" would
    // silently open "a.psd".
    if (name.find('\0') != std::string::npos)
        throw py::value_error("a path cannot hold a NUL character");
    psdfilter_document* handle = nullptr;
    int result = PSDFILTER_OK;
    {
        // Opening reads from the disk, so other Python threads run meanwhile; no lock of a
        // document is needed, as no other thread can know this handle yet.
        py::gil_scoped_release unlocked;
        result = psdfilter_open(name.c_str(), &handle);
    }
    // Raises an OSError when the system can explain the failure; otherwise it returns, and the
    // check below raises OpenError with the library's words.
    if (result == PSDFILTER_ERR_OPEN)
        raiseWhyNotOpened(name, py::module_::import("os").attr("fsdecode")(path));
    check(result, name);
    // Passes the handle to the Document, whose constructor closes it if it fails; this function
    // must not close it after this line.
    auto document = std::make_shared<Document>(handle, path, py::none(), nullptr);
    applySettings(*document, maxPixels, threads);
    return document;
}

std::shared_ptr<Document> openMemory(const py::object& data, std::optional<uint64_t> maxPixels,
                                     std::optional<int> threads)
{
    // One C-contiguous run of bytes: a reversed or strided view is refused
    // (BufferError) rather than read as if it were one.
    // Released with the interpreter's lock held, as every owner of the
    // document drops it.
    auto buffer = std::shared_ptr<Py_buffer>(new Py_buffer{}, [](Py_buffer* view) {
        // The view starts zeroed, and a refused PyObject_GetBuffer leaves `obj` null, so a view
        // that was never filled is deleted without being released.
        if (view->obj)
            PyBuffer_Release(view);
        delete view;
    });
    if (PyObject_GetBuffer(data.ptr(), buffer.get(), PyBUF_SIMPLE) != 0)
        throw py::error_already_set();
    psdfilter_document* handle = nullptr;
    check(psdfilter_open_memory(buffer->buf, static_cast<size_t>(buffer->len), &handle), "bytes");
    // The document shares the buffer, so the memory stays held after this function returns. If
    // opening failed above, the local pointer was the last one and released it.
    auto document = std::make_shared<Document>(handle, py::none(), data, buffer);
    applySettings(*document, maxPixels, threads);
    return document;
}

}  // namespace

// Runs once at import, in an order that matters: Error first, then its subclasses, which derive
// from it, then the translator, which looks both up whenever a LibraryError leaves a bound
// function.
PYBIND11_MODULE(_psdfilter, m)
{
    m.doc() = "The extension module of the psdfilter package; use the package (import psdfilter).";

    // The class statement runs in a dict of its own, so only Error is taken over into the module.
    py::dict scope;
    py::exec(R"(
class Error(RuntimeError):
    """A failure of the psdfilter library: .code is the library's result code, .name its name
    ("PSDFILTER_ERR_FORMAT"). Each code raises a subclass named after it (FormatError, ...)."""
    def __init__(self, message, code=0, name=""):
        super().__init__(message)
        self.code = code
        self.name = name

    def __reduce__(self):
        return (type(self), (str(self), self.code, self.name))
)",
             py::globals(), scope);
    m.attr("Error") = scope["Error"];
    errorClass = m.attr("Error");
    // Pickle finds a class by its module and name, so the class has to name the package users
    // import, not the place where exec ran it.
    errorClass.attr("__module__") = "psdfilter";
    m.attr("_error_classes") = py::dict();
    errorClasses = m.attr("_error_classes");
    py::object builtins = py::module_::import("builtins");
    py::object typeOf = builtins.attr("type");
    for (const ErrorClass& e : kErrorClasses) {
        // Error stands first among the bases, so its constructor and __reduce__ are the ones used;
        // the built-in type only makes `except ValueError` or `except MemoryError` match as well.
        py::tuple bases = e.builtin ? py::make_tuple(errorClass, builtins.attr(e.builtin)) : py::make_tuple(errorClass);
        py::dict members;
        members["__module__"] = "psdfilter";
        members["__doc__"] = std::string("The library's ") + psdfilter_error_name(e.code) + ": " +
                             psdfilter_error_text(e.code) + ".";
        // Calling type with three arguments is what a class statement does: name, bases, members.
        py::object subclass = typeOf(e.name, bases, members);
        m.attr(e.name) = subclass;
        // Keyed by the code as a Python int, which is how the translator finds the class again.
        py::reinterpret_borrow<py::dict>(errorClasses)[py::int_(e.code)] = subclass;
    }
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            // Any exception other than LibraryError leaves this function again, and pybind11 then
            // offers it to its other translators; py::value_error becomes ValueError that way.
            if (thrown)
                std::rethrow_exception(thrown);
        } catch (const LibraryError& e) {
            // Empty words mean a refusal of the module's own, or a library that had nothing to
            // add; the fixed text of the code is used then.
            std::string message = e.words.empty() ? std::string(psdfilter_error_text(e.code)) : e.words;
            if (!e.context.empty())
                message = e.context + ": " + message;
            const py::dict classes = py::reinterpret_borrow<py::dict>(errorClasses);
            // A code without a class of its own still raises, as Error itself, with .code and
            // .name telling which it was.
            py::object kind = classes.contains(py::int_(e.code)) ? py::object(classes[py::int_(e.code)])
                                                                 : py::reinterpret_borrow<py::object>(errorClass);
            // The message may hold the raw bytes of a path, which need not be UTF-8; utf8Text
            // replaces the bad ones, so that reporting one error does not raise another.
            py::object error = kind(utf8Text(message), e.code, psdfilter_error_name(e.code));
            PyErr_SetObject(kind.ptr(), error.ptr());
        }
    });

    m.attr("DEFAULT_MAX_PIXELS") = py::int_(PSDFILTER_DEFAULT_MAX_PIXELS);
    m.attr("SKIPPED_EFFECTS") = py::int_(PSDFILTER_SKIPPED_EFFECTS);
    m.attr("SKIPPED_ADJUSTMENTS") = py::int_(PSDFILTER_SKIPPED_ADJUSTMENTS);
    m.attr("SKIPPED_FILLS") = py::int_(PSDFILTER_SKIPPED_FILLS);
    m.attr("SKIPPED_SHAPES") = py::int_(PSDFILTER_SKIPPED_SHAPES);
    m.attr("SKIPPED_OTHER") = py::int_(PSDFILTER_SKIPPED_OTHER);
    m.attr("__version__") = psdfilter_version();
    py::list formats;
    for (const FormatName& f : kFormats)
        formats.append(f.name);
    m.attr("FORMATS") = py::tuple(formats);

    // Wraps the C struct itself. Flags are turned into bool and optional values into None in the
    // accessors, while the pickled state keeps the raw fields.
    py::class_<psdfilter_info>(m, "Info", "What the file holds, beside its pixels.")
        .def(py::pickle(
            [](const psdfilter_info& i) {
                // The order here is the format of the pickle: the function below reads the same 16
                // values by position. A new field has to be added to both and to the size test.
                return py::make_tuple(i.width, i.height, i.depth, i.mode, i.channels, i.version, i.layer_count,
                                      i.compression, i.has_merged_data, i.merged_has_transparency, i.has_resolution,
                                      i.x_resolution, i.y_resolution, i.has_thumbnail, i.thumbnail_width,
                                      i.thumbnail_height);
            },
            [](const py::tuple& t) {
                if (t.size() != 16)
                    throw py::value_error("not the state of a psdfilter.Info");
                // Zeroed first, so that the fields the state does not carry, the profile's pointer
                // among them, are null and not left undefined.
                psdfilter_info i{};
                i.width = t[0].cast<uint32_t>();
                i.height = t[1].cast<uint32_t>();
                i.depth = t[2].cast<int>();
                i.mode = t[3].cast<int>();
                i.channels = t[4].cast<int>();
                i.version = t[5].cast<int>();
                i.layer_count = t[6].cast<int>();
                i.compression = t[7].cast<int>();
                i.has_merged_data = t[8].cast<int>();
                i.merged_has_transparency = t[9].cast<int>();
                i.has_resolution = t[10].cast<int>();
                i.x_resolution = t[11].cast<double>();
                i.y_resolution = t[12].cast<double>();
                i.has_thumbnail = t[13].cast<int>();
                i.thumbnail_width = t[14].cast<uint32_t>();
                i.thumbnail_height = t[15].cast<uint32_t>();
                return i;  // the ICC profile is the document's: Document.icc_profile
            }))
        .def_readonly("width", &psdfilter_info::width)
        .def_readonly("height", &psdfilter_info::height)
        .def_readonly("depth", &psdfilter_info::depth)
        .def_readonly("mode", &psdfilter_info::mode)
        .def_readonly("channels", &psdfilter_info::channels)
        .def_readonly("version", &psdfilter_info::version)
        .def_readonly("layer_count", &psdfilter_info::layer_count)
        .def_readonly("compression", &psdfilter_info::compression)
        .def_property_readonly("has_merged_data", [](const psdfilter_info& i) { return i.has_merged_data != 0; })
        .def_property_readonly("merged_has_transparency",
                               [](const psdfilter_info& i) { return i.merged_has_transparency != 0; })
        .def_property_readonly("x_resolution",
                               [](const psdfilter_info& i) -> py::object {
                                   return i.has_resolution ? py::object(py::float_(i.x_resolution)) : py::none();
                               })
        .def_property_readonly("y_resolution",
                               [](const psdfilter_info& i) -> py::object {
                                   return i.has_resolution ? py::object(py::float_(i.y_resolution)) : py::none();
                               })
        .def_property_readonly("has_thumbnail", [](const psdfilter_info& i) { return i.has_thumbnail != 0; })
        .def_readonly("thumbnail_width", &psdfilter_info::thumbnail_width)
        .def_readonly("thumbnail_height", &psdfilter_info::thumbnail_height);

    py::class_<Layer>(m, "Layer", "One layer record, index 0 the bottom one.")
        .def_readonly("index", &Layer::index)
        .def_property_readonly("name", [](const Layer& l) { return utf8Text(l.name); },
                               "The layer's name: the Unicode name where the record has one.")
        .def_property_readonly("kind", [](const Layer& l) { return kindName(l.fields.kind); })
        .def_property_readonly("visible", [](const Layer& l) { return l.fields.visible != 0; })
        .def_property_readonly("opacity", [](const Layer& l) { return l.fields.opacity; })
        .def_property_readonly("fill_opacity", [](const Layer& l) { return l.fields.fill_opacity; })
        .def_property_readonly("blend", [](const Layer& l) { return keyText(l.fields.blend); },
                               "The four-character blend-mode key, e.g. 'norm', 'mul ', 'pass'.")
        .def_property_readonly("clipping", [](const Layer& l) { return l.fields.clipping != 0; })
        .def_property_readonly("left", [](const Layer& l) { return l.fields.left; })
        .def_property_readonly("top", [](const Layer& l) { return l.fields.top; })
        .def_property_readonly("right", [](const Layer& l) { return l.fields.right; })
        .def_property_readonly("bottom", [](const Layer& l) { return l.fields.bottom; })
        .def_property_readonly("width", [](const Layer& l) { return int64_t{l.fields.right} - l.fields.left; })
        .def_property_readonly("height", [](const Layer& l) { return int64_t{l.fields.bottom} - l.fields.top; })
        .def_property_readonly("parent", [](const Layer& l) { return l.fields.parent; })
        .def_property_readonly("has_pixels", [](const Layer& l) { return l.fields.has_pixels != 0; })
        .def_property_readonly("has_mask", [](const Layer& l) { return l.fields.has_mask != 0; })
        .def_property_readonly("mask_left", [](const Layer& l) { return l.fields.mask_left; })
        .def_property_readonly("mask_top", [](const Layer& l) { return l.fields.mask_top; })
        .def_property_readonly("mask_right", [](const Layer& l) { return l.fields.mask_right; })
        .def_property_readonly("mask_bottom", [](const Layer& l) { return l.fields.mask_bottom; })
        .def_property_readonly("mask_default_colour", [](const Layer& l) { return l.fields.mask_default_colour; })
        .def_property_readonly("mask_flags", [](const Layer& l) { return l.fields.mask_flags; })
        .def_property_readonly("layer_id", [](const Layer& l) { return l.fields.layer_id; })
        .def_property_readonly("text", &Layer::text,
                               "A text layer's characters (paragraphs end with a line feed); None for other layers.")
        .def_property_readonly("text_runs", &Layer::textRuns,
                               "A text layer's style runs: dicts of start and length (characters of `text`), font "
                               "(its PostScript name), size, color (red, green, blue, alpha, 0..1), tracking, "
                               "leading (None for auto), faux_bold, faux_italic, underline, strikethrough.")
        .def_property_readonly("text_paragraphs", &Layer::textParagraphs,
                               "A text layer's paragraphs: dicts of start, length and alignment.")
        .def_property_readonly("text_details", &Layer::textDetails,
                               "A text layer's transform, box, orientation, anti-aliasing and warp, as a dict.")
        .def_property_readonly("smart_object", &Layer::smartObject,
                               "A placed layer's placement as a dict (unique_id, linked_file, corners, "
                               "perspective, size, resolution, warp with its mesh); None for other layers.")
        .def("smart_object_pixels", &Layer::smartObjectPixels, py::arg("format") = "RGBA8",
             "A placed layer drawn from the picture it embeds, through its placement and mesh warp, at the "
             "layer's rectangle (RGBA8, RGBA16 or RGBA32F); None for other layers.")
        .def("smart_object_data", &Layer::smartObjectData,
             "The bytes of the file a placed layer shows, when the document embeds them; else None.")
        .def("pixels", &Layer::pixels, py::arg("format") = "RGBA8", py::arg("mask") = false,
             "The layer's rectangle of pixels with its transparency (and its user mask with mask=True); "
             "None when the layer holds no pixels.")
        .def("__reduce__",
             [](const Layer& l) {
                 // A layer pickles as its document and its index; the document is pickled by its
                 // own __reduce__, so unpickling opens it again and looks the layer up there.
                 return py::make_tuple(py::module_::import("psdfilter").attr("_layer_of"),
                                       py::make_tuple(l.document, l.index));
             })
        .def("__repr__", [](const Layer& l) {
            // `!r` quotes the name and escapes what cannot be printed, so odd layer names stay
            // readable on one line.
            return py::str("<psdfilter.Layer {} {!r} {}>").format(l.index, utf8Text(l.name), kindName(l.fields.kind));
        });

    // Held by shared_ptr to match how the open functions create it; shared_from_this in layers()
    // depends on that.
    py::class_<Document, std::shared_ptr<Document>>(m, "Document", "An open Photoshop document.")
        .def_property_readonly("width", [](const Document& d) { return d.info().width; })
        .def_property_readonly("height", [](const Document& d) { return d.info().height; })
        .def_property_readonly("depth", [](const Document& d) { return d.info().depth; })
        .def_property_readonly("mode", [](const Document& d) { return d.info().mode; })
        .def_property_readonly("info", [](const Document& d) { return d.info(); })
        .def_property_readonly("icc_profile", &Document::icc)
        .def_property_readonly("layers", &Document::layers)
        .def_property_readonly("palette", &Document::palette)
        .def_property_readonly("linked_files", &Document::linkedFiles,
                               "The files the placed layers show: dicts of unique_id, file_name, file_type (from "
                               "the bytes), stored_type, link (embedded, external, alias), length, path, file_size.")
        .def("linked_file_data", &Document::linkedFileData, py::arg("index"),
             "The embedded bytes of linked file `index`; None for one that is not embedded.")
        .def_property_readonly("closed", &Document::closed)
        .def_property("max_pixels", &Document::maxPixels, &Document::setMaxPixels)
        .def_property("threads", &Document::threads, &Document::setThreads)
        .def("merged", &Document::merged, py::arg("format") = "RGBA8", "The merged image as an array.")
        .def("render", &Document::render, py::arg("format") = "RGBA8", py::arg("comp") = py::none(),
             "The visible layers flattened; with comp, as the layer comp of that name has them.")
        .def_property_readonly("comps", &Document::comps,
                               "The layer comps: a dict each, with id, name, visibility, position and appearance.")
        .def_property_readonly("render_skipped", &Document::renderSkipped,
                               "What the last render could not draw: SKIPPED_* flags, 0 when it drew everything.")
        .def("thumbnail", &Document::thumbnail, py::arg("format") = "RGB8",
             "The thumbnail resource as an array, or None when the file has none.")
        .def("save_png", &Document::savePng, py::arg("path"), py::kw_only(), py::arg("layer") = py::none(),
             py::arg("render") = false, py::arg("depth") = 0, py::arg("compression") = "default",
             py::arg("threads") = 1,
             "Writes the merged image (or layer `layer`, or with render=True the layers composited) as a PNG "
             "file, as `psdfilter decode` writes it; the file appears whole or not at all.")
        .def("__reduce__",
             [](const Document& d) {
                 // Refused for documents from a path as well, so that unpickling does not turn a
                 // closed document into an open one.
                 if (d.closed())
                     throw py::value_error("a closed document cannot be pickled");
                 py::object source = d.path().is_none() ? d.bytes() : d.path();
                 // The path and the contents are both bytes objects, so the second value says
                 // which one `source` is: True for a path. The limits follow, and the copy gets
                 // the same settings.
                 return py::make_tuple(py::module_::import("psdfilter").attr("_reopen"),
                                       py::make_tuple(source, !d.path().is_none(), d.maxPixels(), d.threads()));
             })
        .def("close", &Document::close, "Closes the document; its arrays stay valid.")
        .def("__enter__", [](std::shared_ptr<Document> d) { return d; })
        .def("__exit__", [](Document& d, py::args) { d.close(); })
        .def("__repr__", [](const Document& d) {
            return "<psdfilter.Document " + std::to_string(d.info().width) + " x " +
                   std::to_string(d.info().height) + ", " + std::to_string(d.info().layer_count) + " layers>";
        });

    m.def(
        "_batch_names",
        [](const std::vector<py::bytes>& inputs, const py::bytes& folder, const py::bytes& suffix) {
            // Each bytes object becomes a std::string with the same bytes, so names that are not
            // valid UTF-8 pass through unchanged.
            std::vector<std::string> names(inputs.begin(), inputs.end());
            std::vector<std::string> notices;
            const std::vector<std::string> outputs = cli::batchNames(names, folder, suffix, &notices);
            // Names go back as bytes for the same reason. The result is a pair: the output names
            // and the notices gathered on the way.
            py::list namesOut, noticesOut;
            for (const std::string& name : outputs)
                namesOut.append(py::bytes(name));
            for (const std::string& notice : notices)
                noticesOut.append(py::bytes(notice));
            return py::make_tuple(namesOut, noticesOut);
        },
        "The names the tool gives a batch's outputs (psdfilter.batch.output_names).");
    // An omitted setting arrives as None and becomes an empty optional, which applySettings skips.
    m.def("_open_path", &openPath, py::arg("path"), py::arg("max_pixels") = py::none(),
          py::arg("threads") = py::none());
    m.def("_open_memory", &openMemory, py::arg("data"), py::arg("max_pixels") = py::none(),
          py::arg("threads") = py::none());
}
