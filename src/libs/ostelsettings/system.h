// Settings section System: the plugin registry. Each leaf is bound to its key as spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::system {

struct System {
  base::StringList UserDBProviders;
  base::StringList MailStorages;
  base::String SmtpQueue;
};

inline std::shared_ptr<const System> New(const base::CV& cv) {
  return std::make_shared<const System>(
      System{.UserDBProviders = base::NewStringList(cv, "UserDBProviders"),
             .MailStorages = base::NewStringList(cv, "MailStorages"),
             .SmtpQueue = base::NewString(cv, "SmtpQueue")});
}

}  // namespace ostelsettings::system
