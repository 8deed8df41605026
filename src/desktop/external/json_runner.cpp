/*
 * Starts a child process, moves bytes through its three pipes in one polling loop, and turns what
 * it printed into a JSON value. `run_child` records facts (exit, timeout flag, captured bytes) and
 * leaves it to `run_powershell_json` to judge them in a fixed order before `read_runner_json`
 * parses the text. `https_json_post` builds a command and starts nothing.
 */
#include "desktop/external/json_runner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "util/json_tree_reader.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

constexpr size_t kRunnerJsonMaxDepth = 128;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One stream of the child, kept up to the limit plus one byte so that an overflow shows.
struct Capture {
  // Borrowed from the `ChildPipes` in `run_child`, which has to outlive the capture.
  platform::PipeEnd* end;
  size_t keep;
  std::string bytes;

  bool done() const { return !end->is_open(); }
  Status take() {
    char piece[16384];
    for (;;) {
      // With the default limit `keep` is 2,097,153: after 128 full pieces of 16,384 bytes the room
      // is 1, and that last byte is the proof of an overflow.
      const size_t room = std::min(sizeof piece, keep - bytes.size());
      ORV_ASSIGN_OR_RETURN(std::optional<size_t> got, end->read_some(piece, room));
      // No value means nothing to read at the moment, so control returns to the poll loop; a count
      // of 0 is the end of the stream and closes the pipe.
      if (!got) return {};
      bytes.append(piece, *got);
      // The end of the stream, or as much as will ever be looked at: closing the pipe tells
      // a child that keeps writing to stop.
      if (*got == 0 || bytes.size() >= keep) {
        end->close();
        return {};
      }
    }
  }
};

struct ChildRun {
  platform::ChildExit exit;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A timeout is not an error here: it comes back as a `ChildRun` with `timed_out` set and whatever
// was captured by then. Errors are kept for a child that could not be started, polled, read or
// reaped.
Result<ChildRun> run_child(const JsonChildCommand& command, const std::vector<PowerShellValue>& values,
                           const JsonRunnerLimits& limits) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<std::string, std::string>> environment;
  for (const PowerShellValue& v : values) environment.emplace_back(v.name, v.text);
  platform::ChildPipes pipes;
  Result<std::filesystem::path> program = platform::find_program_on_path(command.program);
  if (!program.ok()) return std::move(program).error().context("spawn powershell");
  Result<platform::ChildProcess> spawned =
      platform::ChildProcess::spawn_piped(*program, command.args, environment, pipes);
  if (!spawned.ok()) return std::move(spawned).error().context("spawn powershell");
  // Dropping the child on any early return below kills and reaps it.
  platform::ChildProcess child = std::move(spawned).value();
  const Clock::time_point start = Clock::now();

  // A view into `command`, shortened as the child accepts bytes. Without input the pipe is closed
  // at once, so that a child reading it sees the end.
  std::string_view input = command.standard_input;
  if (input.empty()) pipes.input.close();
  Capture out{&pipes.output, limits.output_limit + 1, {}};
  Capture err{&pipes.error, limits.output_limit + 1, {}};
  ChildRun run;
  std::optional<platform::ChildExit> ended;
  for (;;) {
    if (!ended) {
      Result<std::optional<platform::ChildExit>> polled = child.try_wait();
      if (!polled.ok()) return std::move(polled).error().context("poll powershell");
      ended = *polled;
    }
    // The exit alone does not end the loop, since the pipes may still hold output written just
    // before it.
    if (ended && out.done() && err.done()) break;
    // The limit also holds after the child ended, while something it left behind keeps its
    // streams open.
    if (Clock::now() - start >= limits.time_limit) {
      Result<platform::ChildExit> reaped = child.terminate();
      if (!reaped.ok()) return std::move(reaped).error().context("reap timed-out powershell");
      run.timed_out = true;
      ended = *reaped;
      break;
    }
    // Time passes between the check above and this line, so `left` can reach zero or less; the
    // clamp then gives 1 ms. With 10 ms left the slice is 10 ms, with 10 s left it is the poll
    // interval of 25 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limits.time_limit - (Clock::now() - start));
    const auto slice = std::clamp(left, std::chrono::milliseconds(1), kJsonRunnerPollInterval);
    if (!pipes.input.is_open() && out.done() && err.done()) {
      // Only the end is left to see: woken by it at once.
      Result<std::optional<platform::ChildExit>> waited = child.wait_for(slice);
      if (!waited.ok()) return std::move(waited).error().context("poll powershell");
      continue;
    }
    ORV_TRY(platform::poll_pipes({&pipes.input, &pipes.output, &pipes.error}, {true, false, false}, slice));
    if (pipes.input.is_open()) {
      Result<size_t> put = pipes.input.write_some(input);
      // A child that does not read its input is judged by its exit and output, not by this.
      if (!put.ok()) {
        pipes.input.close();
      } else {
        // A write may take part of the input; the rest waits for the next round, after both
        // outputs have been drained. A child that prints before it has read everything is thus not
        // left stuck on a full pipe.
        input.remove_prefix(*put);
        if (input.empty()) pipes.input.close();
      }
    }
    if (!out.done()) ORV_TRY(out.take());
    if (!err.done()) ORV_TRY(err.take());
  }
  // Set on both ways out of the loop: the normal break requires it and the timeout stores the
  // reaped exit.
  run.exit = *ended;
  run.out = std::move(out.bytes);
  run.err = std::move(err.bytes);
  return run;
}

}  // namespace

