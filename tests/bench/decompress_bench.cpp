// Decodes one large frame, made as the packing command makes the payload, through the boot's
// decompression on the simulated firmware and through the zstd library directly. The two
// paths take turns run by run, so that a drift of the machine (clock, caches, other load)
// weighs on both alike, and every run's output is checked against the kernel.
// usage: bench KERNEL FRAME
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "boot/decompress.h"
#include "memory/memory.h"
#include "tests/sim/sim.h"

namespace {

constexpr int runs = 7;
// Written over the destination before every run, so that a run which leaves bytes undecoded
// cannot pass on what an earlier run wrote.
constexpr uint8_t stale_byte = 0xa5;

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "bench: cannot read %s\n", path);
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench: %s\n", what);
        std::exit(1);
    }
}

// The payload's form: one frame, content checksum, no dictionary ID, no content size, window log 27.
void check_payload_form(const std::vector<uint8_t>& frame) {
    ZSTD_frameHeader header{};
    check(ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0, "the frame header does not parse");
    check(header.frameType == ZSTD_frame && header.checksumFlag == 1 && header.dictID == 0 &&
              header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN && header.windowSize == (1ull << 27),
          "the frame is not made the way tools/pack-image makes the payload");
    check(ZSTD_findFrameCompressedSize(frame.data(), frame.size()) == frame.size(), "more than one frame");
}

template <typename F>
double seconds(F run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench KERNEL FRAME\n");
        return 2;
    }
    std::vector<uint8_t> kernel = read_file(argv[1]);
    std::vector<uint8_t> frame = read_file(argv[2]);
    check(!kernel.empty(), "the kernel file is empty");
    check_payload_form(frame);
    uint32_t memory_size = uint32_t((kernel.size() + 0xffff) & ~size_t(0xffff));

    sim::firmware fw;
    fw.memory.add_arena(uint64_t(memory_size) + (4u << 20));
    sim::image().set_payload(frame, memory_size);
    sim::image().code_size = 0x10000;
    efi_physical_address block = 0;
    check(efi_alloc_pages_below(memory_size, &block, ~0ull) == EFI_SUCCESS, "no room for the image block");
    auto* image = reinterpret_cast<uint8_t*>(block);

    std::vector<uint64_t> workspace(zstd_workspace_bytes / sizeof(uint64_t) + 1);
    std::vector<uint8_t> out(memory_size);

    auto boot_path = [&] {
        std::memset(image, stale_byte, memory_size);
        double time = seconds([&] {
            uint64_t image_size = 0;
            check(efi_prepare_decompression(&image_size) == EFI_SUCCESS, "workspace reservation failed");
            check(efi_decompress_payload(block, image_size) == EFI_SUCCESS, "decompression failed");
        });
        check(std::memcmp(image, kernel.data(), kernel.size()) == 0, "the boot path decoded wrong bytes");
        return time;
    };
    auto direct = [&] {
        std::memset(out.data(), stale_byte, out.size());
        size_t result = 0;
        double time = seconds([&] {
            ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace.data(), zstd_workspace_bytes);
            result = ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size());
        });
        check(!ZSTD_isError(result) && result == kernel.size(), "direct decoding failed");
        check(std::memcmp(out.data(), kernel.data(), kernel.size()) == 0, "the library decoded wrong bytes");
        return time;
    };

    std::vector<double> boot_times, direct_times;
    for (int i = 0; i < runs; i++) {
        // Each path goes first every other round.
        if (i % 2 == 0) {
            boot_times.push_back(boot_path());
            direct_times.push_back(direct());
        } else {
            direct_times.push_back(direct());
            boot_times.push_back(boot_path());
        }
    }

    double boot = median(boot_times), library = median(direct_times);
    double mib = double(kernel.size()) / (1 << 20);
    std::printf("frame %zu bytes (window log 27, as tools/pack-image packs), kernel %.1f MiB, "
                "median of %d alternating runs each\n", frame.size(), mib, runs);
    std::printf("efi_decompress_payload (simulated firmware): %.3f s, %.0f MiB/s\n", boot, mib / boot);
    std::printf("ZSTD_decompressDCtx directly:                %.3f s, %.0f MiB/s\n", library, mib / library);
    std::printf("ratio boot path / direct: %.3f\n", boot / library);
    return 0;
}
