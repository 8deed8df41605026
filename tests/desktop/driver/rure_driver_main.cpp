// orv-rure-driver: ORV-Rure's own application in its real window, driven over a line protocol
// so that functional tests can click, type and read it beside real orvd processes. It is a test
// program, never installed: the shipped ORV-Rure has no control channel at all.
//
// Arguments: those of ORV-Rure ("--config PATH"), and "--snapshot-dump PATH" (each applied
// wallet view as JSON). Explorer links open nothing: the URLs are recorded ("urls").
// ORV_TEST_CHECKPOINT_HASH (64 lowercase hex digits), when set, stands for the main network's
// fork-safety checkpoint, so that a synthetic main-network chain opens.
//
// Each line on standard input is one JSON object with "cmd" and its fields; each gets exactly
// one line on standard output, {"ok": true, ...} or {"ok": false, "error": "..."}:
//   find | hover | click | read     {"label", "panel"?, "kind"?, "occurrence"?} -> "widget" / "text"
//   type                            query + "text"
//   choose                          query of the combo box + "item"
//   wait                            query + "seconds"                   -> "widget"
//   wait_text                       "text" + "seconds"                  -> "widget"
//   widgets                                                             -> "widgets"
//   screenshot                      "path"
//   frames                          "count"
//   release                         the pointer goes back to the X server's own events
//   urls                                                                -> "urls"
//   open_window                     "window": "conversion" (no control of the program opens
//                                   it), "infuse" or "melt" (through the window's opener)
//   quit                            ends the program after answering
// Between commands the window keeps running its frames. A widget is {"kind", "label", "text",
// "hover", "panel", "enabled", "selected", "hovered", "visible", "rect": [x, y, w, h],
// "visible_rect": the part of it that shows} in window pixels.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/base/window_wake.h"
#include "desktop/app/program_exit.h"
#include "desktop/app/vuk_forms.h"
#include "desktop/data/embedded_node.h"
#include "driver/window_driver.h"
#include "rpc/full_node.h"
#include "util/environment.h"

namespace desk = orv::desktop;
using desk::testing::WindowDriver;
using nlohmann::json;

