/*
 * Builds block explorer links and opens them through a replaceable launcher. Path links are joined
 * from kind and identifier and then pass through the hash route builder, so both end in the same
 * form. Opening goes through whichever launcher the shared holder returns, with xdg-open as the
 * default type.
 */
#include "desktop/app/explorer_links.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "desktop/app/installed_service.h"
#include "platform/child_process.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

InstalledService<UrlLauncher, XdgOpenLauncher>& installed_launcher() {
  // Created on first use, so it does not depend on the order in which static objects are
  // initialised.
  static InstalledService<UrlLauncher, XdgOpenLauncher> launcher;
  return launcher;
}

}  // namespace

std::string_view explorer_base_url() { return ORV_EXPLORER_BASE_URL; }

std::string explorer_hash_route(std::string_view route) {
  // For example " /#/block/5 " is trimmed and stripped to "block/5", giving the base followed by
  // "#/block/5".
  std::string_view r = trim_white_space(route);
  while (r.starts_with('/')) r.remove_prefix(1);
  while (r.starts_with("#/")) r.remove_prefix(2);
  std::string url(explorer_base_url());
  if (r.empty()) return url;
  return url + "#/" + std::string(r);
}

std::string explorer_path_url(std::string_view kind, std::string_view identifier) {
  std::string_view id = trim_white_space(identifier);
  // Tested before joining, as a blank identifier would otherwise leave a route such as "block/".
  if (id.empty()) return std::string(explorer_base_url());
  while (kind.starts_with('/')) kind.remove_prefix(1);
  while (kind.ends_with('/')) kind.remove_suffix(1);
  return explorer_hash_route(std::string(kind) + "/" + std::string(id));
}

Status XdgOpenLauncher::open_url(const std::string& url) {
  ORV_ASSIGN_OR_RETURN(auto program, platform::find_program_on_path("xdg-open"));
  ORV_ASSIGN_OR_RETURN(auto child, platform::ChildProcess::spawn(program, {url}));
  try {
    // xdg-open may stay as long as the browser it started; the child is reaped, never killed.
    std::thread([child = std::move(child)]() mutable {
      while (true) {
        auto exited = child.wait_for(std::chrono::hours(1));
        // Ends on a wait error or an exit; an hour that passes without either just starts another
        // wait.
        if (!exited.ok() || exited->has_value()) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child is already running at this point, so the page may open even though an error is
    // returned.
    return Error("cannot start the thread that waits for xdg-open");
  }
  return {};
}

std::shared_ptr<UrlLauncher> url_launcher() { return installed_launcher().get(); }

void install_url_launcher(std::shared_ptr<UrlLauncher> launcher) {
  installed_launcher().install(std::move(launcher));
}

void open_explorer_url(const std::string& url) { (void)url_launcher()->open_url(url); }

}  // namespace orv::desktop
