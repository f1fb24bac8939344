# The kit's modules and what each may use: the single written form of the
# layering. CMake builds one target per module from it and refuses any other
# module edge; scripts/check_layering.py reads the same declarations and
# refuses an #include of a header from a module that is not listed under
# DEPS. A module may use only modules declared above it, so there is no cycle.
# Where two modules must call each other, the lower one owns a small
# interface (a port) that the higher one implements.
#
# PUBLIC_HEADERS lists the headers other modules may include (tests may use
# any); a module without the list has not declared its surface yet, and one
# with the keyword alone offers no header to other modules.
#
# PORTS lists the ports and hooks a module waits for a higher one to fill
# (Owner::slot, the owner a class or header of the module). The assembly
# (OXKit/assembly) fills and records each one; the assembled-stack test
# fails on a declared port that a stack leaves unset or that only a test
# double fills.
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
  PRIVATE_LIBS vrl::openssl vrl::zlib vrl::x11
  PUBLIC_HEADERS
    VRLKit/DebugConfig/DebugConfig.h
    VRLKit/DebugConfig/OXDebugConfig.h
    VRLSdwan/UIProxy/OXVideoDecoderCapacity.h
    VRLSdwan/UIProxy/VRLUIApplication.h
    VRLSdwan/Utils/CorbalithNetworkInfo.h
    VRLSdwan/Utils/KitClock.h
    VRLSdwan/Utils/KitSettingTypes.h
    VRLSdwan/Utils/KitSettings.h
    VRLSdwan/Utils/KitSettingsTable.h
    VRLSdwan/Utils/LivePushUrl.h
    VRLSdwan/Utils/NLock.h
    VRLSdwan/Utils/OXAssert.h
    VRLSdwan/Utils/OXGZip.h
    VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.h
    VRLSdwan/Utils/OXPixelFormat.h
    VRLSdwan/Utils/SigpipeHold.h
    VRLSdwan/Utils/ThreadAnnotations.h
    VRLSdwan/Utils/ThreadRecord.h
    VRLSdwan/Utils/VRLAccount.h
    VRLSdwan/Utils/VRLBigEndian.h
    VRLSdwan/Utils/VRLCommonUtil.h
    VRLSdwan/Utils/VRLDataDirectory.h
    VRLSdwan/Utils/VRLDeviceInfo.h
    VRLSdwan/Utils/VRLDispatch.h
    VRLSdwan/Utils/VRLFNlog/VRLFNlog.h
    VRLSdwan/Utils/VRLFileLock.h
    VRLSdwan/Utils/VRLGuardedRun.h
    VRLSdwan/Utils/VRLHex.h
    VRLSdwan/Utils/VRLHostPort.h
    VRLSdwan/Utils/VRLJsonGuard.h
    VRLSdwan/Utils/VRLJsonNumber.h
    VRLSdwan/Utils/VRLKitResultCodes.h
    VRLSdwan/Utils/VRLLogText.h
    VRLSdwan/Utils/VRLMutex.h
    VRLSdwan/Utils/VRLNetworkState.h
    VRLSdwan/Utils/VRLObfuscate.h
    VRLSdwan/Utils/VRLRandom.h
    VRLSdwan/Utils/VRLRateWindow.h
    VRLSdwan/Utils/VRLSafeFile.h
    VRLSdwan/Utils/VRLSampledLog.h
    VRLSdwan/Utils/VRLSpacedAction.h
    VRLSdwan/Utils/VRLStrandAssert.h
    VRLSdwan/Utils/VRLThread.h
    VRLSdwan/Utils/VRLTokenMask.h
    VRLSdwan/Utils/VRLUnits.h
    VRLSdwan/Utils/VRLUtils.h
    VRLSdwan/Utils/VideoCodecCategory.h
    VRLSdwan/Utils/shared_buffer.h
    VRLSdwan/VRLOption.h
    VRLSdwan/platform/linux/ProcFs.h
    VRLSdwan/platform/linux/XConnection.h
    VRLSdwan/platform/linux/XServerCheck.h
    VRLSdwan/platform/linux/XSilentDisplays.h)

# The RaptorQ codec (logging only).
vrl_add_module(raptor LIBRARY VRLKit
  DIRS VRLExternal/Raptor
  DEPS foundation
  PUBLIC_HEADERS
    VRLExternal/Raptor/nanorq.h
    VRLExternal/Raptor/oblas.h)

