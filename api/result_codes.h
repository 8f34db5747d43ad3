// Result codes at the public library's boundary.
//
// Inside the library every operation returns a psd::Result, the core's
// codes; each public function turns its result into the public form with
// publicResult, once, as it returns, and keeps the failure's detail for
// psdfilter_last_error.
#pragma once

#include "psd/operation.h"
#include "psd/result.h"

struct psdfilter_document;

namespace api {

// 0 for Result::Ok; the PSDFILTER_ERR_* code of the same value otherwise
// (a seek the source refused is a read that did not happen).
int publicResult(psd::Result code);

// The core's code of a public result (the library calling itself); a value
// the library does not give is a failed read.
psd::Result coreResult(int publicCode);

// Result::TooLarge, with the detail of a call whose budget refused memory.
psd::Result tooLarge(const psd::Operation& operation);

// The public result of a call that ran as `operation`; the detail of a
// failure is kept for psdfilter_last_error, in the document (or, with none,
// for the calling thread: an open).
int finishCall(psdfilter_document* doc, const psd::Operation& operation, psd::Result result);

}  // namespace api