JsonChildCommand https_json_post(const std::string& url, std::string body, std::optional<int> max_seconds) {
  JsonChildCommand command;
  // curl honours `-q` only as the first argument. `--data-binary @-` takes the body from standard
  // input with its line breaks unchanged.
  command.args = {"-q", "--silent", "--show-error", "--fail", "--proto", "=https", "--proto-redir", "=https",
                  "--location", "--max-redirs", "5", "--header", "Content-Type: application/json",
                  "--data-binary", "@-"};
  if (max_seconds) {
    command.args.push_back("--max-time");
    command.args.push_back(std::to_string(*max_seconds));
  }
  command.args.push_back("--url");
  command.args.push_back(url);
  command.standard_input = std::move(body);
  return command;
}

Result<nlohmann::json> read_runner_json(std::string_view stdout_text, std::string_view stderr_text) {
  // White space can stand on either side of the byte order mark, hence the trim before and after
  // removing it.
  std::string_view cleaned = trim_white_space(stdout_text);
  while (cleaned.starts_with(kByteOrderMark)) cleaned.remove_prefix(kByteOrderMark.size());
  cleaned = trim_white_space_start(cleaned);
  // For `note: {"a":1}` the position is 6 and parsing starts at the brace.
  const size_t first = cleaned.find_first_of("[{");
  if (first == std::string_view::npos) {
    return Error(fmt::format("PowerShell returned no JSON. stdout='{}' stderr='{}'", cleaned,
                             to_utf8_lossy(stderr_text)));
  }
  Result<nlohmann::json> value = read_json_tree(cleaned.substr(first), kRunnerJsonMaxDepth);
  if (!value.ok()) return std::move(value).error().context("parse powershell json");
  return value;
}

Result<nlohmann::json> run_powershell_json(const JsonChildCommand& command,
                                           const std::vector<PowerShellValue>& values,
                                           const JsonRunnerLimits& limits) {
  ORV_ASSIGN_OR_RETURN(ChildRun run, run_child(command, values, limits));
  // Judged first, because a killed child may also have cut output and a failing exit, which would
  // hide the real cause.
  if (run.timed_out) {
    return Error(fmt::format("PowerShell command timed out after {} seconds",
                             std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count()));
  }
  // Output of exactly the limit passes; the extra byte kept by `Capture` is what makes a larger
  // size visible.
  if (run.out.size() > limits.output_limit || run.err.size() > limits.output_limit) {
    return Error("PowerShell output exceeded the 2 MiB safety limit");
  }
  if (!run.exit.success()) return Error(fmt::format("PowerShell command failed: {}", to_utf8_lossy(run.err)));
  // Standard output has to be valid UTF-8 as it stands, while standard error only ends up in
  // messages and is converted with replacements.
  if (std::optional<size_t> bad = invalid_utf8_offset(run.out)) {
    return Error(fmt::format("invalid utf-8 sequence from index {}", *bad)).context("powershell stdout utf8");
  }
  return read_runner_json(run.out, run.err);
}

}  // namespace orv::desktop
