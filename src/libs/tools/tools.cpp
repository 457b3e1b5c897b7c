/*
 * Puts the configuration record's compact JSON into ctl::Response data and reads it back, turning
 * nlohmann exceptions into errors.
 */
#include "libs/tools/tools.h"

namespace tools {

commerr::Result<ctl::Response> ToResponse(const structs::Config& record) {
  ctl::Response resp;
  try {
    resp.set_data(structs::ToJson(record).dump());
  } catch (const nlohmann::json::exception& e) {
    // Texts that are not UTF-8 cannot be encoded.
    return commerr::Err(commerr::New(e.what()));
  }
  return resp;
}

commerr::Error FromResponse(const ctl::Response& resp, structs::Config& target) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(resp.data());
  } catch (const nlohmann::json::exception& e) {
    return commerr::Trace(commerr::New(e.what()));
  }
  auto c = structs::FromJson(j);
  if (!c) return commerr::Trace(c.error());
  // target is assigned only after the whole record has been read, so any failure leaves it as it
  // was.
  target = std::move(*c);
  return {};
}

}  // namespace tools
