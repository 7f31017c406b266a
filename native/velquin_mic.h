/*
 * The microphone permission, read and requested through C functions so that
 * any part of the program (or another language) can call them.
 *
 * Codes returned by both functions:
 *   0  not determined: the user has not been asked yet
 *   1  granted
 *   2  denied or restricted
 *
 * Threading: both functions may be called from any thread.
 * velquin_mic_authorization never prompts and never blocks.
 * velquin_request_mic_access blocks its caller until the permission is
 * decided; the provider may answer on any thread, before or after its
 * request_access returns.
 */
#ifndef VELQUIN_MIC_H
#define VELQUIN_MIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELQUIN_MIC_NOT_DETERMINED 0
#define VELQUIN_MIC_GRANTED 1
#define VELQUIN_MIC_DENIED 2

/* The code for the current authorization status. */
int32_t velquin_mic_authorization(void);

/* 1 or 2 once the permission is decided (never 0). A decided status is
 * returned at once; otherwise the provider's prompt is shown and waited for,
 * without a time limit. */
int32_t velquin_request_mic_access(void);

/* Authorization status values a provider reports. Any other value reads as
 * not determined. */
#define VELQUIN_MIC_STATUS_NOT_DETERMINED 0
#define VELQUIN_MIC_STATUS_RESTRICTED 1
#define VELQUIN_MIC_STATUS_DENIED 2
#define VELQUIN_MIC_STATUS_AUTHORIZED 3

/* Called by a provider exactly once per request, from any thread, with a
 * non-zero `granted` when access was allowed. */
typedef void (*velquin_mic_completion)(void* token, int granted);

/* Where the status comes from and who answers the prompt. */
typedef struct velquin_mic_provider {
  int32_t (*authorization_status)(void* context);
  /* Shows the prompt and returns; the answer comes through `completion`,
   * possibly much later. */
  void (*request_access)(void* context, velquin_mic_completion completion, void* token);
  void* context;
} velquin_mic_provider;

/* Replaces the provider for the rest of the run (tests inject their own);
 * NULL restores the default. The provider is copied. Must not be called
 * while a request is waiting.
 *
 * The default is chosen at first use: when VELQUIN_SIM_PERMISSIONS is set,
 * its "microphone" entry (a missing entry is granted); otherwise granted,
 * since Linux desktops have no microphone permission. */
void velquin_mic_set_provider(const velquin_mic_provider* provider);

#ifdef __cplusplus
}
#endif

#endif /* VELQUIN_MIC_H */
