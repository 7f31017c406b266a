/*
 * Parses the simulated permission list in one pass without copying or allocating: each entry is a
 * pair of pointers into the input, split at its colon and optional arrow. An entry is checked in
 * full before it may change the output, so a malformed one only adds to the returned count.
 */
#include "velquin_sim_permissions.h"

#include <string.h>

static int is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* [begin, end) trimmed of ASCII white space, compared with `word`. */
static int token_is(const char* begin, const char* end, const char* word) {
  while (begin < end && is_space(*begin)) ++begin;
  while (end > begin && is_space(end[-1])) --end;
  size_t length = (size_t)(end - begin);
  return strlen(word) == length && strncmp(begin, word, length) == 0;
}

static int read_state(const char* begin, const char* end, velquin_sim_state* out) {
  static const struct {
    const char* name;
    velquin_sim_state state;
  } names[] = {{"granted", VELQUIN_SIM_GRANTED},
               {"denied", VELQUIN_SIM_DENIED},
               {"not_determined", VELQUIN_SIM_NOT_DETERMINED},
               {"restricted", VELQUIN_SIM_RESTRICTED}};
  /* The whole trimmed token must match, case included: " denied " is read, "Denied" or "den" is
     not. */
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (token_is(begin, end, names[i].name)) {
      *out = names[i].state;
      return 1;
    }
  }
  return 0;
}

static int known_id(const char* begin, const char* end) {
  return token_is(begin, end, "microphone") || token_is(begin, end, "input_monitoring") ||
         token_is(begin, end, "accessibility");
}

int velquin_sim_permission_lookup(const char* states, const char* id, velquin_sim_permission* out) {
  /* The defaults are written first, so they stand when the list is null or has no readable entry
     for the id. */
  out->state = VELQUIN_SIM_GRANTED;
  out->prompt_answer = VELQUIN_SIM_DENIED;
  if (!states) return 0;
  int unreadable = 0;
  const char* entry = states;
  while (*entry) {
    const char* entry_end = strchr(entry, ',');
    if (!entry_end) entry_end = entry + strlen(entry);
    const char* colon = memchr(entry, ':', (size_t)(entry_end - entry));
    /* The arrow is searched for only after the colon and within this entry. In
       "microphone:not_determined>granted" the state ends at the arrow and the answer runs from
       there to the entry's end. */
    const char* arrow = colon ? memchr(colon, '>', (size_t)(entry_end - colon)) : NULL;
    const char* state_end = arrow ? arrow : entry_end;
    velquin_sim_state state = VELQUIN_SIM_GRANTED;
    velquin_sim_state answer = VELQUIN_SIM_DENIED;
    int readable = colon && known_id(entry, colon) && read_state(colon + 1, state_end, &state);
    if (readable && arrow) {
      readable = read_state(arrow + 1, entry_end, &answer) &&
                 (answer == VELQUIN_SIM_GRANTED || answer == VELQUIN_SIM_DENIED);
    }
    if (readable) {
      /* Entries for other known ids are still validated, but only a match is copied out. */
      if (token_is(entry, colon, id)) {
        out->state = state;
        out->prompt_answer = answer;
      }
    } else if (!token_is(entry, entry_end, "")) {
      ++unreadable;
    }
    /* Steps over the comma, or stays on the terminator so that the loop ends. */
    entry = *entry_end ? entry_end + 1 : entry_end;
  }
  return unreadable;
}
