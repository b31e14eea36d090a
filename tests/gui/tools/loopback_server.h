// A small HTTP server on 127.0.0.1 for the updater's tests under wine: it
// answers GET requests by path from a fixed table (status, Location, body,
// with or without Content-Length) and records each request's path and
// User-Agent. listen() takes a port; the table is filled after it (the
// answers may name the port) and before run(), and never changed after.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelva::gui::loopback {

struct Answer {
  int status = 200;
  std::string location;
  std::string body;
  bool announce_length = true;
};

class Server {
 public:
  std::map<std::string, Answer> answers;

  ~Server() { stop(); }

  bool listen() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
      return false;
    int len = sizeof addr;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    port_ = ntohs(addr.sin_port);
    return true;
  }

  void run() { thread_ = std::thread([this, l = listener_] { serve(l); }); }

  void stop() {
    if (listener_ != INVALID_SOCKET) {
      closesocket(listener_);
      listener_ = INVALID_SOCKET;
    }
    if (thread_.joinable()) thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Paths requested so far, in order, and the User-Agent of each.
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  std::vector<std::string> agents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return agents_;
  }

 private:
  void serve(SOCKET listener) {
    for (;;) {
      SOCKET s = accept(listener, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;  // the listener was closed
      answer(s);
      closesocket(s);
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }

  void answer(SOCKET s) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, n);
    }
    size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
    std::string path = head.substr(sp + 1, sp2 - sp - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(path);
      agents_.push_back(header(head, "User-Agent"));
    }
    auto it = answers.find(path);
    Answer a = it == answers.end() ? Answer{404, "", "not here"} : it->second;
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\nConnection: close\r\n";
    if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
    if (a.announce_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "\r\n" + a.body;
    for (size_t done = 0; done < out.size();) {
      int n = send(s, out.data() + done, static_cast<int>(out.size() - done), 0);
      if (n <= 0) return;
      done += n;
    }
    shutdown(s, SD_SEND);
  }

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_, agents_;
};

}  // namespace quelva::gui::loopback
