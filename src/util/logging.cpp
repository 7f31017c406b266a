/*
 * Gives every logger made here the same distributing sink, so a sink added or removed later takes
 * effect for loggers that already exist. The sink and the creation lock are built on first use, so
 * get() works even before init_from_environment has run.
 */
#include "util/logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace velquin::logging {

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt>& shared_sinks() {
  static auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sinks;
}

// Held across both lookup and registration in get(): otherwise two threads could miss the same
// name together, and spdlog throws when a name is registered twice.
std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// An unset variable and an unknown word both mean automatic.
spdlog::color_mode color_mode_from(const char* style) {
  std::string_view value = style ? style : "auto";
  if (value == "always") return spdlog::color_mode::always;
  if (value == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

}  // namespace

void init_from_environment(spdlog::level::level_enum default_level) {
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      color_mode_from(std::getenv("VELQUIN_LOG_STYLE")));
  add_sink(console);
  // Set for every logger, present and future: a logger's registration would
  // otherwise hand its sinks the default pattern.
  spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v", spdlog::pattern_time_type::utc));

  // The default goes in before the filter; set afterwards, it would overwrite the filter's levels
  // on existing loggers.
  spdlog::set_level(default_level);
  if (const char* filter = std::getenv("VELQUIN_LOG")) {
    spdlog::cfg::helpers::load_levels(filter);
  }
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  std::lock_guard<std::mutex> guard(creation_mutex());
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, shared_sinks());
  // Registration gives the logger the level the filter chose for its name.
  spdlog::initialize_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::logger> lib() { return get("velquin_lib"); }

spdlog::logger& audio() {
  // The static pointer keeps the logger alive for the returned reference, and later calls skip the
  // lock in get().
  static const auto logger = get("velquin_lib::audio");
  return *logger;
}

void add_sink(const spdlog::sink_ptr& sink) { shared_sinks()->add_sink(sink); }

void remove_sink(const spdlog::sink_ptr& sink) { shared_sinks()->remove_sink(sink); }

void flush() { shared_sinks()->flush(); }

}  // namespace velquin::logging
