#include "app/quit.h"

#include "paste/paste.h"
#include "util/end_program.h"

namespace velquin {

void quit_app_process(int status) {
  hand_over_clipboard();
  end_program(status);
}

}  // namespace velquin
