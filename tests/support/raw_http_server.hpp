#pragma once
// An HTTP server on 127.0.0.1 that answers every request, whatever it asks, with the same raw
// bytes and then closes the connection: for replies no well-behaved server library would send.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace nk::test {

class RawHttpServer {
  public:
    // Listens on a port the system chooses and serves on a thread of its own.
    explicit RawHttpServer(std::string answer = {});
    ~RawHttpServer();
    RawHttpServer(RawHttpServer const&) = delete;
    RawHttpServer& operator=(RawHttpServer const&) = delete;

    [[nodiscard]] std::string url(std::string_view path) const;
    // The bytes sent to every following request: status line, headers and body as they are.
    void answer(std::string bytes);

  private:
    void serve();
    void serve_one(int connection);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::string answer_;
    std::thread thread_;
};

}  // namespace nk::test
