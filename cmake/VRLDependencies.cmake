# Outside libraries, one small interface target per kind, so each module of
# cmake/VRLModules.cmake names only what it calls. Targets named vrl_dep_*
# are exported with the archives (as VRLKit::dep_*); the package file
# (cmake/VRLKitConfig.cmake.in) finds the same libraries again.
# vrl_export_dependency(<line of CMake>): the same lookup for the installed
# package file (cmake/VRLKitConfig.cmake.in), so an application linking the
# archives gets what they need. Add one beside each new find_package.
function(vrl_export_dependency line)
  set_property(GLOBAL APPEND PROPERTY VRL_EXPORT_DEPENDENCIES "${line}")
endfunction()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread chrono)
find_package(nlohmann_json 3.11 REQUIRED)
# cpp-httplib is a compiled library: its pkg-config defines fix the class
# layouts, so every user must compile with them.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# X11 RandR gives the device information its screen size. Optional: without
# it the screen reads 0x0. Linking it never needs a running display. A
# connection's close asks its server through XCB, with a time bound, and
# its open sets libXext's Generic Event extension up. The answer check
# before an open reads the user's Xauthority file with libXau.
pkg_check_modules(VRL_XRANDR IMPORTED_TARGET xrandr xext x11 x11-xcb xcb xau)

vrl_export_dependency("find_dependency(Threads)")
vrl_export_dependency("find_dependency(OpenSSL 3)")
vrl_export_dependency("find_dependency(ZLIB)")
vrl_export_dependency("find_dependency(Boost 1.74 COMPONENTS thread chrono)")
vrl_export_dependency("find_dependency(nlohmann_json 3.11)")
vrl_export_dependency("find_dependency(PkgConfig)")
vrl_export_dependency("find_library(VRL_NATPMP_LIBRARY natpmp REQUIRED)")
vrl_export_dependency("if(NOT TARGET PkgConfig::HTTPLIB)\n  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)\nendif()")
if(VRL_XRANDR_FOUND)
  vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_XRANDR)\n  pkg_check_modules(VRL_XRANDR REQUIRED IMPORTED_TARGET xrandr xext x11 x11-xcb xcb xau)\nendif()")
endif()

set(VRL_DEP_TARGETS)
function(vrl_add_dep name)
  add_library(vrl_dep_${name} INTERFACE)
  add_library(vrl::${name} ALIAS vrl_dep_${name})
  set_target_properties(vrl_dep_${name} PROPERTIES EXPORT_NAME dep_${name})
  target_link_libraries(vrl_dep_${name} INTERFACE ${ARGN})
  set(VRL_DEP_TARGETS ${VRL_DEP_TARGETS} vrl_dep_${name} PARENT_SCOPE)
endfunction()

# Boost headers (Asio, Signals2, Variant) with the kit's Asio settings, and
# the threads every dispatch queue runs on.
vrl_add_dep(asio Boost::boost Threads::Threads)
target_compile_definitions(vrl_dep_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)
# Boost.Thread (the recursive mutex of the scoped lock) needs Boost.Chrono.
vrl_add_dep(boost_thread vrl_dep_asio Boost::thread Boost::chrono)
vrl_add_dep(json nlohmann_json::nlohmann_json)
vrl_add_dep(openssl OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(vrl_dep_openssl INTERFACE OPENSSL_API_COMPAT=0x30000000L)
vrl_add_dep(zlib ZLIB::ZLIB)
# NAT-PMP port mapping (libnatpmp has no CMake or pkg-config files).
find_path(VRL_NATPMP_INCLUDE natpmp.h REQUIRED)
find_library(VRL_NATPMP_LIBRARY natpmp REQUIRED)
vrl_add_dep(natpmp ${VRL_NATPMP_LIBRARY})
target_include_directories(vrl_dep_natpmp INTERFACE ${VRL_NATPMP_INCLUDE})
vrl_add_dep(httplib PkgConfig::HTTPLIB vrl_dep_openssl vrl_dep_zlib)
if(VRL_XRANDR_FOUND)
  vrl_add_dep(x11 PkgConfig::VRL_XRANDR)
  target_compile_definitions(vrl_dep_x11 INTERFACE VRL_HAVE_XRANDR)
else()
  vrl_add_dep(x11)
endif()

# Opus, the audio engine's codec.
pkg_check_modules(VRL_OPUS REQUIRED IMPORTED_TARGET opus)
vrl_add_dep(opus PkgConfig::VRL_OPUS)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_OPUS)\n  pkg_check_modules(VRL_OPUS REQUIRED IMPORTED_TARGET opus)\nendif()")

