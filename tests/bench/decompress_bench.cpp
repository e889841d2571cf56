// Decodes one large frame through the boot's decompression on the simulated firmware and
// through the zstd library directly, several times each, and prints both figures.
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

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "bench: cannot read %s\n", path);
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

template <typename F>
double median_seconds(F run) {
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[runs / 2];
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench: %s\n", what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench KERNEL FRAME\n");
        return 2;
    }
    std::vector<uint8_t> kernel = read_file(argv[1]);
    std::vector<uint8_t> frame = read_file(argv[2]);
    uint32_t memory_size = uint32_t((kernel.size() + 0xffff) & ~size_t(0xffff));

    sim::firmware fw;
    fw.memory.add_arena(uint64_t(memory_size) + (4u << 20));
    sim::image().set_payload(frame, memory_size);
    sim::image().code_size = 0x10000;
    efi_physical_address block = 0;
    check(efi_alloc_pages_below(memory_size, &block, ~0ull) == EFI_SUCCESS, "no room for the image block");
    double boot_path = median_seconds([&] {
        uint64_t image_size = 0;
        check(efi_prepare_decompression(&image_size) == EFI_SUCCESS, "workspace reservation failed");
        check(efi_decompress_payload(block, image_size) == EFI_SUCCESS, "decompression failed");
    });
    check(std::memcmp(reinterpret_cast<void*>(block), kernel.data(), kernel.size()) == 0, "wrong bytes decoded");

    std::vector<uint64_t> workspace(zstd_workspace_bytes / sizeof(uint64_t) + 1);
    std::vector<uint8_t> out(memory_size);
    double direct = median_seconds([&] {
        ZSTD_DCtx* context = ZSTD_initStaticDCtx(workspace.data(), zstd_workspace_bytes);
        size_t result = ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size());
        check(!ZSTD_isError(result) && result == kernel.size(), "direct decoding failed");
    });

    double mib = double(kernel.size()) / (1 << 20);
    std::printf("frame %zu bytes, kernel %.1f MiB, median of %d runs each\n", frame.size(), mib, runs);
    std::printf("efi_decompress_payload (simulated firmware): %.3f s, %.0f MiB/s\n", boot_path, mib / boot_path);
    std::printf("ZSTD_decompressDCtx directly:                %.3f s, %.0f MiB/s\n", direct, mib / direct);
    std::printf("ratio boot path / direct: %.3f\n", boot_path / direct);
    return 0;
}
