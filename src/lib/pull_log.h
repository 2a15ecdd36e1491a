// What a pull tells the people who run it: records gathered on the calling thread, for the
// binding to hand to Python's logging where it already checks for signals, and the pull's running
// figures. Nothing here touches Python. Records are only built where they are wanted (`wants`):
// a pull whose records nobody reads pays for a few additions to its figures, nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quenrith {

// The loggers a pull writes to: the pull's own steps and outcome, and each HTTP request.
enum class LogChannel { Pull, Http };
enum class LogLevel { Debug, Info };

struct LogField {
  std::string name;
  std::variant<std::int64_t, double, std::string> value;
};

struct LogRecord {
  LogChannel channel = LogChannel::Pull;
  LogLevel level = LogLevel::Debug;
  std::string message;           // complete, never a secret
  std::vector<LogField> fields;  // the figures of the message, for structured handlers
};

// Counted for every pull, wanted or not: the summary's figures.
struct PullFigures {
  std::uint64_t blobs = 0;          // distinct blobs the plan named
  std::uint64_t requests = 0;       // HTTP requests sent (a file vault: none)
  std::uint64_t retries = 0;        // attempts after a first one failed
  std::uint64_t bytes_fetched = 0;  // bytes of files and objects received
  std::uint64_t files_deleted = 0;
  std::uint64_t files_left = 0;  // consumed files a failed or stopped delete left
};

class PullLog {
 public:
  // Which records are wanted, as the loggers said once at the pull's start.
  struct Wants {
    bool pull_debug = false;
    bool http_debug = false;
  };
  PullLog() = default;
  explicit PullLog(Wants wants) : wants_(wants) {}

  bool wants(LogChannel channel) const {
    return channel == LogChannel::Pull ? wants_.pull_debug : wants_.http_debug;
  }
  // A DEBUG record of `channel`; only call where wants(channel).
  void debug(LogChannel channel, std::string message, std::vector<LogField> fields = {}) {
    records_.push_back({channel, LogLevel::Debug, std::move(message), std::move(fields)});
  }
  // The records gathered since the last call, oldest first.
  std::vector<LogRecord> take() { return std::exchange(records_, {}); }
  bool has_records() const { return !records_.empty(); }

  PullFigures& figures() { return figures_; }
  const PullFigures& figures() const { return figures_; }
  // The vault as a record may name it (no credentials); empty until it is known.
  void set_vault(std::string vault) { vault_ = std::move(vault); }
  const std::string& vault() const { return vault_; }

 private:
  Wants wants_;
  std::string vault_;
  std::vector<LogRecord> records_;
  PullFigures figures_;
};

// "/a/b" of "https://host:1/a/b?query": the request target without its query, which may carry
// credentials (a SAS token), nor scheme, host or user information.
std::string_view loggable_path(std::string_view url);

}  // namespace quenrith