# Subsystem 2: the HTTPS client and REST API, then the login manager.
vrl_add_module(http LIBRARY VRLKit
  DIRS VRLSdwan/Http
  DEPS foundation
  PUBLIC_LIBS vrl::httplib vrl::openssl vrl::json
  PUBLIC_HEADERS
    VRLSdwan/Http/corbalith/HttpCompletion.h
    VRLSdwan/Http/corbalith/OXCustomDNS.h
    VRLSdwan/Http/corbalith/VRLHttpApi.h
    VRLSdwan/Http/corbalith/VRLHttpExitHook.h)

vrl_add_module(login LIBRARY VRLKit
  DIRS VRLSdwan/Login
  DEPS foundation http
  PUBLIC_LIBS vrl::json
  PUBLIC_HEADERS
    VRLSdwan/Login/VRLLoginCodes.h
    VRLSdwan/Login/VRLLoginManager.h
    VRLSdwan/Login/VRLLoginManagerDelegate.h
    VRLSdwan/Login/VRLLoginManagerImpl.h
    VRLSdwan/Login/VRLProcessLogins.h)

# Forward error correction and retransmission requests.
vrl_add_module(fec LIBRARY VRLKit
  DIRS VRLSdwan/Fec
  DEPS foundation raptor
  PUBLIC_HEADERS
    VRLSdwan/Fec/VRLNackPacket.h
    VRLSdwan/Fec/VRLRaptor.h
    VRLSdwan/Fec/VRLRaptorPacket.h)

# Subsystem 3: network metrics.
vrl_add_module(metrix LIBRARY VRLKit
  DIRS VRLSdwan/Metrix
  DEPS foundation fec
  PUBLIC_HEADERS
    VRLSdwan/Metrix/VRLNetworkInfo.h
    VRLSdwan/Metrix/MetrixRelaySet.h
    VRLSdwan/Metrix/MetrixUdpMessageFacts.h
    VRLSdwan/Metrix/OXAbstractMetrix.h
    VRLSdwan/Metrix/OXMemberUIOfMeInfo.h
    VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h
    VRLSdwan/Metrix/OXNetworkWithSrvRelayMetrix.h
    VRLSdwan/Metrix/UILayoutReportTask.h
    VRLSdwan/Metrix/UILayoutSessionPort.h
    VRLSdwan/Metrix/VRLMetrix.h
    VRLSdwan/Metrix/VRLMetrixDataUp.h
    VRLSdwan/Metrix/VRLMetrixDelegate.h)

# Subsystem 4: relay transport.
vrl_add_module(relay LIBRARY VRLKit
  DIRS VRLSdwan/Relay VRLSdwan/Crypto
  DEPS foundation metrix
  PRIVATE_LIBS vrl::openssl vrl::zlib vrl::natpmp
  PUBLIC_HEADERS
    VRLSdwan/Crypto/RelayAuthHandler.h
    VRLSdwan/Crypto/RelayAuthLoginPort.h
    VRLSdwan/Relay/AsyncUdpSocketDelegate.h
    VRLSdwan/Relay/ClientVirtualUdpSocket.h
    VRLSdwan/Relay/DatagramAdmission.h
    VRLSdwan/Relay/RelayAuthState.h
    VRLSdwan/Relay/UdpRelayInfo.h
    VRLSdwan/Relay/VRLRelayDetail.h
    VRLSdwan/Relay/VRLUdpMessage.h
    VRLSdwan/Relay/VRLUdpMessageType.h
    VRLSdwan/Relay/VRLUdpSocket.h
    VRLSdwan/Relay/VRLUdpSocketDelegate.h
    VRLSdwan/Relay/VirtualChannel.h)

# Subsystem 5: the media transport session.
vrl_add_module(session LIBRARY VRLKit
  DIRS VRLSdwan/Queue VRLSdwan/icmp VRLSdwan/Session
  DEPS foundation metrix relay fec
  PRIVATE_LIBS
  PUBLIC_HEADERS
    VRLSdwan/Session/VRLTransportSession.h
    VRLSdwan/Session/VRLTransportSessionDelegates.h)

