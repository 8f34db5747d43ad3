// The ZIP benchmark files, and whole-process decodes of them for
// bench/zip_peers_bench.sh, which times them beside psd-tools and
// ImageMagick on the same files:
//   zip_files_bench make-merged WIDTH HEIGHT   prints the path of a 16-bit RGB file, merged image ZIP with prediction
//   zip_files_bench make-layer WIDTH HEIGHT    prints the path of a 16-bit RGB file, one layer ZIP with prediction
//   zip_files_bench merged FILE [THREADS]      decodes the merged image (rows streamed, bands of 16)
//   zip_files_bench layer FILE                 decodes every channel of the first layer, whole
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/zip_bench_files.h"

namespace {

psd::Result decodeLayer(psd::ByteSource& source)
{
    psd::Document document;
    if (const psd::Result parsed = psd::parseDocument(source, psd::ParseOptions{}, &document); parsed != psd::Result::Ok)
        return parsed;
    if (document.layers.empty())
        return psd::Result::Index;
    const psd::LayerRecord& layer = document.layers[0];
    const psd::PlaneShape shape{uint32_t(layer.rect.width()), uint32_t(layer.rect.height()), document.header.depth,
                                document.header.version};
    std::vector<uint8_t> plane(shape.bytes());
    for (const psd::ChannelEntry& channel : document.channelsOf(layer))
        if (const psd::Result decoded = psd::decodeChannel(source, channel, shape, plane.data(), shape.rowBytes());
            decoded != psd::Result::Ok)
            return decoded;
    return psd::Result::Ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "make-merged") == 0) {
        std::printf("%s\n", bench::zipMergedFile(uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])), 16, 3, 3,
                                                 6).c_str());
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "make-layer") == 0) {
        std::printf("%s\n", bench::zipLayerFile(uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])), 16).c_str());
        return 0;
    }
    if (argc >= 3 && (std::strcmp(argv[1], "merged") == 0 || std::strcmp(argv[1], "layer") == 0)) {
        int fd = -1;
        uint64_t size = 0;
        if (psd::DescriptorSource::openPath(argv[2], &fd, &size) != psd::Result::Ok) {
            std::fprintf(stderr, "%s: cannot open\n", argv[2]);
            return 1;
        }
        psd::DescriptorSource source(fd, size, true);
        uint64_t checksum = 0;
        const psd::Result result = argv[1][0] == 'm'
                                   ? bench::decodeMerged(source, argc >= 4 ? uint32_t(std::atoi(argv[3])) : 0, 16,
                                                         &checksum)
                                   : decodeLayer(source);
        if (result != psd::Result::Ok) {
            std::fprintf(stderr, "%s: %s\n", argv[2], psd::resultWords(result));
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: zip_files_bench make-merged|make-layer WIDTH HEIGHT | merged FILE [THREADS] | layer FILE\n");
    return 2;
}
