/*
 * Prints a settings record as text under an AppConfig label.
 */
#include "config_printer.h"

namespace velquin {

void PrintTo(const AppConfig& config, std::ostream* out) {
  *out << "AppConfig " << config_file_text(config);
}

}  // namespace velquin
