// Settings section AddressRules: the global address-rewrite rules. Each leaf is bound to its key as
// spelled here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::rules {

struct AddressRules {
  base::String Rules;
};

inline std::shared_ptr<const AddressRules> New(const base::CV& cv) {
  return std::make_shared<const AddressRules>(
      AddressRules{.Rules = base::NewString(cv, "AddressRules")});
}

}  // namespace ostelsettings::rules
