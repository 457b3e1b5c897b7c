// The node configuration file cfg.gob in the data directory: the node id and the chosen
// settings database with its connection parameters. Despite its name it is JSON.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "libs/commerr/error.h"

namespace cfg {

struct SettingsDB {
  std::string PluginName;
  std::map<std::string, std::string> Params;
};

struct SystemConfig {
  std::string NodeID;
  std::optional<cfg::SettingsDB> SettingsDB;
};

// The server's version text, set at build time.
extern const char* const VERSION;

// Encodes the record as cfg.gob holds it: tab-indented JSON, members in declared order,
// Params sorted by key.
std::string EncodeCfg(const SystemConfig& c);
// Decodes cfg.gob; unknown members are ignored and member names match in any letter case.
commerr::Result<SystemConfig> DecodeCfg(std::string_view json);

// A fresh node id: a random version-4 UUID as 32 lower-case hex digits.
commerr::Result<std::string> NewNodeID();

// The process record. LoadCfg reads <dataDir>/cfg.gob once per process, creating it (and
// the node id) when missing; SaveCfg writes it atomically (temp file, fsync, rename,
// fsync of the directory), mode 0600.
commerr::Error LoadCfg(const std::string& data_dir);
commerr::Error SaveCfg();
SystemConfig Cfg();
void SetSettingsDB(std::optional<cfg::SettingsDB> db);
std::string CfgPath();

// Forgets the loaded record (tests).
void ResetCfgForTest();

}  // namespace cfg
