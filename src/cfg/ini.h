// The INI file ostel.conf: what the server needs before any database is open. Read once
// per process; the control tool reads it with the same loader.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"

namespace cfg {

struct IniGlobal {
  std::string DataDir;
};
struct IniLog {
  bool Debug = false;
};
struct IniWEB {
  std::string AdminPassword;
  int64_t HttpPort = 0;
  int64_t HttpsPort = 0;
  int64_t CtlPort = 0;
};

// The listener ports a node may hold apart from the settings every node shares: with
// several nodes on one host each needs ports of its own. The keys are the names of those
// settings.
inline constexpr std::array<std::string_view, 6> kNodePortKeys = {
    "SMTPListenPort",  "SMTPSListenPort", "IMAPListenPort",
    "IMAPSListenPort", "DAVPortHTTP",     "DAVPortHTTPS"};

struct IniStruct {
  IniGlobal Global;
  IniLog Log;
  IniWEB WEB;
  // The optional section [Ports]: key of kNodePortKeys -> this node's port (1-65535).
  std::map<std::string, int64_t, std::less<>> Ports;
};

// The content written when no INI file exists.
extern const std::string_view kDefaultIni;

// A section the file lacks; MissingSection(err) names it.
extern const commerr::Error ErrInvalidIniSection;
std::string MissingSection(const commerr::Error& err);

// Parses INI text into the record: exact section names, case-insensitive keys, ";" and
// "#" comments, booleans and integers as the loader accepts them, ports 0 or outside
// 1-65535 -> defaults (see ListenPort). A port of [Ports] that is none is left out, with a
// warning line, so the shared setting applies.
commerr::Result<IniStruct> ParseIni(std::string_view text);

// Where the INI file is: /etc/ostel.conf when it exists, else ostel.conf in the home
// directory (the working directory when no home is known), created with the default
// content when missing.
commerr::Result<std::string> FindOrCreateIni(const std::string& etc_dir, const std::string& home);
// The same search that makes nothing: an error naming both places when neither file exists.
commerr::Result<std::string> FindIni(const std::string& etc_dir, const std::string& home);

// Loads the process INI record (GetIni): on a missing section writes
// "[SYSTEM] Invalid INI section (%s)" and exits with status 1; on any other failure writes
// the error to standard error and exits with status 2.
const IniStruct& GetIni();
// GetIni for a program that only reads the server's file and never writes one: without
// either file it says which it needs on standard error and exits with status 1.
const IniStruct& ReadIni();
// The loaded record; GetIni must have run.
const IniStruct& Ini();
// Replaces the process record (tests and tools that load a file themselves).
void SetIni(const IniStruct& ini);

// A configured listening port: 0 gives fallback, and so does a value outside 1-65535
// (as a value that is no number does), the latter with a warning line naming the key.
int ListenPort(std::string_view key, int64_t value, int fallback);

// The port this node listens on for the setting key (one of kNodePortKeys): its own from
// [Ports] of the loaded INI record, else the shared setting's value.
int64_t NodePort(std::string_view key, int64_t shared);

// The user's home directory: $HOME, else the password database; empty when unknown.
std::string HomeDir();

}  // namespace cfg
