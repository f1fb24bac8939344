#pragma once
// Routes FFmpeg's own log lines into the kit's log. Only panic, fatal and
// error lines pass; the module and text the kit's media paths are known to
// produce as noise are dropped. The last module prefix and the last message
// stay readable for an application that wants to explain a failure.

#include <atomic>
#include <cstdarg>

// While set, every FFmpeg line is dropped and nothing is recorded; the
// encoder probe sets it around its test-opens.
extern std::atomic<bool> g_ox_ignore_ff_log;

// Installs ffmpeg_log_handle as FFmpeg's process-wide log callback.
void set_ffmpeg_log_handle();
// Gives FFmpeg back its own log callback.
void reset_ffmpeg_log_handle();
// Whether set_ffmpeg_log_handle installed the bridge and no reset followed
// (FFmpeg cannot be asked which callback it holds).
bool ffmpeg_log_handle_installed();

// FFmpeg's log callback.
void ffmpeg_log_handle(void* context, int level, const char* format, va_list args);

// The module name of the last line that had a context ("" before one), and
// the text of the last line that passed the level and module filters. Both
// point into process-wide buffers that the next FFmpeg line may overwrite:
// read them after a failure, once FFmpeg is quiet.
const char* get_ffmpeg_last_error_module();
const char* get_ffmpeg_last_error_string();
