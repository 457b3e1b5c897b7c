#include "control/control.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "cfg/ini.h"
#include "cfg/node_config.h"
#include "control.grpc.pb.h"
#include "control/settings/settings.h"
#include "libs/journal/journal.h"
#include "libs/tools/tools.h"
#include "logutils/logutils.h"

namespace control {

namespace {

// The service, bound to the context of the pass that started it; every call works with
// that context, not with the call's own.
class RpcHandler final : public ctl::CTL::Service {
 public:
  explicit RpcHandler(std::function<ctx::Context()> pass) : pass_(std::move(pass)) {}

  grpc::Status DumpConfig(grpc::ServerContext*, const google::protobuf::Empty*,
                          ctl::Response* out) override {
    const ctx::Context c = pass_();
    structs::Config record;
    record.ServerVersion = cfg::VERSION;
    auto fail = [&](const commerr::Error& e) {
      commerr::Error traced = commerr::Trace(e);
      journal::Debug(c, traced);
      // An error without a code of its own: UNKNOWN (2).
      return grpc::Status(grpc::StatusCode::UNKNOWN, traced.Text());
    };
    auto general = settings::GetGeneralSettings(c);
    if (!general) return fail(general.error());
    record.General = std::move(*general);
    // The ports this node listens on: those of its own INI file ([Ports]) take the place
    // of the shared settings, as they do for its listeners; NodePort leaves every other
    // setting as it is.
    structs::ForEachGeneralSetting(record.General, [](const char* name, auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int64_t>) v = cfg::NodePort(name, v);
    });
    const settings::Sources sources = settings::DefaultSources();
    if (auto e = settings::GetSettingsDbSettings(c, record)) return fail(e);
    if (auto e = settings::GetMailStorageSettings(c, record, sources)) return fail(e);
    if (auto e = settings::GetUserDbSettings(c, record, sources)) return fail(e);
    if (auto e = settings::GetQueueSettings(c, record, sources)) return fail(e);
    auto resp = tools::ToResponse(record);
    if (!resp) return fail(resp.error());
    *out = std::move(*resp);
    return grpc::Status::OK;
  }

 private:
  std::function<ctx::Context()> pass_;
};

// Failed accepts reported by gRPC's listeners in this process. gRPC stops listening for
// good once accept4 fails with anything but EAGAIN, EINTR or ECONNABORTED (running out of
// descriptors included), and says so only in its log; each control server then builds
// itself anew.
std::atomic<uint64_t> g_accept_failures{0};

// gRPC's errors go to the journal; its chatter below that stays out of it.
void GrpcLog(gpr_log_func_args* args) {
  if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
  std::string_view msg = args->message ? args->message : "";
  if (msg.find("accept") != std::string_view::npos) g_accept_failures.fetch_add(1);
  logutils::SystemError(fmt::format("rpc server: {}", msg));
}

// A server with a handler of its own on 127.0.0.1:port; bound gets the port in use (0 when
// none could be bound).
struct Serving {
  std::unique_ptr<RpcHandler> handler;
  std::unique_ptr<grpc::Server> server;
};

Serving Build(const ctx::Context& pass_ctx, int port, int& bound) {
  Serving s;
  s.handler = std::make_unique<RpcHandler>([pass_ctx] { return pass_ctx; });
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // A port held by anyone else must fail here, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  bound = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::InsecureServerCredentials(),
                           &bound);
  builder.RegisterService(s.handler.get());
  s.server = builder.BuildAndStart();
  if (s.server && bound == 0) s.server.reset();
  return s;
}

void Stop(Serving& s) {
  if (!s.server) return;
  // Running calls are cancelled at once; Shutdown returns when every handler has returned.
  s.server->Shutdown(std::chrono::system_clock::now());
  s.server->Wait();
  s.server.reset();
  s.handler.reset();
}

// How often the service looks for a failed listener (or retries a failed rebuild).
constexpr auto kWatchInterval = std::chrono::seconds(1);

// Why the address cannot be listened on, in the words of the system (gRPC keeps them in its
// log only): the error of a bind of our own, tried once the service failed.
std::string ListenError(int port) {
  std::string why = "address not usable";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) why = std::strerror(errno);
  if (fd >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port < 0 || port > 65535)
      why = "invalid port";
    else if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      why = std::strerror(errno);
    ::close(fd);
  }
  return fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, why);
}

}  // namespace

void StartRPCOn(const ctx::Context& pass_ctx, int port,
                const std::function<void(int port)>& on_listen) {
  static std::once_flag log_hook;
  std::call_once(log_hook, [] { gpr_set_log_function(GrpcLog); });
  uint64_t seen = g_accept_failures.load();
  int bound = 0;
  Serving serving = Build(pass_ctx, port, bound);
  if (!serving.server) {
    logutils::SystemError("rpc server listen port error");
    logutils::SystemError(fmt::format("rpc server exited with error: {}", ListenError(port)));
    return;
  }
  const int in_use = bound;
  logutils::SystemInfo(fmt::format("rpc server started at {}", in_use));
  if (on_listen) on_listen(in_use);

  bool rebuild_failed = false;
  while (!pass_ctx.Wait(kWatchInterval)) {
    uint64_t failures = g_accept_failures.load();
    if (serving.server && failures == seen) continue;
    seen = failures;
    // The listener may be gone: serve anew on the same port. While descriptors are still
    // short the build fails and is tried again on the next round.
    Stop(serving);
    serving = Build(pass_ctx, in_use, bound);
    if (serving.server) {
      logutils::SystemInfo(fmt::format("rpc server restarted at {}", in_use));
      rebuild_failed = false;
    } else if (!rebuild_failed) {
      logutils::SystemError(fmt::format("rpc server restart failed: {}", ListenError(in_use)));
      rebuild_failed = true;
    }
  }
  Stop(serving);
  logutils::SystemInfo("rpc server stopped successfully");
}

void StartRPC(const ctx::Context& pass_ctx) {
  StartRPCOn(pass_ctx, static_cast<int>(cfg::Ini().WEB.CtlPort));
}

}  // namespace control
