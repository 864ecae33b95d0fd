// The connection of one audio device to the server: a context and one stream on a threaded
// mainloop, connected again 100 ms after the server is lost, for as long as the device is open.
//
// The context names the program as the desktop's sound settings show it ("orvel sender", with
// the program's icon); the stream's name says what it carries. No media role is set: the roles
// of calls ("phone") make desktops pause or duck other sound while the stream runs.
#include "pulse_connection.h"

#include "program_identity.h"

#include <memory>

namespace {

constexpr pa_usec_t kReconnectPause = 100 * PA_USEC_PER_MSEC;

// How long opening waits for the server: one that accepts the connection and never answers (a
// hung server, a stale socket) makes the open fail after this, as a missing server does at once.
constexpr pa_usec_t kOpenTimeout = 5 * PA_USEC_PER_SEC;

struct ProplistFree {
    void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};

std::unique_ptr<pa_proplist, ProplistFree> ApplicationProperties()
{
    std::unique_ptr<pa_proplist, ProplistFree> list(pa_proplist_new());
    const ProgramIdentity& program = ThisProgram();
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_NAME, program.displayName);
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_ID, program.name);
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_ICON_NAME, program.name);
    return list;
}

} // namespace

PulseConnection::Lock::Lock(const PulseConnection& connection) : loop_(connection.loop_)
{
    pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock()
{
    pa_threaded_mainloop_unlock(loop_);
}

PulseConnection::~PulseConnection()
{
    Close();
}

bool PulseConnection::Open(Setup setup)
{
    setup_ = std::move(setup);
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr)
        return false;
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return false;
    }
    bool ready = false;
    {
        Lock lock(*this);
        struct timeval deadline {};
        pa_timeval_add(pa_gettimeofday(&deadline), kOpenTimeout);
        pa_time_event* timeout =
            Api()->time_new(Api(), &deadline, &PulseConnection::OnOpenTimeout, this);
        Connect();
        while (state_ == State::Connecting)
            pa_threaded_mainloop_wait(loop_);
        ready = state_ == State::Ready;
        opening_ = false;
        if (timeout != nullptr)
            Api()->time_free(timeout);
    }
    if (!ready)
        Close();
    return ready;
}

void PulseConnection::Close()
{
    if (loop_ == nullptr)
        return;
    pa_threaded_mainloop_stop(loop_);
    // The thread has ended: what is left is this thread's alone.
    if (retry_ != nullptr)
        Api()->time_free(retry_);
    retry_ = nullptr;
    DropStream();
    DropContext();
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

pa_stream* PulseConnection::ReadyStream() const
{
    return state_ == State::Ready ? stream_ : nullptr;
}

pa_mainloop_api* PulseConnection::Api() const
{
    return pa_threaded_mainloop_get_api(loop_);
}

void PulseConnection::Connect()
{
    state_ = State::Connecting;
    context_ = pa_context_new_with_proplist(Api(), nullptr, ApplicationProperties().get());
    if (context_ == nullptr) {
        Lost();
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::OnContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
        Lost();
}

void PulseConnection::CreateStream()
{
    stream_ = pa_stream_new(context_, setup_.streamName, &setup_.sampleSpec, nullptr);
    if (stream_ == nullptr) {
        Lost();
        return;
    }
    pa_stream_set_state_callback(stream_, &PulseConnection::OnStreamState, this);
    if (setup_.onNewStream)
        setup_.onNewStream(stream_);
    const int connected =
        setup_.direction == PA_STREAM_RECORD
            ? pa_stream_connect_record(stream_, nullptr, &setup_.attr, setup_.flags)
            : pa_stream_connect_playback(stream_, nullptr, &setup_.attr, setup_.flags, nullptr,
                                         nullptr);
    if (connected < 0)
        Lost();
}

void PulseConnection::OnContextState(pa_context* context, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        connection->CreateStream();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        connection->Lost();
        break;
    default:
        break;
    }
}

void PulseConnection::OnStreamState(pa_stream* stream, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        connection->state_ = State::Ready;
        pa_threaded_mainloop_signal(connection->loop_, 0);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        connection->Lost();
        break;
    default:
        break;
    }
}

// The server went away or refused: give up if still opening, else try again in a while.
void PulseConnection::Lost()
{
    DropStream();
    DropContext();
    if (opening_) {
        state_ = State::Failed;
        pa_threaded_mainloop_signal(loop_, 0);
        return;
    }
    state_ = State::Connecting;
    struct timeval when {};
    pa_timeval_add(pa_gettimeofday(&when), kReconnectPause);
    if (retry_ == nullptr)
        retry_ = Api()->time_new(Api(), &when, &PulseConnection::OnRetry, this);
    else
        Api()->time_restart(retry_, &when);
}

// Still opening when the time is up: the server has not answered.
void PulseConnection::OnOpenTimeout(pa_mainloop_api* api, pa_time_event* event,
                                    const struct timeval*, void* self)
{
    api->time_restart(event, nullptr);
    auto* connection = static_cast<PulseConnection*>(self);
    if (connection->opening_ && connection->state_ == State::Connecting)
        connection->Lost();
}

void PulseConnection::OnRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                              void* self)
{
    api->time_restart(event, nullptr);
    static_cast<PulseConnection*>(self)->Connect();
}

// Both leave the callbacks first: what is let go of says nothing more.
void PulseConnection::DropStream()
{
    if (stream_ == nullptr)
        return;
    pa_stream* stream = stream_;
    stream_ = nullptr;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY ||
        pa_stream_get_state(stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void PulseConnection::DropContext()
{
    if (context_ == nullptr)
        return;
    pa_context* context = context_;
    context_ = nullptr;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}