# Subsystem 6: transport service core, signalling, SOCKS proxy.
vrl_add_module(service LIBRARY VRLKit
  DIRS VRLSdwan/Signal VRLSdwan/Socks VRLSdwan/Core
  DEPS foundation http login relay session
  PRIVATE_LIBS vrl::openssl vrl::zlib
  PUBLIC_HEADERS
    VRLSdwan/Core/VRLRelayAddressCheck.h
    VRLSdwan/Core/VRLSdwan.h
    VRLSdwan/Core/sdwan_service_factory.h
    VRLSdwan/Signal/VRLCheckCustomSignalLost.h
    VRLSdwan/Signal/VRLSignalCategory.h
    VRLSdwan/Signal/VRLSignalManager.h
    VRLSdwan/Signal/VRLSignalPacket.h
  PORTS
    VRLSdwan::uiApp)

# Subsystem 12: call quality reporting (its ports are fed by the engines).
vrl_add_module(quality LIBRARY VRLKit
  DIRS VRLKit/CallQuality
  DEPS foundation http relay
  PRIVATE_LIBS
  PUBLIC_HEADERS
    VRLKit/CallQuality/CorP2PInfo.h
    VRLKit/CallQuality/VRLCallQuality.h
    VRLKit/CallQuality/VRLCallQualityRecords.h
    VRLKit/CallQuality/VRLPublicIndicator.h
    VRLKit/CallQuality/VRLRealTimeReport.h)

# Subsystem 7: the echo-cancellation and gain adapter, the only code that
# sees the echo library's headers and defines.
vrl_add_module(aec LIBRARY VRLKit
  DIRS VRLKit/Audio/Device/webrtc_aec
  DEPS foundation
  PRIVATE_LIBS vrl::tgowt
  PUBLIC_HEADERS
    VRLKit/Audio/Device/webrtc_aec/webrtc_aec.h)

# Subsystem 7: the audio device layer.
vrl_add_module(audiodevice LIBRARY VRLKit
  DIRS VRLKit/Audio/Device
  DEPS foundation
  PRIVATE_LIBS
  PUBLIC_HEADERS
    VRLKit/Audio/Device/OXAudioDevice.h
    VRLKit/Audio/Device/OXAudioDeviceCImpl.h
    VRLKit/Audio/Device/OXExternalAudioStream.h
    VRLKit/Audio/Device/OXExternalAudioStreamImpl.h
    VRLKit/Audio/Device/PaUtilRingBuffer.h
    VRLKit/Audio/Device/VRLAudioDeviceVolumeDelegate.h
    VRLKit/Audio/Device/VRLDeviceId.h
    VRLKit/Audio/Device/VRLDeviceManager.h
    VRLKit/Audio/Device/VRLDeviceNotify.h
    VRLKit/Audio/Device/VRLRingBuffer.h
    VRLKit/Audio/Device/VRLTestSpeakerDelegate.h
  PORTS
    OXAudioDeviceCImpl::installed)

# Subsystem 7: the device module of the outside audio library (its threads,
# task queues and the platform device over the kit's device records). Nothing
# in the kit depends on it: it is a back-end an application may install.
vrl_add_module(webrtc LIBRARY VRLKit
  DIRS VRLExternal/webrtc
  DEPS foundation audiodevice
  PRIVATE_LIBS
  PUBLIC_HEADERS)

# Subsystem 8: the audio engine (VRLKit/Audio except its Device folder).
vrl_add_module(audio LIBRARY VRLKit
  DIRS VRLKit/Audio
  DEPS foundation metrix session aec audiodevice quality
  PRIVATE_LIBS vrl::opus
  PUBLIC_HEADERS
    VRLKit/Audio/VRLAudioEngine.h
    VRLKit/Audio/VRLAudioEngineDelegate.h
    VRLKit/Audio/VRLAudioFilterAEC3.h
    VRLKit/Audio/VRLAudioFilterProtocol.h
    VRLKit/Audio/VRLAudioFilterRnnoise.h
    VRLKit/Audio/VRLAudioFlowNotify.h
    VRLKit/Audio/VRLAudioMixer.h
    VRLKit/Audio/VRLAudioMixerDelegate.h
    VRLKit/Audio/VRLCallAudioPreferredMode.h
    VRLKit/Audio/VRLMicVolumePort.h
    VRLKit/Audio/VRLPcmDump.h
  PORTS
    VRLAudioEngine::deviceTable VRLAudioEngine::deviceManager VRLAudioEngine::micVolumePort
    VRLAudioEngine::externalStreamFactory)

