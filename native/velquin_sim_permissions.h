/*
 * Reading VELQUIN_SIM_PERMISSIONS: "id:state" pairs separated by commas, ids
 * "microphone", "input_monitoring", "accessibility", states "granted",
 * "denied", "not_determined", "restricted". "id:state>answer" gives the
 * answer ("granted" or "denied") of the prompt a request shows; without one,
 * a prompt is answered "denied". An id not listed is granted.
 *
 * Threading: pure function; safe from any thread.
 */
#ifndef VELQUIN_SIM_PERMISSIONS_H
#define VELQUIN_SIM_PERMISSIONS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum velquin_sim_state {
  VELQUIN_SIM_GRANTED = 0,
  VELQUIN_SIM_DENIED = 1,
  VELQUIN_SIM_NOT_DETERMINED = 2,
  VELQUIN_SIM_RESTRICTED = 3
} velquin_sim_state;

typedef struct velquin_sim_permission {
  velquin_sim_state state;
  /* VELQUIN_SIM_GRANTED or VELQUIN_SIM_DENIED. */
  velquin_sim_state prompt_answer;
} velquin_sim_permission;

/* Fills `out` with the entry for `id` in `states` (NULL or empty: granted).
 * Returns the number of entries that could not be read; they are skipped.
 * When an id is listed more than once the last entry wins. */
int velquin_sim_permission_lookup(const char* states, const char* id, velquin_sim_permission* out);

#ifdef __cplusplus
}
#endif

#endif /* VELQUIN_SIM_PERMISSIONS_H */