namespace {

struct Inbox {
  std::mutex mutex;
  std::deque<std::string> lines;
  bool closed = false;
};

json widget_json(const desk::gui::DrawnWidget& w) {
  return json{{"kind", desk::gui::widget_kind_name(w.kind)}, {"label", w.label},     {"text", w.text},
              {"hover", w.hover},                            {"panel", w.panel},     {"enabled", w.enabled},
              {"selected", w.selected},                      {"hovered", w.hovered}, {"visible", w.visible},
              {"rect", {w.rect.x, w.rect.y, w.rect.width, w.rect.height}},
              {"visible_rect", {w.visible_rect.x, w.visible_rect.y, w.visible_rect.width, w.visible_rect.height}}};
}

desk::gui::WidgetQuery query_of(const json& c) {
  desk::gui::WidgetQuery q;
  q.label = c.value("label", "");
  q.panel = c.value("panel", "");
  q.occurrence = c.value("occurrence", 0u);
  if (c.contains("kind")) q.kind = desk::gui::widget_kind_from_name(c.value("kind", ""));
  return q;
}

std::chrono::milliseconds seconds_of(const json& c) {
  return std::chrono::milliseconds(static_cast<int64_t>(c.value("seconds", 60.0) * 1000));
}

orv::Status open_window(WindowDriver& driver, const std::string& window) {
  desk::DesktopApp* app = driver.app();
  if (app == nullptr) return orv::Error("no application record");
  if (window == "conversion") {
    app->conversion_window_open = true;
  } else if (window == "infuse" || window == "melt") {
    desk::open_infuse_melt_window(*app, window == "melt", desk::thread_vuk_spawners());
  } else {
    return orv::Error(fmt::format("unknown window \"{}\"", window));
  }
  driver.frames(1);
  return {};
}

json failed(const orv::Error& error) { return json{{"ok", false}, {"error", error.full_text()}}; }

json handle(WindowDriver& driver, const desk::testing::RecordingUrlLauncher& urls, const json& c, bool& quit) {
  const std::string cmd = c.value("cmd", "");
  if (cmd == "find" || cmd == "wait") {
    auto w = cmd == "find" ? driver.find(query_of(c)) : driver.wait_for(query_of(c), seconds_of(c));
    return w.ok() ? json{{"ok", true}, {"widget", widget_json(*w)}} : failed(w.error());
  }
  if (cmd == "wait_text") {
    auto w = driver.wait_for_text(c.value("text", ""), seconds_of(c));
    return w.ok() ? json{{"ok", true}, {"widget", widget_json(*w)}} : failed(w.error());
  }
  if (cmd == "read") {
    auto text = driver.read(query_of(c));
    return text.ok() ? json{{"ok", true}, {"text", *text}} : failed(text.error());
  }
  orv::Status done;
  if (cmd == "click") {
    done = driver.click(query_of(c));
  } else if (cmd == "hover") {
    done = driver.hover(query_of(c));
  } else if (cmd == "type") {
    done = driver.type(query_of(c), c.value("text", ""));
  } else if (cmd == "choose") {
    done = driver.choose(query_of(c), c.value("item", ""));
  } else if (cmd == "screenshot") {
    done = driver.screenshot(c.value("path", ""));
  } else if (cmd == "frames") {
    driver.frames(c.value("count", 1));
  } else if (cmd == "release") {
    driver.release_pointer();
  } else if (cmd == "widgets") {
    json list = json::array();
    for (const auto& w : driver.widgets()) list.push_back(widget_json(w));
    return json{{"ok", true}, {"widgets", list}};
  } else if (cmd == "urls") {
    return json{{"ok", true}, {"urls", urls.urls()}};
  } else if (cmd == "open_window") {
    done = open_window(driver, c.value("window", ""));
  } else if (cmd == "quit") {
    quit = true;
  } else {
    return json{{"ok", false}, {"error", fmt::format("unknown command \"{}\"", cmd)}};
  }
  return done.ok() ? json{{"ok", true}} : failed(done.error());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  desk::gui::RureAppOptions options;
  options.args.assign(argv + 1, argv + argc);
  for (size_t i = 0; i + 1 < options.args.size(); ++i) {
    if (options.args[i] == "--snapshot-dump") options.snapshot_dump = options.args[i + 1];
  }
  desk::testing::RecordingUrlLauncher urls;
  desk::install_embedded_node_environment();
  if (const char* checkpoint = std::getenv("ORV_TEST_CHECKPOINT_HASH"); checkpoint != nullptr && *checkpoint) {
    orv::Environment env = orv::rpc::full_node_environment();
    env.fork_safety_checkpoint_hash = checkpoint;
    orv::install_environment(std::move(env));
  }
  auto opened = WindowDriver::open_rure(options);
  if (!opened.ok()) {
    fmt::print(stderr, "Error: {}\n", opened.error().full_text());
    return 1;
  }
  WindowDriver& driver = **opened;
  fmt::print("{}\n", json{{"ok", true}, {"ready", true}}.dump());
  std::fflush(stdout);

  Inbox inbox;
  std::thread reader([&inbox] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(inbox.mutex);
      inbox.lines.push_back(line);
      desk::wake_window();
    }
    std::lock_guard lock(inbox.mutex);
    inbox.closed = true;
    desk::wake_window();
  });
  reader.detach();

  bool quit = false;
  while (!quit && !driver.closed()) {
    std::string line;
    bool input_closed = false;
    {
      std::lock_guard lock(inbox.mutex);
      if (!inbox.lines.empty()) {
        line = std::move(inbox.lines.front());
        inbox.lines.pop_front();
      } else {
        input_closed = inbox.closed;
      }
    }
    if (line.empty()) {
      if (input_closed) break;
      driver.wait_frame();
      continue;
    }
    json answer;
    try {
      answer = handle(driver, urls, json::parse(line), quit);
    } catch (const json::exception& e) {
      answer = json{{"ok", false}, {"error", fmt::format("bad command line: {}", e.what())}};
    }
    fmt::print("{}\n", answer.dump());
    std::fflush(stdout);
  }
  opened->reset();
  return desk::finish_program(0);
}
