#include "pulse_server.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

bool ServerAnswers()
{
    const pa_sample_spec sampleSpec{PA_SAMPLE_ULAW, 16000, 1};
    int error = 0;
    pa_simple* probe = pa_simple_new(nullptr, "orvel-test", PA_STREAM_PLAYBACK, "rxsink", "probe",
                                     &sampleSpec, nullptr, nullptr, &error);
    if (probe == nullptr)
        return false;
    pa_simple_free(probe);
    return true;
}

// Players send 16-bit linear (see SinkWriter), recorders take µ-law.
pa_simple* Open(pa_stream_direction_t direction, const char* device, const pa_buffer_attr& attr)
{
    const pa_sample_spec sampleSpec{direction == PA_STREAM_PLAYBACK ? PA_SAMPLE_S16LE : PA_SAMPLE_ULAW,
                                    16000, 1};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "orvel-test", direction, device, "test", &sampleSpec, nullptr,
                                 &attr, &error);
    if (s == nullptr)
        throw std::runtime_error(std::string("pa_simple_new: ") + pa_strerror(error));
    return s;
}

} // namespace

PulseServer::PulseServer()
{
    char folder[] = "/tmp/orvel-pulse-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/run/pulse/native").c_str(), 1);
    for (const char* name : {"PULSE_LATENCY_MSEC", "PULSE_SINK", "PULSE_SOURCE"})
        unsetenv(name);
    Start();
}

PulseServer::~PulseServer()
{
    Stop();
    std::error_code ignored;  // a leftover temporary folder is harmless
    std::filesystem::remove_all(dir_, ignored);
}

void PulseServer::Start()
{
    if (pid_ > 0)
        return;
    const std::string ready = dir_ + "/ready";
    std::filesystem::remove(ready);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        execl(ORVEL_AUDIO_SERVER_SCRIPT, ORVEL_AUDIO_SERVER_SCRIPT, dir_.c_str(), nullptr);
        _exit(127);
    }
    if (pid_ < 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " ORVEL_AUDIO_SERVER_SCRIPT);
    }
    // The script gives up by itself when the server does not come up; then it ends.
    while (!std::filesystem::exists(ready) || !ServerAnswers()) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the audio server did not start; see " + dir_ + "/server.log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(ready) >> kind_;
}

