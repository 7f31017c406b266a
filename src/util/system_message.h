#pragma once
// The wording of a failed system call in errors shown to users and logs:
// "No such file or directory (os error 2)".

#include <cstring>
#include <string>

namespace velquin {

inline std::string system_message(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

}  // namespace velquin
