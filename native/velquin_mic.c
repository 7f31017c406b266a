/*
 * Reads and requests the microphone permission through a replaceable provider, a small table of
 * callbacks kept in a global under a mutex. Both public functions take a copy of that provider,
 * ask it for a status and map the status to a result code. When the status is undecided, a request
 * passes a reference-counted cell to the provider and sleeps on the cell's semaphore until
 * complete_request posts the answer. The default provider is chosen on first use: a fixed one that
 * reports authorized, or a simulated one whose state is shared through g_sim and whose prompt is
 * answered from a separate thread.
 */
#include "velquin_mic.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdlib.h>

#include "velquin_sim_permissions.h"

/* ---- mapping ---------------------------------------------------------- */

/* Indexed by status - 1: restricted and denied give denied, authorized
 * gives granted. */
static const int32_t kStatusCodes[3] = {VELQUIN_MIC_DENIED, VELQUIN_MIC_DENIED,
                                        VELQUIN_MIC_GRANTED};

/* The range check keeps the table index within 0 to 2: status 3 reads entry 2 and gives granted,
   while 0, -1 or 7 skip the table and read as not determined. */
static int32_t code_for_status(int32_t status) {
  if (status >= 1 && status <= 3) return kStatusCodes[status - 1];
  return VELQUIN_MIC_NOT_DETERMINED;
}

/* ---- the Linux provider: no microphone permission exists ---------------- */

static int32_t linux_status(void* context) {
  (void)context;
  return VELQUIN_MIC_STATUS_AUTHORIZED;
}

static void linux_request(void* context, velquin_mic_completion completion, void* token) {
  (void)context;
  /* Never reached: an authorized status is answered without a prompt. */
  completion(token, 1);
}

/* ---- the simulated provider ------------------------------------------- */

typedef struct sim_state {
  pthread_mutex_t mutex;
  int32_t status;
  int answer_granted;
} sim_state;

static sim_state g_sim = {PTHREAD_MUTEX_INITIALIZER, VELQUIN_MIC_STATUS_AUTHORIZED, 0};

static int32_t sim_status(void* context) {
  sim_state* sim = context;
  pthread_mutex_lock(&sim->mutex);
  int32_t status = sim->status;
  pthread_mutex_unlock(&sim->mutex);
  return status;
}

/* One pending prompt, allocated by sim_request and freed by the answering thread once the
   completion has run. */
typedef struct sim_prompt {
  sim_state* sim;
  velquin_mic_completion completion;
  void* token;
} sim_prompt;

/* The user's answer arrives on its own thread, as the system's does. */
static void* sim_prompt_answer(void* raw) {
  sim_prompt* prompt = raw;
  pthread_mutex_lock(&prompt->sim->mutex);
  int granted = prompt->sim->answer_granted;
  /* The new status is stored before the completion runs, so a caller woken by the answer already
     reads the decided status. The mutex is released first, so a completion that asks for the
     status again does not deadlock. */
  prompt->sim->status = granted ? VELQUIN_MIC_STATUS_AUTHORIZED : VELQUIN_MIC_STATUS_DENIED;
  pthread_mutex_unlock(&prompt->sim->mutex);
  prompt->completion(prompt->token, granted);
  free(prompt);
  return NULL;
}

static void sim_request(void* context, velquin_mic_completion completion, void* token) {
  sim_prompt* prompt = malloc(sizeof *prompt);
  pthread_t thread;
  if (prompt) {
    prompt->sim = context;
    prompt->completion = completion;
    prompt->token = token;
    /* From here a started thread owns the prompt; it is detached because nothing joins it. If the
       start fails, ownership stays here and the prompt is freed below. */
    if (pthread_create(&thread, NULL, sim_prompt_answer, prompt) == 0) {
      pthread_detach(thread);
      return;
    }
    free(prompt);
  }
  /* No thread for the prompt: the request reads as refused. */
  completion(token, 0);
}

static int32_t sim_status_for(velquin_sim_state state) {
  switch (state) {
    case VELQUIN_SIM_GRANTED:
      return VELQUIN_MIC_STATUS_AUTHORIZED;
    case VELQUIN_SIM_DENIED:
      return VELQUIN_MIC_STATUS_DENIED;
    case VELQUIN_SIM_RESTRICTED:
      return VELQUIN_MIC_STATUS_RESTRICTED;
    case VELQUIN_SIM_NOT_DETERMINED:
      break;
  }
  return VELQUIN_MIC_STATUS_NOT_DETERMINED;
}

