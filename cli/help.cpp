/*
 * Holds the tool's usage texts as string literals, one for the tool as a whole and one for each
 * command, picked by the command's word. Both functions return pointers to literals, so a caller
 * must not free or change them. No text is built from the program's settings: the limits, defaults
 * and option names are typed in here and have to be kept in step by hand with the code that
 * applies them.
 */
#include "cli/commands.h"

namespace cli {

// The pieces are joined into one string at compile time, and only the written \n breaks a line: a
// piece without it would run into the next. The text ends with a newline of its own.
const char* toolHelp()
{
    // The default pixel limit, 16384 x 16384 = 268435456, is also spelled out in the texts for
    // decode and extract, so a new default means three edits.
    return "Usage: psdfilter [-j N] [--max-pixels N] COMMAND [ARGUMENTS]\n"
           "\n"
           "Reads and writes Photoshop (PSD, version 1) files.\n"
           "\n"
           "Commands:\n"
           "  info FILE... [--layers] [--json]   describe PSD files\n"
           "  decode IN.psd OUT.png [--layer N] [--depth BITS] [--compression LEVEL]\n"
           "                                     the merged image, or one layer, as PNG\n"
           "  encode IN.png OUT.psd [--bits 1|8|24] [--layer FILE.png[,x,y[,opacity[,name[,blend]]]]]...\n"
           "                                     a PNG, with optional layers, as PSD\n"
           "  extract IN.psd... DIR [--compression LEVEL]\n"
           "                                     every layer and the merged image as PNG files,\n"
           "                                     with manifest.json and index.html\n"
           "\n"
           "Options:\n"
           "  -j N, --jobs N   work on up to N files or layers at a time, and use up to N threads to\n"
           "                   compress a PNG or pack a PSD (default: the number of cores)\n"
           "  --max-pixels N   decode no image or layer of more than N pixels (width x height;\n"
           "                   default 268435456, 16384 x 16384; 0: no limit), so that a small\n"
           "                   file claiming a huge image is refused rather than decoded\n"
           "  -h, --help       this help; 'psdfilter COMMAND --help' describes a command\n"
           "  --version        the version\n"
           "\n"
           "Outputs are written under a temporary name and put in place only when complete;\n"
           "an output that is one of the inputs is refused.\n"
           "Exit status: 0 success, 1 a file could not be handled, 2 a mistake in the command line.\n";
}

// The match is exact and case-sensitive, so "Info" finds nothing. A caller must test the result
// for null before printing it or making a string of it.
const char* commandHelp(const std::string& command)
{
    // The -j of the general options is listed again here because its meaning narrows with the
    // command: files for info, threads of compression for decode, packing for encode.
    if (command == "info")
        return "Usage: psdfilter info FILE... [--layers] [--json] [-j N]\n"
               "\n"
               "Describes each PSD file: size, bits per pixel, colour mode and colour space,\n"
               "compression, resolution and number of layers.\n"
               "\n"
               "  --layers   also one row per layer: index, name, rectangle (left, top, right,\n"
               "             bottom), opacity (0-255), clipping and blend-mode key\n"
               "  --json     print a JSON array with one object per file instead of tables\n"
               "  -j N       describe up to N files at a time\n"
               "\n"
               "Example: psdfilter info --layers samples/poster.psd\n";
    // The text contains bare percent signs, so it has to be printed as data, with fputs or through
    // "%s", and never used as a format itself. Layers count from 0, so a file with three layers
    // has 0 to 2, the range layerRectangle accepts. The sizes and speeds given for the compression
    // levels are fixed words, which a change to those levels would leave out of date.
    if (command == "decode")
        return "Usage: psdfilter decode IN.psd OUT.png [--layer N] [--depth BITS] [--compression LEVEL]\n"
               "                        [--max-pixels N] [-j N]\n"
               "\n"
               "Writes the merged image of IN.psd, or layer N (counted from 0, bottom layer\n"
               "first), as a PNG. Gray, indexed and RGB images keep their form; 16-bit files\n"
               "give 16-bit PNGs; CMYK and Lab images are converted to RGB. A layer keeps its\n"
               "transparency (RGBA, or gray with alpha). Rows go straight from the decoder to\n"
               "the PNG encoder, so large images need little memory.\n"
               "\n"
               "  --layer N      decode layer N instead of the merged image\n"
               "  --depth BITS   bits per pixel of the PNG: 1 (black and white), 8 (gray),\n"
               "                 16 (16-bit gray), 24 (RGB), 32 (RGBA), 48 (16-bit RGB)\n"
               "  --compression fast|default|small\n"
               "                 how hard the PNG is compressed (every level gives the same pixels):\n"
               "                 fast     about twice as fast as default; files about 6 % larger\n"
               "                          on photographs, 2 to 3 times as large on flat artwork\n"
               "                 default  within 3 % of the size of zlib's default level\n"
               "                 small    1 to 4 % smaller than default, at 2 to 8 times its time\n"
               "  -j N           compress on up to N threads (default: the number of cores)\n"
               "  --max-pixels N refuse an image or layer of more than N pixels (default\n"
               "                 268435456; 0: no limit)\n"
               "\n"
               "Example: psdfilter decode samples/poster.psd poster.png\n";
    // The nested brackets mean that a field can be given only after all those before it: an
    // opacity needs x and y first. In the example, label.png goes to 8,88 at 80% opacity with the
    // name Label and the key mul. The doubled backslash prints as a single one at the line's end,
    // so the example can be pasted into a shell as one command. The percent signs need the same
    // care in printing as in decode's text.
    if (command == "encode")
        return "Usage: psdfilter encode IN.png OUT.psd [--bits 1|8|24] [-j N]\n"
               "                        [--layer FILE.png[,x,y[,opacity[,name[,blend]]]]]...\n"
               "\n"
               "Writes IN.png as the merged image of a PSD file (transparent pixels are laid\n"
               "over white). Each --layer adds a layer, bottom first: FILE.png placed with its\n"
               "top-left corner at x,y (default 0,0), opacity 0-255 or a percentage such as\n"
               "50% (default 255), a name (default: the file's name) and a four-letter\n"
               "blend-mode key such as norm, mul, scrn, over (default norm). The PNG's\n"
               "transparency becomes the layer's transparency. Fields are separated by\n"
               "commas, so names cannot contain one.\n"
               "\n"
               "  --bits 24   RGB (the default for colour images and for layered files)\n"
               "  --bits 8    grayscale; an image with a palette and no layers stays indexed\n"
               "  --bits 1    black and white (no layers)\n"
               "  -j N        pack the PSD's rows on up to N threads (default: the number of cores)\n"
               "\n"
               "Example: psdfilter encode samples/background.png poster.psd \\\n"
               "           --layer samples/sun.png,40,16,255,Sun --layer samples/label.png,8,88,80%,Label,mul\n";
    // The name layer-NNN.png is the three-digit form from layerFileName; a file with more than
    // 1000 layers gets five digits. The compression levels are not explained again but referred to
    // decode's help, which therefore has to keep describing them.
    if (command == "extract")
        return "Usage: psdfilter extract IN.psd... DIR [--compression LEVEL] [-j N] [--max-pixels N]\n"
               "\n"
               "Writes every layer of IN.psd as layer-NNN.png (with its transparency), the\n"
               "merged image as merged.png, a manifest.json (file, name, rectangle, opacity,\n"
               "clipping and blend key of each layer) and an index.html that shows the layers\n"
               "at their places over the merged image. DIR is created when it is missing;\n"
               "with several input files each gets a folder DIR/NAME named after it. Layers\n"
               "and files are decoded in parallel (-j N). An image or layer of more than\n"
               "--max-pixels N pixels (default 268435456) is refused, and with it the file.\n"
               "\n"
               "  --compression fast|default|small   as for decode (see 'psdfilter decode --help')\n"
               "  -j N    decode and compress on up to N threads (default: the number of cores)\n"
               "\n"
               "Example: psdfilter extract samples/poster.psd poster-layers\n";
    // Null tells an unknown command from one with a text. A new command needs a branch above this
    // line and its own entry in the list that toolHelp prints.
    return nullptr;
}

}  // namespace cli