# Subsystem 9: video and data engines (the video engine plugs its transform
# commands into the data engine).
vrl_add_module(data LIBRARY VRLKit
  DIRS VRLKit/Data
  DEPS foundation session
  PRIVATE_LIBS
  PUBLIC_HEADERS
    VRLKit/Data/OXDataEngineDataHandler.h
    VRLKit/Data/OXDataRawRecvHandler.h
    VRLKit/Data/OXSede.h
    VRLKit/Data/VRLDataEngine.h
    VRLKit/Data/VRLDataEngineDelegate.h
    VRLKit/Data/VRLDataFrameContext.h
    VRLKit/Data/VRLWhiteboardHost.h)

vrl_add_module(video LIBRARY VRLKit
  DIRS VRLKit/Video
  DEPS foundation metrix session audiodevice audio quality data
  PRIVATE_LIBS vrl::yuv vrl::avutil
  PUBLIC_HEADERS
    VRLKit/Video/OXPixelFormatAV.h
    VRLKit/Video/OXVideoImageBuffer.h
    VRLKit/Video/OXVideoSize.h
    VRLKit/Video/OXVideoTransformMeta.h
    VRLKit/Video/OXVideoTransformMetaCommandSede.h
    VRLKit/Video/VRLVideoCapture.h
    VRLKit/Video/VRLVideoCaptureNativeImpl.h
    VRLKit/Video/VRLVideoDecoder.h
    VRLKit/Video/VRLVideoDecoderImpl.h
    VRLKit/Video/VRLVideoEncoder.h
    VRLKit/Video/VRLVideoEncoderDelegate.h
    VRLKit/Video/VRLVideoEncoderImpl.h
    VRLKit/Video/VRLVideoEngine.h
    VRLKit/Video/VRLVideoFrameContext.h
    VRLKit/Video/VRLVideoSessionOut.h
    VRLKit/Video/VideoCodecTypes.h
  PORTS
    VRLVideoEngine::m_captureImplFactory VRLVideoEngine::m_encoderImplFactory
    VRLVideoEngine::m_decoderImplFactory VRLVideoEngine::m_virtualBackgroundFactory
    VRLVideoEngine::m_deviceManager VRLVideoEngine::audioPort VRLVideoEngine::platform.keepScreenOn
    VRLVideoEngine::platform.highPerformance VRLVideoEngine::platform.allowScreenSaver
    VRLVideoEngine::platform.hasFreeCamera)

# Subsystem 10: the named state machine under call control.
vrl_add_module(statemachine LIBRARY VRLKit
  DIRS VRLKit/Call/StateMachine
  DEPS foundation
  PUBLIC_HEADERS
    VRLKit/Call/StateMachine/VRLEvent.h
    VRLKit/Call/StateMachine/VRLState.h
    VRLKit/Call/StateMachine/VRLStateMachine.h
    VRLKit/Call/StateMachine/VRLTransition.h)

# Subsystem 10: call control, the first library's composition root for a call.
vrl_add_module(call LIBRARY VRLKit
  DIRS VRLKit/Call
  DEPS foundation login metrix session service audiodevice audio video data quality statemachine
  PRIVATE_LIBS
  PUBLIC_HEADERS
    VRLKit/Call/Ports/VRLCallAudioPort.h
    VRLKit/Call/Ports/VRLCallVideoEngineAdapter.h
    VRLKit/Call/VRLCallAudioEngineAdapter.h
    VRLKit/Call/VRLCallInfo.h
    VRLKit/Call/VRLCallManager.h
    VRLKit/Call/VRLCallManagerDelegate.h
    VRLKit/Call/VRLCallTypes.h
  PORTS
    VRLCallManager::audioEngine VRLCallManager::videoEngine)

# Subsystem 11: the Linux device layer (PulseAudio, V4L2, udev, XRandR,
# D-Bus), below the manager so that it cannot reach back into it.
vrl_add_module(devices_platform LIBRARY VRLKit
  DIRS VRLKit/platform/linux
  DEPS foundation
  PRIVATE_LIBS vrl::pulse vrl::udev vrl::dbus vrl::x11capture
  PUBLIC_HEADERS
    VRLKit/platform/linux/AudioDeviceFunctions.h
    VRLKit/platform/linux/AudioDeviceNotificationManager.h
    VRLKit/platform/linux/DeviceEventSource.h
    VRLKit/platform/linux/LinuxNativeDeviceManager.h
    VRLKit/platform/linux/PowerManager.h
    VRLKit/platform/linux/PulseAudioPort.h
    VRLKit/platform/linux/UdevDeviceSource.h
    VRLKit/platform/linux/XRandrDisplaySource.h)

