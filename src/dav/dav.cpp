#include "dav/dav.h"

namespace dav {

void Start(const ctx::Context& c, std::shared_ptr<ostelsettings::Settings>, bool,
           std::shared_ptr<util::Done> done) {
  c.WaitDone();
  done->TrySend(true);
}

}  // namespace dav
