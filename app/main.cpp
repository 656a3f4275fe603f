// Entry point of the backup agent. Everything here runs on the main thread:
// start-up, then the event loop, then the exit line.
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include <spdlog/spdlog.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "api/HttpServer.h"
#include "api/UploadClient.h"
#include "app/SignalWatch.h"
#include "app/Startup.h"
#include "backup/BackupManager.h"
#include "backup/Uploader.h"
#include "base/BackgroundPriority.h"
#include "base/Globals.h"
#include "base/PeerSockets.h"
#include "base/SingletonInstance.h"
#include "base/Util.h"
#include "base/WorkerThreads.h"
#include "fs/FileSystem.h"
#include "push/WebSocket.h"

namespace {

// Reads the start-up document, keeps the push host and starts the push
// client. True only when the host is not empty.
bool runWebsocket(const std::string& startupJson, asio::io_context* ioContext) {
  std::string host;
  if (!readStartupHost(startupJson, &host)) return false;
  g_websokcet = host;
  if (host.empty()) return false;
  WebSocket* client = SingletonInstance<WebSocket>::instance();
  // When the push host stays away, all backup work ends before the loop stops.
  client->setGiveUpAction([] {
    SingletonInstance<BackupManager>::instance()->logout();
    SingletonInstance<BackupManager>::release();
  });
  client->start(ioContext);
  return true;
}

// Runs the loop until it is stopped or out of work. A handler that throws is
// logged and the loop goes on: no failure ends the process.
void runEventLoop(asio::io_context& ioContext) {
  for (;;) {
    try {
      ioContext.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("event loop handler failed: {}", e.what());
    }
  }
}

// Ends the process after the exit line. Normally the logging library shuts
// down and main returns; a worker thread still running after the bounded
// wait could log into a logger already gone, so then the process ends
// without running any destructor.
int finish(bool workersGone, int status) {
  spdlog::info(kExitLine);
  if (!workersGone) {
    spdlog::default_logger()->flush();
    background::raiseEveryThreadForExit();
    std::_Exit(status);
  }
  spdlog::shutdown();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken by the signal watch's thread alone, never by whichever thread the
  // kernel picks: blocked before any thread is made.
  SignalWatch::blockTerminationSignals();
  // Blocks of a megabyte or more (a scan's record snapshot) come from the
  // system and go back to it when freed: the allocator would otherwise raise
  // this threshold after the first such free and keep the next ones.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::string argv0 = argc > 0 ? argv[0] : "";
  const size_t slash = argv0.rfind('/');
  g_applicationName_ = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);

  initSpdLog();
  for (int i = 0; i < argc; ++i) spdlog::info("参数:{}", argv[i]);
  if (argc < 3) {
    spdlog::error("参数错误");
    spdlog::shutdown();
    return 0;
  }
  if (readRunFlag(argv[2]) == 0) {
    spdlog::shutdown();
    return 0;
  }

  singleInstance();
  raiseDescriptorLimit();
  // A reader that went away (standard output, a peer's socket) must give a
  // write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  bool workersGone = true;
  {
    asio::io_context ioContext;
    // A desktop session that ends sends SIGTERM (or SIGHUP); Ctrl-C sends
    // SIGINT. Each ends the agent as quit does, on the loop; the watch ends
    // the process itself when that has not happened within its bound. A
    // signal during the exit stays blocked, never fatal.
    SignalWatch signals(
        [&ioContext](int) {
          asio::post(ioContext, [&ioContext] {
            HttpServer::stopWork();
            ioContext.stop();
          });
        },
        kExitLine);
    if (!runWebsocket(argv[1], &ioContext)) {
      spdlog::shutdown();
      return 0;
    }
    g_localConfigPath_ = mf::filesystem::toNativeSeparators(Util::appDataPath() + "/kelvra/");
    HttpServer* server = SingletonInstance<HttpServer>::instance();
    // The backup engine sends its batches through the endpoint's upload
    // client, which the login command points at the upload worker.
    UploadClient& uploads = server->uploadClient();
    setDefaultUploader(&uploads);
    if (server->listenLocalHost(&ioContext)) {
      runEventLoop(ioContext);
    } else {
      // Without its endpoint nobody can steer the agent: end, and say so.
      HttpServer::stopWork();
      status = 1;
    }
    // Nothing serves the port or the push channel any more. A thread blocked
    // in a file system that never answers can keep the process, and every
    // descriptor it holds, long after the exit line: callers are refused now,
    // not left waiting, and a new agent can listen on the port.
    server->closeEndpoint();
    PeerSockets::process().shutDownAll();
    server->detachEventLoop();
    uploads.endReports();

    // Quit and the give-up have stopped the backup threads (those blocked in
    // a file system that does not answer are left); statistics jobs end at
    // their next entry. The log stays open until the last has gone, or the
    // process ends without it.
    workersGone = WorkerThreads::waitAllFinished(std::chrono::milliseconds(200));
    if (!workersGone) spdlog::warn("{} worker threads still running at exit", WorkerThreads::running());
  }
  return finish(workersGone, status);
}
