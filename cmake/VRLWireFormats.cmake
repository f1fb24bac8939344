# The wire formats a peer's bytes are read by, each a small static library
# of its parser's sources, so fuzz targets and benchmarks link one target
# instead of keeping their own lists of kit sources.
#
# None of them holds the logger: a fuzz target links a silent one, anything
# else the kit's. They build only when something links them.
include_guard(GLOBAL)

# vrl_add_wire_format(<name> SOURCES <file>... [LIBS <target>...])
# SOURCES are rooted at the repository root; the target is vrl_wire_<name>.
function(vrl_add_wire_format name)
  cmake_parse_arguments(W "" "" "SOURCES;LIBS" ${ARGN})
  if(W_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vrl_add_wire_format(${name}): unknown arguments ${W_UNPARSED_ARGUMENTS}")
  endif()
  list(TRANSFORM W_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(vrl_wire_${name} STATIC EXCLUDE_FROM_ALL ${W_SOURCES})
  target_link_libraries(vrl_wire_${name} PUBLIC vrl_includes vrl::deps ${W_LIBS})
  vrl_set_warnings(vrl_wire_${name})
endfunction()

# The foundation helpers the formats share: buffers, clocks, hex and text,
# the JSON depth guard, the random source and the scrambler's table.
vrl_add_wire_format(support
  SOURCES
    VRLSdwan/Utils/shared_buffer.cpp VRLSdwan/Utils/KitClock.cpp VRLSdwan/Utils/VRLRateWindow.cpp
    VRLSdwan/Utils/VRLRandom.cpp VRLSdwan/Utils/VRLHex.cpp VRLSdwan/Utils/VRLUtils.cpp
    VRLSdwan/Utils/VRLUtilsThread.cpp VRLSdwan/Utils/VRLCommonUtil.cpp VRLSdwan/Utils/VRLObfuscate.cpp
    VRLSdwan/Utils/VRLJsonGuard.cpp VRLSdwan/Utils/VRLLogText.cpp)

# The relay datagram (plain and scrambled) and the enciphered payload.
vrl_add_wire_format(relay
  SOURCES
    VRLSdwan/Relay/VRLUdpMessage.cpp VRLSdwan/Relay/VRLDatagramBlock.cpp
    VRLSdwan/Crypto/RelayPayloadCipher.cpp VRLSdwan/Crypto/RelayAuthAlgoOpenSSLImpl.cpp
  LIBS vrl_wire_support)

# The FEC packet and the retransmission request, with the codec behind them.
file(GLOB VRL_WIRE_RAPTOR_SOURCES RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/VRLExternal/Raptor/*.cpp)
vrl_add_wire_format(fec
  SOURCES
    VRLSdwan/Fec/VRLRaptor.cpp VRLSdwan/Fec/VRLRaptorPacket.cpp VRLSdwan/Fec/VRLNackPacket.cpp
    ${VRL_WIRE_RAPTOR_SOURCES}
  LIBS vrl_wire_support)

# The network metrics' items and the helpers they run on. The machine's
# figures (MetrixDeviceFacts) come from whoever links it.
file(GLOB VRL_WIRE_METRIX_SOURCES RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/VRLSdwan/Metrix/*.cpp)
list(FILTER VRL_WIRE_METRIX_SOURCES EXCLUDE REGEX "MetrixDeviceFacts.cpp$")
vrl_add_wire_format(metrix
  SOURCES
    ${VRL_WIRE_METRIX_SOURCES}
    VRLSdwan/Utils/VRLDispatch.cpp VRLSdwan/Utils/MainUIQueue.cpp VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.cpp
    VRLSdwan/Utils/VRLThread.cpp VRLSdwan/Utils/SigpipeHold.cpp VRLSdwan/Utils/SigpipeCallScope.cpp
    VRLSdwan/Utils/VRLGuardedRun.cpp
    VRLSdwan/Utils/VRLStrandAssert.cpp
    VRLSdwan/Utils/VRLDataDirectory.cpp VRLSdwan/UIProxy/OXVideoDecoderCapacity.cpp
    VRLSdwan/UIProxy/VRLUIApplication.cpp
    VRLKit/DebugConfig/OXDebugConfig.cpp VRLKit/DebugConfig/DebugConfigValues.cpp
  LIBS vrl_wire_support)

# The audio frame context and the jitter buffer that orders what it reads.
# The buffer's report hooks come from whoever links it.
vrl_add_wire_format(audio
  SOURCES VRLKit/Audio/VRLAudioFrameContext.cpp VRLKit/Audio/VRLJitterBuffer.cpp
  LIBS vrl_wire_support)

# The video frame context and the data channel's transform command.
vrl_add_wire_format(video
  SOURCES VRLKit/Video/VRLVideoFrameContext.cpp VRLKit/Video/OXVideoTransformMetaCommandSede.cpp
  LIBS vrl_wire_support)

# The whiteboard command of the data channel.
vrl_add_wire_format(data
  SOURCES VRLKit/Data/VRLWhiteboardCommand.cpp
  LIBS vrl_wire_support)

# The parameter-set splitter of encoded H.264 key frames, and the picture size
# an SPS announces.
vrl_add_wire_format(h264
  SOURCES OXKit/ffmpeg_native/NALUnitUtil.cpp OXKit/ffmpeg_native/SpsPictureSize.cpp)
