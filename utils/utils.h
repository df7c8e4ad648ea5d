#pragma once
// The platform utilities of kv::orn in one include: processes, serial lines
// and TTYs, files and paths, text, lines and the rate limiter.

#include "utils/file-utils.h"
#include "utils/line-reader.h"
#include "utils/modem-lines.h"
#include "utils/process-utils.h"
#include "utils/rate-limit.h"
#include "utils/serial-utils.h"
#include "utils/text-utils.h"
