# Instrumented builds of our own code. What comes prebuilt (whisper.cpp from
# .deps/, ONNX Runtime, GTK and the other Debian libraries) stays as it is;
# the runtime options and the suppressions for those libraries live in
# tests/sanitizers/ and reach every test through VELQUIN_TEST_LAUNCHER.
#
#   -DVELQUIN_SANITIZE="address;undefined"   AddressSanitizer and UBSan
#   -DVELQUIN_SANITIZE=thread                  ThreadSanitizer
#   -DVELQUIN_FUZZ=ON (clang)                  the libFuzzer targets of tests/fuzz/,
#                                              with address;undefined unless
#                                              VELQUIN_SANITIZE names others
#
# scripts/sanitize.sh builds both trees with clang, which builds them in two
# thirds of GCC's time or less; address;undefined with VELQUIN_FUZZ, so that
# one build of our code serves both the tests and the fuzz targets
# (scripts/asan_tree.sh).

set(VELQUIN_SANITIZE "" CACHE STRING "Sanitizers for our code: address;undefined, or thread")
option(VELQUIN_FUZZ "Build the libFuzzer targets in tests/fuzz (needs clang)" OFF)

if(VELQUIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELQUIN_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT VELQUIN_SANITIZE)
    set(VELQUIN_SANITIZE address undefined)
  endif()
endif()

if(VELQUIN_SANITIZE)
  foreach(sanitizer IN LISTS VELQUIN_SANITIZE)
    if(NOT sanitizer MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "VELQUIN_SANITIZE: unknown sanitizer '${sanitizer}' (address, undefined, thread)")
    endif()
  endforeach()
  if("thread" IN_LIST VELQUIN_SANITIZE AND "address" IN_LIST VELQUIN_SANITIZE)
    message(FATAL_ERROR "VELQUIN_SANITIZE: thread and address cannot share one build")
  endif()
  list(JOIN VELQUIN_SANITIZE "," velquin_sanitizers)
  # A report ends the program, so a test cannot pass over one. Line tables
  # keep reports exact to the line. The AddressSanitizer build is optimised
  # (-O1): its tests include long loops over audio that run ten times slower
  # unoptimised, and the fuzz targets that share it try several times as many
  # inputs a second. The ThreadSanitizer build is not (-O0): that shortens
  # its build, and its tests mostly wait on each other's threads.
  set(velquin_optimise -O1)
  if("thread" IN_LIST VELQUIN_SANITIZE)
    set(velquin_optimise -O0)
  endif()
  add_compile_options(-fsanitize=${velquin_sanitizers} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer ${velquin_optimise} -g1)
  if("undefined" IN_LIST VELQUIN_SANITIZE)
    # The vptr check reads the type information of every object a member
    # call of our code reaches, including objects an uninstrumented C++
    # library (JavaScriptCore, ONNX Runtime) made and hands to a template we
    # instantiated, such as shared_ptr's control block: it reports those as
    # the wrong type although they are not. It cannot work across such
    # libraries, so it is left out; every other UBSan check stays.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${velquin_sanitizers})
endif()

# velquin_fuzz_coverage(<target>...): libFuzzer's coverage for the fuzz
# targets and the libraries they explore; only the targets link its main.
# The other programs would build and run slower with it, for nothing.
function(velquin_fuzz_coverage)
  if(VELQUIN_FUZZ)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
  endif()
endfunction()
