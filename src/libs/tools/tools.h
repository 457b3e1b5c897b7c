// Packing the configuration record into the control protocol's answer and back.
#pragma once

#include "control.pb.h"
#include "libs/commerr/error.h"
#include "libs/structs/config.h"

namespace tools {

// The answer whose data holds the record as compact JSON; the encoding error, traced.
commerr::Result<ctl::Response> ToResponse(const structs::Config& record);
// Decodes the answer's data as JSON into target; the decoding error, traced.
commerr::Error FromResponse(const ctl::Response& resp, structs::Config& target);

}  // namespace tools
