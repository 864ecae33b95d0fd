// A private audio server for the tests of one process (tests/tools/audio_server.sh: PulseAudio, or
// PipeWire with its PulseAudio service, by ORVEL_AUDIO_SERVER or by what is installed), with two
// null sinks: "txsink", whose monitor is the default source (what the sender records), and
// "rxsink", the default sink (what the receiver plays). Starting it points this process's
// PULSE_SERVER at it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class PulseServer {
public:
    PulseServer();   // starts the server; throws std::runtime_error when it does not come up
    ~PulseServer();  // stops it
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    void Start();
    void Stop();     // ends the server (the script that runs it, by its id) and waits for it
    bool Running() const { return pid_ > 0; }
    const std::string& Dir() const { return dir_; }
    const std::string& Kind() const { return kind_; }  // "pulseaudio" or "pipewire"
    // The pid of the server's process of that name ("pulseaudio"; "pipewire", "pipewire-pulse",
    // "wireplumber"), or -1: to stall it with SIGSTOP, for example.
    pid_t ProcessId(const std::string& name) const;
    // Sends the signal to every process of the server, as a crash or an ending server would see it.
    void Signal(int signal) const;

private:
    std::string dir_;
    std::string kind_;
    pid_t pid_ = -1;
};

// A player of µ-law 16000 Hz mono into a sink of the running server. It hands the server the
// sound as 16-bit linear, so that where its stream runs short the server fills in silence (in a
// µ-law stream PipeWire fills in zero bytes, the loudest negative sample).
class SinkWriter {
public:
    explicit SinkWriter(const char* sink = "txsink", std::uint32_t latencyBytes = 512);
    ~SinkWriter();
    SinkWriter(const SinkWriter&) = delete;
    SinkWriter& operator=(const SinkWriter&) = delete;
    void Write(const std::vector<std::uint8_t>& bytes);  // blocks while the buffer is full
    void Drain();

private:
    struct pa_simple* stream_;
};

// A record stream of µ-law 16000 Hz mono from a source of the running server.
class SourceReader {
public:
    explicit SourceReader(const char* source = "rxsink.monitor", std::uint32_t fragmentBytes = 512);
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;
    std::vector<std::uint8_t> Read(std::size_t bytes);  // blocks until that many have come

private:
    struct pa_simple* stream_;
};

// µ-law code words as 16-bit linear samples (the classic decoder: 0xFF and 0x7F are both 0).
std::vector<std::int16_t> Linear(const std::vector<std::uint8_t>& mulaw);

// A sequence of µ-law code words that never holds 0x7F (the server gives it back as 0xFF, the
// other zero) nor 0xFF (silence), so where it starts in a recording is unambiguous.
std::vector<std::uint8_t> TestPattern(std::size_t bytes, std::uint32_t seed = 1);

// What a µ-law block sounds like at a sink's monitor: the server decodes and re-encodes, so the
// second code of zero, 0x7F, comes back as 0xFF.
std::vector<std::uint8_t> Heard(std::vector<std::uint8_t> block);

// Where needle starts in haystack, or -1.
long Find(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle);

// Where a block starts in a recording of the sink's monitor, byte for byte or as played up to a
// per cent faster or slower (the receiver steers its rate to hold its latency, and a steered block
// is the same sound, stretched): each of its pieces of 32 samples (but for its last few) is found,
// in turn, where the stretch puts it, as a close likeness (a normalised correlation of 0.6 or
// more). The block may be heard in two parts with silence between them, as PipeWire plays a
// stream's last, partial period only once more sound comes; at the recording's end, its second
// half may still be held back. -1 where not.
long FindLike(const std::vector<std::uint8_t>& recording, const std::vector<std::uint8_t>& block);

// Whether the recording plays each block whole (as heard), in order, none repeated, with nothing
// but silence between two of them, and none lost but at most `mayDrop` blocks: "" when it
// does, else what is wrong. Silence may come between blocks, since a block that comes late on a
// busy machine is a gap, not an error; and a receiver that holds three blocks drops one that
// finds them all queued, which a starved machine can make happen, as it can make the playback
// device discard what the server held too long, the rest of a block with it. For the same reason a block may
// be heard in two parts with silence between them: PipeWire plays a stream in periods and holds
// back a last, partial one until more sound comes. Up to `mayBeSteered` blocks may be heard as
// FindLike finds them, played a little faster or slower: the receiver steers its rate where a
// starved machine makes a steady stream come unevenly.
std::string PlaysInOrder(const std::vector<std::uint8_t>& recording,
                         const std::vector<std::vector<std::uint8_t>>& blocks, std::size_t mayDrop = 0,
                         std::size_t mayBeSteered = 0);

// Whether captured pieces (blocks, in the order captured) hold the pattern as it sounded: each
// piece that is not all silence is a stretch of silence, pattern and silence, byte for byte, each
// later in it than the one before, and together they hold all of the pattern but what a busy
// machine may let capture discard (at most a quarter of it): "" when so, else what is wrong.
std::string HoldsInOrder(const std::vector<std::vector<std::uint8_t>>& pieces,
                         const std::vector<std::uint8_t>& pattern);

// An environment variable's value, or "" when it is unset.
std::string EnvOr(const char* name);
