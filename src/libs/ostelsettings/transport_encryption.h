// Settings section TransportEnc: the TLS certificate and key. Each leaf is bound to its key as
// spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::transport_encryption {

struct TransportEnc {
  base::String SslCert;
  base::String SslKey;
};

inline std::shared_ptr<const TransportEnc> New(const base::CV& cv) {
  return std::make_shared<const TransportEnc>(TransportEnc{
      .SslCert = base::NewString(cv, "SslCert"), .SslKey = base::NewString(cv, "SslKey")});
}

}  // namespace ostelsettings::transport_encryption
