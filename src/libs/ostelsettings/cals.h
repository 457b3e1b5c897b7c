// Settings section Cals: calendars. Each leaf is bound to its key as spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::cals {

struct Calendars {
  base::Int64 ShowFromNWeeks;
  base::Int64 ShowToNWeeks;
  base::Bool AllowFreebusy;
  base::String SenderLP;
};

inline std::shared_ptr<const Calendars> New(const base::CV& cv) {
  return std::make_shared<const Calendars>(
      Calendars{.ShowFromNWeeks = base::NewInt64(cv, "ShowFromNWeeks"),
                .ShowToNWeeks = base::NewInt64(cv, "ShowToNWeeks"),
                .AllowFreebusy = base::NewBool(cv, "AllowFreebusy"),
                .SenderLP = base::NewString(cv, "CalSenderLP")});
}

}  // namespace ostelsettings::cals
