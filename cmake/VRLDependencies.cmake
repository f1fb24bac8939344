# Libraries every part of the kit links. Each subsystem that needs more adds
# it here, to the single interface target, so the two libraries stay in step.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread chrono)
find_package(nlohmann_json 3.11 REQUIRED)
# cpp-httplib is a compiled library: its pkg-config defines fix the class
# layouts, so every user must compile with them.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(vrl_deps INTERFACE)
add_library(vrl::deps ALIAS vrl_deps)
target_link_libraries(vrl_deps INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  Boost::boost Boost::thread Boost::chrono nlohmann_json::nlohmann_json
  PkgConfig::HTTPLIB)
target_compile_definitions(vrl_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)

# X11 RandR gives the device information its screen size. Optional: without
# it the screen reads 0x0. Linking it never needs a running display.
pkg_check_modules(VRL_XRANDR IMPORTED_TARGET xrandr x11)
if(VRL_XRANDR_FOUND)
  target_link_libraries(vrl_deps INTERFACE PkgConfig::VRL_XRANDR)
  target_compile_definitions(vrl_deps INTERFACE VRL_HAVE_XRANDR)
endif()

# Opus (the audio engine's codec), through pkg-config.
pkg_check_modules(VRL_OPUS REQUIRED IMPORTED_TARGET opus)
target_link_libraries(vrl_deps INTERFACE PkgConfig::VRL_OPUS)

# Video image operations: Debian's libyuv (no pkg-config or CMake file, so
# one imported target), and libavutil's headers for the pixel-format table
# mapped by name.
find_path(VRL_LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(VRL_LIBYUV_LIBRARY NAMES yuv REQUIRED)
add_library(vrl_libyuv UNKNOWN IMPORTED)
set_target_properties(vrl_libyuv PROPERTIES
  IMPORTED_LOCATION ${VRL_LIBYUV_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${VRL_LIBYUV_INCLUDE_DIR})
pkg_check_modules(VRL_AVUTIL REQUIRED IMPORTED_TARGET libavutil)
target_link_libraries(vrl_deps INTERFACE vrl_libyuv PkgConfig::VRL_AVUTIL)
