// Storage layer of the B-tree engine: chains, the free-page list and the
// node cache, on a file in a temporary directory mapped as drive C:.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "btree/internal.h"
#include "dos/dos.h"

namespace {

void *bench_alloc(unsigned size, BTreeFile *) {
  return std::malloc(size ? size : 1);
}
void bench_release(void *p, BTreeFile *) {
  std::free(p);
}
const BtAllocHooks kHooks{bench_alloc, bench_release};

// A fresh file of the given page size in a fresh drive.
struct BenchFile {
  std::filesystem::path dir;
  BTreeFile *f = nullptr;
  explicit BenchFile(int page_size) {
    char tmpl[] = "/tmp/btbench.XXXXXX";
    dir = mkdtemp(tmpl);
    fs_reset();
    fs_map_drive(2, dir.c_str());
    fs_start_at(2, "");
    bt_create(&f, "B.DBE", &kHooks, 2, page_size, 4, 0, 1, nullptr, nullptr);
  }
  ~BenchFile() {
    bt_close(f);
    fs_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_ChainWriteReadFree(benchmark::State &state) {
  BenchFile b(128);
  int len = static_cast<int>(state.range(0));
  std::vector<uint8_t> obj(static_cast<size_t>(len), 0x5A);
  for (auto _ : state) {
    uint32_t at = 0;
    bt_chain_write(b.f, obj.data(), len, &at);
    uint8_t *back = nullptr;
    int got = 0;
    bt_chain_read(b.f, at, &back, &got);
    bt_release(b.f, back);
    bt_chain_free(b.f, at, len);
  }
  state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_ChainWriteReadFree)->Arg(100)->Arg(1000)->Arg(30000);

// Allocates n pages, then frees them in random order (free-list inserts
// across several list pages) and allocates them again.
void BM_FreeListChurn(benchmark::State &state) {
  BenchFile b(64);
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint32_t> pages(n);
  std::mt19937 rng(7);
  for (auto _ : state) {
    for (uint32_t &p : pages) bt_alloc_page(b.f, &p);
    std::shuffle(pages.begin(), pages.end(), rng);
    for (uint32_t p : pages) bt_free_page(b.f, p);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_FreeListChurn)->Arg(100)->Arg(2000);

// Node reads: served from the cache (the root) or from the file (a leaf
// displaced by upper levels).
void BM_NodeRead(benchmark::State &state) {
  BenchFile b(512);
  bool hit = state.range(0) != 0;
  std::vector<uint8_t> page(512, 0);
  uint32_t pos[5];
  for (uint32_t &p : pos) bt_alloc_page(b.f, &p);
  bt_node_set_level(page.data(), 2);
  for (int k = 0; k < 4; ++k) bt_node_write(b.f, pos[k], page.data());
  bt_node_set_level(page.data(), 1);
  bt_write_at(b.f, pos[4], page.data(), 512);
  uint32_t target = hit ? pos[0] : pos[4];
  for (auto _ : state) {
    uint8_t *copy = nullptr;
    bt_node_read(b.f, target, 0, &copy);
    benchmark::DoNotOptimize(copy);
    bt_release(b.f, copy);
  }
}
BENCHMARK(BM_NodeRead)->Arg(1)->Arg(0);

}  // namespace