# Video image operations: Debian's libyuv (no pkg-config or CMake file) and
# libavutil's headers for the pixel-format table mapped by name.
find_path(VRL_LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(VRL_LIBYUV_LIBRARY NAMES yuv REQUIRED)
vrl_add_dep(yuv ${VRL_LIBYUV_LIBRARY})
target_include_directories(vrl_dep_yuv INTERFACE ${VRL_LIBYUV_INCLUDE_DIR})
pkg_check_modules(VRL_AVUTIL REQUIRED IMPORTED_TARGET libavutil)
vrl_add_dep(avutil PkgConfig::VRL_AVUTIL)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_AVUTIL)\n  pkg_check_modules(VRL_AVUTIL REQUIRED IMPORTED_TARGET libavutil)\nendif()")

# FFmpeg beyond libavutil (codecs, formats, devices, scaling, resampling),
# SDL2 audio and PulseAudio: the second library's media back-ends, capture,
# recording and live push; the Linux device layer uses PulseAudio too.
foreach(lib IN ITEMS avcodec avformat avdevice swscale swresample)
  string(TOUPPER "${lib}" upper)
  pkg_check_modules(VRL_${upper} REQUIRED IMPORTED_TARGET lib${lib})
  vrl_add_dep(${lib} PkgConfig::VRL_${upper})
  vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_${upper})\n  pkg_check_modules(VRL_${upper} REQUIRED IMPORTED_TARGET lib${lib})\nendif()")
endforeach()
pkg_check_modules(VRL_SDL2 REQUIRED IMPORTED_TARGET sdl2)
vrl_add_dep(sdl2 PkgConfig::VRL_SDL2)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_SDL2)\n  pkg_check_modules(VRL_SDL2 REQUIRED IMPORTED_TARGET sdl2)\nendif()")
pkg_check_modules(VRL_PULSE REQUIRED IMPORTED_TARGET libpulse)
vrl_add_dep(pulse PkgConfig::VRL_PULSE)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_PULSE)\n  pkg_check_modules(VRL_PULSE REQUIRED IMPORTED_TARGET libpulse)\nendif()")
# Blocking record streams of the system-audio capture.
pkg_check_modules(VRL_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
vrl_add_dep(pulse_simple PkgConfig::VRL_PULSE_SIMPLE)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_PULSE_SIMPLE)\n  pkg_check_modules(VRL_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)\nendif()")
# The Linux device layer: camera hot-plug (libudev) and the display-sleep
# inhibition over the session bus (libdbus-1).
pkg_check_modules(VRL_UDEV REQUIRED IMPORTED_TARGET libudev)
vrl_add_dep(udev PkgConfig::VRL_UDEV)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_UDEV)\n  pkg_check_modules(VRL_UDEV REQUIRED IMPORTED_TARGET libudev)\nendif()")
pkg_check_modules(VRL_DBUS REQUIRED IMPORTED_TARGET dbus-1)
vrl_add_dep(dbus PkgConfig::VRL_DBUS)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_DBUS)\n  pkg_check_modules(VRL_DBUS REQUIRED IMPORTED_TARGET dbus-1)\nendif()")
# The X11 extensions of screen and window capture.
pkg_check_modules(VRL_X11CAPTURE REQUIRED IMPORTED_TARGET x11 xext xcomposite xfixes xdamage xrandr xi)
vrl_add_dep(x11capture PkgConfig::VRL_X11CAPTURE)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_X11CAPTURE)\n  pkg_check_modules(VRL_X11CAPTURE REQUIRED IMPORTED_TARGET x11 xext xcomposite xfixes xdamage xrandr xi)\nendif()")

# The GPU video processor: EGL and OpenGL ES 2 (Mesa's, llvmpipe without a GPU).
pkg_check_modules(VRL_GLES REQUIRED IMPORTED_TARGET egl glesv2)
vrl_add_dep(gles PkgConfig::VRL_GLES)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_GLES)\n  pkg_check_modules(VRL_GLES REQUIRED IMPORTED_TARGET egl glesv2)\nendif()")

# JPEG and PNG files of captured images.
pkg_check_modules(VRL_IMAGEFILES REQUIRED IMPORTED_TARGET libjpeg libpng)
vrl_add_dep(imagefiles PkgConfig::VRL_IMAGEFILES)
vrl_export_dependency("if(NOT TARGET PkgConfig::VRL_IMAGEFILES)\n  pkg_check_modules(VRL_IMAGEFILES REQUIRED IMPORTED_TARGET libjpeg libpng)\nendif()")

# Everything above at once, for executables outside the two archives that
# compile kit sources themselves (the fuzz targets).
add_library(vrl_deps INTERFACE)
add_library(vrl::deps ALIAS vrl_deps)
target_link_libraries(vrl_deps INTERFACE
  vrl_dep_asio vrl_dep_boost_thread vrl_dep_json vrl_dep_openssl vrl_dep_zlib vrl_dep_httplib vrl_dep_x11)
