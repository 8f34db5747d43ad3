// PSD_TRY now lives in psd/try_result.h, shared by the readers and the save
// path; this header keeps the save path's includes working until they name
// it there.
#pragma once

#include "psd/try_result.h"
