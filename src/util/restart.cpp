#include "util/restart.h"

#include <chrono>
#include <thread>

#include "libs/ctx_funcs/ctx_funcs.h"

namespace util {

void Restart(const ctx::Context& c) {
  // Hold only the signal, not the pass's values, so a late timer keeps no store alive.
  std::shared_ptr<osteltypes::RestartSignal> sig = ctx_funcs::GetCtxValues(c)->Restart;
  std::thread([sig] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sig->Request();
  }).detach();
}

}  // namespace util
