// blocks_heard RECORDING PATTERN: how many of the pattern's 512-byte µ-law blocks the recording
// holds, each whole, byte for byte or as played a fraction of a per cent faster or slower (orvel_rx
// steers its rate to hold its latency while what comes to it is uneven).
#include "pulse_server.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::uint8_t> ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: blocks_heard RECORDING PATTERN\n");
        return 2;
    }
    const std::vector<std::uint8_t> recording = ReadAll(argv[1]), pattern = ReadAll(argv[2]);
    int found = 0;
    for (std::size_t at = 0; at + 512 <= pattern.size(); at += 512) {
        const std::vector<std::uint8_t> block(pattern.begin() + static_cast<long>(at),
                                              pattern.begin() + static_cast<long>(at + 512));
        found += FindLike(recording, block) >= 0 ? 1 : 0;
    }
    std::printf("%d\n", found);
}
