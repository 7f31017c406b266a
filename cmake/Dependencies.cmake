# Everything the build links. whisper.cpp and ONNX Runtime come from .deps/,
# where scripts/setup.sh puts them; the rest are Debian packages.

set(VELQUIN_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Folder scripts/setup.sh installs into")

list(APPEND CMAKE_PREFIX_PATH "${VELQUIN_DEPS_DIR}/whisper")
find_package(whisper CONFIG REQUIRED)

set(VELQUIN_ONNXRUNTIME_DIR "${VELQUIN_DEPS_DIR}/onnxruntime")
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VELQUIN_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${VELQUIN_ONNXRUNTIME_DIR}/include")
# Executables find libonnxruntime.so.1 without LD_LIBRARY_PATH.
set(CMAKE_BUILD_RPATH "${VELQUIN_ONNXRUNTIME_DIR}/lib")
set(CMAKE_INSTALL_RPATH "${VELQUIN_ONNXRUNTIME_DIR}/lib")

find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xi xtst)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(LibArchive REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# The tests build their fixtures with Debian's python3 (numpy, onnx).
find_program(VELQUIN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
