#pragma once
// What a worker needs of the application to push an event to the pages.
//
// Threading: `emit` may be called from any thread; the shell delivers the
// event to every window on the main thread.

#include <nlohmann/json.hpp>

#include <string>

namespace velquin {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace velquin
