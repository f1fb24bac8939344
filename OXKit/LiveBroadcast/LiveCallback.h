#pragma once
// The application's receiver of live-push results. The push holds it weakly
// and calls it on its own threads (HTTP workers, the push thread, the stop
// thread, the manager's strand): an implementation must be thread-safe.

class LiveCallback {
public:
    // 0 the push address is ready (or local-file mode); the HTTP status of a
    // failed room initialisation or push-address reply (867 for a reply
    // with status 0 and for token refreshes that did not help); -1003 the
    // kit has no REST facade (not registered); 625 the push's capture could
    // not be created or started (followed by the start result 625). On an
    // HTTP worker (on the caller's thread in local-file mode, for -1003 and
    // for 625).
    virtual void OnConnectResult(int code) = 0;
    // 0 started; 623 a push is running or a stop is still pending; 625 the
    // push could not be set up (its capture, or the kit is not registered),
    // once and instead of 0. On the thread that called StartPushStream,
    // before it returns.
    virtual void OnStartResult(int code) = 0;
    // 0 connected (each time); 624 a connection attempt failed; 888 the
    // server went silent or closed the connection. On the push thread.
    virtual void OnPushState(int code) = 0;
    // 0 stopped; 621 there was no push to stop. Once per StopPushStream, on
    // "liveStopWorkThread" (on the caller's thread while an earlier stop
    // still runs).
    virtual void OnStopResult(int code) = 0;
    // Queued packets / 50, while the send queue is long and once when it
    // has drained. On the manager's strand.
    virtual void OnSendDelay(int delay) = 0;
    virtual ~LiveCallback() = default;
};
