// The shapes the dashboard's blocks share (internal to the dashboard package).
#pragma once

#include <string_view>

#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"

namespace ctl_ng::actions::dashboard::blocks {

namespace e = plaztk::elements;

inline constexpr std::string_view kCentered = "margin-left: auto; margin-right: auto;";
// The DAV service's HTTPS port when the setting holds 0.
inline constexpr int64_t kDefaultDavHttpsPort = 8809;

// A caption cell and a content cell.
inline e::El Row(e::El caption, e::El content) {
  return e::Tr(e::Th({{"scope", "row"}}, std::move(caption)), e::Td(std::move(content)));
}
inline e::El Row(std::string_view caption, e::El content) {
  return Row(e::Text(caption), std::move(content));
}
// A centred table of rows; cls "table w-auto" keeps it as wide as its content.
inline e::El Table(std::string_view cls, e::Els rows) {
  return e::Table({{"class", std::string(cls)}, {"style", std::string(kCentered)}},
                  std::move(rows));
}
// The caption on a pale red ground when what it names is not set up.
inline e::El Warn(std::string_view caption, bool missing) {
  return e::Span({{"style", missing ? "background: #fbe1df;" : ""}}, e::Text(caption));
}

// Whether the TLS certificate and key files exist; a failed test answers no.
bool SecureMode(const ctx::Context& c);
// DAVPortHTTPS, a stored 0 standing for the default (MustGet: a failed read throws).
int64_t DavHttpsPort(const ctx::Context& c);

}  // namespace ctl_ng::actions::dashboard::blocks
