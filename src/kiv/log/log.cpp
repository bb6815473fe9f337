/*
 * Sends log lines from the whole process to one replaceable spdlog logger and keeps the labels
 * that context loggers put before their messages. Callers test the level before formatting, so the
 * write path itself filters nothing. It copies the current logger pointer under a lock, joins
 * labels and message, and lets the spdlog sink serialize the output. Context functions store and
 * fetch a label-carrying logger under a private key.
 */
#include "kiv/log/log.h"

#include <atomic>
#include <cstdio>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/platform/platform.h"

namespace kiv::log {

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S [%L] [%s:%#] %v";

// Relaxed access is enough, as no other data is published through the level; a thread may briefly
// see the old threshold after a change.
std::atomic<int> gLevel{static_cast<int>(Level::kDebug)};

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kTrace: return spdlog::level::trace;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
  }
  // Reached only by a value outside the enumeration, for example one made by a cast.
  return spdlog::level::info;
}

// Standard output through the platform layer: on a Windows console the lines go out as text
// through the console's wide-character output, like the program's own printing.
class StdoutSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held. The line is formatted completely first and handed
  // over in a single write, so lines from different threads don't mix.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)vorlo::platform::WriteStd(1, std::string_view(line.data(), line.size()));
  }
  // Nothing is buffered in this sink between lines.
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink) {
  // The explicit "\n" replaces spdlog's platform default, which is "\r\n" on Windows.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      kPattern, spdlog::pattern_time_type::local, "\n"));
  auto logger = std::make_shared<spdlog::logger>("kiv", std::move(sink));
  logger->set_level(spdlog::level::trace);  // the threshold is ours (gLevel)
  return logger;
}

struct Sink {
  std::mutex mu;  // guards `logger` (the pointer); the spdlog sink serializes the lines
  std::shared_ptr<spdlog::logger> logger;
  // Set once at creation and not changed afterwards, which is why it can be read without the
  // mutex.
  std::shared_ptr<spdlog::logger> standard;
};

Sink& TheSink() {
  // Created on first use (at program start by the first line) and never destroyed, so tasks
  // that log during shutdown still find it.
  static Sink* s = [] {
    auto* sink = new Sink;
    sink->standard = MakeLogger(std::make_shared<StdoutSink>());
    sink->logger = sink->standard;
    return sink;
  }();
  return *s;
}

// The address of a function-local static serves as the key, so no other object in the process can
// have the same one. The cast in FromContextSafe relies on this.
const void* LoggerKey() {
  static const char key = 0;
  return &key;
}

}  // namespace

namespace detail {
int LevelValue() { return gLevel.load(std::memory_order_relaxed); }
}  // namespace detail

void SetLevel(Level level) { gLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

void Write(Level level, const SourceLocation& where, std::string_view labels,
           std::string_view message) {
  // Holding a reference of its own lets this call finish on the old logger if the output is
  // switched meanwhile, and the pointer lock is not held during output.
  std::shared_ptr<spdlog::logger> logger;
  {
    Sink& s = TheSink();
    std::lock_guard lock(s.mu);
    logger = s.logger;
  }
  spdlog::source_loc loc{where.file_name(), static_cast<int>(where.line()),
                         where.function_name()};
  if (labels.empty()) {
    logger->log(loc, ToSpd(level), message);
    return;
  }
  std::string line;
  line.reserve(labels.size() + message.size());
  // Labels already end in a space, so "[a] " and "ready" give "[a] ready".
  line.append(labels).append(message);
  logger->log(loc, ToSpd(level), line);
}

void SetOutputForTesting(std::ostream* out) {
  Sink& s = TheSink();
  // The sink keeps a reference to the stream, so the stream must outlive its use here. The true
  // argument flushes after each line, letting a test read the text at once.
  auto next = out ? MakeLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out, true))
                  : s.standard;
  std::lock_guard lock(s.mu);
  s.logger = std::move(next);
}

// ---- Logger ----

Logger& Logger::ResetPrefixes() {
  std::lock_guard lock(mu_);
  prefixes_.clear();
  prefixString_.clear();
  return *this;
}

Logger& Logger::AppendPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  // Extends the ready-made string in step with the list, so logging needn't rebuild it: "a" then
  // "b" gives "[a] [b] ". It must precede the move below, which empties the prefix.
  prefixString_ += "[" + prefix + "] ";
  prefixes_.push_back(std::move(prefix));
  return *this;
}

std::shared_ptr<Logger> Logger::Spawn() const {
  auto copy = std::make_shared<Logger>();
  // Only the source needs locking, since no other thread can reach the copy yet.
  std::lock_guard lock(mu_);
  copy->prefixes_ = prefixes_;
  copy->prefixString_ = prefixString_;
  return copy;
}

std::vector<std::string> Logger::Prefixes() const {
  std::lock_guard lock(mu_);
  return prefixes_;
}

std::string Logger::PrefixString() const {
  // Returned by value, so the caller's text stays intact when labels change later.
  std::lock_guard lock(mu_);
  return prefixString_;
}

vorlo::Context NewContext(const vorlo::Context& parent, LoggerPtr logger) {
  return parent.WithValue(LoggerKey(), std::move(logger));
}

LoggerPtr FromContextSafe(const vorlo::Context& ctx) {
  if (auto v = ctx.Value(LoggerKey())) return std::static_pointer_cast<Logger>(v);
  // This logger is not stored in the context: labels appended to it are not seen by a later call
  // with the same context.
  return std::make_shared<Logger>();
}

}  // namespace kiv::log
