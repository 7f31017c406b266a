/* The permission headers are C headers: this file is compiled as C. */
#include "velquin_mic.h"
#include "velquin_sim_permissions.h"

int velquin_c_reads_microphone(void) {
  velquin_sim_permission entry;
  velquin_sim_permission_lookup("microphone:denied", "microphone", &entry);
  return (int)velquin_mic_authorization() + (entry.state == VELQUIN_SIM_DENIED ? 10 : 0);
}