# Subsystem 11: device management.
vrl_add_module(devices LIBRARY VRLKit
  DIRS VRLKit/DeviceUtil
  DEPS foundation audiodevice audio devices_platform
  PRIVATE_LIBS
  PUBLIC_HEADERS
    VRLKit/DeviceUtil/PermissionCheck.h
    VRLKit/DeviceUtil/SystemMonitor.h
    VRLKit/DeviceUtil/VRLDeviceEnginePorts.h
    VRLKit/DeviceUtil/VRLDeviceManagerImpl.h
  PORTS
    VRLDeviceManagerImpl::callManager SystemMonitor::instance)

# liblumisk -------------------------------------------------------------------
# It never reaches back into the first library's composition details: the
# kit object on top builds the stacks and installs the back-ends.

# Subsystem 13's shared base that the back-ends need: the FFmpeg log bridge
# and the byte-buffer video image (and the shared-pointer stress routines).
vrl_add_module(lumisk_base LIBRARY lumisk
  DIRS OXKit/base
  DEPS foundation video
  PRIVATE_LIBS vrl::avutil
  PUBLIC_HEADERS
    OXKit/base/FFMpegVideoImageBuffer.h
    OXKit/base/FFmpegLogBridge.h
    OXKit/base/OXHardwareVideoImageBuffer.h
    OXKit/base/OXPixelFormatEx.h
    OXKit/base/SharedPtrStress.h
  PORTS
    FFmpegLogBridge::callback)

# Subsystem 14: the media back-ends (FFmpeg codecs and camera, SDL audio,
# the external-audio resampler) with their Linux layer.
vrl_add_module(backends LIBRARY lumisk
  DIRS OXKit/ffmpeg_native
  DEPS foundation metrix quality audiodevice video lumisk_base
  PRIVATE_LIBS vrl::avutil vrl::avformat vrl::avdevice vrl::avcodec vrl::swscale vrl::swresample vrl::sdl2
  PUBLIC_HEADERS
    OXKit/ffmpeg_native/FFMpegExternalAudioStream.h
    OXKit/ffmpeg_native/FFmpegCameraCatalog.h
    OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h
    OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h
    OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h
    OXKit/ffmpeg_native/H264EncoderLimits.h
    OXKit/ffmpeg_native/NALUnitUtil.h
    OXKit/ffmpeg_native/SDLAudioDevice.h
    OXKit/ffmpeg_native/platform/linux/V4l2CameraInput.h
  PORTS
    FFmpegVideoDecoderImpl::forcedOutputFormats FFmpegVideoCaptureNativeImpl::forcedOutputFormat
    FFmpegVideoCaptureNativeImpl::cameraCatalog)

# Subsystem 15: screen and window capture with its X11 layer and the FFmpeg
# capture path, and the one-shot grabs with the grab base of the screen
# controllers (ScreenGrabProtocol).
vrl_add_module(capture LIBRARY lumisk
  DIRS OXKit/ScreenRecorder/screen OXKit/ScreenRecorder/platform/posix
       OXKit/ScreenRecorder/platform/linux
  DEPS foundation audio video devices_platform devices lumisk_base
  PRIVATE_LIBS vrl::x11capture vrl::yuv vrl::imagefiles vrl::gles vrl::pulse vrl::pulse_simple vrl::avutil
    vrl::avformat vrl::avdevice vrl::avcodec vrl::swscale
  PUBLIC_HEADERS
    OXKit/ScreenRecorder/platform/linux/MacCaptureAudio.h
    OXKit/ScreenRecorder/screen/DesktopFrame.h
    OXKit/ScreenRecorder/screen/GrabFunctions.h
    OXKit/ScreenRecorder/screen/ICaptureAudio.h
    OXKit/ScreenRecorder/screen/ImageFiles.h
    OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h
    OXKit/ScreenRecorder/screen/VRLScreenCaptureImpl.h
    OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h
    OXKit/ScreenRecorder/screen/ScreenGrabProtocol.h
    OXKit/ScreenRecorder/screen/WindowListUtils.h
    OXKit/ScreenRecorder/screen/ScreenHandler.h
    OXKit/ScreenRecorder/screen/ViewUtils.h
  PORTS
    ScreenCaptureImpl::hardwareEncodeQuery)

