#pragma once
// One spdlog logger per target name ("velquin_lib", "velquin_lib::audio", ...),
// all writing through one shared sink list so tests can attach a capturing
// sink. The level filter comes from VELQUIN_LOG in spdlog's syntax ("info",
// or "velquin_lib::audio=debug,velquin_lib=info"); VELQUIN_LOG_STYLE chooses
// colours ("always", "never", or "auto" for a terminal).
//
// Threading: every function may be called from any thread.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace velquin::logging {

// Sends log lines to standard error, with `default_level` for every target
// the filter variable does not name.
void init_from_environment(spdlog::level::level_enum default_level);

std::shared_ptr<spdlog::logger> get(const std::string& target);

// The app's own target, "velquin_lib".
std::shared_ptr<spdlog::logger> lib();

// "velquin_lib::audio", looked up once: its lines come from the audio path.
spdlog::logger& audio();

void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Writes out whatever the sinks still hold, for a process about to end
// without running destructors.
void flush();

}  // namespace velquin::logging
