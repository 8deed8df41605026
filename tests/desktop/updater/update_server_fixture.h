/*
 * The constructor returns only after the server has written its ready file, from which the port
 * and the CA path are read. From then on the tests steer the server through files under root():
 * put() adds what it serves, and requests_for() reads the log of what was asked.
 */
#pragma once
// The tests' loopback HTTPS update server (update_server.py) as a child process, with its CA
// handed to curl through CURL_CA_BUNDLE while the server lives.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_process.h"

namespace orv::desktop::updater {

class TestUpdateServer {
 public:
  // The given directory must hold no server-ready.json from an earlier run, because the wait ends
  // as soon as that file exists.
  explicit TestUpdateServer(const std::filesystem::path& dir) : root_(dir / "www") {
    const std::filesystem::path ready = dir / "server-ready.json";
    auto python = platform::find_program_on_path("python3");
    if (!python.ok()) throw std::runtime_error(python.error().full_text());
    auto child = platform::ChildProcess::spawn(
        *python, {std::string(ORV_UPDATE_TEST_DATA) + "/update_server.py", "--root", root_.string(), "--ready",
                  ready.string()});
    if (!child.ok()) throw std::runtime_error(child.error().full_text());
    child_.emplace(std::move(child).value());
    // Certificates are made first; a loaded machine may take a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string text;
    while (!std::filesystem::exists(ready)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("update server did not start");
      // Waiting on the child is also the pause between two looks at the file. A server that dies
      // early is thus noticed within about 50 ms and not after the two minutes.
      auto ended = child_->wait_for(std::chrono::milliseconds(50));
      if (ended.ok() && *ended) throw std::runtime_error("update server ended at start");
    }
    std::ifstream in(ready);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    std::smatch m;
    // The pattern expects port before ca, with one blank after each colon. The raw string needs
    // its own delimiter because the pattern itself contains a closing parenthesis followed by a
    // quote.
    std::regex_search(text, m, std::regex(R"re("port": (\d+), "ca": "([^"]+)")re"));
    port_ = std::stoi(m[1]);
    ca_ = m[2];
    ::setenv("CURL_CA_BUNDLE", ca_.c_str(), 1);
  }
  // The variable belongs to the whole process, so only one server should live at a time.
  ~TestUpdateServer() { ::unsetenv("CURL_CA_BUNDLE"); }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  const std::filesystem::path& root() const { return root_; }
  const std::string& ca() const { return ca_; }
  // Requests made so far for exactly `path`.
  int requests_for(std::string_view path) const {
    std::ifstream in(root_ / "requests.log");
    int n = 0;
    // The comparison adds 1 for a whole-line match, so a request with a query string does not
    // count for the bare path. A log that does not exist yet gives 0.
    for (std::string line; std::getline(in, line);) n += line == path;
    return n;
  }
  void put(std::string_view path, const std::string& bytes) const {
    // The leading slash has to go: joining root_ with an absolute path would discard root_.
    const std::filesystem::path file = root_ / std::filesystem::path(path).relative_path();
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before the next request.
    std::ofstream(file, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path root_;
  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
  std::string ca_;
};

}  // namespace orv::desktop::updater
