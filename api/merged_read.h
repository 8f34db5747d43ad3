// The merged image of a document in the caller's format, into its buffer or
// to its callback (psdfilter_read_merged, psdfilter_stream_merged, and the
// render of a document without layers).
#pragma once

#include <cstdint>

#include "api/banded_read.h"
#include "api/document.h"
#include "psd/operation.h"

namespace api {

// In the read's memory scope `scope` (its helper threads join it).
// psd::Result::Ok; PSDFILTER_ERR_ARGUMENT, PSDFILTER_ERR_TOO_LARGE,
// PSDFILTER_ERR_NO_PIXELS when the file holds no merged image; the reader's
// codes.
psd::Result readMerged(psdfilter_document& doc, int format, const ReadTarget& target, psd::Operation& operation);

}  // namespace api
