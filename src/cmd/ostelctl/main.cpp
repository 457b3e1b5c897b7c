// ostelctl: the control tool. Its one command, "dump", prints the running server's
// configuration as YAML.
#include <grpc/support/log.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cfg/ini.h"
#include "cmd/ostelctl/app/dump/dump.h"
#include "cmd/ostelctl/common/common.h"

int main(int argc, char** argv) {
  CLI::App app;
  commerr::Error err;
  auto* dump = app.add_subcommand("dump", "dump server configuration");
  dump->callback([&] {
    // Only the command reads the INI file: help and a wrong command line need none. It is
    // the server's own file, never one made up here: a default file would name a control
    // port that the server may not listen on, and sit where the server would later read it.
    const cfg::IniStruct& ini = cfg::ReadIni();
    err = ostelctl::app::dump::Dump(ostelctl::common::WithGlobal(ctx::Background(), {ini}));
  });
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