# Subsystem 16: recording and live push.
vrl_add_module(recording LIBRARY lumisk
  DIRS OXKit/ScreenRecorder/recorder OXKit/ScreenRecorder/muxer OXKit/LiveBroadcast
  DEPS foundation http audiodevice audio video call lumisk_base backends capture
  PRIVATE_LIBS vrl::avcodec vrl::avformat vrl::avutil vrl::swresample vrl::swscale
  PUBLIC_HEADERS
    OXKit/LiveBroadcast/CorLiveRoomMgr.h
    OXKit/LiveBroadcast/LiveCameraPort.h
    OXKit/LiveBroadcast/LiveMuexer.h
    OXKit/LiveBroadcast/LiveRoomPort.h
    OXKit/LiveBroadcast/LiveSystemAudioCapturer.h
    OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h
    OXKit/ScreenRecorder/recorder/RecorderManagerUtility.h
    OXKit/ScreenRecorder/recorder/RecorderPorts.h
  PORTS
    LivePushPorts::room LivePushPorts::makeCapture LivePushPorts::audio LivePushPorts::camera
    LivePushPorts::makeSystemAudio LivePushPorts::lowEndDevice LivePushPorts::screenSize
    LivePushPorts::windowSize LivePushPorts::hardwareH264 LivePushPorts::liveDelay RecorderPorts::makeCapture RecorderPorts::audio
    RecorderPorts::hardwareH264 RecorderPorts::lowEndDevice RecorderManagerUtility::reporter)

# Subsystem 13: the screen-share client's engines (screen as video, system
# audio as microphone) and the screen capture source they and the recorder
# share, with its plain-capture factory for live push (ExportScreenCapture).
vrl_add_module(screenshare LIBRARY lumisk
  DIRS OXKit/ScreenShare
  DEPS foundation audiodevice audio video capture
  PUBLIC_HEADERS
    OXKit/ScreenShare/ScreenRecordAudioDevice.h
    OXKit/ScreenShare/ScreenRecordParameterDetector.h
    OXKit/ScreenShare/ScreenRecorderAudioEngine.h
    OXKit/ScreenShare/ScreenRecorderVideoEngine.h
    OXKit/ScreenShare/VRLScreenCapture.h)

# The snapshot monitor: every period a full-size and a thumbnail JPEG of a
# window or the primary screen, grabbed through the capture module.
vrl_add_module(snapshots LIBRARY lumisk
  DIRS OXKit/monitor
  DEPS foundation capture
  PRIVATE_LIBS vrl::avutil vrl::avformat vrl::avdevice vrl::avcodec vrl::swscale
  PUBLIC_HEADERS)

# The assembly of a client stack: every adapter that fills a port of the
# modules above and every install of a back-end, hook, reporter or monitor,
# in the order the stacks are built. Only the kit object and the
# screen-share client use it (scripts/check_layering.py holds that rule).
vrl_add_module(assembly LIBRARY lumisk
  DIRS OXKit/assembly
  DEPS foundation http login service audiodevice audio video data call devices_platform devices
       lumisk_base backends capture recording screenshare
  PUBLIC_HEADERS
    OXKit/assembly/KitConversionReports.h
    OXKit/assembly/KitDevicePorts.h
    OXKit/assembly/KitDevices.h
    OXKit/assembly/RecorderKitPorts.h
    OXKit/assembly/StackAssembly.h
    OXKit/assembly/StackInstalls.h)

# The screen-share client (ScreenRecorder), the second participant's root:
# it logs its own user in through its own adapters and builds its stack
# through the assembly, over the share's engines.
vrl_add_module(share LIBRARY lumisk
  DIRS OXKit/ShareClient
  DEPS foundation login service call devices capture screenshare assembly
  PUBLIC_HEADERS)

# Subsystem 13: the kit object, the composition root of the second library
# (the top level of OXKit/, which the modules above leave to it).
vrl_add_module(kit LIBRARY lumisk
  DIRS OXKit
  DEPS foundation http login service audiodevice audio call devices recording assembly
  PUBLIC_HEADERS)

vrl_check_module_graph()
