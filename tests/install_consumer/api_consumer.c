/* Reads a real document through the installed public library: its layers'
 * names and one pixel of its merged image. Usage: api_consumer FILE.psd */
#include <psdfilter/psdfilter.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    psdfilter_document* doc = NULL;
    psdfilter_info info;
    psdfilter_layer layer;
    uint8_t* rgba;
    int rc;
    if (argc != 2)
        return 2;
    rc = psdfilter_open(argv[1], &doc);
    if (rc != PSDFILTER_OK) {
        fprintf(stderr, "%s: %s (%s)\n", argv[1], psdfilter_error_text(rc), psdfilter_error_name(rc));
        return 1;
    }
    psdfilter_get_info(doc, &info);
    rgba = malloc((size_t)info.width * info.height * 4);
    rc = psdfilter_read_merged(doc, PSDFILTER_RGBA8, rgba, (size_t)info.width * 4);
    if (rc == PSDFILTER_OK)
        rc = psdfilter_get_layer(doc, 1, &layer);
    if (rc == PSDFILTER_OK) {
        const uint8_t* p = rgba + ((size_t)10 * info.width + 10) * 4;
        printf("%ux%u %d layers, layer 1 %s, pixel (10,10) %d %d %d %d\n", info.width, info.height, info.layer_count,
               layer.name, p[0], p[1], p[2], p[3]);
    }
    free(rgba);
    psdfilter_close(doc);
    return rc == PSDFILTER_OK ? 0 : 1;
}
