#pragma once
// The completion of every REST request of the kit.
//
// Arguments, in order:
//   1. a fresh copy of the reply's "responseHeader" (JSON null on failure);
//   2. "responseHeader"."status" on success, else the failure code;
//   3. a fresh copy of the reply's "response" in the JSON alternative (JSON
//      null when absent, and on failure); the request core never produces the
//      buffer alternative;
//   4. 0 on success, else the failure code.
// Failure codes: the HTTP status of a reply other than 200, the HTTP client's
// transport error number (0 to 11, 15), or one of the kit-local codes.
//
// Every completion is called exactly once, on an HTTP worker thread unless
// the operation documents otherwise. It must not block for long: it runs on
// one of the few worker threads every request shares.

#include <functional>
#include <memory>

#include <boost/variant.hpp>
#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/VRLKitResultCodes.h"
#include "VRLSdwan/Utils/shared_buffer.h"

using HttpResult = boost::variant<shared_const_buffer, std::shared_ptr<nlohmann::json>>;
using HttpCompletion = std::function<void(std::shared_ptr<nlohmann::json>, int, HttpResult, int)>;

// The kit-local codes are the VRL_RESULT_... values of VRLKitResultCodes.h.