void PulseServer::Stop()
{
    if (pid_ <= 0)
        return;
    // The script ends the server's processes, and escalates to SIGKILL itself when they linger.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void PulseServer::Signal(int signal) const
{
    std::ifstream pids(dir_ + "/pids");
    std::string processName;
    pid_t pid = -1;
    while (pids >> processName >> pid)
        kill(pid, signal);
}

pid_t PulseServer::ProcessId(const std::string& name) const
{
    std::ifstream pids(dir_ + "/pids");
    std::string processName;
    pid_t pid = -1;
    while (pids >> processName >> pid)
        if (processName == name)
            return pid;
    return -1;
}

SinkWriter::SinkWriter(const char* sink, std::uint32_t latencyBytes)
{
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = 2 * latencyBytes;  // 16-bit linear
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    stream_ = Open(PA_STREAM_PLAYBACK, sink, attr);
}

SinkWriter::~SinkWriter() { pa_simple_free(stream_); }

void SinkWriter::Write(const std::vector<std::uint8_t>& bytes)
{
    int error = 0;
    const std::vector<std::int16_t> linear = Linear(bytes);
    if (pa_simple_write(stream_, linear.data(), linear.size() * sizeof linear[0], &error) < 0)
        throw std::runtime_error(std::string("pa_simple_write: ") + pa_strerror(error));
}

void SinkWriter::Drain()
{
    int error = 0;
    pa_simple_drain(stream_, &error);
}

SourceReader::SourceReader(const char* source, std::uint32_t fragmentBytes)
{
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = fragmentBytes;
    stream_ = Open(PA_STREAM_RECORD, source, attr);
}

SourceReader::~SourceReader() { pa_simple_free(stream_); }

std::vector<std::uint8_t> SourceReader::Read(std::size_t bytes)
{
    std::vector<std::uint8_t> data(bytes);
    int error = 0;
    if (pa_simple_read(stream_, data.data(), data.size(), &error) < 0)
        throw std::runtime_error(std::string("pa_simple_read: ") + pa_strerror(error));
    return data;
}

std::vector<std::int16_t> Linear(const std::vector<std::uint8_t>& mulaw)
{
    std::vector<std::int16_t> linear(mulaw.size());
    std::transform(mulaw.begin(), mulaw.end(), linear.begin(), [](std::uint8_t code) {
        const int u = static_cast<std::uint8_t>(~code);
        const int magnitude = ((((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)) - 0x84;
        return static_cast<std::int16_t>((u & 0x80) != 0 ? -magnitude : magnitude);
    });
    return linear;
}

std::vector<std::uint8_t> TestPattern(std::size_t bytes, std::uint32_t seed)
{
    std::vector<std::uint8_t> pattern(bytes);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : pattern) {
        x = x * 1664525u + 1013904223u;
        std::uint8_t v = static_cast<std::uint8_t>(x >> 24);
        if (v == 0x7F || v == 0xFF)
            v = 0x80;
        b = v;
    }
    return pattern;
}

long Find(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle)
{
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return it == haystack.end() ? -1 : static_cast<long>(it - haystack.begin());
}

namespace {

// How alike two stretches of samples are: their normalised correlation, 1 when they are the same.
double Likeness(const std::int16_t* a, const std::int16_t* b, std::size_t n)
{
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The samples read `shift` (0..1) of a sample later: y[i] = x(i + shift), band-limited (a sinc
// under a Blackman window). Outside `x` is silence.
std::vector<std::int16_t> Shifted(const std::vector<std::int16_t>& x, double shift)
{
    if (shift == 0)
        return x;
    constexpr long kHalf = 12;
    std::array<double, 2 * kHalf> taps{};
    for (long j = -kHalf + 1; j <= kHalf; ++j) {
        const double t = static_cast<double>(j) - shift;
        const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * t / kHalf) +
                              0.08 * std::cos(2 * std::numbers::pi * t / kHalf);
        taps[static_cast<std::size_t>(j + kHalf - 1)] = std::sin(std::numbers::pi * t) / (std::numbers::pi * t) * window;
    }
    const auto n = static_cast<long>(x.size());
    std::vector<std::int16_t> y(x.size());
    for (long i = 0; i < n; ++i) {
        double sum = 0;
        for (long j = std::max(-kHalf + 1, -i); j <= kHalf && i + j < n; ++j)
            sum += taps[static_cast<std::size_t>(j + kHalf - 1)] * x[static_cast<std::size_t>(i + j)];
        y[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::clamp(std::lround(sum), -32768L, 32767L));
    }
    return y;
}

} // namespace

long FindLike(const std::vector<std::uint8_t>& recording, const std::vector<std::uint8_t>& block)
{
    if (const long at = Find(recording, Heard(block)); at >= 0)
        return at;
    constexpr std::size_t kPiece = 32;
    constexpr double kAlike = 0.6, kStretch = 0.011;
    // The last frames of a block that ends a stream may be played only with the next one: the rate
    // converter holds them back for its interpolation.
    constexpr std::size_t kHeldBack = 16;
    // A stretched block's samples fall between the block's own: a piece is compared with the block
    // read at quarter-sample shifts too. Whole samples alone would not do: noise read half a
    // sample off is only about 0.64 like itself.
    constexpr int kShifts = 4;
    const std::vector<std::int16_t> heard = Linear(recording), linear = Linear(block);
    if (linear.size() < kPiece || heard.size() < linear.size())
        return -1;
    std::array<std::vector<std::int16_t>, kShifts> played;
    for (int q = 0; q < kShifts; ++q)
        played[static_cast<std::size_t>(q)] = Shifted(linear, static_cast<double>(q) / kShifts);
    // How alike the piece at `piece` of the block is to the recording at `from`, at its best shift.
    const auto alike = [&](long from, std::size_t piece) {
        double best = 0;
        if (from >= 0 && static_cast<std::size_t>(from) + kPiece <= heard.size())
            for (const auto& shifted : played)
                best = std::max(best, Likeness(&heard[static_cast<std::size_t>(from)], &shifted[piece], kPiece));
        return best;
    };
    // A run of silence of at least kGap samples that lies in part within [from, to): where it
    // starts and where it ends.
    constexpr std::size_t kGap = 8;
    const auto silenceIn = [&](long from, long to) -> std::pair<long, long> {
        for (long s = std::max(from, 0L); s < to && static_cast<std::size_t>(s) + kGap <= heard.size(); ++s) {
            std::size_t e = static_cast<std::size_t>(s);
            while (e < heard.size() && heard[e] == 0)
                ++e;
            if (e - static_cast<std::size_t>(s) >= kGap) {
                while (s > 0 && heard[static_cast<std::size_t>(s) - 1] == 0)
                    --s;
                return {s, static_cast<long>(e)};
            }
        }
        return {-1, -1};
    };
    for (std::size_t at = 0; at + kPiece <= heard.size(); ++at) {
        if (alike(static_cast<long>(at), 0) < kAlike)
            continue;
        // The block's sample i is heard at base + i, stretched a little; once it may be heard in
        // two parts with silence between them: PipeWire holds a stream's last, partial period
        // back until more sound comes. The rest then goes on where the silence ends, and the
        // piece the silence came in is not compared; where nothing more came, the rest is not
        // heard yet.
        // Where the silence ends is known only to a few samples (its edges may ring): the piece
        // after it is looked for that much wider, and the rest from where that one is.
        constexpr long kEdge = 16;
        long base = static_cast<long>(at);
        bool split = false, resync = false, found = true;
        for (std::size_t piece = kPiece; found && piece + kPiece + kHeldBack <= linear.size(); piece += kPiece) {
            const long reach = static_cast<long>(static_cast<double>(piece) * kStretch) + 1 + (resync ? kEdge : 0);
            const long expected = base + static_cast<long>(piece);
            double best = 0;
            long bestAt = 0;
            for (long d = -reach; d <= reach; ++d)
                if (const double a = alike(expected + d, piece); a > best) {
                    best = a;
                    bestAt = d;
                }
            found = best >= kAlike;
            if (found && resync) {
                base += bestAt;
                resync = false;
            }
            if (!found && !split) {
                if (const auto [s, e] = silenceIn(expected - reach, expected + static_cast<long>(kPiece) + reach); s >= 0) {
                    // Silence to the end of the recording: the rest is still held back. Half the
                    // block heard will do.
                    if (static_cast<std::size_t>(e) == heard.size()) {
                        found = 2 * piece >= linear.size();
                        break;
                    }
                    base += e - s;
                    split = resync = found = true;
                }
            }
        }
        if (found)
            return static_cast<long>(at);
    }
    return -1;
}

namespace {

using Recording = std::vector<std::uint8_t>;

// Where `block` is heard from `from` on in two parts with only silence between them: the start of
// its first part and the end of its second; {end, end} where it is not.
std::pair<Recording::const_iterator, Recording::const_iterator>
SplitBySilence(const Recording& recording, Recording::const_iterator from, const Recording& block,
               std::uint8_t silence)
{
    const auto none = std::make_pair(recording.end(), recording.end());
    // The longest start of the block that is heard (a start heard means every shorter one is).
    std::size_t low = 0, high = block.size() - 1;
    while (low < high) {
        const std::size_t n = (low + high + 1) / 2;
        if (std::search(from, recording.end(), block.begin(), block.begin() + static_cast<long>(n)) != recording.end())
            low = n;
        else
            high = n - 1;
    }
    if (low == 0)
        return none;
    const auto first = std::search(from, recording.end(), block.begin(), block.begin() + static_cast<long>(low));
    const auto gap = first + static_cast<long>(low);
    const auto rest = std::find_if(gap, recording.end(), [&](std::uint8_t b) { return b != silence; });
    // The rest may itself start with codes of silence.
    for (auto at = gap; at <= rest && at != recording.end(); ++at)
        if (static_cast<std::size_t>(recording.end() - at) >= block.size() - low &&
            std::equal(block.begin() + static_cast<long>(low), block.end(), at))
            return {first, at + static_cast<long>(block.size() - low)};
    return none;
}

} // namespace

std::string PlaysInOrder(const std::vector<std::uint8_t>& recording,
                         const std::vector<std::vector<std::uint8_t>>& blocks, std::size_t mayDrop,
                         std::size_t mayBeSteered)
{
    constexpr std::uint8_t kSilence = 0xFF;
    auto from = recording.begin();
    // Where silence must begin again: the end of the block before, and of a stretched one, the
    // end it has if played a per cent slower (it may be that much longer).
    auto quiet = from;
    std::size_t dropped = 0, steered = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const std::vector<std::uint8_t> heard = Heard(blocks[k]);
        auto at = std::search(from, recording.end(), heard.begin(), heard.end());
        auto end = at + (at == recording.end() ? 0 : static_cast<long>(heard.size()));
        if (at == recording.end())
            std::tie(at, end) = SplitBySilence(recording, from, heard, kSilence);
        if (at == recording.end() && steered < mayBeSteered) {
            // Heard stretched: looked for within the next few blocks' room.
            const auto reach = std::min(static_cast<long>(recording.end() - from), static_cast<long>(4 * heard.size()));
            const std::vector<std::uint8_t> window(from, from + reach);
            if (const long like = FindLike(window, blocks[k]); like >= 0) {
                ++steered;
                // A block played a per cent faster is that much shorter.
                quiet = from + like + static_cast<long>(heard.size() + heard.size() / 64);
                from += like + static_cast<long>(heard.size() - heard.size() / 64);
                continue;
            }
        }
        const std::string which = "block " + std::to_string(k) + " of " + std::to_string(blocks.size());
        if (at == recording.end()) {
            // Dropped, or cut: how much of its start is there.
            std::size_t longest = 0;
            for (std::size_t n = 16; n <= heard.size(); n += 16)
                if (std::search(from, recording.end(), heard.begin(), heard.begin() + static_cast<long>(n)) !=
                    recording.end())
                    longest = n;
            // A block whose start was heard and whose rest never was went with what a starved
            // server held too long (the device discards that rather than play it late): lost,
            // as a dropped block is. So is one whose middle a server that fell behind played as
            // silence: its start, silence, and then only its end.
            if (dropped < mayDrop) {
                ++dropped;
                if (longest > 0) {
                    const auto start = std::search(from, recording.end(), heard.begin(),
                                                   heard.begin() + static_cast<long>(longest));
                    if (k > 0 && std::any_of(std::min(std::max(quiet, from), start), start,
                                             [](std::uint8_t b) { return b != kSilence; }))
                        return "other sound than silence is heard before " + which;
                    from = start + static_cast<long>(longest);
                    std::size_t have = longest;  // to the byte
                    for (; have < heard.size() && from != recording.end() && *from == heard[have]; ++have)
                        ++from;
                    const auto rest = std::find_if(from, recording.end(), [](std::uint8_t b) { return b != kSilence; });
                    for (std::size_t n = heard.size() - have; n > 0; --n)
                        if (static_cast<std::size_t>(recording.end() - rest) >= n &&
                            std::equal(heard.end() - static_cast<long>(n), heard.end(), rest)) {
                            from = rest + static_cast<long>(n);
                            break;
                        }
                }
                continue;
            }
            return which + (longest == 0 ? " is not heard after the block before it"
                                         : " is heard only in part after the block before it: its first " +
                                               std::to_string(longest) + " bytes");
        }
        if (k > 0 && std::any_of(std::min(std::max(quiet, from), at), at,
                                 [](std::uint8_t b) { return b != kSilence; }))
            return "other sound than silence is heard before " + which;
        if (std::search(at + 1, recording.end(), heard.begin(), heard.end()) != recording.end())
            return which + " is heard twice";
        from = quiet = end;
    }
    return "";
}

std::string HoldsInOrder(const std::vector<std::vector<std::uint8_t>>& pieces,
                         const std::vector<std::uint8_t>& pattern)
{
    constexpr std::uint8_t kSilence = 0xFF;
    std::size_t margin = 0;
    for (const auto& piece : pieces)
        margin = std::max(margin, piece.size());
    std::vector<std::uint8_t> sounded(margin, kSilence);
    sounded.insert(sounded.end(), pattern.begin(), pattern.end());
    sounded.insert(sounded.end(), margin, kSilence);

    auto from = sounded.begin();
    std::size_t held = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const auto& piece = pieces[k];
        if (std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == kSilence; }))
            continue;
        const auto at = std::search(from, sounded.end(), piece.begin(), piece.end());
        if (at == sounded.end())
            return "piece " + std::to_string(k) + " of " + std::to_string(pieces.size()) +
                   (std::search(sounded.begin(), sounded.end(), piece.begin(), piece.end()) != sounded.end()
                        ? " holds sound from before the piece ahead of it"
                        : " holds sound that is not the pattern's");
        const auto begin = std::max<long>(at - sounded.begin(), static_cast<long>(margin));
        const auto end = std::min<long>(at - sounded.begin() + static_cast<long>(piece.size()),
                                        static_cast<long>(margin + pattern.size()));
        held += static_cast<std::size_t>(std::max<long>(0, end - begin));
        from = at + static_cast<long>(piece.size());
    }
    if (held * 4 < pattern.size() * 3)
        return "only " + std::to_string(held) + " of the pattern's " + std::to_string(pattern.size()) +
               " bytes were captured";
    return "";
}

std::string EnvOr(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::vector<std::uint8_t> Heard(std::vector<std::uint8_t> block)
{
    for (auto& b : block)
        if (b == 0x7F)
            b = 0xFF;
    return block;
}