/* ---- the current provider --------------------------------------------- */

static pthread_mutex_t g_provider_mutex = PTHREAD_MUTEX_INITIALIZER;
static velquin_mic_provider g_provider;
static int g_provider_set = 0;

/* With "microphone:not_determined>granted" the status starts at 0 and answer_granted at 1, so the
   first request prompts, the status becomes 3 and the request returns granted. */
static velquin_mic_provider default_provider(void) {
  velquin_mic_provider provider = {linux_status, linux_request, NULL};
  const char* states = getenv("VELQUIN_SIM_PERMISSIONS");
  if (states) {
    velquin_sim_permission entry;
    velquin_sim_permission_lookup(states, "microphone", &entry);
    pthread_mutex_lock(&g_sim.mutex);
    g_sim.status = sim_status_for(entry.state);
    g_sim.answer_granted = entry.prompt_answer == VELQUIN_SIM_GRANTED;
    pthread_mutex_unlock(&g_sim.mutex);
    provider.authorization_status = sim_status;
    provider.request_access = sim_request;
    provider.context = &g_sim;
  }
  return provider;
}

/* Returns a copy so that the provider's callbacks run without the mutex held. */
static velquin_mic_provider current_provider(void) {
  pthread_mutex_lock(&g_provider_mutex);
  if (!g_provider_set) {
    g_provider = default_provider();
    g_provider_set = 1;
  }
  velquin_mic_provider provider = g_provider;
  pthread_mutex_unlock(&g_provider_mutex);
  return provider;
}

void velquin_mic_set_provider(const velquin_mic_provider* provider) {
  pthread_mutex_lock(&g_provider_mutex);
  if (provider) {
    g_provider = *provider;
    g_provider_set = 1;
  } else {
    /* Only the flag is cleared; the next current_provider call reads the environment again and, if
       simulating, resets g_sim from it. */
    g_provider_set = 0;
  }
  pthread_mutex_unlock(&g_provider_mutex);
}

/* ---- the two functions ------------------------------------------------ */

int32_t velquin_mic_authorization(void) {
  velquin_mic_provider provider = current_provider();
  return code_for_status(provider.authorization_status(provider.context));
}

/* Shared by the waiting caller and the provider's completion; whichever lets
 * go last frees it, so a completion that comes after any delay still finds
 * it. */
typedef struct request_cell {
  atomic_int references;
  atomic_int result;
  sem_t answered;
} request_cell;

/* atomic_fetch_sub returns the count before the subtraction, so 1 means this was the last holder. */
static void release_cell(request_cell* cell) {
  if (atomic_fetch_sub(&cell->references, 1) == 1) {
    sem_destroy(&cell->answered);
    free(cell);
  }
}

static void complete_request(void* token, int granted) {
  request_cell* cell = token;
  /* The result must be stored before the post that wakes the waiter. The release comes last,
     because the waiter may already have let go and the cell may be freed there. */
  atomic_store(&cell->result, granted ? VELQUIN_MIC_GRANTED : VELQUIN_MIC_DENIED);
  sem_post(&cell->answered);
  release_cell(cell);
}

int32_t velquin_request_mic_access(void) {
  velquin_mic_provider provider = current_provider();
  int32_t status = provider.authorization_status(provider.context);
  if (status >= 1 && status <= 3) return code_for_status(status);

  request_cell* cell = malloc(sizeof *cell);
  if (!cell) return VELQUIN_MIC_DENIED;
  /* One reference is for this caller and one for the completion. */
  atomic_init(&cell->references, 2);
  atomic_init(&cell->result, VELQUIN_MIC_DENIED);
  if (sem_init(&cell->answered, 0, 0) != 0) {
    free(cell);
    return VELQUIN_MIC_DENIED;
  }
  provider.request_access(provider.context, complete_request, cell);
  /* A signal can interrupt the wait with EINTR, which is not an answer, so the wait starts again. */
  while (sem_wait(&cell->answered) != 0 && errno == EINTR) {
  }
  /* Read before the release, which may free the cell. */
  int32_t result = atomic_load(&cell->result);
  release_cell(cell);
  return result;
}
