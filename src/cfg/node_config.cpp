/*
 * Keeps one configuration record per process, the node id and an optional settings database, and
 * stores it as tab-indented JSON in cfg.gob inside a data directory. LoadCfg must run first. It
 * records the directory, writes a default file when none exists, then reads and decodes the file
 * and creates and saves a node id when the stored one is empty. Cfg and SetSettingsDB touch only
 * the in-memory copy, and a change reaches disk only through SaveCfg. SaveCfg takes a snapshot
 * under g_record_mu and writes it under cfgWrLock, so the two locks are never held at the same
 * time.
 */
#include "cfg/node_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cfg/read_file.h"
#include "libs/durable/durable.h"
#include "libs/helpers/randomid/randomid.h"
#include "libs/helpers/utf8/utf8.h"

#ifndef OSTEL_VERSION_TEXT
#define OSTEL_VERSION_TEXT "v0.0.0"
#endif

namespace cfg {

const char* const VERSION = OSTEL_VERSION_TEXT;

namespace {

// The read in LoadCfg also takes this lock, so it cannot overlap a write from SaveCfg.
std::mutex cfgWrLock;    // whole writes of the file, and the start-up read
std::mutex g_record_mu;  // the in-memory record
SystemConfig g_cfg;
std::string g_data_dir;
// Set only at the very end of a successful LoadCfg; any failure leaves it false, so a later
// LoadCfg runs the whole load again.
bool g_record_loaded = false;

commerr::Error Errno(const std::string& what) {
  return commerr::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Finds the first key equal to name when ASCII case is ignored, in the object's iteration order.
// It returns a pointer into obj, or null when no key matches, and the pointer is valid only while
// obj lives.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return helpers::utf8::AsciiLower(a) == helpers::utf8::AsciiLower(b);
        }))
      return &*it;
  }
  return nullptr;
}

// An empty directory gives the bare relative name, which resolves against the working directory.
std::string PathIn(const std::string& dir) { return dir.empty() ? "cfg.gob" : dir + "/cfg.gob"; }

}  // namespace

std::string EncodeCfg(const SystemConfig& c) {
  // ordered_json keeps insertion order, so NodeID is always written before SettingsDB.
  nlohmann::ordered_json j;
  j["NodeID"] = c.NodeID;
  if (c.SettingsDB) {
    nlohmann::ordered_json db;
    db["PluginName"] = c.SettingsDB->PluginName;
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [k, v] : c.SettingsDB->Params) params[k] = v;  // std::map: sorted
    db["Params"] = params;
    j["SettingsDB"] = db;
  } else {
    j["SettingsDB"] = nullptr;
  }
  // Each nesting level is indented by one tab, and the text ends with a newline.
  return j.dump(1, '\t') + "\n";
}

commerr::Result<SystemConfig> DecodeCfg(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return commerr::Err(commerr::New("cfg.gob: invalid JSON"));
  SystemConfig c;
  // An absent or null NodeID leaves the id empty, and LoadCfg then generates one.
  if (auto* id = Member(j, "NodeID"); id && !id->is_null()) {
    if (!id->is_string()) return commerr::Err(commerr::New("cfg.gob: NodeID is not a string"));
    c.NodeID = id->get<std::string>();
  }
  if (auto* db = Member(j, "SettingsDB"); db && !db->is_null()) {
    if (!db->is_object()) return commerr::Err(commerr::New("cfg.gob: SettingsDB is not an object"));
    cfg::SettingsDB s;
    if (auto* n = Member(*db, "PluginName"); n && !n->is_null()) {
      if (!n->is_string()) return commerr::Err(commerr::New("cfg.gob: PluginName is not a string"));
      s.PluginName = n->get<std::string>();
    }
    if (auto* p = Member(*db, "Params"); p && !p->is_null()) {
      if (!p->is_object()) return commerr::Err(commerr::New("cfg.gob: Params is not an object"));
      // Param keys are kept exactly as written, and a single non-string value rejects the whole
      // file.
      for (auto it = p->begin(); it != p->end(); ++it) {
        if (!it->is_string())
          return commerr::Err(commerr::New("cfg.gob: Params values must be strings"));
        s.Params[it.key()] = it->get<std::string>();
      }
    }
    c.SettingsDB = std::move(s);
  }
  return c;
}

commerr::Result<std::string> NewNodeID() { return helpers::randomid::NewHex(); }

commerr::Error SaveCfg() {
  std::string path, data;
  {
    std::lock_guard lk(g_record_mu);
    path = PathIn(g_data_dir);
    data = EncodeCfg(g_cfg);
  }
  std::lock_guard wl(cfgWrLock);
  if (auto e = durable::Replace(path, data)) return commerr::Trace(e);
  return {};
}

commerr::Error LoadCfg(const std::string& data_dir) {
  {
    std::lock_guard lk(g_record_mu);
    if (g_record_loaded) return {};
    g_data_dir = data_dir;
  }
  std::string path = PathIn(data_dir);
  struct stat st;
  // Any stat failure other than a missing file aborts. A missing file is first written with the
  // current record (an empty id and no database), so the read below always goes through the same
  // path.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return commerr::Trace(Errno("stat " + path));
    if (!data_dir.empty() && ::stat(data_dir.c_str(), &st) != 0 && errno == ENOENT) {
      // A fresh install: make the data directory, readable by the owner only.
      if (auto e = durable::MakeDirs(data_dir)) return commerr::Trace(e);
    }
    // SaveCfg writes to g_data_dir, which was set above to the same data_dir.
    if (auto e = SaveCfg()) return commerr::Trace(e);
  }
  std::string text;
  {
    std::lock_guard wl(cfgWrLock);
    auto read = ReadConfigFile(path);
    if (!read) return commerr::Trace(read.error());
    text = std::move(*read);
  }
  auto c = DecodeCfg(text);
  if (!c) return commerr::Trace(c.error());
  // An empty id may come from a freshly written file or from a stored empty value.
  bool need_id = c->NodeID.empty();
  {
    std::lock_guard lk(g_record_mu);
    // If generating or saving the id fails after this, g_cfg keeps the decoded record while
    // g_record_loaded stays false.
    g_cfg = *c;
  }
  if (need_id) {
    auto id = NewNodeID();
    if (!id) return commerr::Trace(id.error());
    {
      std::lock_guard lk(g_record_mu);
      g_cfg.NodeID = *id;
    }
    if (auto e = SaveCfg()) return commerr::Trace(e);
  }
  std::lock_guard lk(g_record_mu);
  g_record_loaded = true;
  return {};
}

SystemConfig Cfg() {
  std::lock_guard lk(g_record_mu);
  return g_cfg;
}

void SetSettingsDB(std::optional<cfg::SettingsDB> db) {
  std::lock_guard lk(g_record_mu);
  g_cfg.SettingsDB = std::move(db);
}

std::string CfgPath() {
  std::lock_guard lk(g_record_mu);
  return PathIn(g_data_dir);
}

// Clears only memory; the file on disk is left as it is.
void ResetCfgForTest() {
  std::lock_guard lk(g_record_mu);
  g_cfg = {};
  g_data_dir.clear();
  g_record_loaded = false;
}

}  // namespace cfg
