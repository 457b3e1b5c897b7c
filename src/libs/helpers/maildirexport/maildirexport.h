// Bookkeeping of mailbox exports to a folder of the server: one small record per mailbox
// in the settings database (JSON under "<plugin root>|<domain>|ExportInfos"), the export
// itself as a background task owned by the Exporter, and the console form that starts an
// export and shows how it went. The storages supply the size estimate and the copying.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/htmlbuilder/htmlbuilder.h"
#include "libs/osteltypes/plugin.h"

namespace helpers::maildirexport {

using Status = int64_t;
inline constexpr Status NotFound = 0;
inline constexpr Status Active = 1;
inline constexpr Status Finished = 2;
inline constexpr Status Error = 3;

using TimePoint = std::chrono::system_clock::time_point;

struct ExportInfo {
  int64_t Status = NotFound;  // one of the Status values above
  std::string Error;
  std::optional<int64_t> PercentComplete;
  std::chrono::nanoseconds Duration{0};
  TimePoint LastUpdate{};
  std::string TargetFolder;
  std::string Hostname;
};

// "invalid email": an address without a usable domain names no settings key.
extern const commerr::Error ErrInvalidEmail;

// The JSON form of one domain's records, and back (exposed for tests).
std::string EncodeInfos(const std::map<std::string, ExportInfo>& infos);
commerr::Result<std::map<std::string, ExportInfo>> DecodeInfos(const std::string& text);
// A time span as Go prints one: "1m2.5s", "1.5ms", "0s".
std::string GoDuration(std::chrono::nanoseconds d);
// Whether an administrator-given target folder may be used: absolute, no "." or ".."
// element, no control character.
bool IsAllowedTarget(const std::string& folder);

class Exporter {
 public:
  using Clock = std::function<TimePoint()>;
  // Free bytes of the file system holding the path.
  using FreeSpace = std::function<commerr::Result<uint64_t>(const std::string& path)>;
  using EstimateFunc = std::function<commerr::Result<int64_t>(const ctx::Context&)>;
  using WorkFunc = std::function<commerr::Error(const ctx::Context&)>;

  // c carries the context values with the settings database.
  explicit Exporter(const ctx::Context& c, Clock clock = {}, FreeSpace free_space = {});
  // Cancels the exporter's context and joins every running export.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The mailbox's record, or a new one; an Active record silent for more than 60 seconds
  // is dropped and a new one returned.
  commerr::Result<ExportInfo> GetInfo(const std::string& root, const std::string& email);
  // While Active: stores the percentage truncated toward zero and the time.
  commerr::Error SetProgress(const std::string& root, const std::string& email, double percent);
  // Removes the mailbox's record.
  commerr::Error Finish(const std::string& root, const std::string& email);
  // Starts an export unless the mailbox has a record; a failed start is stored as an Error
  // record and is no error of the call.
  commerr::Error Start(const std::string& root, const std::string& email,
                       const std::string& target_folder, EstimateFunc estimate, WorkFunc work);
  // Joins the exports that have ended or, with all set, every export (tests).
  void Wait();

  const ctx::Context& context() const { return c_; }

 private:
  commerr::Result<std::map<std::string, ExportInfo>> ReadAll(const std::string& key);
  commerr::Error WriteAll(const std::string& key, const std::map<std::string, ExportInfo>& m);
  commerr::Error WriteOne(const std::string& root, const std::string& email,
                          const ExportInfo* info);
  commerr::Result<ExportInfo> GetInfoLocked(const std::string& root, const std::string& email);

  ctx::Context c_;
  ctx::CancelFunc cancel_;
  Clock clock_;
  FreeSpace free_space_;
  // Serialises every read-modify-write of the records.
  std::recursive_mutex mu_;
  std::mutex tasks_mu_;
  std::list<std::jthread> tasks_;
};

std::shared_ptr<Exporter> NewExporter(const ctx::Context& c);

// The parameters that redraw the export page after a start.
osteltypes::FormValues GetExportParams(const osteltypes::FormValues& params,
                                       const std::string& email);
// ("email", "target_folder") of the posted parameters.
std::pair<std::string, std::string> GetExportData(const osteltypes::FormValues& params);

// The export form of one mailbox; a shown result (finished or failed) is removed.
commerr::Result<htmlbuilder::El> GetWebPage(
    const ctx::Context& c, Exporter& exporter, const std::string& email,
    const osteltypes::FormValues& params, const std::string& root, const std::string& export_action,
    const std::string& ctl_uri, const std::string& mailstor_ctl_uri);

}  // namespace helpers::maildirexport
