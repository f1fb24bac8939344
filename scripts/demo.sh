#!/usr/bin/env bash
# Sets up, builds and runs the kit's demonstration program. The call's media
# path runs over two relays of the loopback test service, started here on
# 127.0.0.1 and stopped (by its pid) when the demo ends.
#   scripts/demo.sh [args...]   the demonstration program, then the audio call
#   scripts/demo.sh audio-call  only the audio call: two kits, each in its own
#                               process, exchange audio over the loopback relay
#                               (0, 10 and 30 % loss at the impairment proxy)
#                               and the measured latency, loss, tone, speech
#                               and stall-report figures are printed
#   scripts/demo.sh video-call  only the video call: kit A's synthetic camera
#                               through its video engine and the FFmpeg codecs
#                               to kit B over the loopback relay (0, 10, 30 %
#                               loss, 40 +- 20 ms jitter and a 1 s outage),
#                               with B's PSNR, latency, freeze and recovery
#                               figures
#   scripts/demo.sh call        the audio call, then the video call
#   scripts/demo.sh kit-call    the kit example twice, as two processes, against
#                               the loopback test service: both log in through
#                               its REST API, A calls B, B answers, both mute and
#                               exchange data and a whiteboard command, A hangs
#                               up, both log out; login, call set-up, hang-up
#                               and CPU time per process are printed (the
#                               audio-call and video-call modes measure the
#                               media's latency)
#   scripts/demo.sh whole-kit   the whole kit: two applications of the kit in
#                               two processes against the loopback test
#                               service, a private Xvfb, a private PulseAudio
#                               daemon for each and a private nginx with its
#                               RTMP module (all started on loopback and
#                               stopped by pid): A calls B with audio and
#                               video, shares its screen and the machine's
#                               sound, records the call and pushes it live; B
#                               receives the call and the share, and plays
#                               the tone A's machine plays; A stops and hangs
#                               up; the recording and the pulled live stream
#                               are checked with ffprobe, and a live viewer
#                               reads a millisecond counter on the shared
#                               screen from the pushed pictures (end-to-end
#                               latency); one table of figures and checks is
#                               printed
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# Builds one two-process test suite, runs its cases and prints the table
# lines they report, then whether their checks held.
# call_table TARGET BINARY FILTER TAG INTRO CHECKS
call_table() {
  "$root/scripts/build.sh" default "$1"
  echo "$5"
  "$root/build/default/$2" --gtest_filter="$3" 2>/dev/null \
    | sed -n "s/^.*$4 /  /p; s/^\[  PASSED  \].*\$/  checks ($6): passed/p; s/^\[  FAILED  \] [0-9]* test.*\$/  checks: FAILED/p"
}
audio_call() {
  call_table test_vrlkit_audio_engine_e2e tests/VRLKit/Audio/engine/test_vrlkit_audio_engine_e2e \
    'AudioEngineCall.TwoProcesses*' AUDIO-CALL-TABLE \
    "Two kits in two processes: A's microphone plays 440 Hz bursts and speech; B's speaker is measured." \
    'tone within 2 Hz, speech, continuity, stall reports'
}
video_call() {
  call_table test_vrlkit_video_engine_e2e tests/VRLKit/Video/test_vrlkit_video_engine_e2e \
    'VideoEngineCall.TwoProcesses*' VIDEO-CALL-TABLE \
    "Two kits in two processes: A's camera draws a frame counter; B's rendered frames are measured." \
    'video flows, PSNR, recovery after the outage'
}
kit_call() {
  call_table test_oxkit_kit_example tests/OXKit/kit/test_oxkit_kit_example \
    'KitExample.TwoProcesses*' KIT-CALL-TABLE \
    'Two applications of the kit in two processes: A calls B through the loopback test service.' \
    'both logged in, call set up, data and whiteboard command crossed, hung up, logged out'
}
whole_kit() {
  "$root/scripts/build.sh" default test_whole_kit
  echo "The whole kit: two applications of the kit in two processes; A calls B, shares its screen and sound, records and pushes live."
  local start=$SECONDS status=0 out
  out="$("$root/build/default/tests/OXKit/kit/test_whole_kit" --gtest_filter='WholeKit.*' 2>/dev/null)" || status=$?
  printf '%s\n' "$out" \
    | sed -n "s/^.*WHOLE-KIT-TABLE /  /p; s/^\[  SKIPPED \] [1-9][0-9]* test.*\$/  skipped: Xvfb, PulseAudio or nginx with its RTMP module is missing/p"
  # The table's own check rows decide, beside the run's exit status.
  local failed
  failed=$(printf '%s\n' "$out" | grep -c 'WHOLE-KIT-TABLE check: .*FAIL' || true)
  if [ "$failed" -eq 0 ] && [ "$status" -eq 0 ]; then echo "  checks: all passed"; else echo "  checks: FAILED ($failed check rows failed, exit status $status)"; fi
  [ "$failed" -eq 0 ] || status=1
  echo "  whole-kit run (after the build): $((SECONDS - start)) s"
  return "$status"
}
case "${1:-}" in
  whole-kit) whole_kit; exit $? ;;
  kit-call) kit_call; exit 0 ;;
  audio-call) audio_call; exit 0 ;;
  video-call) video_call; exit 0 ;;
  call) audio_call; video_call; exit 0 ;;
esac
"$root/scripts/build.sh" default

status=0
"$root/scripts/demo_media_path.sh" "$root/build/default/examples/demo/vrl_demo" "$@" || status=$?
[ $status -eq 0 ] && kit_call && audio_call && video_call && { whole_kit || status=$?; }
exit $status
