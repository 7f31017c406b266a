/*
 * Hands the clipboard over before ending the process, on request or on a termination signal.
 */
#include "app/quit.h"

#include "paste/paste.h"
#include "platform/termination_signals.h"
#include "util/end_program.h"
#include "util/logging.h"

namespace velquin {

void quit_app_process(int status) {
  // Must come first, as end_program does not return.
  hand_over_clipboard();
  end_program(status);
}

void quit_on_termination_signals() {
  platform::on_termination_signals([] {
    logging::lib()->info("Sinal de término recebido; encerrando o Velquin.");
    quit_app_process(0);
  });
}

}  // namespace velquin
