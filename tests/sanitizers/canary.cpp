// Faults of our own that the sanitizer runs must report with their
// suppressions in place: each case's test passes only when the report
// appears, so a suppression grown broad enough to hide our code fails it.
#include <glib-object.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Out of the compiler's reach, so each fault really happens.
void* volatile kept;

void leak_heap() {
  kept = new int[16];
  kept = nullptr;
}

// A GObject and a GVariant come from GLib's allocator, as the shell's do.
void leak_gobject() {
  kept = g_object_new(G_TYPE_OBJECT, nullptr);
  kept = nullptr;
}

void leak_variant() {
  kept = g_variant_ref_sink(g_variant_new_string("lost"));
  kept = nullptr;
}

// Both threads write without an order between them; ThreadSanitizer sees
// that whichever way the run goes.
void race() {
  int shared = 0;
  std::thread other([&shared] { ++shared; });
  ++shared;
  other.join();
}

// Signed overflow, one of the undefined behaviours UBSan checks for in our
// code.
volatile int largest = 2147483647;

void undefined_behaviour() {
  kept = reinterpret_cast<void*>(static_cast<long>(largest + 1));
}

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    void (*fault)();
  } cases[] = {{"leak-heap", leak_heap},
               {"leak-gobject", leak_gobject},
               {"leak-variant", leak_variant},
               {"race", race},
               {"undefined", undefined_behaviour}};
  for (const auto& c : cases) {
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0) {
      c.fault();
      return 0;
    }
  }
  std::fprintf(stderr, "usage: sanitizer_canary leak-heap|leak-gobject|leak-variant|race|undefined\n");
  return 2;
}
