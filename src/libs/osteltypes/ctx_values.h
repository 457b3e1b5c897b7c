// The process values of one pass, carried by the pass context under "ctx_values".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/osteltypes/plugin.h"

namespace osteltypes {

// One-shot rendezvous between restart requests and the pass: the pass takes at most one
// request while it waits; any other request is dropped without effect.
class RestartSignal {
 public:
  // Offers a restart; true when the waiting pass took it.
  bool Request();
  // Called by the pass: start taking requests / stop taking them.
  void Open(std::function<void()> on_request);
  void CloseRequests();
  bool Requested() const;

 private:
  mutable std::mutex mu_;
  bool open_ = false;
  bool requested_ = false;
  std::function<void()> on_request_;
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
