// The template step of the per-mailbox migration files: each file is a text template whose
// only actions are variable references written {{.name}} (spaces inside the braces allowed),
// filled from a map of variables before the file reaches the runner.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/migrate/migrate.h"

namespace plugins::modules::mailstorage::pgsql2::migrate {

// The data of a template: variable name to value.
using M = std::map<std::string, std::string, std::less<>>;

// One file's text with every {{.name}} replaced. A "{{" without "}}" or an action of another
// form fails the parse; a variable missing from vars fails the execution.
commerr::Result<std::string> Render(std::string_view text, const M& vars);

// A set of files rendered with one set of variables; it owns the texts that files() points
// into, so it must outlive every Source parsed from it.
class Rendered {
 public:
  // Renders every file of inner; the first file that fails ends it with that error, before
  // anything of the set has run.
  static commerr::Result<std::unique_ptr<Rendered>> Wrap(std::span<const ::migrate::EmbeddedFile> inner,
                                                         const M& vars);
  std::span<const ::migrate::EmbeddedFile> files() const { return files_; }

 private:
  std::vector<std::string> texts_;
  std::vector<::migrate::EmbeddedFile> files_;
};

}  // namespace plugins::modules::mailstorage::pgsql2::migrate
