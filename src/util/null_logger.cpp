/*
 * Supplies a log sink whose Write drops every message, a new one per call.
 */
#include "util/null_logger.h"

namespace util {
namespace {

class NullSink final : public journal::Sink {
 public:
  void Write(int, std::string_view) override {}
};

}  // namespace

std::shared_ptr<journal::Sink> NullLogger() { return std::make_shared<NullSink>(); }

}  // namespace util
