// ostelctl: the control tool. Its one command, "dump", prints the running server's
// configuration as YAML.
#include <grpc/support/log.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cfg/ini.h"
#include "cmd/ostelctl/app/dump/dump.h"
#include "cmd/ostelctl/common/common.h"

int main(int argc, char** argv) {
  // The server's own file, never one made up here: a default file would name a control port
  // that the server may not listen on, and sit where the server would later read it.
  const cfg::IniStruct& ini = cfg::ReadIni();
  const ctx::Context root = ostelctl::common::WithGlobal(ctx::Background(), {ini});

  CLI::App app;
  commerr::Error err;
  auto* dump = app.add_subcommand("dump", "dump server configuration");
  dump->callback([&] { err = ostelctl::app::dump::Dump(root); });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  if (err) {
    std::printf("command exited with error: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
