// Settings section IMAP: the IMAP service. Each leaf is bound to its key as spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::imap {

struct IMAP {
  base::String ListenIP;
  base::Int64 PlainListenPort;
  base::Int64 SslListenPort;
  base::Int64 MaxClients;
  base::String PathSep;
};

inline std::shared_ptr<const IMAP> New(const base::CV& cv) {
  return std::make_shared<const IMAP>(IMAP{.ListenIP = base::NewString(cv, "IMAPListenIP"),
                                           .PlainListenPort = base::NewInt64(cv, "IMAPListenPort"),
                                           .SslListenPort = base::NewInt64(cv, "IMAPSListenPort"),
                                           .MaxClients = base::NewInt64(cv, "IMAPMaxClients"),
                                           .PathSep = base::NewString(cv, "IMAPPathSep")});
}

}  // namespace ostelsettings::imap
