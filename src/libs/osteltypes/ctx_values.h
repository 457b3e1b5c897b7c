// The process values of one pass, carried by the pass context under "ctx_values".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/osteltypes/plugin.h"

namespace osteltypes {

// One-shot hand-over of restart requests to the pass: the pass takes at most one request;
// a second request, or one that comes after the pass stopped taking them, is dropped
// without effect.
class RestartSignal {
 public:
  // Offers a restart; true when the pass took it.
  bool Request();
  // The pass is told through fn (called outside the lock) when a request is taken.
  void SetNotifier(std::function<void()> fn);
  // The pass no longer takes requests.
  void CloseRequests();
  bool Requested() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  bool requested_ = false;
  std::function<void()> notify_;
};

struct CtxValuesStruct {
  bool Debug = false;
  std::string NodeID;
  std::string DataDir;
  std::shared_ptr<SettingsDbPlugin> Settings;
  std::shared_ptr<PluginEngine> Plugins;
  std::shared_ptr<SmtpQueuePlugin> Queue;
  std::shared_ptr<RestartSignal> Restart = std::make_shared<RestartSignal>();
};

}  // namespace osteltypes
