// One stream on the default device of the audio server, served by a libpulse mainloop thread of
// its own, that connects again by itself when the server goes away.
//
// Everything of a connection (its stream, its callbacks, the state its owner keeps beside it)
// is touched with the mainloop's lock held: the callbacks run on the mainloop thread with it
// held, and other threads take it with PulseConnection::Lock.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>

class PulseConnection {
public:
    struct Setup {
        pa_stream_direction_t direction = PA_STREAM_PLAYBACK;
        pa_sample_spec sampleSpec{};
        pa_buffer_attr attr{};
        pa_stream_flags_t flags = PA_STREAM_NOFLAGS;
        const char* streamName = "";
        // Called for each new stream before it connects: sets its callbacks, resets what the
        // owner keeps of the stream before.
        std::function<void(pa_stream*)> onNewStream;
    };

    class Lock {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    PulseConnection() = default;
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Starts the mainloop thread and waits until the stream is ready. False when there is no
    // server, it refuses the stream or it does not answer within kOpenTimeout; then nothing is
    // left running.
    bool Open(Setup setup);
    // Ends the mainloop thread and lets go of the server; the owner has freed its own events.
    void Close();

    // With the lock held:
    pa_stream* ReadyStream() const;  // null while the server is away or the stream not ready
    pa_mainloop_api* Api() const;

private:
    enum class State { Connecting, Ready, Failed };

    static void OnContextState(pa_context* context, void* self);
    static void OnStreamState(pa_stream* stream, void* self);
    static void OnRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                        void* self);
    static void OnOpenTimeout(pa_mainloop_api* api, pa_time_event* event,
                              const struct timeval* tv, void* self);

    void Connect();
    void CreateStream();
    void Lost();
    void DropStream();
    void DropContext();

    Setup setup_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* retry_ = nullptr;
    State state_ = State::Connecting;
    bool opening_ = true;  // a failure while opening ends the open; later ones are retried
};
