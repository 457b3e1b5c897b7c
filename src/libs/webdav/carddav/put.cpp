#include "libs/webdav/carddav/adapter.h"

namespace webdav::carddav {

commerr::Result<bool> backend::Copy(const ctx::Context&, const web::Request&, const internal::Href&,
                                    bool, bool) {
  return commerr::Unexpected(internal::HTTPErrorf(500, "carddav: unsupported"));
}

commerr::Result<bool> backend::Move(const ctx::Context&, const web::Request&, const internal::Href&,
                                    bool) {
  return commerr::Unexpected(internal::HTTPErrorf(500, "carddav: unsupported"));
}

commerr::Result<std::optional<internal::Href>> backend::Put(const ctx::Context&,
                                                            const web::Request&) {
  return commerr::Unexpected(internal::HTTPErrorf(501, "carddav: unsupported"));
}

}  // namespace webdav::carddav
