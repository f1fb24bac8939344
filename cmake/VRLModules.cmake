# The kit's modules and what each may use: the single written form of the
# layering. CMake builds one target per module from it and refuses any other
# module edge; scripts/check_layering.py reads the same declarations and
# refuses an #include of a header from a module that is not listed under
# DEPS. A module may use only modules declared above it, so there is no cycle.
# Where two modules must call each other, the lower one owns a small
# interface (a port) that the higher one implements.
#
# Folders that do not exist yet are fine: their module stays an empty
# interface target until sources appear. New outside libraries go to the
# module's PRIVATE_LIBS (or PUBLIC_LIBS when its headers include them).
include(VRLModuleRules)

# libVRLKit ------------------------------------------------------------------

# Subsystem 1: dispatch, logging, device facts, reachability, encodings, the
# debug configuration and the plain value types the layers above share.
vrl_add_module(foundation LIBRARY VRLKit
  DIRS VRLSdwan/Utils VRLSdwan/platform/linux VRLSdwan/UIProxy VRLKit/DebugConfig
  FILES VRLSdwan/VRLOption.h
  PUBLIC_LIBS vrl::asio vrl::boost_thread vrl::json
  PRIVATE_LIBS vrl::openssl vrl::zlib vrl::x11)

# The RaptorQ codec (logging only).
vrl_add_module(raptor LIBRARY VRLKit
  DIRS VRLExternal/Raptor
  DEPS foundation)

# Subsystem 2: the HTTPS client and REST API, then the login manager.
vrl_add_module(http LIBRARY VRLKit
  DIRS VRLSdwan/Http
  DEPS foundation
  PUBLIC_LIBS vrl::httplib vrl::openssl vrl::json)

vrl_add_module(login LIBRARY VRLKit
  DIRS VRLSdwan/Login
  DEPS foundation http
  PUBLIC_LIBS vrl::json)

# Forward error correction and retransmission requests.
vrl_add_module(fec LIBRARY VRLKit
  DIRS VRLSdwan/Fec
  DEPS foundation raptor)

# Subsystem 3: network metrics.
vrl_add_module(metrix LIBRARY VRLKit
  DIRS VRLSdwan/Metrix
  DEPS foundation fec)

# Subsystem 4: relay transport.
vrl_add_module(relay LIBRARY VRLKit
  DIRS VRLSdwan/Relay VRLSdwan/Crypto
  DEPS foundation metrix fec
  PRIVATE_LIBS vrl::openssl vrl::zlib vrl::natpmp)

# Subsystem 5: the media transport session.
vrl_add_module(session LIBRARY VRLKit
  DIRS VRLSdwan/Queue VRLSdwan/icmp VRLSdwan/Session
  DEPS foundation metrix relay fec raptor
  PRIVATE_LIBS)

# Subsystem 6: transport service core, signalling, SOCKS proxy.
vrl_add_module(service LIBRARY VRLKit
  DIRS VRLSdwan/Signal VRLSdwan/Socks VRLSdwan/Core
  DEPS foundation http login metrix relay fec session
  PRIVATE_LIBS vrl::openssl vrl::zlib)

# Subsystem 12: call quality reporting (its ports are fed by the engines).
vrl_add_module(quality LIBRARY VRLKit
  DIRS VRLKit/CallQuality
  DEPS foundation http login relay
  PRIVATE_LIBS)

# Subsystem 7: the echo-cancellation and gain adapter, the only code that
# sees the echo library's headers and defines.
vrl_add_module(aec LIBRARY VRLKit
  DIRS VRLKit/Audio/Device/webrtc_aec
  DEPS foundation
  PRIVATE_LIBS vrl::tgowt)

# Subsystem 7: the audio device layer.
vrl_add_module(audiodevice LIBRARY VRLKit
  DIRS VRLKit/Audio/Device VRLExternal/webrtc
  DEPS foundation quality aec
  PRIVATE_LIBS)

# Subsystem 8: the audio engine (VRLKit/Audio except its Device folder).
vrl_add_module(audio LIBRARY VRLKit
  DIRS VRLKit/Audio
  DEPS foundation metrix session aec audiodevice quality
  PRIVATE_LIBS vrl::opus)

# Subsystem 9: video and data engines.
vrl_add_module(video LIBRARY VRLKit
  DIRS VRLKit/Video
  DEPS foundation metrix session audiodevice audio quality
  PRIVATE_LIBS vrl::yuv vrl::avutil)

vrl_add_module(data LIBRARY VRLKit
  DIRS VRLKit/Data
  DEPS foundation session
  PRIVATE_LIBS)

# Subsystem 10: call control.
vrl_add_module(call LIBRARY VRLKit
  DIRS VRLKit/Call
  DEPS foundation http login session service audio video data quality
  PRIVATE_LIBS)

# Subsystem 11: device management.
vrl_add_module(devices LIBRARY VRLKit
  DIRS VRLKit/DeviceUtil VRLKit/platform/linux
  DEPS foundation audiodevice video
  PRIVATE_LIBS)

# liblumisk -------------------------------------------------------------------

# Subsystems 13-16: the kit object, media back-ends, capture, recording. One
# module over all of libVRLKit; it never reaches back into the first library.
vrl_add_module(oxkit LIBRARY lumisk
  DIRS OXKit
  DEPS foundation raptor http login fec metrix relay session service quality
       aec audiodevice audio video data call devices
  PRIVATE_LIBS)

vrl_check_module_graph()
