// The device's control socket: a Unix stream socket on which each connection carries one
// request line and gets one answer, after which the device closes it.
//
//   "status\n"                  -> the status document (JSON)
//   "registers NNNN COUNT\n"    -> COUNT registers from hex NNNN, as renderRegisters()
//
// A request it does not know gets "error: ...\n".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace brisel {

class ControlServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    // Binds and listens on `path` (a stale socket file there is replaced). On failure
    // `error()` says why and start() does nothing.
    ControlServer(std::string path, Handler handler);
    ~ControlServer();  // stops and joins the thread, removes the socket file
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    const std::string& error() const { return error_; }

    void start();  // one worker thread serves connections one at a time
    void stop();   // wakes the worker and joins it; idempotent

private:
    void serve();
    void serveConnection(int fd);

    std::string path_;
    Handler handler_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::string error_;
    std::thread worker_;
};

// Sends one request to the control socket at `path` and returns the whole answer; nullopt
// with `error` set when the socket cannot be reached or does not answer within `timeout`.
std::optional<std::string> controlRequest(const std::string& path, const std::string& request,
                                          std::chrono::milliseconds timeout, std::string& error);

}  // namespace brisel
